// How many copies the capacity loop can keep proven: hosts answer each check
// after a fixed delay (the range of onion round trips), N copies spread over k
// hosts, far more than the loop can prove in the run. Measured: checks
// answered per second by the loop on a lab committee of economy 3, once for
// paid copies (each due once a slot) and once for copies in admission (each
// due when its proof is no longer fresh). Anchor, same run: min(8, k) callers
// asking the same hosts back to back, the most that 8 requests in flight and 1
// per host allow. From the rates: paid copies proven per 10 s slot, and copies
// in admission kept fresh per 1,200 s.
// Run by hand: build/<preset>/bench/rewards/ekv_rewards_capacity_bench [seconds]
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "ledger/transaction.hpp"
#include "platform/libp2p/core/peer_id.hpp"
#include "proof/proof.hpp"
#include "rewards/engine.hpp"
#include "rewards/internal.hpp"
#include "stub_ledger.hpp"
#include "wallet/wallet.hpp"

namespace {

using namespace ekv;
using namespace std::chrono_literals;

template <class T>
T must(base::Result<T> r) {
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().what());
    std::exit(1);
  }
  return std::move(*r);
}

using bench::StubLedger;

// One piece of data shared by every copy: a one-leaf piece, so that every
// challenge asks for leaf 0 and one prepared proof answers all of them.
constexpr uint32_t kPieceSize = 64;
const base::Bytes& pieceData() {
  static const base::Bytes d(kPieceSize, 0x5a);
  return d;
}

class LatencyHosts final : public rewards::Verifier, public rewards::BatchVerifier {
 public:
  explicit LatencyHosts(std::chrono::milliseconds l)
      : latency(l), leaf(must(proof::Build(pieceData(), 0))) {}
  std::chrono::milliseconds latency;
  proof::Proof leaf;
  std::atomic<uint64_t> answered{0};

  base::Task<base::Result<proof::Proof>> RequestProof(base::Context, std::string, std::string,
                                                      uint32_t) override {
    co_return base::Fail("batch requests only");
  }
  base::Task<base::Result<std::vector<proof::Proof>>> RequestProofs(
      base::Context ctx, std::string, std::string, std::vector<uint32_t> indices) override {
    asio::steady_timer t(co_await asio::this_coro::executor, latency);
    auto waited = co_await base::WithDeadline(ctx, t.async_wait(asio::use_awaitable));
    if (!waited) co_return base::Fail(waited.error());
    answered.fetch_add(1, std::memory_order_relaxed);
    co_return std::vector<proof::Proof>(indices.size(), leaf);
  }
};

std::string hex(uint64_t n) { return base::Sprintf("%064llx", static_cast<unsigned long long>(n)); }
std::string peer(int h) {
  return libp2p::PeerId::FromEd25519(base::Bytes(32, uint8_t(h + 1))).ToString();
}
std::string payee(int h) { return wallet::AddressFromPublicKey(base::Bytes(32, uint8_t(h + 100))); }

// n copies over k hosts, in leases of at most 10 hosts and 40 copies each.
rewards::Persisted held(int n, int k, bool admission, const wallet::Wallet& owner) {
  rewards::Persisted s;
  const std::string root = proof::MerkleRoot(pieceData());
  const auto key = owner.PublicKey();
  for (int c = 0, id = 1; c < n; ++id) {
    rewards::LeaseEntry e;
    rewards::Lease& l = e.Current;
    l.ID = hex(uint64_t(id));
    l.OwnerPublicKey.assign(key.begin(), key.end());
    l.StartSlot = 0;
    l.EndSlot = rewards::kUntilDeletedEnd;
    const int hosts = std::min(10, k);
    for (int i = 0; i < 40 && c < n; ++i, ++c) {
      const int h = ((id - 1) * hosts + i % hosts) % k;
      rewards::Assignment a;
      a.Hash = hex(uint64_t(id) * 1000 + uint64_t(i));
      a.Root = root;
      a.Size = kPieceSize;
      a.PeerID = peer(h);
      a.Address = payee(h);
      l.Assignments.push_back(a);
    }
    s.Leases.push_back(e);
    if (admission) {
      ledger::Transaction tx;
      tx.Kind = ledger::kKindStoragePayment;
      tx.ContractID = l.ID;
      tx.Nonce = 1;
      tx.PublicKey.assign(key.begin(), key.end());
      s.Pending.push_back(tx);
    }
  }
  return s;
}

