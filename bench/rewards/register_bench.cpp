// Register of a lease with 10 hosts into an engine that already holds 246
// leases of 66 pieces each (16,236 assignments, near the engine's 16,384), its
// state file on disk; against the same run's cost of what every such call
// must do: the lease's signature check plus one sealed save of a state of the
// same size. The save dominates, and it grows with the state held.
// Run by hand from a release build: build/release/bench/rewards/ekv_rewards_bench [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "ledger/transaction.hpp"
#include "localfs/localfs.hpp"
#include "platform/libp2p/core/peer_id.hpp"
#include "policy/policy.hpp"
#include "rewards/engine.hpp"
#include "wallet/wallet.hpp"

#include "../must.hpp"
#include "stub_ledger.hpp"

namespace {

using namespace ekv;
using Clock = std::chrono::steady_clock;
// The three counts are tied together: 246 * 66 = 16,236 assignments are held, and a round adds 10
// leases of 10 pieces, which makes 16,336. That stays below the 16,384 named above, so raising any
// of them needs this sum done again.
constexpr int kHeld = 246;
constexpr int kPiecesHeld = 66;
constexpr int kPerRound = 10;
constexpr uint32_t kPieceSize = 1000;

using bench::must;

using bench::StubLedger;

// The engine's config takes a verifier; this one fails each request at once without reaching a
// host, so no proof traffic can enter the timings.
class NoHosts final : public rewards::Verifier {
 public:
  base::Task<base::Result<proof::Proof>> RequestProof(base::Context, std::string, std::string,
                                                      uint32_t) override {
    co_return base::Fail("none");
  }
};

std::string hex(uint64_t n) { return base::Sprintf("%064llx", static_cast<unsigned long long>(n)); }

// Builds and signs a lease whose pieces go round the same ten hosts. With 66 pieces, hosts 0 to 5
// get seven each and hosts 6 to 9 get six.
rewards::Lease lease(const ledger::Config& cfg, const wallet::Wallet& owner, uint64_t id,
                     int pieces) {
  rewards::Lease l;
  l.ID = hex(id);
  l.StartSlot = 1;
  l.EndSlot = 1 + policy::MonthlyLeaseSlots(cfg.ChainID);
  for (int p = 0; p < pieces; ++p) {
    const int host = p % 10;
    const base::Bytes key(32, uint8_t(host + 1));
    rewards::Assignment a;
    // Roots are numbered 500 above hashes, so the two ranges stay apart for up to 500 pieces: id
    // 2, piece 3 gives 2003 for the hash and 2503 for the root.
    a.Hash = hex(id * 1000 + p);
    a.Root = hex(id * 1000 + p + 500);
    a.Size = kPieceSize;
    a.PeerID = libp2p::PeerId::FromEd25519(key).ToString();
    a.Address = wallet::AddressFromPublicKey(base::Bytes(32, uint8_t(host + 100)));
    a.Addresses = std::vector<std::string>{"/ip4/127.0.0.1/tcp/4001"};
    l.Assignments.push_back(a);
  }
  l.LogicalBytes = uint64_t(pieces) * (kPieceSize - rewards::kPieceOverhead);
  must(l.Sign(cfg, &owner));
  return l;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const wallet::Wallet signer = must(wallet::Wallet::Generate());
  ledger::Config cfg;
  cfg.ChainID = "ekv-dev-bench";
  cfg.GenesisTime = 1'699'999'200;
  const auto key = signer.PublicKey();
  cfg.ValidatorPublicKey.assign(key.begin(), key.end());
  StubLedger led(cfg);
  NoHosts hosts;
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("ekv-rewards-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "coordinator.enc").string();
  const std::string baseline = (dir / "baseline.enc").string();

  rewards::Config ec;
  ec.ledger = &led;
  ec.signer = &signer;
  ec.verifier = &hosts;
  ec.state_path = path;
  // A fixed clock, two hours past genesis, gives every round the same time. It reads cfg by
  // reference, so cfg must outlive the engines.
  ec.now = [&] { return cfg.GenesisTime + 3600 * 2; };
  {
    // The inner scope destroys this engine before its state file is copied as the baseline.
    auto e = must(rewards::Engine::New(ec));
    for (int i = 0; i < kHeld; ++i)
      must(e->RegisterTrustedBootstrap(lease(cfg, signer, i + 1, kPiecesHeld)));
  }
  std::filesystem::copy_file(path, baseline, std::filesystem::copy_options::overwrite_existing);

  std::vector<wallet::Wallet> owners;
  std::vector<rewards::Lease> fresh;
  std::vector<ledger::Transaction> payments;
  for (int i = 0; i < kPerRound; ++i) {
    owners.push_back(must(wallet::Wallet::Generate()));
    // IDs from 100,000 up can't clash with the held 1 to 246. Each lease has a new owner, hence
    // nonce 1 in its payment.
    fresh.push_back(lease(cfg, owners.back(), 100'000 + i, 10));
    payments.push_back(
        must(ledger::NewStoragePayment(&owners.back(), fresh.back().LogicalBytes, 1,
                                       fresh.back().ID, fresh.back().Weights(), cfg)));
  }

  double registered = 0;
  int calls = 0;
  for (int r = 0; r < rounds; ++r) {
    // Puts back the state of 246 leases before the engine loads it; otherwise the second round
    // would register the same ten leases on top of the first round's.
    std::filesystem::copy_file(baseline, path, std::filesystem::copy_options::overwrite_existing);
    auto e = must(rewards::Engine::New(ec));
    // Starts after Engine::New, so that loading the state isn't counted.
    const auto t0 = Clock::now();
    for (int i = 0; i < kPerRound; ++i) must(e->Register(fresh[i], payments[i]));
    registered += std::chrono::duration<double>(Clock::now() - t0).count();
    calls += kPerRound;
  }

  // The anchor: a signature check and one sealed save of a state this size.
  rewards::Persisted state;
  // Half a round of fresh leases is added to match the average save: 246 + 5 = 251 leases, where
  // the ten calls of a round go from 247 to 256.
  for (int i = 0; i < kHeld + kPerRound / 2; ++i) {
    rewards::LeaseEntry entry;
    entry.Current = i < kHeld ? lease(cfg, signer, i + 1, kPiecesHeld) : fresh[i - kHeld];
    state.Leases.push_back(std::move(entry));
  }
  const std::string anchor_path = (dir / "anchor.enc").string();
  double anchor = 0;
  size_t sealed_size = 0;
  for (int i = 0; i < calls; ++i) {
    const auto t0 = Clock::now();
    must(fresh[i % kPerRound].VerifySignature());
    // The unchanged state is encoded anew in each pass, inside the timing, as part of what a save
    // costs.
    const std::string text = must(json::Encode(state));
    const base::Bytes sealed =
        must(localfs::Seal(signer.Seed().view(), base::AsBytes(text), "coordinator"));
    must(localfs::AtomicWrite(anchor_path, sealed));
    anchor += std::chrono::duration<double>(Clock::now() - t0).count();
    sealed_size = sealed.size();
  }
  std::filesystem::remove_all(dir);

  // With 10 ms per Register and 8 ms per anchor pass, the ratio is 0.80, and 10,000 us / 246 gives
  // 40.65 us per lease held.
  const double per_call = registered / calls;
  const double per_anchor = anchor / calls;
  std::printf("held: %d leases, %d assignments, sealed state %.1f MiB\n", kHeld,
              kHeld * kPiecesHeld, double(sealed_size) / (1 << 20));
  std::printf("Register (10 hosts)             %8.1f calls/s\n", 1 / per_call);
  std::printf("signature check + sealed save   %8.1f /s (anchor)\n", 1 / per_anchor);
  std::printf("ratio %.2f; %.2f us per lease held per call\n", per_anchor / per_call,
              per_call * 1e6 / kHeld);
  return 0;
}
