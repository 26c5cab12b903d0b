// The ledger file and its segments are read back from disk, where anything
// may have been left. Loading must never crash, and a ledger that loads must
// save and load again to the same state.
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "ledger/internal.hpp"
#include "wallet/wallet.hpp"

namespace {

using namespace ekv::ledger;

const std::string& scratch() {
  // Made on first use and left undeleted, so that the exit handler can still read the path.
  // mkdtemp replaces the X characters in place, which gives each process its own directory.
  static const std::string* dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ekv-ledgerfile-fuzz-XXXXXX");
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(*dir, ec);
    });
    return new std::string(tmpl);
  }();
  return *dir;
}

const ekv::wallet::Wallet& validator() {
  // The fixed phrase gives the same key in every run, so the seeds signed with it keep matching
  // the configurations.
  static const auto* w = new ekv::wallet::Wallet(std::move(*ekv::wallet::Wallet::FromMnemonic(
      "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
      "about",
      "")));
  return *w;
}

Config devnet() {
  Config c;
  c.ChainID = "ekv-dev-fuzz";
  c.GenesisTime = 1'699'999'200;
  const auto k = validator().PublicKey();
  c.ValidatorPublicKey.assign(k.begin(), k.end());
  return c;
}

Config pair() {
  Config c;
  c.ChainID = std::string(kPairPrefix) + "fuzz";
  c.GenesisTime = 1'699'999'200;
  c.EconomyVersion = 3;
  c.CommitteeAddresses = {validator().Address(), "ekv1ajk4jvjqznvfeg3cjha5ygu7js7oemnne6u4ecp7"};
  // One address is computed and the other is a literal, so sorting settles their order.
  std::sort(c.CommitteeAddresses.begin(), c.CommitteeAddresses.end());
  return c;
}

// A constant clock, so that an input gives the same result whenever it is replayed.
constexpr int64_t kNow = 1'800'000'000;

// A refusal to load is a normal outcome. Once a ledger has loaded, a failed save, a failed second
// load or a differing state aborts.
void loadAndResave(std::string_view text, const Config& cfg) {
  const std::string path = scratch() + "/ledger.json";
  {
    // The inner scope closes the stream, so the text is on file before the ledger reads it.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  auto l = Ledger::LoadAt(path, cfg, kNow);
  if (!l) return;
  const std::string again = scratch() + "/again.json";
  if (!(*l)->Save(again)) std::abort();
  auto back = Ledger::LoadAt(again, cfg, kNow);
  if (!back || !(*(*back)->Snapshot() == *(*l)->Snapshot())) std::abort();
}

void segment(std::string_view text) {
  auto seg = decodeSegment(text);
  if (!seg) return;
  // encodeSegment takes blocks as encoded text, so each one is encoded first; a block that cannot
  // be encoded ends the input without a finding.
  std::vector<std::string> blocks;
  for (const Block& b : seg->Blocks) {
    auto e = ekv::json::Encode(b);
    if (!e) return;
    blocks.push_back(std::move(*e));
  }
  auto encoded = encodeSegment(seg->Previous, blocks);
  if (!encoded) std::abort();
  auto back = decodeSegment(*encoded);
  if (!back || back->Previous != seg->Previous || back->Blocks != seg->Blocks) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte picks the target and the rest is its text, so an empty input has nothing to
  // choose with. A first byte of 7 gives 7 % 3 = 1, the pair profile.
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      loadAndResave(in, devnet());
      break;
    case 1:
      loadAndResave(in, pair());
      break;
    default:
      segment(in);
  }
  return 0;
}

namespace {
// One valid input for each target, tagged as the entry point expects: a file with a signed block,
// a file with a header and no blocks, and a segment.
const std::vector<std::vector<uint8_t>> kSeeds = [] {
  std::vector<std::vector<uint8_t>> s;
  auto add = [&](uint8_t tag, const std::string& text) {
    std::vector<uint8_t> seed{tag};
    seed.insert(seed.end(), text.begin(), text.end());
    s.push_back(std::move(seed));
  };
  const Config dev = devnet();
  auto l = std::move(*Ledger::New(dev));
  Block b = *l->MakeBlock(0, {}, {{validator().Address(), 1}});
  if (!b.Sign(&validator())) std::abort();
  const std::string block = *ekv::json::Encode(b);
  add(0, *encodeLedgerFile(std::nullopt, dev, std::vector<std::string>{block}));
  // Built member by member: g++ 12 misreads a braced header copied into the
  // optional (-Wmaybe-uninitialized).
  std::optional<archiveHeader> header(std::in_place);
  header->Tip = GenesisID(pair());
  add(1, *encodeLedgerFile(header, pair(), {}));
  add(2, *encodeSegment({}, std::vector<std::string>{block}));
  return s;
}();
}  // namespace

extern "C" size_t EkvFuzzSeedCount() { return kSeeds.size(); }
// The index is not checked, so it has to stay below the seed count. The pointer stays valid
// because the list does not change once built.
extern "C" const std::vector<uint8_t>* EkvFuzzSeed(size_t i) { return &kSeeds[i]; }
