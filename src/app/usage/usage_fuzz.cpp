// "node-usage.json" is read back from disk, where anything may have been
// written: parsing must never crash, what it accepts must encode to a text
// that parses to itself, and a sample added to it must keep its rules.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/usage/usage.hpp"

using namespace ekv;

extern "C" size_t EkvFuzzSeedCount() { return 2; }
extern "C" const std::vector<uint8_t>* EkvFuzzSeed(size_t i) {
  static const std::vector<std::vector<uint8_t>> seeds = [] {
    app::NodeUsage u{.since = 1'766'000'000, .running_seconds = 7, .received = 9, .sent = 4};
    std::vector<std::vector<uint8_t>> out;
    std::string fresh = *app::encodeUsage(u);
    u.hours = {{.start = 1'765'998'000, .received = 5, .sent = 1},
               {.start = 1'766'001'600, .received = 4, .sent = 3}};
    std::string busy = *app::encodeUsage(u);
    out.emplace_back(fresh.begin(), fresh.end());
    out.emplace_back(busy.begin(), busy.end());
    return out;
  }();
  return &seeds[i];
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  base::Result<app::NodeUsage> u = app::parseUsage(base::ByteView(data, size));
  if (!u) return 0;
  base::Result<std::string> text = app::encodeUsage(*u);
  if (!text) std::abort();
  base::Result<app::NodeUsage> back = app::parseUsage(base::AsBytes(*text));
  if (!back || !(*back == *u)) std::abort();
  // A sample an hour after the newest entry, within what a clock reads.
  const int64_t last = u->hours.empty() ? 0 : u->hours.back().start;
  const int64_t when = std::min<int64_t>(last, 9'000'000'000) + 3600;
  back->record(base::TimePoint{std::chrono::seconds(when)}, std::chrono::seconds(5), 1, 1);
  base::Result<std::string> again = app::encodeUsage(*back);
  if (!again || !app::parseUsage(base::AsBytes(*again))) std::abort();
  return 0;
}
