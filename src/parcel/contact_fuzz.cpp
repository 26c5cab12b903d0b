// Contact codes are pasted by users and handed over by peers: decoding must
// never crash, and a code that decodes must encode back to itself.
#include <cstdint>
#include <cstdlib>
#include <numeric>
#include <string>
#include <string_view>
#include <vector>

#include "parcel/contact.hpp"
#include "platform/encoding/encoding.hpp"

namespace {
const std::string kGenesis(64, 'a');

std::vector<uint8_t> validCode() {
  ekv::base::Bytes seed(32);
  std::iota(seed.begin(), seed.end(), uint8_t{1});
  auto ed = *ekv::crypto::Ed25519PrivateKey::FromSeed(seed);
  auto x = *ekv::crypto::X25519PrivateKey::FromBytes(seed);
  const ekv::base::Bytes pub(ed.PublicKey().begin(), ed.PublicKey().end());
  auto c = *ekv::parcel::NewContact(
      kGenesis, "12D3KooWPeer", {"/onion3/x:1", "/dns4/a&b"}, &x,
      [&](ekv::base::ByteView m) { return ed.Sign(m); }, pub);
  const std::string code = *c.Encode();
  return {code.begin(), code.end()};
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto check = [](std::string_view code) {
    auto c = ekv::parcel::DecodeContact(code, kGenesis);
    if (!c) return;
    auto again = c->Encode();
    if (!again || *again != code) std::abort();
  };
  check(in);
  // Raw bytes as the JSON inside a code, to reach the strict decoder.
  check(std::string(ekv::parcel::kContactPrefix) +
        ekv::encoding::Base64UrlEncode(ekv::base::AsBytes(in)));
  return 0;
}

namespace {
const std::vector<std::vector<uint8_t>> kSeeds = [] {
  std::vector<std::vector<uint8_t>> s{validCode()};
  for (std::string_view t : {R"({"version":1,"genesis":"","peer_id":"p","addresses":[]})",
                             "ekvcontact1:", "ekvcontact1:e30"}) {
    s.emplace_back(t.begin(), t.end());
  }
  return s;
}();
}  // namespace

extern "C" size_t EkvFuzzSeedCount() { return kSeeds.size(); }
extern "C" const std::vector<uint8_t>* EkvFuzzSeed(size_t i) { return &kSeeds[i]; }
