/*
 * Secures a byte stream with the Noise XX handshake, then carries data in length-prefixed
 * encrypted frames. NoiseHandshake feeds both sides' messages through Symmetric, checks the peer's
 * signed identity, and splits the final secret into one cipher per direction. NoiseStream then
 * works in two ways: Write and ReadSome do the cryptography inline, while ReserveSend with Seal
 * and ReadFrames with OpenFrame first claim nonces in order and leave the costly work to be done
 * later or in parallel. Both ways share the same nonce counters and read-ahead, so frames must go
 * out in the order their nonces were claimed.
 */
#include "platform/libp2p/security/noise.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "platform/base/pool.hpp"
#include "platform/libp2p/core/varint.hpp"

namespace ekv::libp2p {
namespace {

constexpr std::string_view kProtocolName = "Noise_XX_25519_ChaChaPoly_SHA256";
// Signed in front of the static key, so that the signature cannot be taken for one over other
// data. Both ends must use the same bytes.
constexpr std::string_view kSigPrefix = "noise-libp2p-static-key:";
constexpr size_t kDhLen = 32;
constexpr size_t kTagLen = 16;
// Noise frames in flight on one read: enough for a large TCP read.
constexpr size_t kReadAhead = 2 + kNoiseMaxFrame;
// Bound on the ciphertext buffered per Write call.
constexpr size_t kWriteBatch = 16 * kNoiseMaxPlaintext;

// Lays out the nonce as Noise does for ChaChaPoly: four zero bytes, then the counter in
// little-endian order. Counter 258 gives 0 0 0 0 2 1 0 0 0 0 0 0.
void nonceBytes(uint64_t n, uint8_t out[12]) {
  std::memset(out, 0, 4);
  for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<uint8_t>(n >> (8 * i));
}

// The handshake's running state: ck gathers the Diffie-Hellman secrets and h the transcript. Both
// peers must mix the same values in the same order. Any difference shows up as a failed decryption
// at the next sealed field.
struct Symmetric {
  crypto::Hash256 ck{}, h{};
  NoiseCipher cs;
  bool has_key = false;

