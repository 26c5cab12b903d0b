// Wallet file payloads and typed phrases are outside input: decoding must
// never crash, and what decodes must survive a write and a second read.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "wallet/bip39.hpp"
#include "wallet/payload.hpp"
#include "wallet/wallet.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto p = ekv::wallet::decodePayload(in)) {
    // Decoding has already turned invalid bytes into U+FFFD, so the texts are well-formed here and
    // a second pass has nothing left to replace. Any difference is a real loss.
    auto again = ekv::wallet::decodePayload(ekv::wallet::encodePayload(p->mnemonic, p->passphrase));
    if (!again || again->mnemonic != p->mnemonic || again->passphrase != p->passphrase)
      std::abort();
  }
  const std::string once = ekv::wallet::normalizePhrase(in);
  // Normalising has to be a fixed point; otherwise a phrase stored in normalised form could change
  // when it is entered again.
  if (ekv::wallet::normalizePhrase(once) != once) std::abort();
  (void)ekv::wallet::validMnemonic12(once);
  (void)ekv::wallet::ValidateAddress(in);
  return 0;
}

namespace {
// The second seed mixes leading blanks, a no-break space, a fullwidth letter, a combining accent
// and a stray 0xFF, which reaches both branches of nfkd and the blank handling.
const std::vector<std::vector<uint8_t>> kSeeds = [] {
  std::vector<std::vector<uint8_t>> s;
  for (
      std::string_view t : {
          R"({"version":2,"mnemonic":"abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about","passphrase":"caf\u00e9 \ud83d\ude00"})",
          "  abandon\xC2\xA0\xEF\xBD\x81\tcafe\xCC\x81\xFF",
          "ekv1aidavwrtla5ouqrwlrwehcyul36nhx2j426zwxsq",
      }) {
    s.emplace_back(t.begin(), t.end());
  }
  return s;
}();
}  // namespace

extern "C" size_t EkvFuzzSeedCount() { return kSeeds.size(); }
// The pointer stays valid because kSeeds is never changed after start-up; i must be below the
// count.
extern "C" const std::vector<uint8_t>* EkvFuzzSeed(size_t i) { return &kSeeds[i]; }
