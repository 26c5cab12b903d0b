/*
 * Turns AutoNAT messages into protobuf bytes and back, and builds the two kinds of message the
 * protocol exchanges. Decode walks the outer fields and passes the nested ones to decodePeer and
 * decodeResponse; known fields must have the right wire type, while unknown ones are skipped.
 * Absent fields stay unset, so callers have to check them before use.
 */
#include "platform/libp2p/autonat/message.hpp"

#include "platform/libp2p/core/varint.hpp"

namespace ekv::libp2p::autonat {
namespace {

// Wire type 0 is a varint and 2 is length-delimited. Checking first keeps the callers from reading
// the member of the field that does not belong to its type.
Status wantWire(const ProtoReader::Field& f, uint32_t wire) {
  if (f.wire_type != wire) return base::Fail(ErrProtobuf.With("autonat: wrong wire type"));
  return base::Ok();
}

// A missing id is no error here; it stays unset, so the service can answer "missing peer id". A
// repeated id overwrites the earlier one, while addresses add up.
Result<PeerInfo> decodePeer(ByteView in) {
  PeerInfo p;
  ProtoReader r(in);
  while (auto f = EKV_TRY(r.Next())) {
    if (f->number == 1) {
      EKV_CHECK(wantWire(*f, 2));
      p.id = Bytes(f->bytes.begin(), f->bytes.end());
    } else if (f->number == 2) {
      EKV_CHECK(wantWire(*f, 2));
      p.addrs.emplace_back(f->bytes.begin(), f->bytes.end());
    }
  }
  return p;
}

Result<DialResponse> decodeResponse(ByteView in) {
  DialResponse d;
  ProtoReader r(in);
  while (auto f = EKV_TRY(r.Next())) {
    switch (f->number) {
      case 1:
        EKV_CHECK(wantWire(*f, 0));
        // Checked before the cast, which would turn 4294967296 into 0, the value of kOk.
        if (f->varint > UINT32_MAX) return base::Fail(ErrProtobuf.With("autonat: status"));
        d.status = static_cast<uint32_t>(f->varint);
        break;
      case 2:
        EKV_CHECK(wantWire(*f, 2));
        d.status_text = std::string(base::AsText(f->bytes));
        break;
      case 3:
        EKV_CHECK(wantWire(*f, 2));
        d.addr = Bytes(f->bytes.begin(), f->bytes.end());
        break;
      default:
        break;
    }
  }
  return d;
}

}  // namespace

Bytes Encode(const Message& m) {
  ProtoWriter w;
  if (m.type) w.Varint(1, *m.type);
  // A message with has_dial but no peer info still writes field 2, as the bytes 12 00, so the
  // difference survives a round trip.
  if (m.has_dial || m.dial) {
    ProtoWriter dial;
    if (m.dial) {
      ProtoWriter peer;
      if (m.dial->id) peer.BytesField(1, *m.dial->id);
      for (const auto& a : m.dial->addrs) peer.BytesField(2, a);
      dial.BytesField(1, peer.Out());
    }
    w.BytesField(2, dial.Out());
  }
  if (m.response) {
    ProtoWriter resp;
    if (m.response->status) resp.Varint(1, *m.response->status);
    if (m.response->status_text) resp.String(2, *m.response->status_text);
    if (m.response->addr) resp.BytesField(3, *m.response->addr);
    w.BytesField(3, resp.Out());
  }
  return w.Take();
}

Result<Message> Decode(ByteView in) {
  Message m;
  ProtoReader r(in);
  while (auto f = EKV_TRY(r.Next())) {
    switch (f->number) {
      case 1:
        EKV_CHECK(wantWire(*f, 0));
        if (f->varint > UINT32_MAX) return base::Fail(ErrProtobuf.With("autonat: type"));
        m.type = static_cast<uint32_t>(f->varint);
        break;
      case 2: {
        EKV_CHECK(wantWire(*f, 2));
        // Set even if the dial turns out empty, which tells a dial without peer info from no dial
        // at all.
        m.has_dial = true;
        ProtoReader dr(f->bytes);
        while (auto df = EKV_TRY(dr.Next())) {
          if (df->number != 1) continue;
          EKV_CHECK(wantWire(*df, 2));
          // If the peer info is repeated, the last one replaces the earlier ones whole; their
          // addresses are not merged.
          m.dial = EKV_TRY(decodePeer(df->bytes));
        }
        break;
      }
      case 3:
        EKV_CHECK(wantWire(*f, 2));
        m.response = EKV_TRY(decodeResponse(f->bytes));
        break;
      default:
        break;
    }
  }
  return m;
}

Message DialRequest(ByteView peer_id, const std::vector<Bytes>& addrs) {
  Message m;
  m.type = static_cast<uint32_t>(MessageType::kDial);
  m.has_dial = true;
  // The id is set even when peer_id is empty, so an empty id is sent as present and not left out.
  m.dial = PeerInfo{Bytes(peer_id.begin(), peer_id.end()), addrs};
  return m;
}

Message Answer(ResponseStatus status, std::string_view text, std::optional<Bytes> addr) {
  Message m;
  m.type = static_cast<uint32_t>(MessageType::kDialResponse);
  DialResponse d;
  d.status = static_cast<uint32_t>(status);
  // An empty text is left out, so the reader sees an unset field and not an empty string.
  if (!text.empty()) d.status_text = std::string(text);
  d.addr = std::move(addr);
  m.response = std::move(d);
  return m;
}

}  // namespace ekv::libp2p::autonat