  Symmetric() {
    // The protocol name is exactly 32 bytes, so it is used as h unhashed.
    std::memcpy(h.data(), kProtocolName.data(), 32);
    ck = h;
  }
  ~Symmetric() { crypto::Cleanse(ck.data(), ck.size()); }
  // The new h is the hash of the old h followed by data, so it depends on everything mixed so far
  // and on the order.
  void mixHash(ByteView data) {
    Bytes buf(h.begin(), h.end());
    base::Append(buf, data);
    h = crypto::Sha256(buf);
  }
  // HKDF with two outputs, as Noise defines it over HMAC-SHA256.
  static void hkdf(const crypto::Hash256& ck, ByteView ikm, crypto::Hash256& o1,
                   crypto::Hash256& o2) {
    crypto::Hash256 temp = crypto::HmacSha256(ck, ikm);
    uint8_t one = 1;
    o1 = crypto::HmacSha256(temp, ByteView(&one, 1));
    uint8_t buf[33];
    std::memcpy(buf, o1.data(), 32);
    // The second output is keyed by temp over the first output and the byte 2, so the two differ
    // although they come from one secret.
    buf[32] = 2;
    o2 = crypto::HmacSha256(temp, ByteView(buf, 33));
    crypto::Cleanse(temp.data(), temp.size());
    crypto::Cleanse(buf, sizeof buf);
  }
  void mixKey(ByteView ikm) {
    crypto::Hash256 o1, o2;
    hkdf(ck, ikm, o1, o2);
    ck = o1;
    std::memcpy(cs.key.data(), o2.data(), 32);
    // The counter can restart because the key has just changed, so no pair of key and nonce
    // repeats.
    cs.nonce = 0;
    has_key = true;
    crypto::Cleanse(o2.data(), o2.size());
  }
  // Appends to out, so a message can be built field by field. Before the first mixKey, the
  // plaintext goes out as it is. After it, a 32-byte key becomes 48 bytes with its tag. plain must
  // not point into out, whose resize may move the memory.
  Status encryptAndHash(ByteView plain, Bytes& out) {
    size_t at = out.size();
    if (!has_key) {
      base::Append(out, plain);
    } else {
      out.resize(at + plain.size() + kTagLen);
      // h is bound in as associated data before this field is mixed in. The reader must likewise
      // open first and hash afterwards.
      EKV_CHECK(cs.Seal(plain, h, MutableByteView(out).subspan(at)));
    }
    mixHash(ByteView(out).subspan(at));
    return base::Ok();
  }
  Result<Bytes> decryptAndHash(ByteView sealed) {
    Bytes plain;
    if (!has_key) {
      plain.assign(sealed.begin(), sealed.end());
    } else {
      // Without this check, the subtraction below would wrap around for input shorter than a tag.
      if (sealed.size() < kTagLen) return base::Fail(ErrNoiseHandshake.With("short message"));
      plain.resize(sealed.size() - kTagLen);
      auto st = cs.Open(sealed, h, plain);
      if (!st) return base::Fail(ErrNoiseHandshake.With("decryption failed"));
    }
    // Hashes the bytes as received, not the plaintext, to match what encryptAndHash mixed in.
    mixHash(sealed);
    return plain;
  }
  // Both sides derive the same pair in the same order: c1 protects what the initiator sends, c2
  // what the responder sends.
  void split(NoiseCipher& c1, NoiseCipher& c2) {
    crypto::Hash256 o1, o2;
    hkdf(ck, {}, o1, o2);
    std::memcpy(c1.key.data(), o1.data(), 32);
    std::memcpy(c2.key.data(), o2.data(), 32);
    c1.nonce = c2.nonce = 0;
    crypto::Cleanse(o1.data(), 32);
    crypto::Cleanse(o2.data(), 32);
  }
};

Task<Status> writeMessage(ByteStream& s, ByteView msg) {
  if (msg.size() > kNoiseMaxFrame) co_return base::Fail(ErrNoiseHandshake.With("message too long"));
  Bytes frame(2 + msg.size());
  // The length goes first, high byte first: 300 is sent as 1, 44. Longer messages were refused
  // above because two bytes could not hold their length.
  frame[0] = static_cast<uint8_t>(msg.size() >> 8);
  frame[1] = static_cast<uint8_t>(msg.size());
  if (!msg.empty()) std::memcpy(frame.data() + 2, msg.data(), msg.size());
  co_return co_await s.Write(frame);
}

Task<Result<Bytes>> readMessage(ByteStream& s) {
  uint8_t len[2];
  EKV_CO_CHECK(co_await ReadFull(s, MutableByteView(len, 2)));
  // The two-byte prefix caps this allocation at 65535 bytes. A length of zero gives an empty
  // message, which the caller's size checks handle.
  Bytes msg(static_cast<size_t>(len[0]) << 8 | len[1]);
  EKV_CO_CHECK(co_await ReadFull(s, msg));
  co_return msg;
}

// Returns a plain copy of the secret, which the caller must wipe once it has been mixed in.
Result<Bytes> dh(const crypto::X25519PrivateKey& k, ByteView pub) {
  auto s = k.SharedSecret(pub);
  if (!s) return base::Fail(ErrNoiseHandshake.With(s.error().Message()));
  return Bytes(s->view().begin(), s->view().end());
}

Bytes sigMessage(ByteView static_key) {
  Bytes m(kSigPrefix.size() + static_key.size());
  std::memcpy(m.data(), kSigPrefix.data(), kSigPrefix.size());
  std::memcpy(m.data() + kSigPrefix.size(), static_key.data(), static_key.size());
  return m;
}

Bytes makePayload(const KeyPair& id, ByteView static_pub) {
  NoisePayload p;
  p.identity_key = id.PublicKeyProto();
  // Ties the handshake's static key to the long-term identity. This signature is all that links
  // the two.
  auto sig = id.Sign(sigMessage(static_pub));
  p.identity_sig.assign(sig.begin(), sig.end());
  return EncodeNoisePayload(p);
}

// Checks that the payload's identity key signed the remote static key.
Result<PeerId> verifyPayload(ByteView payload, ByteView remote_static,
                             const std::optional<PeerId>& expected) {
  auto p = DecodeNoisePayload(payload);
  if (!p) return base::Fail(base::Error::Wrap("noise handshake payload", p.error()));
  auto key = UnmarshalEd25519PublicKey(p->identity_key);
  if (!key) return base::Fail(base::Error::Wrap("noise handshake payload", key.error()));
  if (!crypto::Ed25519Verify(*key, sigMessage(remote_static), p->identity_sig))
    return base::Fail(ErrNoiseHandshake.With("static key signature invalid"));
  PeerId id = PeerId::FromEd25519(*key);
  // Compared only after the signature has been checked, so a mismatch names an identity the peer
  // has proved. With no expected peer, any valid identity is accepted.
  if (expected && *expected != id)
    return base::Fail(
        ErrPeerIdMismatch.With("expected " + expected->ToString() + ", got " + id.ToString()));
  return id;
}

template <class T>
void cleanseBytes(T& b) {
  crypto::Cleanse(b.data(), b.size());
}

}  // namespace

// Unknown fields and wrong wire types are skipped. If a key or signature is repeated, the last one
// wins, while muxer names accumulate. Both key and signature must be present and not empty.
Result<NoisePayload> DecodeNoisePayload(ByteView msg) {
  NoisePayload p;
  ProtoReader r(msg);
  while (true) {
    auto f = EKV_TRY(r.Next());
    if (!f) break;
    if (f->wire_type != 2) continue;
    if (f->number == 1) p.identity_key.assign(f->bytes.begin(), f->bytes.end());
    if (f->number == 2) p.identity_sig.assign(f->bytes.begin(), f->bytes.end());
    if (f->number == 4) {
      ProtoReader ext(f->bytes);
      while (true) {
        auto e = EKV_TRY(ext.Next());
        if (!e) break;
        if (e->number == 2 && e->wire_type == 2)
          p.stream_muxers.emplace_back(base::AsText(e->bytes));
      }
    }
  }
  if (p.identity_key.empty() || p.identity_sig.empty())
    return base::Fail(ErrProtobuf.With("identity key or signature missing"));
  return p;
}

Bytes EncodeNoisePayload(const NoisePayload& p) {
  ProtoWriter w;
  w.BytesField(1, p.identity_key);
  w.BytesField(2, p.identity_sig);
  // The extension field is left out altogether when there are no muxers to name.
  if (!p.stream_muxers.empty()) {
    ProtoWriter ext;
    for (const auto& m : p.stream_muxers) ext.String(2, m);
    w.BytesField(4, ext.Out());
  }
  return w.Take();
}

NoiseCipher::~NoiseCipher() { crypto::Cleanse(key.data(), key.size()); }

Status NoiseCipher::Seal(ByteView plaintext, ByteView ad, MutableByteView out) {
  // Noise reserves the highest counter value, so the cipher stops before using it rather than
  // wrapping around to used nonces.
  if (nonce == UINT64_MAX) return base::Fail("noise nonce exhausted");
  uint8_t n[12];
  // The counter advances before the result is known, so a nonce is not used again after a failure.
  // out must have room for the plaintext and its tag.
  nonceBytes(nonce++, n);
  return crypto::ChaChaPolySealInto(key, ByteView(n, 12), plaintext, ad, out);
}

Status NoiseCipher::Open(ByteView sealed, ByteView ad, MutableByteView out) {
  if (nonce == UINT64_MAX) return base::Fail("noise nonce exhausted");
  uint8_t n[12];
  // Advances even if opening fails. Sender and receiver stay in step only if each frame is opened
  // once and in order, so a failed frame ends the usefulness of this direction.
  nonceBytes(nonce++, n);
  return crypto::ChaChaPolyOpenInto(key, ByteView(n, 12), sealed, ad, out);
}

Task<Result<std::shared_ptr<NoiseStream>>> NoiseHandshake(std::shared_ptr<ByteStream> inner,
                                                          const KeyPair& identity,
                                                          NoiseOptions opts) {
  // Leaves handshake and peer-mismatch errors as they are, so callers can still test for them, and
  // wraps others, such as I/O errors.
  auto fail = [](base::Error e) {
    if (e.Is(ErrNoiseHandshake) || e.Is(ErrPeerIdMismatch)) return e;
    return base::Error::Wrap(ErrNoiseHandshake.Text(), std::move(e));
  };
  // Both keys are new for each handshake, including the static one. The lasting identity comes in
  // only through the signature in the payload.
  auto s = crypto::X25519PrivateKey::Generate();
  auto e = crypto::X25519PrivateKey::Generate();
  if (!s || !e) co_return base::Fail(ErrNoiseHandshake.With("key generation failed"));
  Symmetric ss;
  // Sent to nobody, but hashed by both sides. If the prologues differ, the first sealed field
  // fails to open.
  ss.mixHash(opts.prologue);
  // Signing and checking identities is the handshake's costly part; it runs
  // on the worker pool so that a burst of handshakes does not stall the I/O
  // threads.
  Bytes payload =
      co_await base::RunOn(base::CpuPool(), [&] { return makePayload(identity, s->PublicKey()); });
  std::optional<PeerId> remote;
  NoiseCipher c1, c2;

  if (opts.initiator) {
    Bytes m1(e->PublicKey().begin(), e->PublicKey().end());
    ss.mixHash(m1);
    // No key exists yet, so the empty payload adds no bytes and the message stays at 32. The call
    // is still needed: it updates h, just as the responder's decryptAndHash does.
    if (auto st = ss.encryptAndHash({}, m1); !st) co_return base::Fail(fail(st.error()));
    if (auto st = co_await writeMessage(*inner, m1); !st) co_return base::Fail(fail(st.error()));

    auto m2 = co_await readMessage(*inner);
    if (!m2) co_return base::Fail(fail(m2.error()));
    // The least is 80 bytes: a 32-byte ephemeral key, then a static key sealed to 48. The payload
    // after them is checked by decryptAndHash.
    if (m2->size() < kDhLen + kDhLen + kTagLen)
      co_return base::Fail(ErrNoiseHandshake.With("second message too short"));
    // A view into m2 that is used again for the last exchange below, so m2 must outlive it.
    ByteView re = ByteView(*m2).first(kDhLen);
    ss.mixHash(re);
    auto ee = dh(*e, re);
    if (!ee) co_return base::Fail(ee.error());
    ss.mixKey(*ee);
    cleanseBytes(*ee);
    auto rs = ss.decryptAndHash(ByteView(*m2).subspan(kDhLen, kDhLen + kTagLen));
    if (!rs) co_return base::Fail(rs.error());
    // The same secret as the responder's dh(*s, re): each side combines its own private half with
    // the other's public one.
    auto es = dh(*e, *rs);
    if (!es) co_return base::Fail(es.error());
    ss.mixKey(*es);
    cleanseBytes(*es);
    // The payload starts at byte 80 and opens only with the key that es has just produced.
    auto rp = ss.decryptAndHash(ByteView(*m2).subspan(2 * kDhLen + kTagLen));
    if (!rp) co_return base::Fail(rp.error());
    // Checked before the third message is built, so the initiator does not reveal its own static
    // key and identity to a peer that fails the check.
    auto id = co_await base::RunOn(base::CpuPool(),
                                   [&] { return verifyPayload(*rp, *rs, opts.expected_remote); });
    if (!id) co_return base::Fail(id.error());
    remote = *id;

    Bytes m3;
    // Sealed under the current key, before se is mixed in. The responder needs this static key to
    // compute se, so the order cannot change.
    if (auto st = ss.encryptAndHash(s->PublicKey(), m3); !st)
      co_return base::Fail(fail(st.error()));
    auto se = dh(*s, re);
    if (!se) co_return base::Fail(se.error());
    ss.mixKey(*se);
    cleanseBytes(*se);
    if (auto st = ss.encryptAndHash(payload, m3); !st) co_return base::Fail(fail(st.error()));
    if (auto st = co_await writeMessage(*inner, m3); !st) co_return base::Fail(fail(st.error()));
    // No reply follows the third message. If the responder rejects it, the initiator finds out
    // only when it uses the stream.
    ss.split(c1, c2);
    co_return std::make_shared<NoiseStream>(inner, std::move(c1), std::move(c2), *remote);
  }

  auto m1 = co_await readMessage(*inner);
  if (!m1) co_return base::Fail(fail(m1.error()));
  if (m1->size() < kDhLen) co_return base::Fail(ErrNoiseHandshake.With("first message too short"));
  ByteView re = ByteView(*m1).first(kDhLen);
  ss.mixHash(re);
  // Any early payload of the first message is unauthenticated and ignored.
  if (auto p = ss.decryptAndHash(ByteView(*m1).subspan(kDhLen)); !p)
    co_return base::Fail(p.error());

  // The second message mirrors the initiator's reading order: ephemeral key, ee, sealed static
  // key, es, sealed payload. Each mixKey changes the key for the field after it.
  Bytes m2(e->PublicKey().begin(), e->PublicKey().end());
  ss.mixHash(m2);
  auto ee = dh(*e, re);
  if (!ee) co_return base::Fail(ee.error());
  ss.mixKey(*ee);
  cleanseBytes(*ee);
  if (auto st = ss.encryptAndHash(s->PublicKey(), m2); !st) co_return base::Fail(fail(st.error()));
  auto es = dh(*s, re);
  if (!es) co_return base::Fail(es.error());
  ss.mixKey(*es);
  cleanseBytes(*es);
  if (auto st = ss.encryptAndHash(payload, m2); !st) co_return base::Fail(fail(st.error()));
  if (auto st = co_await writeMessage(*inner, m2); !st) co_return base::Fail(fail(st.error()));

  auto m3 = co_await readMessage(*inner);
  if (!m3) co_return base::Fail(fail(m3.error()));
  // At least 64 bytes: the sealed static key takes 48, and the payload needs a tag of 16.
  if (m3->size() < kDhLen + kTagLen + kTagLen)
    co_return base::Fail(ErrNoiseHandshake.With("third message too short"));
  auto rs = ss.decryptAndHash(ByteView(*m3).first(kDhLen + kTagLen));
  if (!rs) co_return base::Fail(rs.error());
  auto se = dh(*e, *rs);
  if (!se) co_return base::Fail(se.error());
  ss.mixKey(*se);
  cleanseBytes(*se);
  auto rp = ss.decryptAndHash(ByteView(*m3).subspan(kDhLen + kTagLen));
  if (!rp) co_return base::Fail(rp.error());
  auto id = co_await base::RunOn(base::CpuPool(),
                                 [&] { return verifyPayload(*rp, *rs, opts.expected_remote); });
  if (!id) co_return base::Fail(id.error());
  ss.split(c1, c2);
  // The ciphers are swapped compared with the initiator, so that each side's sending cipher is the
  // other's receiving one.
  co_return std::make_shared<NoiseStream>(inner, std::move(c2), std::move(c1), *id);
}

NoiseStream::NoiseStream(std::shared_ptr<ByteStream> inner, NoiseCipher send, NoiseCipher recv,
                         PeerId remote)
    : inner_(std::move(inner)),
      send_(std::move(send)),
      recv_(std::move(recv)),
      remote_(std::move(remote)) {}

Task<Result<size_t>> NoiseStream::ReadSome(MutableByteView buf) {
  // An empty buffer returns at once; otherwise the call could wait for data it has no room to
  // deliver.
  if (buf.empty()) co_return size_t{0};
  while (true) {
    // Plaintext left from a frame too large for an earlier buffer goes out first, which keeps the
    // bytes in order.
    if (plain_pos_ < plain_.size()) {
      size_t n = std::min(buf.size(), plain_.size() - plain_pos_);
      std::memcpy(buf.data(), plain_.data() + plain_pos_, n);
      plain_pos_ += n;
      co_return n;
    }
    // Decrypt every complete frame that fits straight into the caller's buffer.
    size_t out = 0;
    while (in_.size() - in_pos_ >= 2) {
      size_t len = static_cast<size_t>(in_[in_pos_]) << 8 | in_[in_pos_ + 1];
      // Also keeps the plaintext length below from wrapping around.
      if (len < kTagLen) co_return base::Fail(ErrNoiseFrame.With("frame shorter than its tag"));
      if (in_.size() - in_pos_ - 2 < len) break;
      ByteView sealed(in_.data() + in_pos_ + 2, len);
      size_t plen = len - kTagLen;
      // With a 100-byte buffer and two frames of 60, the first is opened into the buffer and the
      // second stays sealed for the next call. With a 50-byte buffer, a frame of 60 goes through
      // plain_ and is returned as 50, then 10.
      if (plen <= buf.size() - out) {
        if (!recv_.Open(sealed, {}, buf.subspan(out, plen))) co_return base::Fail(ErrNoiseFrame);
        out += plen;
        in_pos_ += 2 + len;
        continue;
      }
      if (out > 0) break;
      plain_.resize(plen);
      plain_pos_ = 0;
      if (!recv_.Open(sealed, {}, plain_)) co_return base::Fail(ErrNoiseFrame);
      in_pos_ += 2 + len;
      break;
    }
    // A frame holding only a tag yields no bytes. It is consumed and the loop goes on, so it is
    // not reported as a read of size zero.
    if (out > 0) co_return out;
    if (plain_pos_ < plain_.size()) continue;
    // Need more ciphertext: keep the partial frame and read behind it.
    if (in_pos_ > 0) {
      in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(in_pos_));
      in_pos_ = 0;
    }
    size_t have = in_.size();
    if (have == 0 && !inner_->Readable()) {
      // Idle: give the read-ahead back until the peer sends again.
      RawBytes().swap(in_);
      co_await inner_->WaitReadable();
    }
    // Leaves room for a whole frame behind what is already held, so a partial frame can always be
    // completed.
    in_.resize(std::max(kReadAhead, have + 2 + kNoiseMaxFrame));
    auto n = co_await inner_->ReadSome(MutableByteView(in_).subspan(have));
    if (!n) {
      // Cuts off the unfilled space, so that only received ciphertext remains in in_.
      in_.resize(have);
      // Frames are the unit of integrity: an end between frames is a normal end of stream, but one
      // inside a frame means data was cut off.
      if (n.error().Is(ErrEOF) && have > 0)
        co_return base::Fail(ErrNoiseFrame.With("stream ended inside a frame"));
      co_return base::Fail(n.error());
    }
    in_.resize(have + *n);
  }
}

