// The reply check on arbitrary bytes: any input is refused or, if accepted, its compact
// stamp verifies.
#include <cstdint>
#include <vector>

#include "launchstamp/launchstamp.hpp"

namespace {
constexpr ekv::launchstamp::Profile kProfile{
    .endpoint = "http://127.0.0.1/",
    .policy = "1.3.6.1.4.1.99999.1",
    .responder_prefix = "Test Responder",
    .issuer_sha256 = "",
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace ls = ekv::launchstamp;
  const std::vector<uint8_t> nonce(16, 7), message(32, 9);
  auto got = ls::internal::Compact(kProfile, {data, size}, nonce, message);
  if (got && !ls::internal::Verify(kProfile, got->compact, got->bundle, message)) __builtin_trap();
  if (size >= ls::kCompactSize) {
    (void)ls::internal::Verify(kProfile, {data, ls::kCompactSize},
                               {data + ls::kCompactSize, size - ls::kCompactSize}, message);
  }
  return 0;
}
