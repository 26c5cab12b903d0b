// "uptime.json" is read back from disk, where anything may have been written:
// decoding must never crash, and what it accepts must keep the tracker's rules
// and encode to a text that decodes to the same observations.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "repair/internal.hpp"

using namespace ekv;

// Must equal the number of texts in EkvFuzzSeed, which uses the index as it comes.
extern "C" size_t EkvFuzzSeedCount() { return 3; }
extern "C" const std::vector<uint8_t>* EkvFuzzSeed(size_t i) {
  // Built on the first call and kept for the life of the process, so the returned pointers stay
  // valid.
  static const std::vector<std::vector<uint8_t>> seeds = [] {
    const std::string peer = "12D3KooW9tHTtS3inCZiYykw4u5G4frbjVFqhkmJX12gSNCVeH3e";
    const std::vector<std::string> texts = {
        R"({"version":1,"peers":{}})",
        R"({"version":1,"peers":{")" + peer +
            R"(":{"first_failure":"0001-01-01T00:00:00Z","last_observation":"2025-12-17T19:33:20.5Z","online":true}}})",
        R"({"version":1,"peers":{")" + peer +
            R"(":{"first_failure":"1969-12-31T23:59:59.5+01:00","last_observation":"2025-12-17T19:41:20.123456789Z","online":false}}})",
    };
    std::vector<std::vector<uint8_t>> out;
    for (const std::string& t : texts) out.emplace_back(t.begin(), t.end());
    return out;
  }();
  return &seeds[i];
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  base::Result<std::map<std::string, repair::Observation>> peers = repair::decodeTrackerFile(text);
  // Refusing an input is a correct outcome; the checks below bind only what was accepted.
  if (!peers) return 0;
  if (peers->size() > repair::kMaxTrackedPeers) std::abort();
  for (const auto& [id, o] : *peers) {
    if (o.LastObservation == base::TimePoint{}) std::abort();
    // A peer is online exactly when it has no first failure, so either one without the other
    // aborts.
    if (o.Online != (o.FirstFailure == base::TimePoint{})) std::abort();
    if (o.FirstFailure > o.LastObservation) std::abort();
  }
  base::Result<std::string> again = repair::encodeTrackerFile(*peers);
  if (!again) std::abort();
  base::Result<std::map<std::string, repair::Observation>> back = repair::decodeTrackerFile(*again);
  // Compares observations, not texts: the input may use other offsets or spacing than the encoder,
  // as the +01:00 seed does.
  if (!back || *back != *peers) std::abort();
  base::Result<std::string> twice = repair::encodeTrackerFile(*back);
  // From the first encoding on, the text itself must no longer change.
  if (!twice || *twice != *again) std::abort();
  return 0;
}
