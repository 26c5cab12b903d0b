/*
 * Turns hop and stop messages and vouchers into protobuf bytes and back, and moves the messages
 * over a stream with a length prefix. Encoders write a field only if it is set, apart from the
 * type, which decoders insist on. Decoders walk the fields in whatever order they come, skip
 * unknown numbers and unexpected wire types, and return the first error through EKV_TRY; an empty
 * result from Next ends the loop. Vouchers add a signature over a separately framed copy of the
 * payload.
 */
#include "platform/libp2p/relay/messages.hpp"

#include "platform/libp2p/core/varint.hpp"
#include "platform/libp2p/protocol/identify.hpp"

namespace ekv::libp2p::relay {
namespace {

// The voucher's payload type: the two bytes of its multicodec as peers
// write them (not the codec's varint form).
Bytes voucherType() { return Bytes{0x03, 0x02}; }

void putLimit(ProtoWriter& w, uint32_t field, const Limit& l) {
  ProtoWriter inner;
  if (l.duration) inner.Varint(1, *l.duration);
  if (l.data) inner.Varint(2, *l.data);
  w.BytesField(field, inner.Out());
}

void putPeer(ProtoWriter& w, uint32_t field, const Peer& p) {
  ProtoWriter inner;
  inner.BytesField(1, p.id.Multihash());
  for (const auto& a : p.addrs) inner.BytesField(2, a.ToBytes());
  w.BytesField(field, inner.Out());
}

Result<Limit> getLimit(ByteView b) {
  Limit l;
  ProtoReader r(b);
  while (auto f = EKV_TRY(r.Next())) {
    if (f->number == 1 && f->wire_type == 0) {
      // Refused instead of truncated: 1 << 33 cast to 32 bits would become 0, which reads as no
      // limit at all.
      if (f->varint > UINT32_MAX) return base::Fail(ErrMalformed.With("limit duration"));
      l.duration = static_cast<uint32_t>(f->varint);
    } else if (f->number == 2 && f->wire_type == 0) {
      l.data = f->varint;
    }
  }
  return l;
}

void addAddr(std::vector<Multiaddr>& out, ByteView b) {
  if (auto a = Multiaddr::FromBytes(b)) out.push_back(std::move(*a));
}

Result<Peer> getPeer(ByteView b) {
  Peer p;
  // Needed because a default PeerId in p cannot tell a missing ID from one that was read. If the
  // field is repeated, the last one wins.
  bool has_id = false;
  ProtoReader r(b);
  while (auto f = EKV_TRY(r.Next())) {
    if (f->wire_type != 2) continue;
    if (f->number == 1) {
      p.id = EKV_TRY(PeerId::FromBytes(f->bytes));
      has_id = true;
    } else if (f->number == 2) {
      addAddr(p.addrs, f->bytes);
    }
  }
  if (!has_id) return base::Fail(ErrMalformed.With("peer without ID"));
  return p;
}

Result<Reservation> getReservation(ByteView b) {
  Reservation v;
  ProtoReader r(b);
  while (auto f = EKV_TRY(r.Next())) {
    if (f->number == 1 && f->wire_type == 0) {
      v.expire = f->varint;
    } else if (f->number == 2 && f->wire_type == 2) {
      addAddr(v.addrs, f->bytes);
    } else if (f->number == 3 && f->wire_type == 2) {
      // Copied, since f->bytes is a view into the message buffer and the reservation outlives it.
      v.voucher = Bytes(f->bytes.begin(), f->bytes.end());
    }
  }
  return v;
}

Result<uint32_t> getStatus(uint64_t v) {
  if (v > UINT32_MAX) return base::Fail(ErrMalformed.With("status"));
  return static_cast<uint32_t>(v);
}

// Builds what the voucher's signature covers. Each part has its length in front, so bytes cannot
// shift from one part to the next and still give the same input: 17 and the domain, 2 and the two
// type bytes, then the payload's length and the payload. Signing and checking must both use it.
Bytes signedBytes(ByteView type, ByteView payload) {
  Bytes out;
  AppendUvarint(out, kVoucherDomain.size());
  base::Append(out, base::AsBytes(kVoucherDomain));
  AppendUvarint(out, type.size());
  base::Append(out, type);
  AppendUvarint(out, payload.size());
  base::Append(out, payload);
  return out;
}

Task<Result<Bytes>> readMessage(ByteStream& s) { return ReadDelimited(s, kMaxMessage); }

}  // namespace

std::string_view StatusName(uint32_t code) {
  switch (code) {
    case kOk:
      return "OK";
    case kReservationRefused:
      return "RESERVATION_REFUSED";
    case kResourceLimitExceeded:
      return "RESOURCE_LIMIT_EXCEEDED";
    case kPermissionDenied:
      return "PERMISSION_DENIED";
    case kConnectionFailed:
      return "CONNECTION_FAILED";
    case kNoReservation:
      return "NO_RESERVATION";
    case kMalformedMessage:
      return "MALFORMED_MESSAGE";
    case kUnexpectedMessage:
      return "UNEXPECTED_MESSAGE";
  }
  return "unknown status";
}

// The type is written even when it is 0, so a bare kReserve is the bytes 08 00 and DecodeHop finds
// its type. Fields go out in ascending order, and a golden test pins the exact bytes.
Bytes EncodeHop(const HopMessage& m) {
  ProtoWriter w;
  w.Varint(1, static_cast<uint32_t>(m.type));
  if (m.peer) putPeer(w, 2, *m.peer);
  if (m.reservation) {
    ProtoWriter inner;
    if (m.reservation->expire) inner.Varint(1, *m.reservation->expire);
    for (const auto& a : m.reservation->addrs) inner.BytesField(2, a.ToBytes());
    if (m.reservation->voucher) inner.BytesField(3, *m.reservation->voucher);
    w.BytesField(3, inner.Out());
  }
  if (m.limit) putLimit(w, 4, *m.limit);
  if (m.status) w.Varint(5, *m.status);
  return w.Take();
}

// Limit and status are fields 3 and 4 here but 4 and 5 in a hop message, so the two encodings are
// not interchangeable.
Bytes EncodeStop(const StopMessage& m) {
  ProtoWriter w;
  w.Varint(1, static_cast<uint32_t>(m.type));
  if (m.peer) putPeer(w, 2, *m.peer);
  if (m.limit) putLimit(w, 3, *m.limit);
  if (m.status) w.Varint(4, *m.status);
  return w.Take();
}

Result<HopMessage> DecodeHop(ByteView msg) {
  HopMessage m;
  bool has_type = false;
  ProtoReader r(msg);
  while (auto f = EKV_TRY(r.Next())) {
    if (f->number == 1 && f->wire_type == 0) {
      // Checked before the cast, so that m.type holds a declared HopType; 08 03 fails here.
      // DecodeStop does the same with its own maximum of 1.
      if (f->varint > 2) return base::Fail(ErrMalformed.With("hop type"));
      m.type = static_cast<HopType>(f->varint);
      has_type = true;
    } else if (f->number == 2 && f->wire_type == 2) {
      m.peer = EKV_TRY(getPeer(f->bytes));
    } else if (f->number == 3 && f->wire_type == 2) {
      m.reservation = EKV_TRY(getReservation(f->bytes));
    } else if (f->number == 4 && f->wire_type == 2) {
      m.limit = EKV_TRY(getLimit(f->bytes));
    } else if (f->number == 5 && f->wire_type == 0) {
      m.status = EKV_TRY(getStatus(f->varint));
    }
  }
  if (!has_type) return base::Fail(ErrMalformed.With("hop message without type"));
  return m;
}

Result<StopMessage> DecodeStop(ByteView msg) {
  StopMessage m;
  bool has_type = false;
  ProtoReader r(msg);
  while (auto f = EKV_TRY(r.Next())) {
    if (f->number == 1 && f->wire_type == 0) {
      if (f->varint > 1) return base::Fail(ErrMalformed.With("stop type"));
      m.type = static_cast<StopType>(f->varint);
      has_type = true;
    } else if (f->number == 2 && f->wire_type == 2) {
      m.peer = EKV_TRY(getPeer(f->bytes));
    } else if (f->number == 3 && f->wire_type == 2) {
      m.limit = EKV_TRY(getLimit(f->bytes));
    } else if (f->number == 4 && f->wire_type == 0) {
      m.status = EKV_TRY(getStatus(f->varint));
    }
  }
  if (!has_type) return base::Fail(ErrMalformed.With("stop message without type"));
  return m;
}

// The signature is made over the same payload bytes that go into the envelope, so that OpenVoucher
// can check them as received without encoding anything again.
Bytes SealVoucher(const KeyPair& relay, const PeerId& peer, uint64_t expiration) {
  ProtoWriter payload;
  payload.BytesField(1, relay.Id().Multihash());
  payload.BytesField(2, peer.Multihash());
  payload.Varint(3, expiration);
  Bytes type = voucherType();
  auto sig = relay.Sign(signedBytes(type, payload.Out()));
  ProtoWriter env;
  env.BytesField(1, relay.PublicKeyProto());
  env.BytesField(2, type);
  env.BytesField(3, payload.Out());
  env.BytesField(5, ByteView(sig.data(), sig.size()));
  return env.Take();
}

// Collects the four envelope fields as views into the caller's buffer, checks payload type and
// signature, and only then parses the payload. The signature alone proves that some key signed it;
// the last test ties that key to the relay the payload names.
Result<Voucher> OpenVoucher(ByteView envelope) {
  std::optional<ByteView> key, type, payload, sig;
  ProtoReader r(envelope);
  while (auto f = EKV_TRY(r.Next())) {
    if (f->wire_type != 2) continue;
    if (f->number == 1) key = f->bytes;
    if (f->number == 2) type = f->bytes;
    if (f->number == 3) payload = f->bytes;
    if (f->number == 5) sig = f->bytes;
  }
  if (!key || !type || !payload || !sig) return base::Fail(ErrMalformed.With("voucher envelope"));
  if (base::AsText(*type) != base::AsText(voucherType()))
    return base::Fail(ErrMalformed.With("voucher payload type"));
  auto pub = EKV_TRY(UnmarshalEd25519PublicKey(*key));
  if (!crypto::Ed25519Verify(pub, signedBytes(*type, *payload), *sig))
    return base::Fail(ErrMalformed.With("voucher signature"));
  Voucher v;
  bool has_relay = false, has_peer = false, has_exp = false;
  ProtoReader pr(*payload);
  while (auto f = EKV_TRY(pr.Next())) {
    if (f->number == 1 && f->wire_type == 2) {
      v.relay = EKV_TRY(PeerId::FromBytes(f->bytes));
      has_relay = true;
    } else if (f->number == 2 && f->wire_type == 2) {
      v.peer = EKV_TRY(PeerId::FromBytes(f->bytes));
      has_peer = true;
    } else if (f->number == 3 && f->wire_type == 0) {
      v.expiration = f->varint;
      has_exp = true;
    }
  }
  if (!has_relay || !has_peer || !has_exp) return base::Fail(ErrMalformed.With("voucher fields"));
  if (!(v.relay == PeerId::FromEd25519(pub)))
    return base::Fail(ErrMalformed.With("voucher signed by another key"));
  return v;
}

// Fails on a read error or a prefix over kMaxMessage as well as on a malformed message, so callers
// handle one Result for both.
Task<Result<HopMessage>> ReadHop(ByteStream& s) {
  auto b = co_await readMessage(s);
  if (!b) co_return base::Fail(b.error());
  co_return DecodeHop(*b);
}

Task<Result<StopMessage>> ReadStop(ByteStream& s) {
  auto b = co_await readMessage(s);
  if (!b) co_return base::Fail(b.error());
  co_return DecodeStop(*b);
}

// The encoded bytes stay in this coroutine's frame until the write ends. The stream and message
// are references and must outlive the task.
Task<Status> WriteHop(ByteStream& s, const HopMessage& m) {
  Bytes b = EncodeHop(m);
  co_return co_await WriteDelimited(s, b);
}

Task<Status> WriteStop(ByteStream& s, const StopMessage& m) {
  Bytes b = EncodeStop(m);
  co_return co_await WriteDelimited(s, b);
}

}  // namespace ekv::libp2p::relay
