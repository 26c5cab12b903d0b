// Every block of a committee chain enters the ledger through applyCertificate
// or, a page at a time, applyCertificates, whichever road brought it.
#include <algorithm>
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

}  // namespace ekv::chainnet