// Collects plaintext to be sealed later in the same memory. When framed, it leaves two bytes for
// each length and closes a frame as soon as it is full. One byte more than the maximum gives a
// closed full frame and an open one holding a single byte.
void NoiseFrameBuffer::Append(ByteView plain) {
  if (!framed_) {
    size_t at = buf_.size();
    buf_.resize(at + plain.size());
    if (!plain.empty()) std::memcpy(buf_.data() + at, plain.data(), plain.size());
    return;
  }
  while (!plain.empty()) {
    if (!open_) {
      last_ = buf_.size();
      buf_.resize(last_ + 2);
      open_ = true;
      ++frames_;
    }
    // Never zero, because a frame that fills up is closed at once, so each pass makes progress.
    size_t room = kNoiseMaxPlaintext - (buf_.size() - last_ - 2);
    size_t n = std::min(room, plain.size());
    size_t at = buf_.size();
    buf_.resize(at + n);
    std::memcpy(buf_.data() + at, plain.data(), n);
    plain = plain.subspan(n);
    if (n == room) Close();
  }
}

void NoiseFrameBuffer::Close() {
  // Harmless to repeat: with no open frame there is nothing to finish.
  if (!open_) return;
  // The prefix counts the tag but not itself: 10 bytes of plaintext give a length of 26 and 28
  // bytes on the wire. The tag's space is only reserved here and is filled by NoiseStream::Seal.
  size_t len = buf_.size() - last_ - 2 + kTagLen;
  buf_[last_] = static_cast<uint8_t>(len >> 8);
  buf_[last_ + 1] = static_cast<uint8_t>(len);
  buf_.resize(buf_.size() + kTagLen);
  open_ = false;
}

