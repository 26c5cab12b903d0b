// The committee's joint storage decisions: one request to every member at
// once, counted by exact acknowledgement, and the upload reservation and
// proof readiness built on it.
#include <algorithm>

#include <asio/steady_timer.hpp>

#include "chainnet/mail/parcel_ids.hpp"
#include "chainnet/service/price.hpp"
#include "chainnet/service/service.hpp"

namespace ekv::chainnet {

using base::Fail;
using base::Result;
using base::Status;
using base::Task;

namespace {

// After the quorum these methods wait up to kQuorumGrace more, so that slower members can still
// take part. Methods in neither this list nor the next wait for an answer from each member.
bool holdsOn(std::string_view method) { return method == "register" || method == "reserve-upload"; }

// For these methods the quorum itself is the answer, so a slow member costs no time.
bool endsAtQuorum(std::string_view method) {
  return method == "upload-ready" || method == "authorize-upload" ||
         method == "authorize-upload-batch";
}

}  // namespace

// Asks the members of the current roster. The roster is fetched first because ctx is moved away in
// the second call.
Task<Status> Service::storageQuorum(CallContext ctx, std::string expected, request r) {
  auto members = co_await committeeRoster(ctx, false);
  co_return co_await storageQuorumWithMembers(std::move(ctx), std::move(expected),
                                              std::move(members), std::move(r));
}

Task<Status> Service::storageQuorumWithMembers(CallContext ctx, std::string expected,
                                               std::vector<member> members, request r) {
  // The quorum comes from the ledger's configuration, not from the length of the list. With a
  // quorum of 2, a single member fails here before anything is sent.
  const int quorum = ledger->Config().Quorum();
  if (members.size() < static_cast<size_t>(quorum)) co_return Fail(std::string(kNoQuorum));
  // Copied because r is moved into the fanout, while the loop still needs the method.
  const std::string method = r.Method;

  // Ending it abandons every call still in flight.
  base::CancelSource calls(ctx.ctx);
  base::CancelOnExit end{calls};
  CallContext sub(calls.Get());
  // The new context is built from the cancel source alone, so the priority has to be carried over
  // by hand.
  sub.wallet_priority = ctx.wallet_priority;
  auto q = committeeFanout(sub, members, std::move(r));

  asio::steady_timer grace(node->Executor());
  // The timer may only be waited on once it has an expiry, hence the separate branch without it.
  bool armed = false;
  int accepted = 0, priced = 0;
  // Takes one reply for each member, with failures counted as replies too.
  for (size_t taken = 0; taken < members.size(); ++taken) {
    std::optional<memberReply> reply;
    if (armed) {
      auto ev = co_await base::FirstOf(q->async_receive(base::kAsTuple),
                                       base::AsyncWaitDone(ctx.ctx, base::kAsTuple),
                                       grace.async_wait(base::kAsTuple));
      if (ev.index() == 1) co_return base::Ok();  // quorum already reached
      if (ev.index() == 2) co_return base::Ok();
      auto& got = std::get<0>(ev);
      if (std::get<0>(got)) co_return Fail(std::string(kNoAcknowledgement));
      reply = std::move(std::get<1>(got));
    } else {
      auto ev = co_await base::FirstOf(q->async_receive(base::kAsTuple),
                                       base::AsyncWaitDone(ctx.ctx, base::kAsTuple));
      if (ev.index() == 1) {
        // Reached by methods that wait for every member: a caller who ends after the quorum still
        // gets success.
        if (accepted >= quorum) co_return base::Ok();
        co_return ctx.ctx.Err();
      }
      auto& got = std::get<0>(ev);
      if (std::get<0>(got)) co_return Fail(std::string(kNoAcknowledgement));
      reply = std::move(std::get<1>(got));
    }
    if (reply->err) {
      // Here a true err means the call went well. An answer that differs from expected in any
      // character counts neither as acceptance nor as a price refusal.
      if (reply->answer.Accepted != expected) continue;
      ++accepted;
      // Equality starts the timer once, so a further acceptance does not prolong the wait.
      if (accepted == quorum && holdsOn(method)) {
        grace.expires_after(kQuorumGrace);
        armed = true;
      }
      if (accepted >= quorum && endsAtQuorum(method)) co_return base::Ok();
    } else if (reply->err.error().Message() == kPriceChanged) {
      ++priced;
    }
  }
  // Acceptance comes first, then price. With a quorum of 2, one acceptance and two price refusals
  // give ErrPriceChanged; one acceptance, one price refusal and one other refusal give
  // kNoAcknowledgement.
  if (accepted >= quorum) co_return base::Ok();
  if (priced >= quorum) co_return base::Fail(ErrPriceChanged);
  // Calls the caller's end cut short gave no answer: the caller's end is the reason.
  if (ctx.ctx.Done()) co_return ctx.ctx.Err();
  co_return Fail(std::string(kNoAcknowledgement));
}

// Checks ownership and the lease's validity locally, so a bad request fails before any member is
// asked. Members must then acknowledge the lease ID.
Task<Status> Service::ReserveUpload(CallContext ctx, rewards::Lease lease, ledger::Amount amount) {
  const ledger::Config cfg = ledger->Config();
  if (!UploadReservationsEnabled() ||
      wallet::AddressFromPublicKey(lease.OwnerPublicKey) != wallet_->Address() ||
      !lease.Verify(cfg))
    co_return Fail("upload reservation requires the active preview committee and lease owner");
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(committeeClock_().time_since_epoch())
          .count();
  request r;
  r.Method = "reserve-upload";
  r.UploadReservation = rewards::SignUploadReservation(*wallet_, lease.ID, amount, now);
  // Saved before the lease is moved into the request, as it is also the expected acknowledgement.
  const std::string id = lease.ID;
  r.Lease = std::move(lease);
  co_return co_await storageQuorum(std::move(ctx), id, std::move(r));
}

Task<Status> Service::CheckUploadProofs(CallContext ctx, std::string lease_id) {
  if (!UploadReservationsEnabled() || !canonicalID(lease_id))
    co_return Fail("invalid upload proof request");
  request r;
  r.Method = "upload-ready";
  // Copied here, because the last line moves lease_id out as the expected answer.
  r.RepairLeaseID = lease_id;
  co_return co_await storageQuorum(std::move(ctx), std::move(lease_id), std::move(r));
}

}  // namespace ekv::chainnet
