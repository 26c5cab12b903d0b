// Copies the storage leases this node lacks from the other committee
// members, a bounded amount per call from a saved cursor. On rotating
// networks only heads a quorum reports identically are installed, under the
// custody gate.
#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "chainnet/committee/rotation.hpp"
#include "chainnet/service/service.hpp"
#include "ledger/rotation.hpp"
#include "platform/base/pool.hpp"

namespace ekv::chainnet {

using base::Fail;
using base::Status;
using base::Task;

namespace {

inline constexpr std::string_view kInvalidIndex = "invalid storage replication index";

// All five fields must agree. Two members that report one lease in revisions 1 and 2 therefore
// give two values with one report each, not one value with two.
bool sameHead(const rewards::LeaseHead& x, const rewards::LeaseHead& y) {
  return std::tie(x.ID, x.Digest, x.Retired, x.Revision, x.Revoked) ==
         std::tie(y.ID, y.Digest, y.Retired, y.Revision, y.Revoked);
}

}  // namespace

// On a rotating network syncRotatingCustody does the work. Otherwise each other roster member is
// asked for one page of heads, and the leases the engine needs are rebuilt from that same member's
// evidence. Ok is also the result when there is no engine, no right to take part, no signer or a
// sync already running, so it does not prove that anything was copied.
Task<Status> Service::SyncCommitteeLeases(base::Context ctx) {
  if (engine == nullptr) co_return base::Ok();
  const ledger::Config cfg = ledger->Config();
  if (!ActiveValidator() && !(cfg.Rotating() && ledger->EligibleValidator(wallet_->Address())))
    co_return base::Ok();
  // The exchange tests and claims the flag in one step. Release is built only after the claim, so
  // a call turned away here cannot clear the flag of the one that is running.
  if (leaseSyncing_.exchange(true)) co_return base::Ok();
  struct Release {
    std::atomic<bool>& busy;
    ~Release() { busy.store(false); }
  } release{leaseSyncing_};
  if (cfg.Rotating()) co_return co_await syncRotatingCustody(std::move(ctx));

  const wallet::Wallet* signer = committeeSigner();
  if (signer == nullptr) co_return base::Ok();
  const Identity organizer = bindIdentity(*signer);
  const std::vector<member> roster = co_await committeeRoster(CallContext(ctx), false);
  Status first = base::Ok();
  for (const auto& m : roster) {
    if (m.id == node->ID()) continue;
    const std::string cursor = leaseCursor_[m.id];
    request ask;
    ask.Method = "committee-storage-heads";
    ask.Organizer = organizer;
    ask.AfterLease = cursor;
    auto [answer, st] = co_await call(CallContext(ctx), m.id, std::move(ask));
    // A member that gives no answer, or a page that does not decode, keeps its cursor, so the next
    // call asks it for the same page.
    if (!st) continue;
    std::vector<rewards::LeaseHead> heads;
    if (!decodeHeadPage(answer.LeaseHeads, heads)) continue;

    // Heads one at a time: those before a bad one are handled.
    std::string last = cursor;
    size_t handled = 0;
    for (const auto& head : heads) {
      // This return comes before the cursor is stored: leases already rebuilt stay, but the next
      // call starts this member at the same place, and members later in the roster are not asked
      // in this call.
      if (!validHead(head, last, false)) co_return Fail(std::string(kInvalidIndex));
      // The position moves before the fetch is tried. Once the cursor is saved, a lease whose
      // fetch failed is not tried again from this member until its list starts over.
      last = head.ID;
      const bool needed = co_await base::RunOn(base::BlockingPool(),
                                               [this, &head] { return engine->NeedsLease(head); });
      if (!needed) continue;
      request fetch;
      fetch.Method = "committee-storage-lease";
      fetch.Organizer = organizer;
      fetch.RepairLeaseID = head.ID;
      auto [got, fetched] = co_await call(CallContext(ctx), m.id, std::move(fetch));
      if (!fetched) continue;
      auto evidence = leaseEvidenceOf(got.LeaseEvidence);
      if (!evidence) continue;
      const auto& pending = evidence->Pending;
      if (evidence->Initial && evidence->Initial->ID == head.ID && pending &&
          pending->ContractID == head.ID && !ledger->ConfirmedTransaction(pending->ID()).second) {
        // An unconfirmed payment goes through this node's own registration.
        request reg;
        reg.Method = "register";
        reg.Transaction = *pending;
        reg.Lease = *evidence->Initial;
        auto [registered, ok] = co_await call(CallContext(ctx), node->ID(), std::move(reg));
        // Only an answer naming this very transaction counts as registered; otherwise the lease
        // goes on to the rebuild below.
        if (registered.Accepted == pending->ID()) {
          if (++handled == kLeasesPerPass) break;
          continue;
        }
      }
      Status rebuilt = co_await base::RunOn(base::BlockingPool(), [this, &head, &evidence] {
        return engine->RecoverConfirmedLease(head.ID, *evidence);
      });
      if (!rebuilt && first) first = rebuilt;
      // A failed rebuild uses up one of the places as well; heads that are not needed or could not
      // be fetched do not.
      if (++handled == kLeasesPerPass) break;
    }
    // A short page walked to its end means the list is finished, and the cursor is cleared. With
    // 20 needed leases and 8 per pass the saved cursors are the 8th ID, the 16th, then empty. A
    // full page never counts as the end, since more may follow.
    const bool done =
        heads.empty() || (heads.size() < rewards::kMaxLeaseHeads && last == heads.back().ID);
    leaseCursor_[m.id] = done ? std::string() : last;
  }
  co_return first;
}

// Collects one page from each member after a shared cursor, keeps the heads a quorum reports
// alike, and installs the first few by ID from the members that reported them.
Task<Status> Service::syncRotatingCustody(base::Context ctx) {
  // An eligible validator without an active seat signs its requests with the node's own wallet.
  const wallet::Wallet* signer = ActiveValidator() ? committeeSigner() : wallet_;
  if (signer == nullptr) co_return base::Ok();
  const Identity organizer = bindIdentity(*signer);
  const std::string cursor = leaseCursor_[std::string(kRotatingCursor)];
  const ledger::Config kept = ledger->Config();
  const std::vector<std::string> members = ledger::ActiveAddresses(kept);
  // The floor of one keeps a configured quorum of zero from letting an empty set of replies pass.
  const size_t quorum = static_cast<size_t>(std::max(kept.Quorum(), 1));

  const std::vector<member> roster = co_await committeeRoster(CallContext(ctx), false);
  if (roster.size() < quorum) co_return base::Ok();
  request ask;
  ask.Method = "committee-storage-heads";
  ask.Organizer = organizer;
  ask.AfterLease = cursor;
  auto q = committeeFanout(CallContext(ctx), roster, std::move(ask));

  // Each distinct head value with the members that reported it, in the order
  // their answers arrived.
  struct reported {
    rewards::LeaseHead head;
    std::vector<std::string> by;
  };
  std::vector<reported> values;
  std::set<uint16_t> seats;
  std::optional<std::string> limit;
  for (size_t taken = 0; taken < roster.size(); ++taken) {
    auto next = co_await nextReply(*q, ctx);
    if (!next) break;
    // One vote per seat. The seat is taken only after its page passes the strict check, so a
    // refused page adds nothing to the quorum.
    if (!next->err || seats.contains(next->target.index)) continue;
    std::vector<rewards::LeaseHead> heads;
    if (checkHeadPage(next->answer.LeaseHeads, cursor, true, heads) != headPage::usable) continue;
    seats.insert(next->target.index);
    // A full page may be cut off, so nothing is known of that member beyond its last ID. The
    // lowest such ID bounds the pass: full pages ending at 64 and 73 give 64.
    if (heads.size() == rewards::kMaxLeaseHeads && (!limit || heads.back().ID < *limit))
      limit = heads.back().ID;
    for (auto& h : heads) {
      auto it = std::find_if(values.begin(), values.end(),
                             [&h](const reported& v) { return sameHead(v.head, h); });
      if (it == values.end()) {
        values.push_back(reported{std::move(h), {}});
        it = std::prev(values.end());
      }
      it->by.push_back(next->target.id);
    }
  }
  if (seats.size() < quorum) co_return base::Ok();

  std::vector<reported> wanted;
  for (auto& v : values) {
    if (v.by.size() < quorum || (limit && v.head.ID > *limit)) continue;
    const bool needed = co_await base::RunOn(base::BlockingPool(),
                                             [this, &v] { return engine->NeedsLease(v.head); });
    if (needed) wanted.push_back(std::move(v));
  }
  // Values stand in order of arrival. The cut below needs ID order, because the last ID taken
  // becomes the cursor and smaller ones must not be left behind.
  std::stable_sort(wanted.begin(), wanted.end(),
                   [](const reported& x, const reported& y) { return x.head.ID < y.head.ID; });

  Status first = base::Ok();
  const size_t count = std::min(wanted.size(), kLeasesPerPass);
  for (size_t i = 0; i < count; ++i) {
    const rewards::LeaseHead& head = wanted[i].head;
    // Holds the latest install error only. If no member delivers evidence it stays Ok, and the
    // lease is passed over without an error.
    Status last = base::Ok();
    bool installed = false;
    for (const auto& from : wanted[i].by) {
      if (from == node->ID()) continue;
      request fetch;
      fetch.Method = "committee-storage-lease";
      fetch.Organizer = organizer;
      fetch.RepairLeaseID = head.ID;
      auto [got, fetched] = co_await call(CallContext(ctx), from, std::move(fetch));
      if (!fetched) continue;
      auto evidence = leaseEvidenceOf(got.LeaseEvidence);
      if (!evidence) continue;
      // The ledger may have moved during the calls above, while the quorum was counted for the
      // earlier members. Returning here also leaves the cursor unsaved.
      if (ledger::ActiveAddresses(ledger->Config()) != members)
        co_return Fail("validator set changed during custody transfer");
      // The gate is held for the install alone, not for the fetch. If it is refused, the next call
      // collects the same heads again.
      if (!beginCustodyChange()) co_return Fail("custody handover pending");
      last = co_await base::RunOn(base::BlockingPool(), [this, &head, &evidence] {
        return engine->RecoverCertifiedCustody(head, *evidence);
      });
      endCustodyChange();
      if (last) {
        installed = true;
        break;
      }
    }
    if (!installed && !last && first) first = last;
  }
  std::string saved = limit.value_or(std::string());
  // With nine wanted, 1 to 8 and 11, the cursor becomes 8 and lease 11 waits for the next call.
  // Otherwise it is the limit, or empty to start over.
  if (wanted.size() > kLeasesPerPass) saved = wanted[kLeasesPerPass - 1].head.ID;
  leaseCursor_[std::string(kRotatingCursor)] = std::move(saved);
  co_return first;
}

}  // namespace ekv::chainnet
