// CustodyDigest of an engine holding 256 paid leases, each with a custody
// history of 126 records, against the same run's SHA-256 (one core) of as
// many bytes as the digest hashes. The digest writes the canonical JSON of
// every lease on every call, straight into the hash, with the leases shared
// out over the CPU pool; each lease's records are put in canonical order on
// the first call after they change, timed apart. `taskset -c <core>` gives
// the one-core figure.
// Run by hand from a release build: build/release/bench/rewards/ekv_custody_bench [rounds]
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "../must.hpp"
#include "ledger/genesis.hpp"
#include "localfs/localfs.hpp"
#include "platform/base/pool.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/libp2p/core/peer_id.hpp"
#include "policy/policy.hpp"
#include "rewards/engine.hpp"
#include "stub_ledger.hpp"
#include "wallet/wallet.hpp"

namespace {

using namespace ekv;
using Clock = std::chrono::steady_clock;
constexpr int kLeases = 256;
constexpr int kHistory = 126;
constexpr uint32_t kPieceSize = 1000;

using bench::must;

using bench::StubLedger;

class NoHosts final : public rewards::Verifier {
 public:
  base::Task<base::Result<proof::Proof>> RequestProof(base::Context, std::string, std::string,
                                                      uint32_t) override {
    co_return base::Fail("none");
  }
};

std::string hex(uint64_t n) { return base::Sprintf("%064llx", static_cast<unsigned long long>(n)); }
std::string peer(int n) {
  return libp2p::PeerId::FromEd25519(base::Bytes(32, uint8_t(n))).ToString();
}

rewards::LeaseEntry entry(const ledger::Config& cfg, const wallet::Wallet& owner, uint64_t n) {
  rewards::Lease l;
  l.StartSlot = 1;
  l.EndSlot = 1 + policy::MonthlyLeaseSlots(cfg.ChainID);
  for (int p = 0; p < 2; ++p) {
    rewards::Assignment a;
    a.Hash = hex(n * 10 + p);
    a.Root = hex(n * 10 + p + 5);
    a.Size = kPieceSize;
    a.PeerID = peer(p + 1);
    a.Address = wallet::AddressFromPublicKey(base::Bytes(32, uint8_t(p + 100)));
    a.Addresses = std::vector<std::string>{"/ip4/127.0.0.1/tcp/4001"};
    l.Assignments.push_back(a);
  }
  l.LogicalBytes = 2 * (kPieceSize - rewards::kPieceOverhead);
  must(l.Sign(cfg, &owner));
  rewards::LeaseEntry e;
  e.Current = l;
  for (int h = 0; h < kHistory; ++h) {
    rewards::Assignment r;
    r.Hash = l.Assignments[size_t(h % 2)].Hash;
    r.PeerID = peer(3 + h / 2);
    e.RepairHistory.push_back(r);
  }
  return e;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  const wallet::Wallet signer = must(wallet::Wallet::Generate());
  const wallet::Wallet other = must(wallet::Wallet::Generate());
  ledger::Config cfg;
  cfg.ChainID = std::string(ledger::kPairPrefix) + "bench";
  cfg.GenesisTime = 1'699'999'200;
  cfg.EconomyVersion = 3;
  cfg.CommitteeAddresses = {signer.Address(), other.Address()};
  std::sort(cfg.CommitteeAddresses.begin(), cfg.CommitteeAddresses.end());
  StubLedger led(cfg);
  led.paid = led.confirmed = true;
  led.balance = 0;
  led.paid_contracts = kLeases;
  NoHosts hosts;
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("ekv-custody-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "coordinator.enc").string();

  rewards::Persisted state;
  for (int i = 0; i < kLeases; ++i) state.Leases.push_back(entry(cfg, other, uint64_t(i + 1)));
  const std::string text = must(json::Encode(state));
  must(localfs::AtomicWrite(
      path, must(localfs::Seal(signer.Seed().view(), base::AsBytes(text), "coordinator"))));
  rewards::Config ec;
  ec.ledger = &led;
  ec.signer = &signer;
  ec.verifier = &hosts;
  ec.state_path = path;
  ec.now = [&] { return cfg.GenesisTime + 100; };
  auto e = must(rewards::Engine::New(ec));

  const auto f0 = Clock::now();
  const bool first_ok = !e->CustodyDigest().empty();
  const double first = std::chrono::duration<double>(Clock::now() - f0).count();
  // The bytes one digest hashes: every lease's tagged evidence and the heads.
  size_t bytes = 0;
  std::vector<rewards::LeaseHead> heads;
  for (std::string after;;) {
    const auto page = e->LeaseHeads(after);
    for (const auto& h : page) {
      bytes += 20 + 1 + 64 + 1 + must(json::Encode(e->LeaseEvidence(h.ID).first)).size() + 1;
      heads.push_back(h);
    }
    if (page.size() < rewards::kMaxLeaseHeads) break;
    after = page.back().ID;
  }
  bytes += 22 + 1 + 64 + 1 + must(json::Encode(heads)).size() + 1;
  if (heads.size() != size_t(kLeases) || !first_ok) {
    std::fprintf(stderr, "custody not complete: %zu heads\n", heads.size());
    return 1;
  }

  // Rounds of the two interleaved, so that other work on the machine slows
  // both alike.
  const base::Bytes data(bytes, 0x5a);
  uint8_t sink = 0;
  double digest = 0, anchor = 0;
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = Clock::now();
    if (e->CustodyDigest().empty()) return 1;
    const auto t1 = Clock::now();
    sink ^= crypto::Sha256(data)[0];
    const auto t2 = Clock::now();
    digest += std::chrono::duration<double>(t1 - t0).count();
    anchor += std::chrono::duration<double>(t2 - t1).count();
  }
  std::filesystem::remove_all(dir);

  cpu_set_t cores;
  CPU_ZERO(&cores);
  const int usable = sched_getaffinity(0, sizeof cores, &cores) == 0 ? CPU_COUNT(&cores) : -1;
  std::printf("CustodyDigest, %d leases x %d history records, %zu bytes hashed per call\n", kLeases,
              kHistory, bytes);
  std::printf("  CPU pool of %zu threads on %d usable cores\n", base::CpuPoolSize(), usable);
  std::printf("  first    %8.3f ms, the call after loading\n", 1e3 * first);
  std::printf("  digest   %8.3f ms per call\n", 1e3 * digest / rounds);
  std::printf("  SHA-256  %8.3f ms for the same bytes (%u)\n", 1e3 * anchor / rounds, sink);
  std::printf("  ratio    %8.2f (SHA-256 time / digest time; goal >= 0.8)\n", anchor / digest);
  return 0;
}
