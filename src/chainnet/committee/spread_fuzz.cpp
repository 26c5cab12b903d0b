// Spread offers come from every committee member. Whatever they send, a
// choice holds a canonical lease, a bucket from 1 to 9, at least a quorum of
// votes, and comes once.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "chainnet/committee/roster.hpp"
#include "chainnet/mail/parcel_ids.hpp"

namespace {

using namespace ekv;
using namespace ekv::chainnet;

const std::vector<std::vector<uint8_t>> kSeeds = [] {
  auto seed = [](uint8_t quorum, std::string_view text) {
    // Sized up front: growing a one-byte vector draws a false -Warray-bounds from g++ 12 at -O3.
    std::vector<uint8_t> out(1 + text.size(), quorum);
    std::copy(text.begin(), text.end(), out.begin() + 1);
    return out;
  };
  const std::string id(64, 'a');
  return std::vector<std::vector<uint8_t>>{
      seed(2, "[{\"id\":\"" + id +
                  "\",\"route\":\"r\",\"available\":3,\"existing\":1}]\n[{\"id\":\"" + id +
                  "\",\"route\":\"r\",\"available\":65535}]"),
      seed(1, "[{\"id\":\"" + id + "\",\"route\":\"\",\"available\":512}]"),
      seed(3, "[]\nnull\n{}"),
  };
}();

}  // namespace

extern "C" size_t EkvFuzzSeedCount() { return kSeeds.size(); }
extern "C" const std::vector<uint8_t>* EkvFuzzSeed(size_t i) { return &kSeeds[i]; }

// The first byte picks the quorum and the cursor; each line is one member's
// "spread_offers".
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int quorum = 1 + data[0] % 3;
  const std::string cursor = (data[0] & 0x80) ? std::string(64, '8') : std::string();
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::vector<memberOffers> answers;
  while (answers.size() < 4) {
    const size_t nl = in.find('\n');
    const uint16_t seat = static_cast<uint16_t>(answers.size());
    answers.push_back(memberOffers{member{{}, seat, std::string("p").append(std::to_string(seat))},
                                   json::Raw{std::string(in.substr(0, nl))}});
    if (nl == std::string_view::npos) break;
    in.remove_prefix(nl + 1);
  }
  std::set<std::tuple<std::string, std::string, int>> seen;
  for (const auto& c : tallySpreadOffers(answers, quorum, cursor)) {
    if (!canonicalID(c.c.id) || c.c.bucket < 1 || c.c.bucket > kSpreadBuckets || c.votes < quorum ||
        c.votes > static_cast<int>(answers.size()) || c.first.empty() ||
        !seen.emplace(c.c.id, c.c.route, c.c.bucket).second)
      std::abort();
  }
  return 0;
}
