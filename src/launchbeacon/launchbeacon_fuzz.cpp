// Beacon replies from outside: any body is refused or yields a signature that verifies.
#include <cstdlib>
#include <string>
#include <vector>

#include "launchbeacon/launchbeacon.hpp"

using namespace ekv;

namespace {
// Round 7 with a signature that is no point keeps the expensive check rare while the
// JSON handling gets mutated inputs.
std::vector<std::vector<uint8_t>> Seeds() {
  std::vector<std::string> texts = {
      "{\"round\":7,\"signature\":\"" + std::string(96, '0') + "\"}",
      "{\"ROUND\":7,\"randomness\":\"ab\",\"Signature\":\"" + std::string(96, 'f') +
          "\",\"x\":[1,{\"y\":null}]}",
      "null",
  };
  std::vector<std::vector<uint8_t>> out;
  for (auto& t : texts) out.emplace_back(t.begin(), t.end());
  return out;
}
const std::vector<std::vector<uint8_t>>& SeedList() {
  static const auto seeds = Seeds();
  return seeds;
}
}  // namespace

extern "C" size_t EkvFuzzSeedCount() { return SeedList().size(); }
extern "C" const std::vector<uint8_t>* EkvFuzzSeed(size_t i) { return &SeedList()[i]; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  base::Bytes body(data, data + size);
  http::Client client(
      {.transport = http::NewFuncTransport([&](const base::Context&, const http::Request&, size_t) {
         return base::Result<http::Response>(http::Response{.status = 200, .body = body});
       })});
  auto sig = launchbeacon::Fetch(base::Context(), &client, 7);
  if (sig && (sig->size() != 48 || !launchbeacon::Verify(7, *sig))) std::abort();
  return 0;
}
