// Community manifests ship beside the application and may be replaced by
// anyone: the decoder and verifier must never crash, a decoded manifest is
// its own canonical text, and an accepted one yields a joinable profile.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "community/community.hpp"
#include "community/internal.hpp"
#include "community/testing.hpp"
#include "sharedprofile/sharedprofile.hpp"

using namespace ekv;

extern "C" size_t EkvFuzzSeedCount() { return 2; }
extern "C" const std::vector<uint8_t>* EkvFuzzSeed(size_t i) {
  static const std::vector<std::vector<uint8_t>> seeds = [] {
    const auto a = community::testing::makeOperator("fuzz-a");
    const auto b = community::testing::makeOperator("fuzz-b");
    std::vector<std::vector<uint8_t>> out;
    for (const auto& m :
         {community::testing::seated(a, b, b), community::testing::founderStage(a)}) {
      const std::string text = json::Indent(community::testing::text(m));
      out.emplace_back(text.begin(), text.end());
    }
    return out;
  }();
  return &seeds[i];
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const base::ByteView in(data, size);
  auto m = community::decode(in);
  if (m && *json::Encode(*m) != *json::Compact(base::AsText(in))) std::abort();
  auto profile = community::VerifyProfile(in);
  if (profile) {
    if (!m) std::abort();
    sharedprofile::Network n;
    if (!sharedprofile::Parse(base::AsBytes(*profile), n) || n.GenesisID != m->plan.GenesisID) {
      std::abort();
    }
    (void)community::FounderGenesis(in);
  }
  return 0;
}
