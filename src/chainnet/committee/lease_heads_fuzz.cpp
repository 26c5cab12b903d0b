// A member's lease-heads page decides what this node copies next. Whatever it
// sends, a usable page holds at most 64 canonical heads in strictly
// ascending order after the cursor, with canonical digests when strict.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "chainnet/committee/rotation.hpp"
#include "chainnet/mail/parcel_ids.hpp"

namespace {

using namespace ekv;
using namespace ekv::chainnet;

const std::vector<std::vector<uint8_t>> kSeeds = [] {
  auto seed = [](uint8_t mode, const std::string& text) {
    // Sized up front: growing a one-byte vector draws a false -Warray-bounds from g++ 12 at -O3.
    std::vector<uint8_t> out(1 + text.size(), mode);
    std::copy(text.begin(), text.end(), out.begin() + 1);
    return out;
  };
  const std::string a(64, 'a'), b(64, 'b'), d(64, 'd');
  return std::vector<std::vector<uint8_t>>{
      seed(1, "[{\"id\":\"" + a + "\",\"digest\":\"" + d + "\",\"revision\":1},{\"id\":\"" + b +
                  "\",\"digest\":\"" + d + "\",\"retired\":true,\"revoked\":true}]"),
      seed(0x80, "[{\"id\":\"" + b + "\"},{\"id\":\"" + a + "\"}]"),
      seed(0, "null"),
  };
}();

}  // namespace

extern "C" size_t EkvFuzzSeedCount() { return kSeeds.size(); }
extern "C" const std::vector<uint8_t>* EkvFuzzSeed(size_t i) { return &kSeeds[i]; }

// The first byte picks strictness and the cursor; the rest is the page.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool strict = data[0] & 1;
  const std::string cursor = (data[0] & 0x80) ? std::string(64, '8') : std::string();
  json::Raw raw{std::string(reinterpret_cast<const char*>(data) + 1, size - 1)};
  std::vector<rewards::LeaseHead> heads;
  if (checkHeadPage(raw, cursor, strict, heads) != headPage::usable) {
    if (!heads.empty()) std::abort();
    return 0;
  }
  if (heads.size() > rewards::kMaxLeaseHeads) std::abort();
  std::string previous = cursor;
  for (const auto& h : heads) {
    if (!canonicalID(h.ID) || h.ID <= previous) std::abort();
    if (strict && (!canonicalID(h.Digest) || (h.Revoked && !h.Retired))) std::abort();
    previous = h.ID;
  }
  return 0;
}