void NoiseFrameBuffer::Clear() {
  buf_.clear();
  open_ = false;
  last_ = frames_ = 0;
}

void NoiseFrameBuffer::Swap(NoiseFrameBuffer& o) noexcept {
  std::swap(framed_, o.framed_);
  std::swap(open_, o.open_);
  std::swap(last_, o.last_);
  std::swap(frames_, o.frames_);
  buf_.swap(o.buf_);
}

size_t NoiseInbound::PlainSize(size_t frame) const {
  size_t at = offsets[frame];
  // Reads the length prefix from buf, so it may be called only while the ciphertext is still
  // there.
  return (static_cast<size_t>(buf[at]) << 8 | buf[at + 1]) - kTagLen;
}

// From the offsets alone: the parser asks after the ciphertext is gone.
size_t NoiseInbound::WireSize(size_t frame) const {
  // The last frame is measured against end. With offsets 0 and 28 and an end of 60, the sizes are
  // 28 and 32.
  return (frame + 1 < offsets.size() ? offsets[frame + 1] : end) - offsets[frame];
}

namespace {

// Least frames per job when a batch is split across the worker pool: enough
// that a job outweighs handing it over.
constexpr size_t kFramesPerJob = 4;

// Runs fn(offset, length, nonce) for each frame of `wire` (length prefix at
// offset), on the worker pool when there are enough of them. Each frame is
// sealed or opened in place, so jobs touch disjoint bytes.
template <class Fn>
Status eachFrame(MutableByteView wire, uint64_t first_nonce, Fn fn) {
  // Frame starts must be found one after another, since each depends on the length before it.
  // After that, frame i has nonce first_nonce + i and needs nothing from its neighbours.
  std::vector<size_t> offsets;
  for (size_t at = 0; at + 2 <= wire.size();) {
    offsets.push_back(at);
    at += 2 + (static_cast<size_t>(wire[at]) << 8 | wire[at + 1]);
  }
  auto run = [&](size_t from, size_t to) -> bool {
    for (size_t i = from; i < to; ++i) {
      size_t at = offsets[i];
      size_t len = static_cast<size_t>(wire[at]) << 8 | wire[at + 1];
      if (!fn(wire.subspan(at + 2, len), first_nonce + i)) return false;
    }
    return true;
  };
  // No more jobs than cores: each is a thread wake-up, and more only preempt
  // one another.
  size_t cores = base::UsableCores();
  // With 10 frames and 4 cores, an even share would be 3, which is raised to 4, giving three jobs
  // of 4, 4 and 2. No frames gives no jobs, and the direct run succeeds.
  size_t per_job = std::max(kFramesPerJob, (offsets.size() + cores - 1) / cores);
  size_t jobs = (offsets.size() + per_job - 1) / per_job;
  if (jobs <= 1) return run(0, offsets.size()) ? base::Ok() : base::Fail(ErrNoiseFrame);
  // Jobs only ever turn this to false, and it is read after the parallel run, so the order of the
  // stores does not matter.
  std::atomic<bool> ok{true};
  base::ParallelFor(base::CpuPool(), jobs, [&](size_t j) {
    if (!run(j * per_job, std::min(offsets.size(), (j + 1) * per_job)))
      ok.store(false, std::memory_order_relaxed);
  });
  return ok.load() ? base::Ok() : base::Fail(ErrNoiseFrame);
}

}  // namespace

