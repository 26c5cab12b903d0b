#include "chainnet/wire/identity.hpp"

#include <algorithm>

#include "wallet/wallet.hpp"

namespace ekv::chainnet {

base::Bytes Identity::signingBytes() const {
  Identity unsigned_copy = *this;
  unsigned_copy.Signature.clear();
  // Encoding a record of texts and byte strings cannot fail.
  const std::string body = *json::Encode(unsigned_copy);
  // Tag, a zero byte, the body. Sized up front: growing the vector draws a false
  // -Wstringop-overflow from g++ 12 at -O3.
  base::Bytes out(kIdentityTag.size() + 1 + body.size(), 0);
  std::copy(body.begin(), body.end(),
            std::copy(kIdentityTag.begin(), kIdentityTag.end(), out.begin()) + 1);
  return out;
}

bool Identity::Verify(std::string_view peer, std::string_view genesis,
                      crypto::Ed25519Verified* verified) const {
  if (PeerID != peer || Genesis != genesis) return false;
  if (PublicKey.size() != 32 || Signature.size() != 64) return false;
  return crypto::Ed25519Verify(verified, PublicKey, signingBytes(), Signature);
}

std::string Identity::Address() const { return wallet::AddressFromPublicKey(PublicKey); }

Identity signIdentity(std::string peer, base::ByteView public_key, std::string genesis,
                      const IdentitySigner& sign) {
  Identity id{
      std::move(peer), base::Bytes(public_key.begin(), public_key.end()), std::move(genesis), {}};
  const auto sig = sign(id.signingBytes());
  id.Signature.assign(sig.begin(), sig.end());
  return id;
}

}  // namespace ekv::chainnet
