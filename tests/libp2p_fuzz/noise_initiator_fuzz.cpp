// The initiator side of the handshake, fed the responder's messages.
//
// Input byte 0 picks how the rest becomes the responder's reply:
//   bit 0 clear: the rest is sent as it stands (framing, lengths, keys and
//                tags that fail);
//   bit 0 set:   a responder of the driver's own seals a second message
//                whose payload is bytes 3.. (length in bytes 1-2), so that
//                the payload decoder and the identity checks see arbitrary
//                plaintext; with bit 1 the payload is a correctly signed one
//                with those bytes appended, so the handshake can finish.
//   bit 2:       the initiator expects the responder's identity.
// Whatever follows the second message arrives as transport frames.
#include <cstdint>
#include <cstring>

#include "platform/crypto/crypto.hpp"
#include "platform/libp2p/security/noise.hpp"

namespace {
using namespace ekv;
using namespace ekv::libp2p;

const KeyPair& responderIdentity() {
  static const KeyPair k = *KeyPair::FromSeed(Bytes(32, 5));
  return k;
}

// The responder's half of the XX pattern, written apart from the library's.
class Responder {
 public:
  Responder() {
    std::memcpy(h_.data(), "Noise_XX_25519_ChaChaPoly_SHA256", 32);
    ck_ = h_;
    mixHash({});  // empty prologue
  }

  // Second message for the initiator's first; `payload(static_pub)` gives its plaintext.
  template <class PayloadFn>
  Bytes Reply(ByteView msg1, PayloadFn payload) {
    auto e = *crypto::X25519PrivateKey::FromBytes(Bytes(32, 0x21));
    auto s = *crypto::X25519PrivateKey::FromBytes(Bytes(32, 0x42));
    ByteView ei = msg1.first(32);
    mixHash(ei);
    mixHash(msg1.subspan(32));
    Bytes out(e.PublicKey().begin(), e.PublicKey().end());
    mixHash(out);
    mixKey(e.SharedSecret(ei));
    sealAndHash(s.PublicKey(), out);
    mixKey(s.SharedSecret(ei));
    sealAndHash(payload(ByteView(s.PublicKey())), out);
    Bytes framed{static_cast<uint8_t>(out.size() >> 8), static_cast<uint8_t>(out.size())};
    base::Append(framed, out);
    return framed;
  }

 private:
  void mixHash(ByteView data) {
    Bytes buf(h_.begin(), h_.end());
    base::Append(buf, data);
    h_ = crypto::Sha256(buf);
  }
  void mixKey(const Result<crypto::SecretBytes>& ikm) {
    Bytes secret = ikm ? Bytes(ikm->view().begin(), ikm->view().end()) : Bytes(32, 0);
    auto temp = crypto::HmacSha256(ck_, secret);
    uint8_t one = 1;
    ck_ = crypto::HmacSha256(temp, ByteView(&one, 1));
    Bytes two(ck_.begin(), ck_.end());
    two.push_back(2);
    key_ = crypto::HmacSha256(temp, two);
  }
  void sealAndHash(ByteView plain, Bytes& out) {
    uint8_t nonce[12] = {};  // each key seals one message here
    Bytes sealed(plain.size() + 16);
    (void)crypto::ChaChaPolySealInto(key_, ByteView(nonce, 12), plain, h_, sealed);
    mixHash(sealed);
    base::Append(out, sealed);
  }
  crypto::Hash256 h_{}, ck_{}, key_{};
};

// The responder's end of the connection, as the initiator sees it.
class ResponderStream final : public ByteStream {
 public:
  ResponderStream(uint8_t mode, ByteView rest) : mode_(mode), rest_(rest.begin(), rest.end()) {}

  Task<Result<size_t>> ReadSome(MutableByteView buf) override {
    if (pos_ >= in_.size()) co_return base::Fail(ErrEOF);
    size_t n = std::min(buf.size(), in_.size() - pos_);
    std::memcpy(buf.data(), in_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  Task<Status> Write(ByteView data) override {
    base::Append(written_, data);
    if (!replied_ && written_.size() >= 2 + 32) {
      replied_ = true;
      reply(ByteView(written_).subspan(2));
    }
    co_return base::Ok();
  }
  void Abort() override { pos_ = in_.size(); }

 private:
  void reply(ByteView msg1) {
    if (!(mode_ & 1)) {
      in_ = rest_;
      return;
    }
    ByteView r(rest_);
    size_t len = r.size() >= 2 ? std::min<size_t>(r[0] << 8 | r[1], r.size() - 2) : 0;
    ByteView chosen = r.size() >= 2 ? r.subspan(2, len) : ByteView();
    ByteView tail = r.size() >= 2 ? r.subspan(2 + len) : ByteView();
    bool signed_payload = mode_ & 2;
    in_ = Responder().Reply(msg1, [&](ByteView static_pub) {
      if (!signed_payload) return Bytes(chosen.begin(), chosen.end());
      Bytes msg(std::string_view("noise-libp2p-static-key:").size());
      std::memcpy(msg.data(), "noise-libp2p-static-key:", msg.size());
      base::Append(msg, static_pub);
      NoisePayload p;
      p.identity_key = responderIdentity().PublicKeyProto();
      auto sig = responderIdentity().Sign(msg);
      p.identity_sig.assign(sig.begin(), sig.end());
      Bytes out = EncodeNoisePayload(p);
      base::Append(out, chosen);
      return out;
    });
    base::Append(in_, tail);
  }

  uint8_t mode_;
  Bytes rest_, in_, written_;
  size_t pos_ = 0;
  bool replied_ = false;
};

Task<void> initiate(std::shared_ptr<ResponderStream> peer, bool expect) {
  static const KeyPair self = *KeyPair::FromSeed(Bytes(32, 9));
  NoiseOptions opts;
  opts.initiator = true;
  if (expect) opts.expected_remote = responderIdentity().Id();
  auto ns = co_await NoiseHandshake(peer, self, std::move(opts));
  if (!ns) co_return;
  Bytes buf(1024);
  while (co_await (*ns)->ReadSome(buf)) {
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  asio::io_context ctx;
  auto peer = std::make_shared<ResponderStream>(data[0], ByteView(data + 1, size - 1));
  bool expect = data[0] & 4;
  asio::co_spawn(
      ctx, [peer, expect] { return initiate(peer, expect); }, asio::detached);
  ctx.run();
  return 0;
}

// Starting points that reach past the handshake: a signed payload with and
// without the expected identity, and one followed by a transport frame.
extern "C" size_t EkvFuzzSeedCount() { return 3; }
extern "C" const std::vector<uint8_t>* EkvFuzzSeed(size_t i) {
  static const std::vector<uint8_t> seeds[] = {
      {0x03, 0x00, 0x00},
      {0x07, 0x00, 0x02, 0x22, 0x00},
      {0x07, 0x00, 0x00, 0x00, 0x12, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18},
  };
  return &seeds[i];
}