Result<uint64_t> NoiseStream::ReserveSend(NoiseFrameBuffer& f) {
  // The open frame has to be closed before counting, or it would go out without a nonce of its
  // own.
  f.Close();
  uint64_t n = f.Frames();
  // Subtracting on this side avoids the overflow that adding n to the counter could cause.
  if (send_.nonce >= UINT64_MAX - n) return base::Fail("noise nonce exhausted");
  uint64_t first = send_.nonce;
  send_.nonce += n;
  return first;
}

// Leaves the counter alone, since ReserveSend has already moved it. Call it once per reserved
// range and with the buffer unchanged since then: using a nonce for two different contents would
// break ChaCha20-Poly1305.
Status NoiseStream::Seal(NoiseFrameBuffer& f, uint64_t first_nonce) const {
  return eachFrame(f.Wire(), first_nonce, [this](MutableByteView body, uint64_t nonce) {
    uint8_t n[12];
    nonceBytes(nonce, n);
    return bool(crypto::ChaChaPolySealInto(send_.key, ByteView(n, 12),
                                           body.first(body.size() - kTagLen), {}, body));
  });
}

// Changes no stream state, so the frames of a batch can be opened in any order. out must hold at
// least PlainSize(frame) bytes.
Status NoiseStream::OpenFrame(const NoiseInbound& in, size_t frame, MutableByteView out) const {
  size_t at = in.offsets[frame];
  size_t len = static_cast<size_t>(in.buf[at]) << 8 | in.buf[at + 1];
  uint8_t n[12];
  nonceBytes(in.first_nonce + frame, n);
  if (!crypto::ChaChaPolyOpenInto(recv_.key, ByteView(n, 12), ByteView(in.buf).subspan(at + 2, len),
                                  {}, out.first(len - kTagLen)))
    return base::Fail(ErrNoiseFrame);
  return base::Ok();
}

