// Certified catch-up: find a connected peer that holds the next block, then
// pull pages from it. No block is taken on a peer's word: each passes the
// ledger's certificate check in applyCertificates.
#include <algorithm>
#include <span>

#include "chainnet/service/service.hpp"
#include "ledger/committee.hpp"
#include "platform/base/join.hpp"
#include "platform/base/pool.hpp"

namespace ekv::chainnet {

using base::Fail;
using base::Status;
using base::Task;

namespace {

struct Unlock {
  AsyncMutex& m;
  ~Unlock() { m.Unlock(); }
};

// Applies blocks[0, to) and counts what it applied, also on failure, which
// ends `ahead` so that a page asked for meanwhile stops at once.
Task<Service::SyncResult> applyPage(Service& svc, base::Context ctx,
                                    const std::vector<ledger::Block>& blocks, size_t to,
                                    const base::CancelSource* ahead) {
  auto done = co_await svc.applyCertificates(std::move(ctx), std::span(blocks).first(to));
  if (!done.second && ahead != nullptr) ahead->Cancel();
  co_return done;
}

// Checks every signature of a page on the CPU pool at once, into the
// ledger's cache of verified signatures: applied one block after another, a
// page waited on each check in turn. It decides nothing, as only a signature
// that holds enters the cache; applying each block still judges it whole.
void checkSignatures(Service& svc, const std::vector<ledger::Block>& blocks) {
  struct Check {
    const base::Bytes* key;
    const base::Bytes* message;
    const base::Bytes* signature;
    const ledger::Transaction* tx;
  };
  // A certificate on another ballot than its first is refused anyway.
  std::vector<base::Bytes> commit(blocks.size()), approval(blocks.size());
  base::ParallelFor(base::CpuPool(), blocks.size(), [&](size_t i) {
    const ledger::Block& b = blocks[i];
    if (!b.Certificate.empty())
      commit[i] = ledger::committeeMessage(svc.genesis(), b.Certificate[0].Ballot, b);
    if (!b.Approvals.empty()) approval[i] = ledger::approvalMessage(svc.genesis(), b);
  });
  std::vector<Check> checks;
  for (size_t i = 0; i < blocks.size(); ++i) {
    const ledger::Block& b = blocks[i];
    for (const auto& a : b.Certificate)
      if (a.Ballot == b.Certificate[0].Ballot)
        checks.push_back({&a.PublicKey, &commit[i], &a.Signature, nullptr});
    for (const auto& a : b.Approvals)
      checks.push_back({&a.PublicKey, &approval[i], &a.Signature, nullptr});
    for (const auto& t : b.Transactions) checks.push_back({nullptr, nullptr, nullptr, &t});
  }
  crypto::Ed25519Verified& verified = svc.ledger->Verified();
  base::ParallelFor(base::CpuPool(), checks.size(), [&](size_t i) {
    const Check& c = checks[i];
    if (c.tx != nullptr) {
      (void)c.tx->signatureValid(&verified);
    } else {
      (void)verified.Verify(*c.key, *c.message, *c.signature);
    }
  });
}

Task<void> checkPage(Service& svc, const Service::CallResult& got) {
  const std::vector<ledger::Block>& blocks = got.first.Blocks;
  if (!got.second || blocks.empty() || blocks.size() > kPageBlocks) co_return;
  co_await base::RunOn(base::CpuPool(), [&svc, &blocks] { checkSignatures(svc, blocks); });
}

// The page after `last`, from the peer's own history: it must still hold
// `last` at that height. Its signatures are checked as it arrives, while the
// page before it is applied.
Task<Service::CallResult> pageAfter(Service& svc, CallContext ctx, std::string peer,
                                    const ledger::Block& last) {
  request r;
  r.Method = "block-page";
  r.Height = last.Height;
  r.ParentHash = co_await base::RunOn(base::CpuPool(), [&last] { return last.Hash(); });
  Service::CallResult got = co_await svc.call(std::move(ctx), std::move(peer), std::move(r));
  co_await checkPage(svc, got);
  co_return got;
}

}  // namespace

request Service::blocksRequest(std::string method) const {
  const ledger::Totals t = ledger->Totals();
  request r;
  r.Method = std::move(method);
  r.Height = t.Height;
  r.ParentHash = t.Height == 0 ? genesis_ : t.Tip;
  return r;
}

Task<Service::SyncResult> Service::syncCommittee(CallContext ctx) {
  if (auto st = co_await pullMu_.Lock(ctx.ctx); !st) co_return SyncResult{0, st};
  Unlock unlock{pullMu_};
  if (auto st = ctx.ctx.Err(); !st) co_return SyncResult{0, st};

  const std::vector<member> candidates = connectedCandidates();
  Status report = Fail(std::string(kWaitingReplica));
  for (size_t at = 0; at < candidates.size(); at += kSyncBatch) {
    const std::vector<member> batch(
        candidates.begin() + static_cast<ptrdiff_t>(at),
        candidates.begin() + static_cast<ptrdiff_t>(std::min(at + kSyncBatch, candidates.size())));
    base::CancelSource asking(ctx.ctx, std::chrono::steady_clock::now() + kSyncBatchTimeout);
    base::CancelOnExit end{asking};
    CallContext sub(asking.Get());
    sub.wallet_priority = ctx.wallet_priority;
    request r = blocksRequest("blocks");
    const uint64_t next = r.Height + 1;
    auto q = committeeFanout(sub, batch, std::move(r));

    base::Context waiting = asking.Get();
    bool inStep = false;
    for (size_t taken = 0; taken < batch.size(); ++taken) {
      auto got = co_await nextReply(*q, waiting);
      if (!got) break;
      memberReply reply = std::move(*got);
      auto& blocks = reply.answer.Blocks;
      if (!reply.err) {
        report = reply.err;
      } else if (blocks.empty()) {
        // A peer that is not ahead: slower peers of the batch get a little longer.
        if (!inStep) waiting = asking.Get().WithTimeout(kInStepGrace);
        inStep = true;
      } else if (blocks.size() > 1) {
        report = Fail("unexpected block batch size");
      } else if (blocks[0].Height != next) {
        report = Fail("unexpected block height");
      } else if (auto st = co_await applyCertificate(std::move(blocks[0])); !st) {
        report = st;
      } else {
        asking.Cancel();
        auto [n, pulled] = co_await catchUpFrom(ctx, reply.target.id, kCatchUpLimit - 1);
        co_return SyncResult{1 + n, pulled};
      }
    }
    if (auto st = ctx.ctx.Err(); !st) co_return SyncResult{0, st};
    if (inStep) co_return SyncResult{0, base::Ok()};
  }
  co_return SyncResult{0, report};
}

Task<Service::SyncResult> Service::catchUpFrom(CallContext ctx, std::string peer, size_t limit) {
  if (limit == 0) co_return SyncResult{0, Fail(std::string(kCatchUpLimitReached))};
  size_t applied = 0;
  request firstRequest = blocksRequest("block-page");
  uint64_t first = firstRequest.Height + 1;
  CallResult got = co_await call(ctx, peer, std::move(firstRequest));
  co_await checkPage(*this, got);
  while (applied < limit) {
    auto& [page, st] = got;
    if (!st) {
      // A peer without pages still serves one block at a time.
      if (st.error().Message() == "unknown ledger method") {
        auto [n, single] = co_await syncBlocks(ctx, peer, limit - applied);
        co_return SyncResult{applied + n, single};
      }
      co_return SyncResult{applied, st};
    }
    std::vector<ledger::Block>& blocks = page.Blocks;
    if (blocks.empty()) co_return SyncResult{applied, base::Ok()};
    if (blocks.size() > kPageBlocks) co_return SyncResult{applied, Fail("excessive ledger page")};
    size_t inOrder = 0;
    while (inOrder < blocks.size() && blocks[inOrder].Height == first + inOrder) ++inOrder;
    const size_t room = limit - applied;

    if (inOrder < blocks.size() || blocks.size() >= room) {
      // The call ends with this page: what precedes a bad height and fits
      // the limit is still applied.
      const size_t take = std::min(inOrder, room);
      auto [n, done] = co_await applyPage(*this, ctx.ctx, blocks, take, nullptr);
      applied += n;
      if (!done) co_return SyncResult{applied, done};
      if (take < blocks.size() && take == inOrder)
        co_return SyncResult{applied, Fail("unexpected block page height")};
      break;
    }

    // The next page travels while this one is applied; both only read it.
    base::CancelSource ahead(ctx.ctx);
    base::CancelOnExit end{ahead};
    CallContext sub(ahead.Get());
    sub.wallet_priority = ctx.wallet_priority;
    auto both = base::AllOf(applyPage(*this, ctx.ctx, blocks, blocks.size(), &ahead),
                            pageAfter(*this, sub, peer, blocks.back()));
    auto [run, next] = co_await std::move(both);
    applied += run.first;
    if (!run.second) co_return SyncResult{applied, run.second};
    if (auto done = ctx.ctx.Err(); !done) co_return SyncResult{applied, done};
    first += blocks.size();
    got = std::move(next);
  }
  co_return SyncResult{applied, Fail(std::string(kCatchUpLimitReached))};
}

response Service::committeePage(uint64_t height) const {
  response out;
  size_t bytes = 0;
  for (uint64_t i = 1; i <= kPageBlocks; ++i) {
    auto [b, ok] = ledger->BlockAt(height + i);
    if (!ok) break;
    auto encoded = json::Encode(b);
    if (!encoded) {
      response refused;
      refused.Error = "cannot encode ledger block";
      return refused;
    }
    bytes += encoded->size();
    // The first block goes whatever its size, so that no block is unreachable.
    if (bytes > kPageBytes && i > 1) break;
    out.Blocks.push_back(std::move(b));
  }
  return out;
}

}  // namespace ekv::chainnet
