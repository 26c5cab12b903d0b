// A custody record holds what a depositing peer sent, and a damaged disk can
// hold anything. Reading may not crash, and a record that reads writes back
// to bytes that read as the same record.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "chainnet/mail/mailbox.hpp"
#include "platform/json/json.hpp"

namespace {

using namespace ekv;
using namespace ekv::chainnet;

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

const std::vector<std::vector<uint8_t>> kSeeds = {
    bytes("{\"Contact\":{\"version\":1,\"genesis\":\"ab\",\"peer_id\":\"p\",\"public_key\":null,"
          "\"encryption_key\":null,\"signature\":null},\"Chunks\":[\"aa\"],\"Ready\":true,"
          "\"Recall\":null,\"Receipt\":\"AAEC\"}"),
    bytes("{\"Chunks\":null,\"Ready\":false}"),
    bytes("{\"contact\":{},\"READY\":true,\"Receipt\":\"=\"}"),
};

}  // namespace

extern "C" size_t EkvFuzzSeedCount() { return kSeeds.size(); }
extern "C" const std::vector<uint8_t>* EkvFuzzSeed(size_t i) { return &kSeeds[i]; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > static_cast<size_t>(kCustodyFileLimit)) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto rec = json::Decode<custodyRecord>(text);
  if (!rec) return 0;
  auto again = json::Encode(*rec);
  if (!again) std::abort();
  auto back = json::Decode<custodyRecord>(*again);
  if (!back || !(*back == *rec)) std::abort();
  return 0;
}
