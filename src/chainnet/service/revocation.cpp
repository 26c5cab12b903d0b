// Ending a lease: the owner revokes it with the validators, who list every
// place its pieces are or were held, and each of those hosts deletes its
// pieces once the validators confirm that it held them for that lease.
#include <asio/experimental/concurrent_channel.hpp>

#include <algorithm>
#include <set>

#include "chainnet/mail/parcel_ids.hpp"
#include "chainnet/service/service.hpp"
#include "chainnet/storage/deletion.hpp"
#include "platform/base/pool.hpp"
#include "storage/vault.hpp"

namespace ekv::chainnet {

using base::Context;
using base::Fail;
using base::Result;
using base::Status;
using base::Task;

namespace {

// Upper limit for finding the connected validators; deletionMembers shortens it when the deadline
// is near.
constexpr std::chrono::seconds kDeletionProbe{3};
// Crosses the wire as text: storageDeletion sends it and revokeOn turns it back into
// ErrNoCustodyRecord, so both must use this one constant.
constexpr std::string_view kHistoryUnavailable = "storage lease history unavailable";

// One validator's revocation result.
struct receipt {
  // Filled only when err is a success.
  std::vector<rewards::Assignment> locations;
  Status err;
};
// Shared pointers: a Status inside a channel's payload trips g++ 12's
// uninitialised-use warning.
using ReceiptQueue =
    asio::experimental::concurrent_channel<void(std::error_code, std::shared_ptr<receipt>)>;

// Sends one receipt whether the call succeeds or fails, because RevokeStorage waits for one per
// member. The queue has a slot for each member, so try_send finds room. Arguments are held by
// value, as the task runs on its own.
Task<void> revokeInto(Service* svc, CallContext ctx, std::shared_ptr<ReceiptQueue> q,
                      std::string peer, rewards::Lease lease) {
  auto got = co_await svc->revokeOn(std::move(ctx), std::move(peer), std::move(lease));
  auto out = std::make_shared<receipt>();
  if (got) {
    out->locations = std::move(*got);
  } else {
    out->err = Fail(got.error());
  }
  (void)q->try_send(std::error_code{}, std::move(out));
}

}  // namespace

// Spends at most a third of the remaining time on the roster, to leave the rest for the calls that
// follow: with 6 seconds left it probes for 2, with 30 for the full 3, and past the deadline for
// none.
Task<std::vector<member>> Service::deletionMembers(CallContext ctx) {
  std::chrono::steady_clock::duration probe = kDeletionProbe;
  if (auto deadline = ctx.ctx.Deadline()) {
    const auto third = (*deadline - std::chrono::steady_clock::now()) / 3;
    if (third < probe) probe = std::max(third, std::chrono::steady_clock::duration::zero());
  }
  CallContext limited(ctx.ctx.WithTimeout(probe));
  // The new context does not take this over by itself, so it is copied.
  limited.wallet_priority = ctx.wallet_priority;
  co_return co_await committeeRoster(limited, false);
}

// Without a committee the one authority's list is the result. With one, each connected validator
// is asked and their lists are merged, but the merged list is returned only if a quorum succeeded.
Task<Result<std::vector<rewards::Assignment>>> Service::RevokeStorage(CallContext ctx,
                                                                      std::string authority,
                                                                      rewards::Lease lease) {
  // A copy, so that the quorum stays the same across the awaits even if the ledger's configuration
  // changes.
  const ledger::Config cfg = ledger->Config();
  if (!cfg.IsCommittee()) {
    if (auto st = co_await verifyAuthority(ctx, authority); !st) co_return Fail(st.error());
    co_return co_await revokeOn(std::move(ctx), std::move(authority), std::move(lease));
  }
  const auto members = co_await deletionMembers(ctx);
  const size_t quorum = static_cast<size_t>(cfg.Quorum());
  // Stops before a revocation is sent, since a quorum could not be reached.
  if (members.size() < quorum) co_return Fail("revocation requires a connected validator quorum");

  auto q = std::make_shared<ReceiptQueue>(node->Executor(), members.size());
  for (const auto& m : members) {
    // A task that cannot start gets a failed receipt in its place; otherwise the loop below would
    // wait for one that never comes.
    if (!tasks_->Spawn("revocation", revokeInto(this, ctx, q, m.id, lease)))
      (void)q->try_send(std::error_code{},
                        std::make_shared<receipt>(receipt{{}, Fail("storage service closed")}));
  }
  size_t succeeded = 0;
  std::set<std::string> seen;
  std::vector<rewards::Assignment> merged;
  // Does not stop at the quorum, because a slower validator may know of places the others did not
  // list.
  for (size_t i = 0; i < members.size(); ++i) {
    auto [ec, got] = co_await q->async_receive(base::kAsTuple);
    if (ec) break;
    if (!got->err) continue;
    ++succeeded;
    for (auto& a : got->locations) {
      // Keyed by host and hash: the same piece on two hosts stays as two entries, while one place
      // reported by two validators is kept once.
      if (seen.insert(a.PeerID + "/" + a.Hash).second) merged.push_back(std::move(a));
    }
  }
  if (succeeded < quorum)
    co_return Fail("revocation requires a validator quorum with custody records");
  co_return merged;
}

// Revokes on one validator and gathers its list page by page, until a page says that no more
// follow. A failure on a later page drops what was gathered.
Task<Result<std::vector<rewards::Assignment>>> Service::revokeOn(CallContext ctx, std::string peer,
                                                                 rewards::Lease lease) {
  auto own = co_await GetIdentity(ctx, node->ID());
  if (!own) co_return Fail(own.error());
  const ledger::Config cfg = ledger->Config();
  request r;
  r.Method = "revoke-storage";
  if (cfg.IsCommittee()) r.LeaseRevocation = rewards::SignLeaseRevocation(lease.ID, *wallet_, cfg);
  r.RepairIdentity = std::move(*own);
  // Saved before the lease moves into the request, as each page is checked against it.
  const std::string id = lease.ID;
  r.Lease = std::move(lease);
  std::vector<rewards::Assignment> all;
  for (;;) {
    // The offset is the number of places already received, so each request continues where the
    // last page ended.
    r.StorageOffset = static_cast<int64_t>(all.size());
    // The request is copied, not moved, because the next page sends it again.
    auto [answer, st] = co_await call(ctx, peer, r);
    if (!st) {
      // Only the text arrives from the other side, so the error that callers can test for is
      // restored here.
      if (st.error().Message() == kHistoryUnavailable) co_return Fail(rewards::ErrNoCustodyRecord);
      co_return Fail(st.error());
    }
    if (auto ok = checkRevocationPage(answer, id, all.size()); !ok) co_return Fail(ok.error());
    for (auto& a : answer.RepairLocations) all.push_back(std::move(a));
    if (!answer.MoreLocations) co_return all;
  }
}

// Asks one host to delete the owner's pieces. A success may still carry hashes: those the host
// could not attribute, returned for the caller to deal with.
Task<Result<std::vector<std::string>>> Service::PurgeStorage(CallContext ctx, std::string host,
                                                             std::string lease_id,
                                                             std::vector<std::string> hashes) {
  auto own = co_await GetIdentity(ctx, node->ID());
  if (!own) co_return Fail(own.error());
  request r;
  r.Method = "purge-storage";
  const std::string owner = own->Address();
  r.RepairIdentity = std::move(*own);
  // The id and hashes are copied, since the receipt is checked against them after the call.
  r.Purge = PurgeRequest{lease_id, owner, hashes};
  auto [answer, st] = co_await call(ctx, std::move(host), std::move(r));
  if (!st) co_return Fail(st.error());
  if (auto ok = checkPurgeReceipt(answer, lease_id, hashes); !ok) co_return Fail(ok.error());
  co_return std::move(answer.Unattributed);
}

// Run by the host before it deletes: a quorum of validators must confirm the purge for this lease.
Task<Status> Service::checkPurgeQuorum(CallContext ctx, PurgeRequest req) {
  const auto members = co_await deletionMembers(ctx);
  const size_t quorum = static_cast<size_t>(ledger->Config().Quorum());
  if (members.size() < quorum)
    co_return Fail("storage purge requires a connected validator quorum");
  base::CancelSource calls(ctx.ctx);
  // Cancels the calls still under way on each return, so that an early success does not leave them
  // running.
  base::CancelOnExit end{calls};
  CallContext sub(calls.Get());
  sub.wallet_priority = ctx.wallet_priority;
  request r;
  r.Method = "check-storage-purge";
  const std::string lease_id = req.LeaseID;
  r.Purge = std::move(req);
  auto q = committeeFanout(sub, members, std::move(r));
  size_t confirmed = 0;
  for (size_t i = 0; i < members.size(); ++i) {
    auto [ec, reply] = co_await q->async_receive(base::kAsTuple);
    if (ec) break;
    // A reply counts only if it names this lease. With a quorum of 3 among 5 members, the third
    // match returns without waiting for the other two.
    if (reply.err && reply.answer.Accepted == lease_id && ++confirmed >= quorum)
      co_return base::Ok();
  }
  co_return Fail("storage purge lacks matching validator acknowledgements");
}

// Serves the three deletion methods: owners send revoke-storage to validators and purge-storage to
// hosts, and hosts send check-storage-purge to validators.
Task<response> Service::storageDeletion(Context ctx, std::string peer, request r) {
  // The check is sent by a host, not by the owner, so it carries no owner identity; the owner is
  // named inside the purge request.
  const bool needs_owner = r.Method != "check-storage-purge";
  if (needs_owner && (!r.RepairIdentity || !r.RepairIdentity->Verify(peer, genesis_)))
    co_return refusal("storage owner identity required");
  if (r.Method == "purge-storage")
    co_return co_await purgeStorage(std::move(ctx), std::move(peer), std::move(r));

  if (r.Method == "check-storage-purge") {
    if (!r.Purge || !validPurgeRequest(*r.Purge))
      co_return refusal("invalid storage purge request");
    const PurgeRequest& p = *r.Purge;
    if (!std::all_of(p.Hashes.begin(), p.Hashes.end(),
                     [](const std::string& h) { return canonicalID(h); }))
      co_return refusal("invalid storage purge hash");
    if (!authorityEngine()) co_return refusal("storage coordinator unavailable");
    // The sending peer is part of the question, so the answer holds for that host alone. One hash
    // that is not allowed refuses the whole request.
    const bool allowed = co_await base::RunOn(base::BlockingPool(), [this, &p, &peer] {
      for (const auto& h : p.Hashes)
        if (!engine->AllowPurge(p.Owner, p.LeaseID, h, peer)) return false;
      return true;
    });
    if (!allowed) co_return refusal("storage purge not authorized");
    response out;
    out.Accepted = p.LeaseID;
    co_return out;
  }

  // "revoke-storage": refused, not delayed, while a handover holds the gate.
  if (!beginCustodyChange()) co_return refusal("custody handover pending");
  // Ends the custody change on each return below. It is set up only after the gate was obtained,
  // so a refused start is never ended.
  struct Hold {
    Service* s;
    ~Hold() { s->endCustodyChange(); }
  } hold{this};
  if (!authorityEngine() || !r.Lease)
    co_return refusal("missing storage coordinator or signed lease");
  const rewards::Lease& lease = *r.Lease;
  // The engine checks the revocation and the lease itself, in its own order.
  const std::string owner = r.RepairIdentity->Address();
  // Runs again for each page, so paging relies on the engine returning the places in the same
  // order each time.
  auto revoked = co_await base::RunOn(base::BlockingPool(), [this, &owner, &lease, &r] {
    return engine->RevokeWithEvidence(owner, lease, r.LeaseRevocation);
  });
  if (!revoked) {
    if (revoked.error().Is(rewards::ErrNoCustodyRecord))
      co_return refusal(std::string(kHistoryUnavailable));
    co_return errorResponse(revoked.error());
  }
  const auto& all = *revoked;
  // The sign is tested before the cast, which would turn a negative offset into a huge one. An
  // offset equal to the size is valid and gives an empty page.
  if (r.StorageOffset < 0 || static_cast<uint64_t>(r.StorageOffset) > all.size())
    co_return refusal("invalid storage custody offset");
  const size_t from = static_cast<size_t>(r.StorageOffset);
  // With one place more than a page holds, offset 0 gives a full page and sets MoreLocations; the
  // next offset gives the single one left and clears it.
  const size_t to = std::min(all.size(), from + kRevocationPage);
  response out;
  out.Accepted = lease.ID;
  out.RepairLocations.assign(all.begin() + static_cast<ptrdiff_t>(from),
                             all.begin() + static_cast<ptrdiff_t>(to));
  out.MoreLocations = to < all.size();
  co_return out;
}

// Relies on storageDeletion, which has already verified RepairIdentity for the calling peer; it is
// dereferenced here without another check.
Task<response> Service::purgeStorage(Context ctx, std::string /*peer*/, request r) {
  if (!r.Purge || !validPurgeRequest(*r.Purge)) co_return refusal("invalid storage purge request");
  const PurgeRequest& p = *r.Purge;
  if (!std::all_of(p.Hashes.begin(), p.Hashes.end(),
                   [](const std::string& h) { return canonicalID(h); }))
    co_return refusal("invalid storage purge hash");
  // The verified identity must be the owner that the purge names, or one owner could ask for
  // another's pieces.
  if (r.RepairIdentity->Address() != p.Owner) co_return refusal("storage owner mismatch");
  if (!ledger->Config().IsCommittee()) {
    if (!co_await verifyAuthority(ctx, storageAuthority()))
      co_return refusal("storage coordinator unavailable");
  }
  // Asked once per request; later pieces only check that the request goes on.
  auto confirmed = std::make_shared<bool>(false);
  response out;
  for (const auto& hash : p.Hashes) {
    // Named, not a temporary of the await: g++ 12 destroys those twice.
    PurgeAuthorization check = [this, req = p, confirmed](Context c) {
      // The callback holds its own copy of the request and shares the flag, so one piece's
      // confirmation serves the next.
      return purgeCheck(std::move(c), req, confirmed);
    };
    Status st = co_await node->PurgeAuthorized(ctx, p.LeaseID, hash, std::move(check));
    if (st) continue;
    // A piece that cannot be attributed is reported and the loop goes on. Another error ends the
    // request at once, without the list gathered so far, and pieces already purged stay purged.
    if (st.error().Is(storage::ErrUnattributed)) {
      out.Unattributed.push_back(hash);
      continue;
    }
    co_return errorResponse(st.error());
  }
  out.Accepted = p.LeaseID;
  co_return out;
}

// Only a success is remembered, so after a failed check the next call asks again. One confirmation
// is enough for the request because the question covers all its hashes; after that just a
// cancelled or expired context stops a piece.
Task<Status> Service::purgeCheck(Context ctx, PurgeRequest req, std::shared_ptr<bool> confirmed) {
  if (*confirmed) co_return ctx.Err();
  if (ledger->Config().IsCommittee()) {
    Status st = co_await checkPurgeQuorum(ctx, std::move(req));
    if (st) *confirmed = true;
    co_return st;
  }
  request r;
  r.Method = "check-storage-purge";
  const std::string lease_id = req.LeaseID;
  r.Purge = std::move(req);
  auto [answer, st] = co_await call(ctx, storageAuthority(), std::move(r));
  if (!st) co_return st;
  // A reply without an error is not enough; it must name the lease that was asked about.
  if (answer.Accepted != lease_id) co_return Fail("missing purge authorization");
  *confirmed = true;
  co_return base::Ok();
}

}  // namespace ekv::chainnet
