// Where the pieces of a lease are held after repair, and the standby copies a
// standby host keeps under the committee's control.
#include <algorithm>

#include "chainnet/mail/parcel_ids.hpp"
#include "chainnet/service/service.hpp"
#include "platform/base/pool.hpp"

namespace ekv::chainnet {

using base::Fail;
using base::Result;
using base::Status;
using base::Task;

// Answers in one of two roles. In a committee this node speaks as the standby host and lists the
// pieces it holds itself; otherwise the engine lists the places it has on record for the
// requester. The identity must verify for the calling peer, and the requester's address is taken
// from it, not from a separate field.
Task<response> Service::repairLocations(std::string peer, request r) {
  const std::string& id = r.RepairLeaseID;
  if (engine == nullptr || !canonicalID(id) || !r.RepairIdentity ||
      !r.RepairIdentity->Verify(peer, genesis_))
    co_return refusal("invalid repair location request");
  const std::string requester = r.RepairIdentity->Address();

  if (ledger->Config().IsCommittee()) {
    if (committeeVoter() == nullptr) co_return refusal("standby unavailable");
    // Engine work runs on the blocking pool to keep the loop free. The reference to id stays valid
    // because r lives in this coroutine's frame until the await returns.
    auto [evidence, found] = co_await base::RunOn(
        base::BlockingPool(), [this, &id] { return engine->LeaseEvidence(id); });
    const std::string self = node->ID();
    // The lease must be known, belong to the requester and name this node as its one standby; with
    // a second standby listed it is refused too. The reply is the same for each reason.
    if (!found || !evidence.Initial ||
        wallet::AddressFromPublicKey(evidence.Initial->OwnerPublicKey) != requester ||
        evidence.Initial->StandbyPeers.size() != 1 || evidence.Initial->StandbyPeers[0] != self)
      co_return refusal("standby unavailable");
    const rewards::Lease& initial = *evidence.Initial;
    response out;
    // StandbyCopies discards an answer that does not echo the lease id.
    out.Accepted = id;
    for (const auto& a : initial.Assignments) {
      // A piece not held is left out and is no error, so an accepted answer with an empty list
      // means that nothing is held yet.
      if (!co_await node->HasLease(a.Hash, initial.ID)) continue;
      rewards::Assignment e;
      e.Hash = a.Hash;
      e.PeerID = self;
      out.RepairLocations.push_back(std::move(e));
    }
    co_return out;
  }

  auto listed = co_await base::RunOn(base::BlockingPool(), [this, &requester, &id] {
    return engine->RepairLocations(requester, id);
  });
  if (!listed) co_return refusal("repair locations unavailable");
  response out;
  out.RepairLocations = std::move(*listed);
  co_return out;
}

// The lease id and the authority are checked before the request is sent, so a malformed id costs
// no call.
Task<Result<std::vector<rewards::Assignment>>> Service::RepairLocations(CallContext ctx,
                                                                        std::string authority,
                                                                        std::string lease_id) {
  if (!canonicalID(lease_id)) co_return Fail("invalid lease id");
  if (auto st = co_await verifyAuthority(ctx, authority); !st) co_return Fail(st.error());
  auto own = co_await GetIdentity(ctx, node->ID());
  if (!own) co_return Fail(own.error());
  request r;
  r.Method = "repair-locations";
  r.RepairLeaseID = std::move(lease_id);
  r.RepairIdentity = std::move(*own);
  auto [answer, st] = co_await call(ctx, authority, std::move(r));
  if (!st) co_return Fail(st.error());
  // The count comes from the other side, so it is bounded before the list is handed on.
  if (answer.RepairLocations.size() > kMaxLocations) co_return Fail("repair reply exceeds bounds");
  co_return std::move(answer.RepairLocations);
}

// No value means that the holdings are unknown, through a failed call or an unfit answer; an empty
// set means that the standby answered and holds nothing. Callers must keep the two apart.
Task<std::optional<std::set<std::string>>> Service::StandbyCopies(CallContext ctx,
                                                                  std::string standby,
                                                                  std::string lease_id) {
  if (!canonicalID(lease_id) || !ledger->Config().IsCommittee()) co_return std::nullopt;
  request r;
  r.Method = "repair-locations";
  r.RepairLeaseID = lease_id;
  r.RepairIdentity = bindIdentity(*wallet_);
  auto [answer, st] = co_await call(ctx, standby, std::move(r));
  if (!st || answer.Accepted != lease_id || answer.RepairLocations.size() > kMaxLocations)
    co_return std::nullopt;
  std::set<std::string> held;
  for (const auto& a : answer.RepairLocations) {
    // One entry for another peer or with a malformed hash voids the whole answer, as a partial set
    // would look like a complete one.
    if (a.PeerID != standby || !canonicalID(a.Hash)) co_return std::nullopt;
    held.insert(a.Hash);
  }
  co_return held;
}

// Asks a quorum of seats to admit a copy on this node. The request binds two keys to the same
// peer: the committee signer shows the seat, the wallet shows the owner of the upload.
Task<Status> Service::authorizeLocalStandby(CallContext ctx, std::string lease_id, std::string hash,
                                            uint32_t size) {
  const wallet::Wallet* signer = nullptr;
  if (committeeVoter() != nullptr) signer = committeeSigner();
  if (signer == nullptr || engine == nullptr) co_return Fail("local standby unavailable");
  request r;
  r.Method = "authorize-upload";
  r.Organizer = bindIdentity(*signer);
  r.RepairIdentity = bindIdentity(*wallet_);
  // The lease id is copied here because it is moved into the quorum call afterwards.
  r.Upload = UploadAdmission{wallet_->Address(), lease_id, std::move(hash), size};
  co_return co_await storageQuorum(std::move(ctx), std::move(lease_id), std::move(r));
}

// The validator's side of authorizeLocalStandby. The caller gets one text whatever the reason,
// including the engine's own.
Task<response> Service::authorizeStandbyUpload(std::string peer, request r) {
  const std::string rejected = "standby admission rejected";
  // The presence checks come first, since the later terms dereference these fields. Both
  // identities must verify for the calling peer, the owner must be the wallet's address, and the
  // organizer's key must hold a seat.
  if (engine == nullptr || committeeVoter() == nullptr || !r.Upload || !r.Organizer ||
      !r.RepairIdentity || !r.Organizer->Verify(peer, genesis_) ||
      !r.RepairIdentity->Verify(peer, genesis_) || r.Upload->Owner != r.RepairIdentity->Address() ||
      !ledger->Config().CommitteeIndex(r.Organizer->PublicKey).second)
    co_return refusal(rejected);
  const UploadAdmission& u = *r.Upload;
  Status st = co_await base::RunOn(base::BlockingPool(), [this, &peer, &u] {
    return engine->AuthorizeStandby(peer, u.Owner, u.LeaseID, u.Hash, u.Size);
  });
  if (!st) co_return refusal(rejected);
  response out;
  out.Accepted = u.LeaseID;
  co_return out;
}

}  // namespace ekv::chainnet
