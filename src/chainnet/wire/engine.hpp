// What the service and its concerns need of the rewards engine, which a node
// has only where it may serve in the committee.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ledger/block.hpp"
#include "ledger/money.hpp"
#include "ledger/transaction.hpp"
#include "platform/base/async.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "rewards/custody.hpp"
#include "rewards/engine.hpp"
#include "rewards/lease.hpp"

namespace ekv::chainnet {

class Engine {
 public:
  virtual ~Engine() = default;

  // The capacity-proof loop; returns when ctx ends.
  virtual base::Task<void> RunCapacityProofs(base::Context ctx) = 0;

  virtual base::Status Submit(const ledger::Transaction& tx) = 0;
  virtual base::Status Register(const rewards::Lease& lease,
                                const ledger::Transaction& payment) = 0;
  virtual base::Status Revise(const rewards::Lease& lease) = 0;
  virtual base::Status ReserveUpload(const rewards::Lease& lease,
                                     const rewards::UploadReservation& reservation) = 0;
  virtual bool UploadReady(const std::string& lease_id) = 0;
  virtual base::Status ClaimWelcome(const std::string& address) = 0;
  virtual bool RecordedBinding(const std::string& lease_id, const std::string& peer,
                               const std::string& payout) = 0;
  virtual base::Status AuthorizeUpload(const std::string& uploader, const std::string& host,
                                       const std::string& lease_id, const std::string& hash,
                                       uint32_t size) = 0;
  virtual bool AllowsUserPayment(const ledger::Transaction& tx) = 0;
  virtual std::pair<std::vector<ledger::Transaction>, std::vector<ledger::HostWeight>>
  ReadyCapacity(uint64_t slot) = 0;
  virtual base::Task<base::Result<ledger::Block>> PrepareCommitteeStorage(base::Context ctx,
                                                                          uint64_t slot) = 0;
  virtual bool HasLabWork() = 0;
  // Hosts credited for reserved vaults in a slot; the engine spares their
  // copies challenges for a while. An engine without proof work ignores it.
  virtual void NoteReservations(uint64_t /*slot*/, const std::vector<std::string>& /*hosts*/) {}

  // Repair, standby and spread decisions. An engine without them refuses
  // and offers nothing.
  virtual base::Result<std::vector<rewards::Assignment>> RepairLocations(
      const std::string& /*owner*/, const std::string& /*lease_id*/) {
    return base::Fail(rewards::ErrRepairLocations);
  }
  virtual std::pair<rewards::LeaseEvidence, bool> LeaseEvidence(const std::string& /*lease_id*/) {
    return {};
  }
  virtual std::vector<rewards::LeaseHead> LeaseHeads(const std::string& /*after*/) { return {}; }
  virtual base::Status AuthorizeStandby(const std::string& /*peer*/, const std::string& /*wallet*/,
                                        const std::string& /*lease_id*/,
                                        const std::string& /*hash*/, uint32_t /*size*/) {
    return base::Fail(rewards::ErrStandbyAuthorization);
  }
  virtual std::vector<rewards::SpreadOffer> SpreadOffers(const std::string& /*host*/,
                                                         const std::string& /*address*/) {
    return {};
  }
  virtual std::vector<rewards::Assignment> SpreadPlan(const std::string& /*host*/,
                                                      const std::string& /*address*/,
                                                      const std::string& /*lease_id*/,
                                                      int64_t /*bucket*/) {
    return {};
  }
  virtual base::Status AuthorizeSpread(const std::string& /*host*/, const std::string& /*address*/,
                                       const std::string& /*lease_id*/, int64_t /*bucket*/,
                                       const std::string& /*hash*/, uint32_t /*size*/) {
    return base::Fail(rewards::ErrSpreadPolicy);
  }
  virtual std::vector<rewards::Assignment> SpreadLocations(const std::string& /*owner*/,
                                                           const std::string& /*lease_id*/) {
    return {};
  }

  // Lease synchronisation and handover custody. An engine without them
  // needs nothing, rebuilds nothing and vouches for no custody.
  virtual bool NeedsLease(const rewards::LeaseHead& /*head*/) { return false; }
  virtual base::Status RecoverConfirmedLease(const std::string& /*lease_id*/,
                                             const rewards::LeaseEvidence& /*evidence*/) {
    return base::Fail(rewards::ErrLeaseEvidence);
  }
  virtual std::string CustodyDigest() { return {}; }
  virtual base::Status RecoverCertifiedCustody(const rewards::LeaseHead& /*head*/,
                                               const rewards::LeaseEvidence& /*evidence*/) {
    return base::Fail(rewards::ErrLeaseEvidence);
  }

  // Revocation and purge permission. An engine without them has no custody
  // record and allows nothing.
  virtual base::Result<std::vector<rewards::Assignment>> RevokeWithEvidence(
      const std::string& /*owner*/, const rewards::Lease& /*lease*/,
      const std::optional<rewards::LeaseRevocation>& /*revocation*/) {
    return base::Fail(rewards::ErrNoCustodyRecord);
  }
  virtual bool AllowPurge(const std::string& /*owner*/, const std::string& /*lease_id*/,
                          const std::string& /*hash*/, const std::string& /*peer*/) {
    return false;
  }
};

}  // namespace ekv::chainnet
