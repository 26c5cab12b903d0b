// The reply check and Verify on arbitrary bytes: every input is refused or, if accepted,
// its compact stamp verifies. Each input is tried as a reply and as a compact stamp
// followed by its bundle.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "launchstamp/launchstamp.hpp"

namespace {

#include "launchstamp/fuzz_seed.inc"

namespace ls = ekv::launchstamp;

constexpr ls::Profile kProfile{
    .endpoint = "http://127.0.0.1/",
    .policy = kSeedPolicy,
    .responder_prefix = kSeedPrefix,
    .issuer_sha256 = kSeedIssuer,
};
const std::vector<uint8_t> kNonce(16, 7), kMessage(32, 0x5a);

std::vector<std::vector<uint8_t>> makeSeeds() {
  std::vector<uint8_t> reply(std::begin(kSeedReply), std::end(kSeedReply));
  auto stamp = ls::internal::Compact(kProfile, reply, kNonce, kMessage);
  if (!stamp) std::abort();  // the seed must reach the deepest checks
  std::vector<uint8_t> verify = stamp->compact;
  verify.insert(verify.end(), stamp->bundle.begin(), stamp->bundle.end());
  return {reply, verify};
}
const std::vector<std::vector<uint8_t>>& seeds() {
  static const auto s = makeSeeds();
  return s;
}

}  // namespace

extern "C" size_t EkvFuzzSeedCount() { return seeds().size(); }
extern "C" const std::vector<uint8_t>* EkvFuzzSeed(size_t i) { return &seeds()[i]; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto got = ls::internal::Compact(kProfile, {data, size}, kNonce, kMessage);
  if (got && !ls::internal::Verify(kProfile, got->compact, got->bundle, kMessage)) std::abort();
  if (size >= ls::kCompactSize) {
    (void)ls::internal::Verify(kProfile, {data, ls::kCompactSize},
                               {data + ls::kCompactSize, size - ls::kCompactSize}, kMessage);
  }
  return 0;
}
