// What one `NodeLedger::Snapshot` costs the engine, on ledgers of 1,000,
// 10,000 and 100,000 accounts made by real blocks of transfers, against the
// same run's full copy of that state (what each call made before the ledger
// shared its state).
// Run by hand from a release build: build/release/bench/rewards/ekv_snapshot_bench
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "ledger/ledger.hpp"
#include "rewards/node_ledger.hpp"
#include "wallet/wallet.hpp"

#include "../must.hpp"

namespace {

using namespace ekv;
using Clock = std::chrono::steady_clock;
constexpr int64_t kNow = 1'800'000'000;
constexpr size_t kSenders = 8;

using bench::must;

// A ledger whose state holds about `accounts` accounts: the funded senders
// and one new recipient per transfer.
std::unique_ptr<ledger::Ledger> build(size_t accounts) {
  auto validator = must(wallet::Wallet::Generate());
  ledger::Config cfg;
  cfg.ChainID = "ekv-dev-bench";
  cfg.GenesisTime = 1'699'999'200;
  const auto vk = validator.PublicKey();
  cfg.ValidatorPublicKey.assign(vk.begin(), vk.end());
  std::vector<wallet::Wallet> senders;
  std::vector<ledger::HostWeight> hosts;
  for (size_t i = 0; i < kSenders; ++i) {
    senders.push_back(must(wallet::Wallet::Generate()));
    hosts.push_back({senders.back().Address(), 1});
  }
  std::sort(hosts.begin(), hosts.end(), [](auto& a, auto& b) { return a.Address < b.Address; });
  auto l = must(ledger::Ledger::New(cfg));
  auto funding = must(l->MakeBlock(0, {}, hosts));
  must(funding.Sign(&validator));
  must(l->ApplyBlock(funding, kNow));
  std::vector<uint64_t> nonce(kSenders, 0);
  size_t made = 0;
  for (uint64_t slot = 1; made + kSenders < accounts; ++slot) {
    std::vector<ledger::Transaction> txs;
    while (txs.size() < ledger::kMaxBlockTransactions && made + kSenders < accounts) {
      base::Bytes key(32, 0);
      for (size_t b = 0; b < 8; ++b) key[b] = static_cast<uint8_t>(made >> (8 * b));
      const size_t from = made % kSenders;
      txs.push_back(must(ledger::NewTransfer(&senders[from], wallet::AddressFromPublicKey(key), 1,
                                             ++nonce[from], cfg)));
      ++made;
    }
    auto block = must(l->MakeBlock(slot, txs, {}));
    must(block.Sign(&validator));
    must(l->ApplyBlock(block, kNow));
  }
  return l;
}

// Nanoseconds per call: the best of five rounds of about 0.2 s each.
template <class F>
double perCall(F&& f) {
  double best = 1e300;
  for (int round = 0; round < 5; ++round) {
    size_t calls = 0;
    const auto t0 = Clock::now();
    std::chrono::duration<double, std::nano> spent{};
    do {
      for (int i = 0; i < 16; ++i) f();
      calls += 16;
      spent = Clock::now() - t0;
    } while (spent < std::chrono::milliseconds(200));
    best = std::min(best, spent.count() / static_cast<double>(calls));
  }
  return best;
}

}  // namespace

int main() {
  ledger::SetVerifyThreads(4);
  std::printf("| accounts | copy of the state, ns | NodeLedger::Snapshot, ns | ratio |\n");
  std::printf("|---|---|---|---|\n");
  for (size_t accounts : {1'000, 10'000, 100'000}) {
    auto l = build(accounts);
    rewards::NodeLedger view(*l);
    uint64_t sink = 0;
    const double copy = perCall([&] { sink += ledger::cloneState(*l->Snapshot()).LastSlot; });
    const double ns = perCall([&] { sink += view.Snapshot().LastSlot; });
    std::printf("| %zu | %.0f | %.1f | %.2g |\n", l->Snapshot()->Accounts.size(), copy, ns,
                ns / copy);
    if (sink == 0) return 1;
  }
  return 0;
}
