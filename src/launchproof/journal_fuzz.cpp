// Week files are read back from disk, where anything may have been put: the reader
// must survive any bytes, and what it accepts must be exactly what the writer makes.
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

#include "launchproof/internal.hpp"

namespace {
const std::string kGenesis(64, 'f');
const ekv::base::Bytes kOp(32, 7);
const std::string kRecipient = "fuzz-recipient";

// Week files of one and of two records, as the writer makes them.
std::vector<uint8_t> seedFile(std::initializer_list<uint64_t> hours) {
  ekv::base::Bytes body;
  for (uint64_t hour : hours) {
    for (int i = 0; i < 8; ++i) body.push_back((uint8_t)(hour >> (56 - 8 * i)));
    body.insert(body.end(), ekv::launchproof::kPointBytes, (uint8_t)hour);
  }
  auto sum = ekv::launchproof::internal::checksum(kGenesis, kOp, kRecipient, body);
  // The checksum goes in front of the body already built: g++ 12 misreads
  // growing a vector made from the fixed-size checksum (-Warray-bounds).
  body.insert(body.begin(), sum.begin(), sum.end());
  return body;
}
const std::vector<std::vector<uint8_t>> kSeeds = {seedFile({5}), seedFile({0, 167})};
}  // namespace

extern "C" size_t EkvFuzzSeedCount() { return kSeeds.size(); }
extern "C" const std::vector<uint8_t>* EkvFuzzSeed(size_t i) { return &kSeeds[i]; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ekv::launchproof;
  const std::string& genesis = kGenesis;
  const ekv::base::Bytes& op = kOp;
  const std::string& recipient = kRecipient;
  const std::string name = "utc-000000000.ekv";
  auto records =
      internal::parseWeek(genesis, op, recipient, 3600, name, ekv::base::ByteView(data, size));
  if (!records) return 0;
  ekv::base::Bytes body;
  for (const auto& [hour, point] : *records) {
    if (hour >= kWeekHours || point.size() != kPointBytes) std::abort();
    for (int i = 0; i < 8; ++i) body.push_back((uint8_t)(hour >> (56 - 8 * i)));
    body.insert(body.end(), point.begin(), point.end());
  }
  auto sum = internal::checksum(genesis, op, recipient, body);
  if (size != 32 + body.size() || !std::equal(sum.begin(), sum.end(), data) ||
      !std::equal(body.begin(), body.end(), data + 32)) {
    std::abort();
  }
  return 0;
}
