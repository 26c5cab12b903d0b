/*
 * Reads the price vote as this wallet sees it and casts the wallet's vote. Both entry points take
 * the operation lock shared and check that the node runs. A vote then syncs with the chain, takes
 * the spend lock, checks the queue and the window, signs, saves the result as the queue's prior
 * and only then submits it.
 */
#include "app/payments/governance.hpp"

#include <memory>
#include <optional>
#include <utility>

#include "app/payments/payments.hpp"
#include "chainnet/service/service.hpp"
#include "ledger/ledger.hpp"
#include "ledger/money.hpp"
#include "platform/base/pool.hpp"
#include "wallet/wallet.hpp"

namespace ekv::app {
namespace {

// A snapshot taken in one go under mu_, so that the sync and the signing need not hold that mutex.
// The shared pointers keep the ledger and the payments alive if the service drops its own
// meanwhile.
struct Voter {
  std::shared_ptr<const wallet::Wallet> wallet;
  std::shared_ptr<ledger::Ledger> ledger;
  std::shared_ptr<WalletPayments> payments;
  ledger::Config profile;
  base::Context node;
};

base::Result<Voter> voterOf(Service& s) {
  std::lock_guard lk(s.mu_);
  Voter v;
  v.wallet = s.wallet_;
  v.ledger = s.ledger_;
  // The cast gives null for another type as well as for no payments; both end as not running.
  v.payments = std::dynamic_pointer_cast<WalletPayments>(s.payments_);
  if (!v.wallet || !v.ledger || !v.payments || !s.ctx_) return base::Fail(ErrNotRunning);
  v.profile = s.cfg_.network.ledger;
  v.node = *s.ctx_;
  return v;
}

// Steps under spend, before anything is sent: the vote, saved as the prior.
base::Result<ledger::Transaction> signVoteLocked(Service& s, const Voter& v, ledger::Amount price,
                                                 uint64_t window_start) {
  // The vote takes the nonce after the confirmed one, so a payment still pending would compete for
  // the same number.
  const bool delivery = EKV_TRY(deliveryPaymentPending(s));
  if (walletQueueBusy(s) || delivery || storagePaymentPending(s)) {
    return base::Fail(ErrEarlierPayment);
  }
  const std::string address = v.wallet->Address();
  // Read again under spend and after the sync, since the window may have changed since the caller
  // saw it. The start slot must match, so a vote meant for one window is not cast in another.
  const ledger::PriceGovernance view = v.ledger->PriceGovernance(address);
  if (view.Status != "Open" || view.WindowStartSlot != window_start || !view.Eligible ||
      view.Voted) {
    return base::Fail(ErrVoteClosed);
  }
  ledger::Transaction vote = EKV_TRY(ledger::NewPriceVote(
      v.profile, v.wallet.get(), price, window_start, v.ledger->Nonce(address) + 1));
  // Checked before the save, so that a vote the ledger refuses does not become a prior that holds
  // up later payments.
  EKV_CHECK(v.ledger->CheckVoteForSlot(vote, view.ConfirmedSlot));
  WalletQueue q;
  {
    std::lock_guard lk(s.mu_);
    q = v.payments->queue;
  }
  q.Prior = vote;
  q.VoteEnd = view.WindowEndSlot;
  EKV_CHECK(saveWalletQueue(s, std::move(q)));
  return vote;
}

}  // namespace

base::Task<base::Result<ledger::PriceGovernance>> GetPriceGovernance(Service& s,
                                                                     base::Context ctx) {
  EKV_CO_CHECK(co_await s.op_.LockShared(ctx));
  Held op(s.op_, Held::kShared);
  EKV_CO_CHECK(s.assertRunning());
  std::shared_ptr<ledger::Ledger> l;
  std::string address;
  {
    std::lock_guard lk(s.mu_);
    l = s.ledger_;
    if (s.wallet_) address = s.wallet_->Address();
  }
  if (!l || address.empty()) co_return base::Fail(ErrNotRunning);
  co_return l->PriceGovernance(address);
}

base::Task<base::Result<std::string>> VoteStoragePrice(Service& s, base::Context ctx,
                                                       std::string price_text,
                                                       uint64_t window_start) {
  EKV_CO_CHECK(co_await s.op_.LockShared(ctx));
  Held op(s.op_, Held::kShared);
  EKV_CO_CHECK(s.assertRunning());
  const base::Result<ledger::Amount> price = ledger::ParseAmount(price_text);
  if (!price || *price == 0) co_return base::Fail(ErrVotePrice);
  const Voter v = EKV_CO_TRY(voterOf(s));

  // One limit, from the node context, for the sync and the submission: a
  // stop ends the vote.
  const base::Context limited = v.node.WithTimeout(kWalletPaymentLimit);
  const chainnet::CallContext call = chainnet::WithWalletPriority(chainnet::CallContext(limited));
  const std::shared_ptr<PaymentChain> chain = paymentChain(s, *v.payments);
  EKV_CO_CHECK(co_await chain->Sync(call));

  EKV_CO_CHECK(co_await s.spend_.Lock(ctx));
  Held spend(s.spend_);
  const ledger::Amount units = *price;
  // Captured by reference, which holds because this coroutine keeps s and v until the awaited
  // result is back. Signing and saving run on the blocking pool to keep that work off the
  // coroutine's own thread.
  auto sign = [&s, &v, units, window_start] { return signVoteLocked(s, v, units, window_start); };
  base::Result<ledger::Transaction> signed_vote = co_await base::RunOn(base::BlockingPool(), sign);
  if (!signed_vote) co_return base::Fail(signed_vote.error());
  const ledger::Transaction vote = std::move(*signed_vote);
  const std::string id = vote.ID();
  if (!co_await chain->Submit(call, vote)) s.log(std::string(kVoteRetryPrefix) + id);
  co_return id;
}

}  // namespace ekv::app
