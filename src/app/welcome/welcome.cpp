/*
 * Gets the welcome grant in two ways: once for a caller who waits for a text, and repeatedly in a
 * background task with growing pauses. Both copy what they need from the service under mu_ and
 * release it before they wait for the chain. Both ask through WelcomeChain, which also gives the
 * ledger's view of the wallet. The claim holds op_ shared until it returns, while the task runs
 * without it and ends with its context.
 */
#include "app/welcome/welcome.hpp"

#include <algorithm>
#include <mutex>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "ledger/money.hpp"
#include "wallet/wallet.hpp"

namespace ekv::app {

namespace {

class NodeWelcomeChain final : public WelcomeChain {
 public:
  NodeWelcomeChain(std::shared_ptr<chainnet::Service> rpc, std::shared_ptr<ledger::Ledger> ledger)
      : rpc_(std::move(rpc)), ledger_(std::move(ledger)) {}
  base::Task<base::Status> RequestWelcome(chainnet::CallContext ctx,
                                          std::string authority) override {
    return rpc_->RequestWelcome(std::move(ctx), std::move(authority));
  }
  std::pair<ledger::Account, ledger::Totals> WalletTotals(const std::string& address) override {
    return ledger_->WalletTotals(address);
  }

 private:
  const std::shared_ptr<chainnet::Service> rpc_;
  const std::shared_ptr<ledger::Ledger> ledger_;
};

// Copies, so that nothing of the service is read after mu_ is released. The shared pointer keeps
// the chain alive even if the node is stopped meanwhile.
struct Welcoming {
  std::shared_ptr<WelcomeChain> chain;
  std::string address;
  std::string authority;
  ledger::Config network;
  std::optional<base::Context> node_ctx;
};

// Under mu: what the welcome reads of the running node.
Welcoming welcomingLocked(Service& s, const WelcomeParts* parts) {
  Welcoming w;
  w.chain = parts && parts->chain ? parts->chain : ServiceWelcomeChain(s.rpc_, s.ledger_);
  if (s.wallet_) w.address = s.wallet_->Address();
  w.authority = s.cfg_.network.authority_peer_id;
  w.network = s.cfg_.network.ledger;
  w.node_ctx = s.ctx_;
  return w;
}

// Waits d on the service's clock, or until ctx ends.
base::Task<void> waitOn(base::Context ctx, const base::Clock& clock, std::chrono::milliseconds d,
                        std::chrono::milliseconds recheck) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  const base::TimePoint until = clock.Now() + d;
  while (ctx.Err()) {
    const base::TimePoint now = clock.Now();
    if (now >= until) co_return;
    // The timer runs on real time but the end is set on the service's clock, which may jump or be
    // a fake. Sleeping at most recheck bounds how late a jump is noticed: a wait of 30 s with a
    // recheck of 1 s looks again about once a second.
    const auto wait = std::min<base::TimePoint::duration>(until - now, recheck);
    asio::steady_timer timer(ex, wait);
    (void)co_await base::WithDeadline(ctx, timer.async_wait(base::kAsTuple));
  }
}

}  // namespace

std::shared_ptr<WelcomeChain> ServiceWelcomeChain(std::shared_ptr<chainnet::Service> rpc,
                                                  std::shared_ptr<ledger::Ledger> ledger) {
  // Null stands for a node that is not running: the claim turns it into ErrNotRunning and the task
  // simply ends.
  if (!rpc || !ledger) return nullptr;
  return std::make_shared<NodeWelcomeChain>(std::move(rpc), std::move(ledger));
}

base::Task<base::Result<std::string>> ClaimWelcomeBonus(Service& s, base::Context ctx,
                                                        const WelcomeParts* parts) {
  EKV_CO_CHECK(co_await s.op_.LockShared(ctx));
  // Takes over the shared lock obtained above, so that each return below releases it.
  Held op(s.op_, Held::kShared);
  EKV_CO_CHECK(s.assertRunning());
  Welcoming w;
  {
    // The block ends before the next co_await: a coroutine may resume on another thread, which
    // must not unlock a mutex it did not lock.
    std::lock_guard lk(s.mu_);
    w = welcomingLocked(s, parts);
  }
  if (!w.chain || w.address.empty()) co_return base::Fail(ErrNotRunning);
  // Built on the node's context, so that stopping the node ends a request that gets no answer.
  const base::Context limited =
      (w.node_ctx ? *w.node_ctx : base::Context{}).WithTimeout(kWelcomeClaimTimeout);
  chainnet::CallContext call(limited);
  auto request = w.chain->RequestWelcome(call, w.authority);
  base::Status asked = co_await base::WithDeadline(limited, std::move(request));
  EKV_CO_CHECK(asked);
  // An accepted request is not yet a grant; the text is given only when the local ledger shows it.
  if (!w.chain->WalletTotals(w.address).first.Welcomed) co_return base::Fail(ErrGrantNotConfirmed);
  if (w.network.WelcomeGrant() == 10 * ledger::kCoin) co_return std::string(kTenCoinsConfirmed);
  co_return std::string(kOneCoinConfirmed);
}

base::Task<void> activateWallet(Service& s, base::Context ctx, const WelcomeParts* parts) {
  // Started by a caller that holds mu_, maybe on this very thread.
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  // Lets the starter return and release mu_ before the lock below is taken; otherwise one thread
  // could wait for itself.
  co_await asio::post(ex, asio::use_awaitable);
  Welcoming w;
  {
    std::lock_guard lk(s.mu_);
    w = welcomingLocked(s, parts);
  }
  if (!w.chain || w.address.empty()) co_return;
  const std::chrono::milliseconds recheck = parts ? parts->recheck : std::chrono::seconds(1);
  std::chrono::milliseconds delay = kWelcomeFirstDelay;
  while (ctx.Err()) {
    // Read anew in each round, because a request that seemed to fail may have been granted
    // meanwhile.
    const auto [account, totals] = w.chain->WalletTotals(w.address);
    if (account.Welcomed) co_return;
    // A remainder smaller than one grant is not asked for; exactly one grant still is.
    if (w.network.WelcomeRemaining(totals.WelcomeIssued) < w.network.WelcomeGrant()) co_return;
    const base::Context limited = ctx.WithTimeout(kWelcomeRequestTimeout);
    chainnet::CallContext call(limited);
    auto request = w.chain->RequestWelcome(call, w.authority);
    base::Status asked = co_await base::WithDeadline(limited, std::move(request));
    if (asked) co_return;
    // delay has its first value in the first round alone, so the line is logged once per task, and
    // not at all when the failure came from ctx ending.
    if (delay == kWelcomeFirstDelay && ctx.Err()) s.log(kActivationPendingLine);
    auto wait = waitOn(ctx, s.clock(), delay, recheck);
    co_await std::move(wait);
    // Gives waits of 2, 4, 8 and 16 s, then 30 s, as 32 is cut to the maximum.
    delay = std::min<std::chrono::milliseconds>(delay * 2, kWelcomeMaxDelay);
  }
}

}  // namespace ekv::app
