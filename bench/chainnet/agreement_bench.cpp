// Submit-to-certified latency of transfers from a client through the two
// seats of the pair network over loopback, with every vote record and
// ledger file flushed for real, and the throughput of transfers submitted
// one after the other. The anchor, measured in the same run after every
// transfer, is what a seat must write durably on that road: two vote
// records and the ledger save of the same block, on the same file system.
// Run by hand from a release build:
//   build/release/bench/chainnet/ekv_chainnet_agreement_bench [transfers]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "../must.hpp"
#include "chainnet/service/testing.hpp"
#include "ledger/voter.hpp"
#include "localfs/localfs.hpp"
#include "platform/crypto/ed25519_verified.hpp"
#include "platform/json/json.hpp"

namespace {

using namespace ekv;
using ekv::bench::must;
using Steady = std::chrono::steady_clock;

double ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double at(const std::vector<double>& sorted, double q) {
  return sorted[std::min(sorted.size() - 1, static_cast<size_t>(double(sorted.size()) * q))];
}

// A ledger and voter of seat a beside the cluster, following its chain, so
// that the anchor writes what a seat writes without touching the seats.
struct ShadowSeat {
  explicit ShadowSeat(localfs::FileSystem& fs) : fs(fs) {
    dir =
        std::filesystem::temp_directory_path() / ("agreement-bench-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    path = (dir / "ledger.json").string();
    vote = dir / ledger::kVoteFile;
    l = must(ledger::Ledger::New(ledger::testing::Pair()));
  }
  ~ShadowSeat() { std::filesystem::remove_all(dir); }
  // Untimed: catches up with blocks before the measured ones.
  void apply(const ledger::Block& b, int64_t now) { must(l->ApplyBlockAndSave(b, now, path, fs)); }
  double write(const ledger::Block& b, int64_t now) {
    // A vote record holds the block it accepted: two such writes stand for
    // the promise and the acceptance.
    const std::string record = must(json::Encode(b));
    const auto t0 = Steady::now();
    for (int i = 0; i < 2; ++i) must(localfs::AtomicWrite(vote, base::AsBytes(record), fs));
    must(l->ApplyBlockAndSave(b, now, path, fs));
    return ms(Steady::now() - t0);
  }

  localfs::FileSystem& fs;
  std::filesystem::path dir;
  std::string path;
  localfs::Path vote;
  std::unique_ptr<ledger::Ledger> l;
};

}  // namespace

int main(int argc, char** argv) {
  const int transfers = argc > 1 ? std::atoi(argv[1]) : 300;
  chainnet::testing::Cluster cl({.members = 3,
                                 .config = ledger::testing::Pair(),
                                 .ledger_path = true,
                                 .wallets = "abc",
                                 .voters = true});
  cl.ConnectAll();
  auto& client = *cl[2].service;
  auto& chain = *cl[2].ledger;
  must(cl.loop().Run(client.RequestWelcome(base::Context{}, "")));
  // File and folder flushes of every node, to show how many the road takes.
  static std::atomic<long> flushes{0};
  cl.fs().hook = [](const localfs::testing::Op& op) {
    if (op.kind == localfs::testing::Op::kFlush || op.kind == localfs::testing::Op::kSyncDir)
      ++flushes;
    return 0;
  };
  ShadowSeat shadow(cl.fs());
  for (uint64_t h = 1; h <= chain.Height(); ++h) shadow.apply(chain.BlockAt(h).first, cl.now());

  const ledger::Config cfg = chain.Config();
  const wallet::Wallet& w = cl.wallet(2);
  const std::string to = ledger::testing::Addr('a');
  std::vector<double> latency, anchor;
  Steady::duration busy{};
  long road_flushes = 0, anchor_flushes = 0;
  // Signature checks of each node (its ledger's cache, misses only), and
  // every Ed25519 verification the process made but the shadow's.
  auto nodeVerifies = [&](int i) { return cl[i].ledger->Verified().Verifications(); };
  const uint64_t node0[3] = {nodeVerifies(0), nodeVerifies(1), nodeVerifies(2)};
  const uint64_t all0 = crypto::Ed25519Verifications() - shadow.l->Verified().Verifications();
  for (int i = 0; i < transfers; ++i) {
    cl.now() += 10;  // each transfer settles in a closed slot of its own
    const auto tx = must(ledger::NewTransfer(&w, to, 1, chain.Nonce(w.Address()) + 1, cfg));
    const uint64_t height = chain.Height();
    const long f0 = flushes;
    const auto t0 = Steady::now();
    must(cl.loop().Run(client.Submit(base::Context{}, "", tx)));
    const auto took = Steady::now() - t0;
    const long f1 = flushes;
    if (chain.Height() != height + 1) {
      std::fprintf(stderr, "transfer %d: not certified at height %llu\n", i,
                   static_cast<unsigned long long>(height + 1));
      return 1;
    }
    busy += took;
    latency.push_back(ms(took));
    anchor.push_back(shadow.write(chain.BlockAt(height + 1).first, cl.now()));
    road_flushes += f1 - f0;
    anchor_flushes += flushes - f1;
  }
  const double all_verifies =
      double(crypto::Ed25519Verifications() - shadow.l->Verified().Verifications() - all0) /
      transfers;
  double node_verifies[3];
  for (int i = 0; i < 3; ++i) node_verifies[i] = double(nodeVerifies(i) - node0[i]) / transfers;
  std::sort(latency.begin(), latency.end());
  std::sort(anchor.begin(), anchor.end());
  const double per_s = double(transfers) / std::chrono::duration<double>(busy).count();
  const double bound = 1000 / at(anchor, 0.5);

  std::printf("%-34s %12s %12s %8s\n", "case", "figure", "anchor", "ratio");
  std::printf("%-34s %9.2f ms %9.2f ms %8.2f\n", "submit to certified, p50", at(latency, 0.5),
              at(anchor, 0.5), at(latency, 0.5) / at(anchor, 0.5));
  std::printf("%-34s %9.2f ms %9.2f ms %8.2f\n", "submit to certified, p99", at(latency, 0.99),
              at(anchor, 0.99), at(latency, 0.99) / at(anchor, 0.99));
  std::printf("%-34s %9.1f /s %9.1f /s %8.2f\n", "sequential transfers", per_s, bound,
              per_s / bound);
  std::printf("(%d transfers; anchor: two vote records and the ledger save of the block)\n",
              transfers);
  std::printf("flushes per transfer, all three nodes: %.1f; in the anchor: %.1f\n",
              double(road_flushes) / transfers, double(anchor_flushes) / transfers);
  std::printf(
      "Ed25519 verifications per transfer: %.1f in all (seat a %.1f, seat b %.1f, client %.1f "
      "through their caches)\n",
      all_verifies, node_verifies[0], node_verifies[1], node_verifies[2]);
  return 0;
}
