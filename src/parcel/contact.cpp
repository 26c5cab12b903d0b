/*
 * Builds, checks and converts signed contact records. NewContact signs the bytes from signingBytes
 * and runs Verify on the result; Encode verifies again, then adds JSON, Base64url and the prefix;
 * DecodeContact undoes those steps and ends in the same Verify. Both directions share one size
 * limit, so a code that Encode returns is not too long for DecodeContact.
 */
#include "parcel/contact.hpp"

#include <string>
#include <utility>

#include "parcel/internal.hpp"
#include "platform/encoding/encoding.hpp"

namespace ekv::parcel {

namespace {
constexpr std::string_view kContactTag = "EKV/v5/contact";
}  // namespace

bool validHash(std::string_view text) { return encoding::IsLowerHex(text, 64); }

std::string signingBytes(const Contact& c) {
  Contact unsigned_copy = c;
  // Signer and verifier must hash equal bytes, so a signature already present is dropped; the
  // emptied field still appears in the JSON, as null.
  unsigned_copy.Signature.clear();
  std::string out(kContactTag);
  out.push_back('\0');
  // A record of texts, lists and byte strings always encodes.
  (void)json::EncodeTo(out, unsigned_copy);
  return out;
}

Status Contact::Verify(std::string_view genesis) const {
  // Sizes and counts come before the route loop and the signature, so nine routes with one empty
  // give ErrInvalidContact, not the route error.
  if (Version != 1 || !validHash(genesis) || Genesis != genesis || PeerID.empty() ||
      PeerID.size() > kMaxPeerID || Addresses.size() > kMaxRoutes || PublicKey.size() != 32 ||
      EncryptionKey.size() != 32 || Signature.size() != 64) {
    return base::Fail(ErrInvalidContact);
  }
  for (const auto& route : Addresses) {
    if (route.empty() || route.size() > kMaxRoute) return base::Fail(ErrInvalidContactRoute);
  }
  if (!crypto::Ed25519Verify(PublicKey, base::AsBytes(signingBytes(*this)), Signature)) {
    return base::Fail(ErrInvalidContactSignature);
  }
  return base::Ok();
}

Result<std::string> Contact::Encode() const {
  // Checked against its own Genesis, this proves a well-formed signed record, not membership of a
  // particular network.
  EKV_CHECK(Verify(Genesis));
  const std::string body = EKV_TRY(json::Encode(*this));
  std::string code(kContactPrefix);
  code += encoding::Base64UrlEncode(base::AsBytes(body));
  if (code.size() > kMaxContactCode) return base::Fail(ErrContactTooLarge);
  return code;
}

Result<Contact> NewContact(std::string_view genesis, std::string_view peer_id,
                           const std::vector<std::string>& routes,
                           const crypto::X25519PrivateKey* encryption_key, const SignFunc& sign,
                           ByteView public_key) {
  if (encryption_key == nullptr || !sign) return base::Fail(ErrMissingContactKeys);
  Contact c;
  c.Version = 1;
  c.Genesis = std::string(genesis);
  c.PeerID = std::string(peer_id);
  c.Addresses = routes;
  c.PublicKey.assign(public_key.begin(), public_key.end());
  const auto& x = encryption_key->PublicKey();
  c.EncryptionKey.assign(x.begin(), x.end());
  const crypto::Ed25519Signature sig = sign(base::AsBytes(signingBytes(c)));
  c.Signature.assign(sig.begin(), sig.end());
  // Catches a signer that does not match public_key, and any argument outside the limits.
  EKV_CHECK(c.Verify(genesis));
  return c;
}

Result<Contact> DecodeContact(std::string_view code, std::string_view genesis) {
  if (code.size() > kMaxContactCode || !code.starts_with(kContactPrefix)) {
    return base::Fail(ErrInvalidContactCode);
  }
  const Bytes body = EKV_TRY(encoding::Base64UrlDecode(code.substr(kContactPrefix.size())));
  Contact c;
  // Runs before Verify, so a differently spelled JSON fails even if its signature would hold.
  EKV_CHECK(decodeExact(ByteView(body), c));
  EKV_CHECK(c.Verify(genesis));
  return c;
}

}  // namespace ekv::parcel
