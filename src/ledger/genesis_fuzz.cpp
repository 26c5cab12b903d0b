// A genesis profile arrives as JSON from whoever starts a network: decoding,
// checking and every rule accessor must hold up on any input, and a decoded
// profile must survive its own encoding unchanged (its ID is what peers pin).
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "ledger/genesis.hpp"

namespace {

using ekv::ledger::Config;

void exerciseRules(const Config& cfg) {
  constexpr uint64_t kSlots[] = {0, 1, 359, 360, 1ULL << 32, std::numeric_limits<uint64_t>::max()};
  for (uint64_t slot : kSlots) {
    (void)cfg.LeaseEndSlot(slot);
    (void)cfg.HourlyEmission(slot);
  }
  constexpr int64_t kNows[] = {std::numeric_limits<int64_t>::min(), 0, 1'700'000'000,
                               std::numeric_limits<int64_t>::max()};
  for (int64_t now : kNows) (void)cfg.latestLaunchSlot(now);
  (void)cfg.latestLaunchSlot(cfg.GenesisTime);
  if (cfg.SlotSeconds() == 0) std::abort();
  (void)cfg.TerminalSlots();
  (void)cfg.AutomaticWelcome();
  (void)cfg.WelcomeGrant();
  (void)cfg.WelcomeRemaining(cfg.WelcomeLimit());
  (void)cfg.FounderOnly();
  (void)cfg.LaunchOperator();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto cfg = ekv::json::Decode<Config>(in, ekv::json::kStrict);
  if (!cfg) return 0;
  const bool valid = static_cast<bool>(ekv::ledger::validateConfig(*cfg));
  exerciseRules(*cfg);
  const std::string id = ekv::ledger::GenesisID(*cfg);

  auto text = ekv::json::Encode(*cfg);
  if (!text) std::abort();
  auto back = ekv::json::Decode<Config>(*text, ekv::json::kStrict);
  if (!back) std::abort();
  if (ekv::json::Encode(*back).value() != *text) std::abort();
  if (ekv::ledger::GenesisID(*back) != id) std::abort();
  if (static_cast<bool>(ekv::ledger::validateConfig(*back)) != valid) std::abort();
  return 0;
}

namespace {
const std::vector<std::vector<uint8_t>> kSeeds = [] {
  const std::string key = "\"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\"";
  std::vector<std::vector<uint8_t>> s;
  for (const std::string& t : std::vector<std::string>{
           R"({"chain_id":"ekv-dev-x","genesis_time":3600,"validator_public_key":)" + key + "}",
           R"({"economy_version":1,"chain_id":"ekv-lab-x","genesis_time":10,"committee":[)" + key +
               "," + key + "," + key + "]}",
           R"({"economy_version":3,"chain_id":"ekv-lab-public-v2-community-pair-v1-f0-)"
           R"(0123456789abcdef01234567","genesis_time":1700000000,)"
           R"("committee_addresses":["a","b"]})",
           R"({"test_starter":"x","economy_version":2,"chain_id":"ekv-lab-public-v2-golden",)"
           R"("genesis_time":-1})"}) {
    s.emplace_back(t.begin(), t.end());
  }
  return s;
}();
}  // namespace

extern "C" size_t EkvFuzzSeedCount() { return kSeeds.size(); }
extern "C" const std::vector<uint8_t>* EkvFuzzSeed(size_t i) { return &kSeeds[i]; }
