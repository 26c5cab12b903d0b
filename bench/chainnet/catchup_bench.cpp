// Certified catch-up of a long chain between two nodes on loopback, against
// the ledger's own rate of applying the same blocks in memory (the anchor,
// measured in the same run): one block after another, and in pages whose
// signatures are checked at once as catch-up checks them; and the latency of
// one page of blocks.
// Run by hand from a release build:
//   build/release/bench/chainnet/ekv_chainnet_catchup_bench [blocks]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "chainnet/service/testing.hpp"
#include "ledger/committee.hpp"
#include "platform/base/pool.hpp"

namespace {

using namespace ekv;
using namespace ekv::chainnet;
using Steady = std::chrono::steady_clock;

double seconds(Steady::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  const size_t blocks = argc > 1 ? static_cast<size_t>(std::atoll(argv[1])) : 10'000;
  const ledger::Config cfg = ledger::testing::Keys();
  const auto chain = chainnet::testing::CertifiedChain(cfg, blocks);

  // Anchor: the ledger applying the same certified blocks one after another.
  auto anchor_ledger = std::move(*ledger::Ledger::New(cfg));
  const auto a0 = Steady::now();
  for (const auto& b : chain)
    if (!anchor_ledger->ApplyBlock(b, 1'800'000'000)) return 1;
  const double anchor = static_cast<double>(blocks) / seconds(Steady::now() - a0);

  // The same in pages of 16 whose certificate signatures are checked at once
  // on the CPU pool before the page is applied, as catch-up does: what the
  // ledger reaches in memory without a network.
  auto paged_ledger = std::move(*ledger::Ledger::New(cfg));
  const std::string genesis = ledger::GenesisID(cfg);
  const auto p0 = Steady::now();
  for (size_t at = 0; at < chain.size(); at += kPageBlocks) {
    const size_t end = std::min(chain.size(), at + kPageBlocks);
    base::ParallelFor(base::CpuPool(), (end - at) * 2, [&](size_t i) {
      const ledger::Block& b = chain[at + i / 2];
      const auto& a = b.Certificate[i % 2];
      (void)paged_ledger->Verified().Verify(
          a.PublicKey, ledger::committeeMessage(genesis, a.Ballot, b), a.Signature);
    });
    for (size_t i = at; i < end; ++i)
      if (!paged_ledger->ApplyBlock(chain[i], 1'800'000'000)) return 1;
  }
  const double paged = static_cast<double>(blocks) / seconds(Steady::now() - p0);

  chainnet::testing::Cluster cl({.members = 2, .config = cfg, .wallets = "da"});
  for (const auto& b : chain)
    if (!cl[1].ledger->ApplyBlock(b, 1'800'000'000)) return 1;
  cl.connect(0, 1);
  auto& client = *cl[0].service;
  const auto c0 = Steady::now();
  while (cl[0].ledger->Height() < blocks) {
    auto [n, st] = cl.loop().Run(client.Sync(base::Context{}, ""));
    if (n == 0 && !st) {
      std::fprintf(stderr, "catch-up failed: %s\n", st.error().Message().c_str());
      return 1;
    }
  }
  const double caught = static_cast<double>(blocks) / seconds(Steady::now() - c0);

  // One page round trip at heights spread over the chain, nothing applied.
  std::vector<double> pages;
  for (size_t h = 0; h + 16 <= blocks; h += std::max<size_t>(1, blocks / 500)) {
    request r;
    r.Method = "block-page";
    r.Height = h;
    const auto p0 = Steady::now();
    auto [answer, st] = cl.loop().Run(client.call(base::Context{}, cl[1].id(), r));
    if (!st || answer.Blocks.size() != 16) return 1;
    pages.push_back(seconds(Steady::now() - p0) * 1000);
  }
  std::sort(pages.begin(), pages.end());
  const double p50 = pages[pages.size() / 2];
  const double p99 = pages[std::min(pages.size() - 1, pages.size() * 99 / 100)];

  std::printf("%-34s %14s %14s %8s\n", "case", "blocks/s", "anchor/s", "ratio");
  std::printf("%-34s %14.0f %14.0f %8.2f\n", "catch-up over loopback", caught, anchor,
              caught / anchor);
  std::printf("%-34s %14.0f %14.0f %8.2f\n", "same, against paged apply", caught, paged,
              caught / paged);
  std::printf("page of 16 blocks: p50 %.2f ms, p99 %.2f ms (%zu pages)\n", p50, p99, pages.size());
  return 0;
}
