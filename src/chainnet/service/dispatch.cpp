// The serving side's routing by method name and the methods the general
// dispatcher answers itself.
#include <map>

#include "chainnet/mail/parcel_ids.hpp"
#include "chainnet/service/service.hpp"
#include "platform/base/pool.hpp"

namespace ekv::chainnet {

using base::Fail;
using base::Status;
using base::Task;

namespace {

bool oneOf(std::string_view m, std::initializer_list<std::string_view> names) {
  for (auto n : names)
    if (m == n) return true;
  return false;
}

response accepted(std::string text) {
  response out;
  out.Accepted = std::move(text);
  return out;
}

constexpr std::string_view kNotValidator = "this peer is not the configured devnet validator";

}  // namespace

// The list decides what reaches handleCommittee. A name outside it, such as committee-x, falls
// through to dispatch and is answered with "unknown ledger method".
bool isCommitteeMethod(std::string_view m) {
  return oneOf(m, {"committee-member", "committee-sample", "committee-submit", "committee-prepare",
                   "committee-accept", "committee-commit", "committee-capacity",
                   "committee-evidence", "committee-candidate", "committee-outage-ready",
                   "committee-outage-sign", "committee-storage-heads", "committee-storage-lease"});
}

bool spreadMethod(std::string_view m) {
  return oneOf(m, {"spread-offers", "spread-plan", "spread-admit", "spread-locations"});
}

bool storageDeletionMethod(std::string_view m) {
  return oneOf(m, {"revoke-storage", "purge-storage", "check-storage-purge"});
}

// Methods that depend on who sent the request must be routed here, since dispatch does not receive
// the peer. The name is compared through a view into r, so r may be moved only in a branch that
// returns.
Task<response> Service::routeRequest(base::Context ctx, std::string peer, request r,
                                     bool over_stream) {
  const std::string_view m = r.Method;
  if (m == "repair-locations") co_return co_await repairLocations(std::move(peer), std::move(r));
  if (spreadMethod(m)) co_return co_await handleSpread(std::move(peer), std::move(r));
  // Has to come before the plain authorize-upload below, which would otherwise also take the
  // requests that carry an organizer.
  if (m == "authorize-upload" && r.Organizer)
    co_return co_await authorizeStandbyUpload(std::move(peer), std::move(r));
  if (isCommitteeMethod(m)) co_return co_await handleCommittee(ctx, std::move(peer), std::move(r));
  if (m == "authorize-upload") co_return co_await authorizeUpload(std::move(peer), std::move(r));
  if (m == "authorize-upload-batch")
    co_return co_await authorizeBatch(std::move(peer), std::move(r));
  if (storageDeletionMethod(m))
    co_return co_await storageDeletion(std::move(ctx), std::move(peer), std::move(r));
  // Without a stream the announcement falls through to dispatch, which does not know the method
  // and refuses it.
  if (m == "announce-contact" && over_stream) co_return mail_->announceContact(peer, r);
  if (m == "welcome") co_return co_await claimWelcome(std::move(peer), std::move(r));
  co_return co_await dispatch(std::move(ctx), std::move(r));
}

Task<response> Service::dispatch(base::Context ctx, request r) {
  const std::string& m = r.Method;
  if (m == "blocks" || m == "block-page") co_return co_await blocks(std::move(r));
  if (m == "submit") {
    // A rotating network refuses direct submission even on a node whose engine has authority.
    if (ledger->Config().Rotating() || !authorityEngine())
      co_return refusal(std::string(kNotValidator));
    if (!r.Transaction) co_return refusal("transaction required");
    const ledger::Transaction& tx = *r.Transaction;
    // The lambda refers to the transaction inside r. That holds because r lives in the coroutine
    // frame until the await has finished.
    Status st =
        co_await base::RunOn(base::BlockingPool(), [this, &tx] { return engine->Submit(tx); });
    if (!st) co_return errorResponse(st.error());
    co_return accepted(tx.ID());
  }
  if (m == "register" || m == "revise" || m == "reserve-upload")
    co_return co_await storageRecord(std::move(ctx), std::move(r));
  // A node without authority, a malformed lease ID and proofs still outstanding all give the same
  // answer, so a caller can simply ask again. The ID is checked before it reaches the engine.
  if (m == "upload-ready") {
    const std::string& id = r.RepairLeaseID;
    if (authorityEngine() && canonicalID(id)) {
      const bool ready = co_await base::RunOn(base::BlockingPool(),
                                              [this, &id] { return engine->UploadReady(id); });
      if (ready) co_return accepted(id);
    }
    co_return refusal("upload proofs pending");
  }
  if (m == "identity") {
    response out;
    out.Identity = bindIdentity(*wallet_);
    co_return out;
  }
  if (m == "capacity" || m == "mail-capacity") {
    response out;
    // Without a ledger path, mail-capacity leaves FreeSlots at its default, while capacity reports
    // the slots in either case.
    if (m == "capacity" || !LedgerPath.empty()) {
      out.FreeSlots =
          co_await base::RunOn(base::BlockingPool(), [this] { return node->FreeStorageSlots(); });
    }
    co_return out;
  }
  if (m == "contact") {
    auto own = mail_->Contact();
    if (!own) co_return refusal("contact unavailable");
    response out;
    out.Contact = std::move(*own);
    co_return out;
  }
  // The marker write waits on the disk.
  if (m == "recall-parcel") {
    co_return co_await base::RunOn(base::BlockingPool(),
                                   [this, &r] { return mail_->acceptRecall(r.ParcelRecall); });
  }
  if (m == "lookup-contact")
    co_return co_await base::RunOn(base::BlockingPool(),
                                   [this, &r] { return mail_->lookupContact(r); });
  if (m == "mail-receipt") co_return co_await mail_->mailReceipt(std::move(r.MailID));
  if (m == "mail-recall") co_return co_await mail_->mailRecall(std::move(r.ParcelRecall));
  co_return refusal("unknown ledger method");
}

// The request names the height the asker has reached and, if it wishes, the hash of its block
// there. An asker at height 5 whose hash matches gets block 6; at height 0 the hash is compared
// with the genesis. An empty hash skips the comparison.
Task<response> Service::blocks(request r) {
  if (ledger->Height() < r.Height) co_return refusal("requested height is ahead of this node");
  if (!r.ParentHash.empty()) {
    std::string expected = genesis_;
    if (r.Height > 0) {
      auto [b, ok] = ledger->BlockAt(r.Height);
      if (ok) expected = b.Hash();
    }
    if (r.ParentHash != expected)
      co_return refusal("requested history diverges at the synchronization point");
  }
  // On a network without a committee, block-page goes on to the single-block answer below.
  if (r.Method == "block-page" && ledger->Config().IsCommittee()) {
    const uint64_t height = r.Height;
    co_return co_await base::RunOn(base::CpuPool(),
                                   [this, height] { return committeePage(height); });
  }
  response out;
  auto [next, ok] = ledger->BlockAt(r.Height + 1);
  // When there is no next block the answer has an empty list and no error, which tells the asker
  // that it is level with this node.
  if (ok) out.Blocks.push_back(std::move(next));
  co_return out;
}

// Runs from cheap to costly: required fields, signatures, balance, then questions to the holders,
// and only at the end the engine. Nothing is recorded until all of these have passed.
Task<response> Service::storageRecord(base::Context ctx, request r) {
  const std::string& m = r.Method;
  if (!authorityEngine()) co_return refusal(std::string(kNotValidator));
  if (!r.Lease || (m == "register" && !r.Transaction) ||
      (m == "reserve-upload" && (!r.UploadReservation || !UploadReservationsEnabled())))
    co_return refusal("signed lease and payment required");
  const ledger::Config cfg = ledger->Config();
  const rewards::Lease& lease = *r.Lease;
  if (auto st = lease.Verify(cfg); !st) co_return errorResponse(st.error());
  if (m == "register") {
    const ledger::Transaction& tx = *r.Transaction;
    if (auto st = tx.Verify(cfg); !st) co_return errorResponse(st.error());
    const std::string payer = wallet::AddressFromPublicKey(tx.PublicKey);
    // A key that gives no address yields an empty string. Without the first test, two such keys
    // would compare equal and pass as the same owner.
    if (payer.empty() || payer != wallet::AddressFromPublicKey(lease.OwnerPublicKey) ||
        ledger->Balance(payer) < tx.Amount)
      co_return refusal("invalid or unfunded lease payment");
  }
  // May wait for other nodes, so it runs before the custody change begins. Otherwise a slow holder
  // would delay a pending handover.
  response holders = co_await holderCheck(ctx, lease);
  if (!holders.Error.empty()) co_return holders;

  if (!beginCustodyChange()) co_return refusal("custody handover pending");
  // Ends the custody change on every way out, including the early refusal just below and an error
  // from the engine.
  struct Hold {
    Service* s;
    ~Hold() { s->endCustodyChange(); }
  } hold{this};
  // Checked a second time because authority may have been lost while the holders were being asked.
  // It comes after the custody change has begun, so that the answer is taken under that hold.
  if (!authorityEngine()) co_return refusal("validator no longer active");
  // The engine saves its state before it answers: off the I/O threads.
  Status st = co_await base::RunOn(base::BlockingPool(), [this, &r, &lease, &m]() -> Status {
    if (m == "reserve-upload") return engine->ReserveUpload(lease, *r.UploadReservation);
    if (m == "revise") return engine->Revise(lease);
    return engine->Register(lease, *r.Transaction);
  });
  if (!st) co_return errorResponse(st.error());
  co_return accepted(m == "register" ? r.Transaction->ID() : lease.ID);
}

// Confirms that each assigned peer is paid at the address of its own wallet. An empty response
// means success, so the caller looks at Error. The lease is held by reference and must stay alive
// until the task ends.
Task<response> Service::holderCheck(base::Context ctx, const rewards::Lease& lease) {
  const bool committee = ledger->Config().IsCommittee();
  std::map<std::string, std::string> payouts;
  for (const auto& a : lease.Assignments) {
    auto known = payouts.find(a.PeerID);
    // A peer may appear several times. With P paid to X twice, the second entry is skipped without
    // another question; with P paid to X and then to Y, the lease is refused.
    if (known != payouts.end()) {
      if (known->second != a.Address) co_return refusal("conflicting payout identity");
      continue;
    }
    Replica hint{a.PeerID, a.Addresses.value_or(std::vector<std::string>{})};
    std::vector<Replica> hints;
    hints.push_back(std::move(hint));
    // The addresses from the lease are remembered first, so that the identity request below can
    // use them to reach the peer.
    if (!node->Remember(hints)) co_return refusal("invalid holder address");
    // On a committee network a binding the engine has already recorded for this lease is enough,
    // so the holder need not be reachable. Otherwise the peer itself must answer with an identity
    // for the same address.
    bool bound = committee && engine->RecordedBinding(lease.ID, a.PeerID, a.Address);
    if (!bound) {
      auto id = co_await GetIdentity(ctx, a.PeerID);
      bound = id && id->Address() == a.Address;
    }
    if (!bound) co_return refusal("holder wallet binding could not be verified");
    payouts.emplace(a.PeerID, a.Address);
  }
  co_return response{};
}

// The address comes from the identity that was verified for the delivering peer, so a record
// copied from another peer cannot claim the welcome. A missing identity, a failed check and
// missing authority share one text.
Task<response> Service::claimWelcome(std::string peer, request r) {
  const std::string refused = "invalid welcome identity or authority";
  if (ledger->Config().Rotating() || !authorityEngine() || !r.WelcomeIdentity)
    co_return refusal(refused);
  if (!r.WelcomeIdentity->Verify(peer, genesis_)) co_return refusal(refused);
  const std::string address = r.WelcomeIdentity->Address();
  Status st = co_await base::RunOn(base::BlockingPool(),
                                   [this, &address] { return engine->ClaimWelcome(address); });
  if (!st) co_return errorResponse(st.error());
  co_return accepted(address);
}

}  // namespace ekv::chainnet
