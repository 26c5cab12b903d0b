// One committee storage settlement round per slot on two seats of the pair
// network over loopback (vault samples, capacity reports, the candidate
// rebuilt by both seats, agreement, the ledger file written), against the
// slot length of the same network. Run by hand from a release build:
//   build/release/bench/chainnet/ekv_chainnet_settlement_bench [slots]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "chainnet/service/testing.hpp"
#include "chainnet/storage/capacity.hpp"
#include "rewards/engine.hpp"

int main(int argc, char** argv) {
  using namespace ekv;
  using namespace ekv::chainnet;
  const int slots = argc > 1 ? std::atoi(argv[1]) : 10;
  chainnet::testing::Cluster cl({.members = 2,
                                 .config = ledger::testing::Pair(),
                                 .engine = true,
                                 .ledger_path = true,
                                 .wallets = "ab",
                                 .voters = true});
  const ledger::Config cfg = cl[0].ledger->Config();
  for (size_t i = 0; i < 2; ++i) {
    cl[i].node->reserved = 20 * kGigabyte;
    cl[i].node->digest.emplace();
    cl[i].engine->weights = {{ledger::testing::Addr('c'), 10 * kGigabyte}};
  }
  cl.ConnectAll();
  const size_t lowest = cfg.CommitteeIndex(cl.wallet(0).PublicKey()).first <
                                cfg.CommitteeIndex(cl.wallet(1).PublicKey()).first
                            ? 0
                            : 1;
  const int64_t g = cfg.GenesisTime;
  cl.now() = g + ((cl.now().load() - g) / 10) * 10 + 1;
  std::vector<double> took;
  for (int s = 0; s < slots + 1; ++s) {
    const uint64_t height = cl[lowest].ledger->Height();
    const auto t0 = std::chrono::steady_clock::now();
    auto st = cl.loop().Run(cl[lowest].service->SettleCommitteeStorage(base::Context{}));
    const auto t1 = std::chrono::steady_clock::now();
    if (!st || cl[lowest].ledger->Height() != height + 1) {
      std::fprintf(stderr, "slot %d: %s\n", s, st ? "no block" : st.error().Message().c_str());
      return 1;
    }
    if (s > 0) took.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    cl.now() += 10;
  }
  std::sort(took.begin(), took.end());
  const double median = took[took.size() / 2];
  const double slot_ms = double(cfg.SlotSeconds()) * 1000;
  std::printf("%-34s %10s %10s %8s\n", "case", "round ms", "slot ms", "ratio");
  std::printf("%-34s %10.1f %10.0f %8.4f\n", "two seats, pair network, per slot", median, slot_ms,
              median / slot_ms);
  return 0;
}
