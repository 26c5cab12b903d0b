// The start of a test network: until its welcome grants close the start, the
// starter's validator alone makes the chain, a welcome for its own wallet
// first and then one capacity block per completed slot for its own vault.
#include "chainnet/service/service.hpp"
#include "platform/base/pool.hpp"
#include "rewards/engine.hpp"

namespace ekv::chainnet {

using base::Fail;
using base::Status;
using base::Task;

namespace {

constexpr int64_t kMinTestVault = 5'000'000'000;
constexpr int64_t kMaxTestVault = 16'000'000'000'000;
constexpr int64_t kVaultUnit = 1'000'000'000;

}  // namespace

Task<Status> Service::AdvanceTestStart(base::Context ctx, RouteCheck route, VaultSize vault) {
  const ledger::Config cfg = ledger->Config();
  ledger::Voter* voter = committeeVoter();
  const wallet::Wallet* signer = committeeSigner();
  if (voter == nullptr || signer == nullptr || cfg.TestStarter.empty() ||
      wallet::AddressFromPublicKey(signer->PublicKey()) != cfg.TestStarter ||
      !ledger->StarterOpen())
    co_return Fail("this wallet is not starting the test network");

  bool online = false;
  if (route && ctx.Err()) {
    // The check may ask the node or Tor: off the I/O threads.
    online = co_await base::RunOn(base::BlockingPool(), [&route, &ctx] { return route(ctx); });
  }
  if (!online || !ctx.Err()) co_return Fail("waiting for the wallet's Tor route to come online");

  // Reward work always goes first: a busy gate is not this call's turn.
  if (!coordinatorMu_.TryLock()) co_return base::Ok();
  struct Hold {
    coordinatorGate& g;
    ~Hold() { g.Unlock(); }
  } hold{coordinatorMu_};

  if (!ledger->StarterOpen() || !ctx.Err()) co_return base::Ok();
  if (!vault) co_return Fail("local vault not ready");
  const int64_t bytes = vault();
  if (bytes < kMinTestVault || bytes > kMaxTestVault || bytes % kVaultUnit != 0)
    co_return Fail("local test vault size is outside the permitted range");
  const int64_t now = committeeNow();
  if (now < cfg.GenesisTime) co_return Fail("waiting for test genesis");

  ledger::Block block;
  const std::string address = wallet_->Address();
  if (ledger->Height() == 0) {
    auto [welcome, shape] = ledger->MakeWelcomeBlock(0, address);
    if (!shape) co_return shape;
    block = std::move(welcome);
  } else {
    const auto [slot, completed] = rewards::LatestCompletedSlot(now, cfg);
    if (!completed || slot >= cfg.TerminalSlots()) co_return base::Ok();
    // Past the last block's slot, without copying the whole state.
    if (ledger->NextWelcomeSlot() > slot) co_return base::Ok();
    if (!ledger->WelcomeClaimed(address))
      co_return Fail("reopen the initial test wallet for the first capacity round");
    const std::vector<ledger::HostWeight> verified = {
        ledger::HostWeight{address, static_cast<uint64_t>(bytes)}};
    auto made = co_await base::RunOn(base::BlockingPool(), [this, slot, &verified] {
      return ledger->MakeCapacityBlock(slot, {}, verified, {});
    });
    if (!made) co_return Fail(made.error());
    block = std::move(*made);
  }

  // The acceptance reaches the disk before the block is certified.
  auto certified = co_await base::RunOn(
      base::BlockingPool(), [voter, &block, now] { return voter->AttestStarter(block, now); });
  if (!certified) co_return Fail(certified.error());
  if (auto st = co_await applyCertificate(*certified); !st) co_return st;
  const CallContext announcing(ctx);
  co_await announceCertificate(announcing, std::move(*certified));
  co_return base::Ok();
}

}  // namespace ekv::chainnet