double loopRate(std::chrono::milliseconds latency, int n, int k, bool admission, int seconds) {
  const wallet::Wallet signer = must(wallet::Wallet::Generate());
  const wallet::Wallet other = must(wallet::Wallet::Generate());
  ledger::Config cfg;
  cfg.ChainID = "ekv-lab-bench-capacity";
  cfg.EconomyVersion = 3;
  cfg.GenesisTime = int64_t(std::time(nullptr)) - 100'000;
  for (const wallet::Wallet* w : {&signer, &other}) {
    const auto key = w->PublicKey();
    cfg.Committee.emplace_back(key.begin(), key.end());
  }
  // g++ 12 at -O3 gives the memcmp inside the key comparison an unbounded length: a false alarm.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overread"
  std::sort(cfg.Committee.begin(), cfg.Committee.end());
#pragma GCC diagnostic pop
  StubLedger led(cfg);
  led.paid = !admission;
  LatencyHosts hosts(latency);
  rewards::Config c;
  c.ledger = &led;
  c.signer = &signer;
  c.verifier = &hosts;
  auto e = must(rewards::Engine::New(c));
  rewards::EngineAccess::SetState(*e, held(n, k, admission, signer));

  asio::io_context io;
  base::CancelSource stop;
  auto done = asio::co_spawn(io, e->RunCapacityProofs(stop.Get()), asio::use_future);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });
  std::this_thread::sleep_for(2s);  // the first tick, and the first answers
  const uint64_t before = hosts.answered.load();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const uint64_t after = hosts.answered.load();
  stop.Cancel();
  done.get();
  for (auto& t : threads) t.join();
  return double(after - before) / seconds;
}

base::Task<void> askForever(LatencyHosts& hosts, std::string p, base::Context ctx) {
  std::vector<uint32_t> leaves(4, 0);
  while (!ctx.Done()) co_await hosts.RequestProofs(ctx, p, hex(1), leaves);
}

double anchorRate(std::chrono::milliseconds latency, int k, int seconds) {
  LatencyHosts hosts(latency);
  asio::io_context io;
  base::CancelSource stop;
  std::vector<std::future<void>> callers;
  for (int h = 0; h < std::min(8, k); ++h) {
    callers.push_back(asio::co_spawn(io, askForever(hosts, peer(h), stop.Get()), asio::use_future));
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });
  std::this_thread::sleep_for(1s);
  const uint64_t before = hosts.answered.load();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const uint64_t after = hosts.answered.load();
  stop.Cancel();
  for (auto& f : callers) f.get();
  for (auto& t : threads) t.join();
  return double(after - before) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  constexpr int kCopies = 4000;
  std::printf("%-8s %-6s %-10s %10s %10s %6s %10s %10s %6s %14s\n", "latency", "hosts", "copies",
              "anchor/s", "paid/s", "ratio", "per slot", "admit/s", "ratio", "fresh/1,200 s");
  for (auto latency : {200ms, 1000ms, 2000ms}) {
    for (int k : {4, 8, 32}) {
      const double anchor = anchorRate(latency, k, seconds);
      const double paid = loopRate(latency, kCopies, k, false, seconds);
      const double admit = loopRate(latency, kCopies, k, true, seconds);
      std::printf("%-8lld %-6d %-10d %10.2f %10.2f %6.2f %10.0f %10.2f %6.2f %14.0f\n",
                  static_cast<long long>(latency.count()), k, kCopies, anchor, paid, paid / anchor,
                  paid * 10, admit, admit / anchor, admit * 1200);
      std::fflush(stdout);
    }
  }
  return 0;
}