// Hands over all that ReadSome had buffered: leftover plaintext, then each complete frame. Call it
// before changing to ReadFrames, which does not look at plain_. A partial frame stays in in_,
// where ReadFrames picks it up.
Result<RawBytes> NoiseStream::TakeReadAhead() {
  RawBytes out(plain_.begin() + static_cast<std::ptrdiff_t>(plain_pos_), plain_.end());
  RawBytes().swap(plain_);
  plain_pos_ = 0;
  while (in_.size() - in_pos_ >= 2) {
    size_t len = static_cast<size_t>(in_[in_pos_]) << 8 | in_[in_pos_ + 1];
    if (len < kTagLen) return base::Fail(ErrNoiseFrame.With("frame shorter than its tag"));
    if (in_.size() - in_pos_ - 2 < len) break;
    size_t at = out.size();
    out.resize(at + len - kTagLen);
    if (!recv_.Open(ByteView(in_).subspan(in_pos_ + 2, len), {}, MutableByteView(out).subspan(at)))
      return base::Fail(ErrNoiseFrame);
    in_pos_ += 2 + len;
  }
  in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(in_pos_));
  in_pos_ = 0;
  return out;
}

Task<Result<std::shared_ptr<NoiseInbound>>> NoiseStream::ReadFrames(size_t max) {
  size_t have = in_.size() - in_pos_;
  // Idle: hold no buffer until the peer sends again.
  if (have == 0 && !inner_->Readable()) co_await inner_->WaitReadable();
  auto in = std::make_shared<NoiseInbound>();
  // A read that filled the buffer suggests a bulk transfer: read more at once.
  size_t want = std::clamp(read_size_, kReadAhead, std::max(max, kReadAhead));
  // Without a complete frame, the bytes held are always fewer than one full frame with its prefix,
  // so there is space left to read into.
  in->buf.resize(std::max(want, have + 2 + kNoiseMaxFrame));
  if (have > 0) std::memcpy(in->buf.data(), in_.data() + in_pos_, have);
  RawBytes().swap(in_);
  in_pos_ = 0;
  while (true) {
    while (have - in->end >= 2) {
      size_t len = static_cast<size_t>(in->buf[in->end]) << 8 | in->buf[in->end + 1];
      if (len < kTagLen) co_return base::Fail(ErrNoiseFrame.With("frame shorter than its tag"));
      if (have - in->end - 2 < len) break;
      in->offsets.push_back(in->end);
      in->end += 2 + len;
    }
    // Returns as soon as one frame is complete instead of waiting to fill the buffer.
    if (in->Frames() > 0) break;
    auto n = co_await inner_->ReadSome(MutableByteView(in->buf).subspan(have));
    if (!n) {
      if (n.error().Is(ErrEOF) && have > 0)
        co_return base::Fail(ErrNoiseFrame.With("stream ended inside a frame"));
      co_return base::Fail(n.error());
    }
    have += *n;
    // Doubles after a full read and halves after a partial one, but not below kReadAhead. The
    // clamp above holds the growth to the caller's max.
    read_size_ = have == in->buf.size() ? want * 2 : std::max(kReadAhead, want / 2);
  }
  if (recv_.nonce >= UINT64_MAX - in->Frames()) co_return base::Fail("noise nonce exhausted");
  // The whole batch claims its nonces here, so the next call can go on reading before these frames
  // have been opened.
  in->first_nonce = recv_.nonce;
  recv_.nonce += in->Frames();
  // The partial frame at the end waits for the next read.
  if (have > in->end) {
    in_.resize(have - in->end);
    std::memcpy(in_.data(), in->buf.data() + in->end, in_.size());
  }
  co_return in;
}

