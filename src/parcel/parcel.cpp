#include "parcel/parcel.hpp"

#include <string>
#include <utility>

#include "parcel/internal.hpp"
#include "platform/encoding/encoding.hpp"

namespace ekv::parcel {

namespace {

constexpr std::string_view kAadTag = "EKV/v5/parcel-aad";
constexpr std::string_view kSignatureTag = "EKV/v5/parcel-signature";
constexpr std::string_view kKeyInfo = "EKV/v5/parcel/AES-256-GCM";
constexpr size_t kMaxCiphertextBody = kMaxText + kMaxName + kMaxFile;  // less the 24 fixed bytes
constexpr std::string_view kNullTail = "null}";

// The packet as signed: the same members with the signature emptied, without
// copying a ciphertext that may be 50 MB.
struct UnsignedPacket {
  const Header* header;
  const Bytes* ciphertext;
  Bytes signature;
  template <class V>
  void Fields(V& v) {
    v("header", const_cast<Header&>(*header));
    v("ciphertext", const_cast<Bytes&>(*ciphertext));
    v("signature", signature);
  }
};

Result<crypto::AesGcm> gcm(const crypto::SecretBytes& shared, std::string_view associated) {
  const crypto::Hash256 salt = crypto::Sha256(base::AsBytes(associated));
  // The key lives only until the cipher holds its schedule; SecretBytes wipes it.
  const crypto::SecretBytes key =
      EKV_TRY(crypto::HkdfSha256(shared.view(), salt, base::AsBytes(kKeyInfo), 32));
  return crypto::AesGcm::New(key.view());
}

Status validateFields(const Packet& p, std::string_view genesis) {
  const Header& h = p.Header;
  if (h.Version != 1 || !validHash(genesis) || h.Genesis != genesis || h.Sender.size() != 32 ||
      h.Recipient.size() != 32 || h.Ephemeral.size() != 32 ||
      h.Nonce.size() != crypto::kGcmNonceSize || p.Ciphertext.size() < 24 ||
      p.Ciphertext.size() - 24 > kMaxCiphertextBody || p.Signature.size() != 64) {
    return base::Fail(ErrInvalidHeader);
  }
  if (h.Custodians.size() > kMaxCustodians) return base::Fail(ErrTooManyHosts);
  for (size_t i = 0; i < h.Custodians.size(); ++i) {
    const std::string& c = h.Custodians[i];
    if (c.empty() || c.size() > kMaxPeerID || (i == 1 && c == h.Custodians[0])) {
      return base::Fail(ErrInvalidHost);
    }
  }
  return base::Ok();
}

Status verifySender(const Packet& p, std::string_view signing) {
  if (!crypto::Ed25519Verify(p.Header.Sender, base::AsBytes(signing), p.Signature)) {
    return base::Fail(ErrSenderSignature);
  }
  return base::Ok();
}

// The sealed form is the signing bytes' JSON with the signature in place of
// its final null: the part before that null, and what replaces it.
Result<std::string_view> sealedStem(std::string_view signing, const Bytes& signature,
                                    std::string& tail) {
  const std::string_view json = signing.substr(kSignatureTag.size() + 1);
  tail.clear();
  EKV_CHECK(json::EncodeTo(tail, signature));
  tail.push_back('}');
  return json.substr(0, json.size() - kNullTail.size());
}

}  // namespace

std::string aad(const Header& h) {
  std::string out(kAadTag);
  out.push_back('\0');
  (void)json::EncodeTo(out, h);  // texts, lists and bytes always encode
  return out;
}

Result<std::string> signingBytes(const Packet& p) {
  std::string out;
  out.reserve(kSignatureTag.size() + 1 + encoding::Base64EncodedLen(p.Ciphertext.size()) + 4096);
  out.append(kSignatureTag);
  out.push_back('\0');
  EKV_CHECK(json::EncodeTo(out, UnsignedPacket{&p.Header, &p.Ciphertext, {}}));
  return out;
}

Status Packet::Validate(std::string_view genesis) const {
  EKV_CHECK(validateFields(*this, genesis));
  const std::string signing = EKV_TRY(signingBytes(*this));
  return verifySender(*this, signing);
}

Result<Bytes> sealWith(const RandomSource& random, ByteView sender_public_key, const SignFunc& sign,
                       const std::vector<std::string>& hosts, const Contact& recipient,
                       const Payload& payload) {
  EKV_CHECK(recipient.Verify(recipient.Genesis));
  if (sender_public_key.size() != 32 || !sign) return base::Fail(ErrMissingSender);
  EKV_CHECK(validatePayload(payload));

  // The byte form is encrypted in place, so the buffer holds plaintext only
  // until the seal; it is wiped if sealing stops before that.
  const size_t plain_size = payloadSize(payload);
  Bytes buf(plain_size + crypto::kAeadTagSize);
  struct Wiper {
    Bytes* b;
    ~Wiper() {
      if (b != nullptr) crypto::Cleanse(*b);
    }
  } wiper{&buf};
  writePayload(payload, base::MutableByteView(buf.data(), plain_size));

  crypto::SecretBytes eph_bytes(32);
  EKV_CHECK(random(eph_bytes.span()));
  const crypto::X25519PrivateKey eph =
      EKV_TRY(crypto::X25519PrivateKey::FromBytes(eph_bytes.view()));
  eph_bytes.Clear();
  const crypto::SecretBytes shared = EKV_TRY(eph.SharedSecret(recipient.EncryptionKey));

  Packet p;
  p.Header.Custodians = hosts;
  p.Header.Version = 1;
  p.Header.Genesis = recipient.Genesis;
  p.Header.Sender.assign(sender_public_key.begin(), sender_public_key.end());
  p.Header.Recipient = recipient.PublicKey;
  p.Header.Ephemeral.assign(eph.PublicKey().begin(), eph.PublicKey().end());
  p.Header.Nonce.resize(crypto::kGcmNonceSize);
  EKV_CHECK(random(p.Header.Nonce));

  const std::string associated = aad(p.Header);
  {
    crypto::AesGcm cipher = EKV_TRY(gcm(shared, associated));
    EKV_CHECK(cipher.SealInto(p.Header.Nonce, ByteView(buf.data(), plain_size),
                              base::AsBytes(associated), buf));
  }
  wiper.b = nullptr;
  p.Ciphertext = std::move(buf);

  std::string out = EKV_TRY(signingBytes(p));
  const crypto::Ed25519Signature sig = sign(base::AsBytes(out));
  p.Signature.assign(sig.begin(), sig.end());
  EKV_CHECK(validateFields(p, recipient.Genesis));
  EKV_CHECK(verifySender(p, out));
  Bytes().swap(p.Ciphertext);  // encoded now; dropped before the final copy

  // The sealed form is the signed form with the signature filled in: built
  // from its pieces instead of encoding a second 67 MB document.
  std::string tail;
  const std::string_view stem = EKV_TRY(sealedStem(out, p.Signature, tail));
  if (stem.size() + tail.size() > kMaxSealed) return base::Fail(ErrWireLimit);
  Bytes sealed;
  sealed.reserve(stem.size() + tail.size());
  base::Append(sealed, base::AsBytes(stem));
  base::Append(sealed, base::AsBytes(tail));
  return sealed;
}

Result<Bytes> SealForHosts(ByteView sender_public_key, const SignFunc& sign,
                           const std::vector<std::string>& hosts, const Contact& recipient,
                           const Payload& payload) {
  const RandomSource system = [](base::MutableByteView out) { return crypto::RandomBytes(out); };
  return sealWith(system, sender_public_key, sign, hosts, recipient, payload);
}

Result<Packet> Parse(ByteView sealed, std::string_view genesis) {
  if (sealed.empty() || sealed.size() > kMaxSealed) return base::Fail(ErrParcelSize);
  const std::string_view text = base::AsText(sealed);
  Packet p;
  if (auto st = json::DecodeInto(text, p, json::kStrict); !st) {
    if (st.error().Is(json::ErrTrailingData)) return base::Fail(ErrTrailingData);
    return base::Fail(std::move(st).error());
  }
  // The canonical test of decodeExact, made against the signing bytes that the
  // signature check needs anyway, so a large packet is encoded once.
  const std::string signing = EKV_TRY(signingBytes(p));
  std::string tail;
  const std::string_view stem = EKV_TRY(sealedStem(signing, p.Signature, tail));
  if (text.size() != stem.size() + tail.size() || !text.starts_with(stem) ||
      text.substr(stem.size()) != tail) {
    return base::Fail(ErrNoncanonical);
  }
  EKV_CHECK(validateFields(p, genesis));
  EKV_CHECK(verifySender(p, signing));
  return p;
}

Result<Payload> Open(ByteView sealed, std::string_view genesis, ByteView public_key,
                     const crypto::X25519PrivateKey* private_key) {
  Packet p = EKV_TRY(Parse(sealed, genesis));
  if (private_key == nullptr || !crypto::ConstantTimeEqual(public_key, p.Header.Recipient)) {
    return base::Fail(ErrNotForWallet);
  }
  const crypto::SecretBytes shared = EKV_TRY(private_key->SharedSecret(p.Header.Ephemeral));
  const std::string associated = aad(p.Header);
  Bytes& buf = p.Ciphertext;
  const size_t plain_size = buf.size() - crypto::kAeadTagSize;
  {
    crypto::AesGcm cipher = EKV_TRY(gcm(shared, associated));
    auto st = cipher.OpenInto(p.Header.Nonce, buf, base::AsBytes(associated),
                              base::MutableByteView(buf.data(), plain_size));
    if (!st) {
      // The cipher has wiped what it wrote before the tag test failed.
      if (st.error().Is(crypto::ErrAuthFailed)) return base::Fail(ErrParcelAuth);
      crypto::Cleanse(buf);
      return base::Fail(std::move(st).error());
    }
  }
  buf.resize(plain_size);
  return takePayload(buf);
}

std::string Commitment(ByteView sealed) { return encoding::HexEncode(crypto::Sha256(sealed)); }

}  // namespace ekv::parcel
