// Every block of a committee chain enters the ledger through applyCertificate
// or, a page at a time, applyCertificates, whichever road brought it;
// announceCertificate spreads a block this node has just certified.
#include <algorithm>
#include <set>
#include <span>

#include "chainnet/service/service.hpp"
#include "platform/base/pool.hpp"

namespace ekv::chainnet {

using base::Fail;
using base::Status;
using base::Task;

namespace {

// Runs on every way out once armed.
template <class F>
struct Release {
  F f;
  bool armed = false;
  ~Release() {
    if (armed) f();
  }
};
template <class F>
Release(F) -> Release<F>;

}  // namespace

Task<Status> Service::applyCertificate(ledger::Block b) {
  auto [n, st] = co_await applyCertificates(base::Context{}, std::span(&b, 1));
  co_return st;
}

Task<Service::SyncResult> Service::applyCertificates(base::Context ctx,
                                                     std::span<const ledger::Block> blocks) {
  if (blocks.empty()) co_return SyncResult{0, base::Ok()};
  // Membership blocks wait out custody changes in progress, and none starts
  // while they are applied.
  const bool membership = std::any_of(blocks.begin(), blocks.end(), [](const ledger::Block& b) {
    return b.Rotation.has_value() || b.Recovery.has_value();
  });
  Release custody{[this] { custody_.Unlock(); }};
  if (membership) {
    if (auto st = co_await custody_.Lock(this->ctx()); !st) co_return SyncResult{0, st};
    custody.armed = true;
  }
  Release sync{[this] { syncMu_.Unlock(); }};
  if (auto st = co_await syncMu_.Lock(this->ctx()); !st) co_return SyncResult{0, st};
  sync.armed = true;

  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(committeeClock_().time_since_epoch())
          .count();
  // Signature checks and file writes: off the I/O threads, still under the
  // locks, and one hop for the whole page.
  co_return co_await base::RunOn(base::BlockingPool(), [this, &ctx, blocks, now]() -> SyncResult {
    for (size_t i = 0; i < blocks.size(); ++i) {
      if (auto st = ctx.Err(); !st) return SyncResult{i, st};
      const ledger::Block& b = blocks[i];
      auto [have, known] = ledger->BlockAt(b.Height);
      if (known) {
        if (have.Hash() == b.Hash()) continue;
        observeConflict(b);
        return SyncResult{i, Fail(std::string(kCertificateConflict))};
      }
      Status st = LedgerPath.empty() ? ledger->ApplyBlock(b, now)
                                     : ledger->ApplyBlockAndSave(b, now, LedgerPath, *fs_);
      if (!st) return SyncResult{i, st};
    }
    return SyncResult{blocks.size(), base::Ok()};
  });
}

Task<void> Service::announceCertificate(CallContext ctx, ledger::Block b) {
  std::vector<member> targets = connectedCandidates();
  const bool rotation = b.Rotation.has_value();
  if (rotation) {
    // Incoming members learn of their seat even before they are connected.
    std::set<std::string> have;
    for (const auto& t : targets) have.insert(t.id);
    for (const auto& c : b.Rotation->Candidates)
      if (c.PeerID != node->ID() && have.insert(c.PeerID).second)
        targets.push_back(member{{}, 0, c.PeerID});
  }
  if (targets.empty()) co_return;
  {
    std::lock_guard lk(mu_);
    if (closed_) co_return;
    if (broadcasts_ >= kAnnouncements && !rotation) co_return;
    ++broadcasts_;
  }
  auto waiter = std::make_shared<base::CancelSource>(
      ctx.ctx, std::chrono::steady_clock::now() + kAnnounceWait);
  if (!tasks_->Spawn("certificate announcement",
                     announce(std::move(targets), std::move(b), waiter))) {
    std::lock_guard lk(mu_);
    --broadcasts_;
    co_return;
  }
  co_await base::AsyncWaitDone(waiter->Get(), base::kAsTuple);
}

Task<void> Service::announce(std::vector<member> targets, ledger::Block b,
                             std::shared_ptr<base::CancelSource> done) {
  {
    base::CancelSource bounded(ctx(), std::chrono::steady_clock::now() + kAnnounceTimeout);
    base::CancelOnExit end{bounded};
    request r;
    r.Method = "committee-commit";
    r.Certified = std::move(b);
    // Members that refuse or stay silent catch up by themselves.
    auto q = committeeFanout(CallContext(bounded.Get()), targets, std::move(r));
    for (size_t i = 0; i < targets.size(); ++i) {
      auto [ec, reply] = co_await q->async_receive(base::kAsTuple);
      if (ec) break;
    }
  }
  {
    std::lock_guard lk(mu_);
    --broadcasts_;
  }
  done->Cancel();
}

}  // namespace ekv::chainnet
