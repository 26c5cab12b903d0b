// Typed amounts are outside input: parsing must never crash, and every amount
// it accepts is within the cap and prints back to a text that parses the same.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "ledger/money.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto a = ekv::ledger::ParseAmount(in);
  if (a) {
    if (*a > ekv::ledger::kSupplyCap) std::abort();
    auto back = ekv::ledger::ParseAmount(ekv::ledger::FormatAmount(*a));
    if (!back || *back != *a) std::abort();
  }
  return 0;
}

namespace {
const std::vector<std::vector<uint8_t>> kSeeds = [] {
  std::vector<std::vector<uint8_t>> s;
  for (std::string_view t : {"75000000.00000000", "0.00000001", "12.5", " 1", "01.1"}) {
    s.emplace_back(t.begin(), t.end());
  }
  return s;
}();
}  // namespace

extern "C" size_t EkvFuzzSeedCount() { return kSeeds.size(); }
extern "C" const std::vector<uint8_t>* EkvFuzzSeed(size_t i) { return &kSeeds[i]; }