// Seals and sends in batches, so a large write does not need a ciphertext buffer of its full size.
// out_ is reused and is still being read while the inner write is awaited, so calls must not
// overlap. Empty data sends no frame.
Task<Status> NoiseStream::Write(ByteView data) {
  while (!data.empty()) {
    size_t batch = std::min(data.size(), kWriteBatch);
    // Rounds up: one byte beyond a full frame makes two frames, which add 2 * (2 + 16) = 36 bytes.
    size_t frames = (batch + kNoiseMaxPlaintext - 1) / kNoiseMaxPlaintext;
    out_.resize(batch + frames * (2 + kTagLen));
    size_t at = 0;
    for (size_t off = 0; off < batch; off += kNoiseMaxPlaintext) {
      size_t n = std::min(kNoiseMaxPlaintext, batch - off);
      size_t len = n + kTagLen;
      out_[at] = static_cast<uint8_t>(len >> 8);
      out_[at + 1] = static_cast<uint8_t>(len);
      EKV_CO_CHECK(
          send_.Seal(data.subspan(off, n), {}, MutableByteView(out_).subspan(at + 2, len)));
      at += 2 + len;
    }
    EKV_CO_CHECK(co_await inner_->Write(ByteView(out_).first(at)));
    data = data.subspan(batch);
  }
  co_return base::Ok();
}

}  // namespace ekv::libp2p
