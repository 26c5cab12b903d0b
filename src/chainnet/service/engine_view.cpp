/*
 * Lets the chainnet service use a rewards engine through its own Engine interface. Calls arrive at
 * the interface, pass through a thin adapter and go to the wrapped engine with the same arguments;
 * statuses, results and tasks return unchanged. The adapter adds no checks, locking or caching, so
 * the rules for a call are those of the wrapped engine. Its one piece of state is a reference to
 * that engine.
 */
#include "chainnet/service/engine_view.hpp"

namespace ekv::chainnet {
namespace {

using base::Status;

// Each method is marked override, so a changed signature in the interface stops the build here
// instead of leaving a method that is no longer called. A new operation needs a forwarding method
// in this class.
class engineView final : public Engine {
 public:
  explicit engineView(rewards::Engine& e) : e_(e) {}

  base::Task<void> RunCapacityProofs(base::Context ctx) override {
    // Hands on the engine's own task without awaiting it, so no second coroutine is wrapped around
    // it. The context is moved, as it is not used here again.
    return e_.RunCapacityProofs(std::move(ctx));
  }
  Status Submit(const ledger::Transaction& tx) override { return e_.Submit(tx); }
  Status Register(const rewards::Lease& lease, const ledger::Transaction& payment) override {
    return e_.Register(lease, payment);
  }
  Status Revise(const rewards::Lease& lease) override { return e_.Revise(lease); }
  // The reservation travels beside the lease and is not compared with it at this level.
  Status ReserveUpload(const rewards::Lease& lease,
                       const rewards::UploadReservation& reservation) override {
    return e_.ReserveUpload(lease, reservation);
  }
  bool UploadReady(const std::string& lease_id) override { return e_.UploadReady(lease_id); }
  Status ClaimWelcome(const std::string& address) override { return e_.ClaimWelcome(address); }
  bool RecordedBinding(const std::string& lease_id, const std::string& peer,
                       const std::string& payout) override {
    // Three strings in a row: the compiler would accept them swapped, so their order has to be
    // kept by hand.
    return e_.RecordedBinding(lease_id, peer, payout);
  }
  // Four neighbouring strings again: uploader, host, lease id, hash. Exchanging two of them would
  // compile and ask about the wrong party.
  Status AuthorizeUpload(const std::string& uploader, const std::string& host,
                         const std::string& lease_id, const std::string& hash,
                         uint32_t size) override {
    return e_.AuthorizeUpload(uploader, host, lease_id, hash, size);
  }
  bool AllowsUserPayment(const ledger::Transaction& tx) override {
    return e_.AllowsUserPayment(tx);
  }
  std::pair<std::vector<ledger::Transaction>, std::vector<ledger::HostWeight>> ReadyCapacity(
      uint64_t slot) override {
    return e_.ReadyCapacity(slot);
  }
  base::Task<base::Result<ledger::Block>> PrepareCommitteeStorage(base::Context ctx,
                                                                  uint64_t slot) override {
    // The slot is copied and the context moved into the engine's task; a failure to prepare the
    // block comes back inside the awaited Result.
    return e_.PrepareCommitteeStorage(std::move(ctx), slot);
  }
  bool HasLabWork() override { return e_.HasLabWork(); }
  void NoteReservations(uint64_t slot, const std::vector<std::string>& hosts) override {
    e_.NoteReservations(slot, hosts);
  }

  base::Result<std::vector<rewards::Assignment>> RepairLocations(
      const std::string& owner, const std::string& lease_id) override {
    // This lookup can report an error through its Result, unlike SpreadLocations below, which
    // returns a bare vector.
    return e_.RepairLocations(owner, lease_id);
  }
  std::pair<rewards::LeaseEvidence, bool> LeaseEvidence(const std::string& lease_id) override {
    return e_.LeaseEvidence(lease_id);
  }
  std::vector<rewards::LeaseHead> LeaseHeads(const std::string& after) override {
    return e_.LeaseHeads(after);
  }
  Status AuthorizeStandby(const std::string& peer, const std::string& wallet,
                          const std::string& lease_id, const std::string& hash,
                          uint32_t size) override {
    return e_.AuthorizeStandby(peer, wallet, lease_id, hash, size);
  }
  std::vector<rewards::SpreadOffer> SpreadOffers(const std::string& host,
                                                 const std::string& address) override {
    return e_.SpreadOffers(host, address);
  }
  std::vector<rewards::Assignment> SpreadPlan(const std::string& host, const std::string& address,
                                              const std::string& lease_id,
                                              int64_t bucket) override {
    // The bucket comes last here, while in AuthorizeSpread it stands between the lease id and the
    // hash.
    return e_.SpreadPlan(host, address, lease_id, bucket);
  }
  Status AuthorizeSpread(const std::string& host, const std::string& address,
                         const std::string& lease_id, int64_t bucket, const std::string& hash,
                         uint32_t size) override {
    return e_.AuthorizeSpread(host, address, lease_id, bucket, hash, size);
  }
  std::vector<rewards::Assignment> SpreadLocations(const std::string& owner,
                                                   const std::string& lease_id) override {
    return e_.SpreadLocations(owner, lease_id);
  }
  bool NeedsLease(const rewards::LeaseHead& head) override { return e_.NeedsLease(head); }
  Status RecoverConfirmedLease(const std::string& lease_id,
                               const rewards::LeaseEvidence& evidence) override {
    return e_.RecoverConfirmedLease(lease_id, evidence);
  }
  std::string CustodyDigest() override { return e_.CustodyDigest(); }
  Status RecoverCertifiedCustody(const rewards::LeaseHead& head,
                                 const rewards::LeaseEvidence& evidence) override {
    // Takes the lease head as well as the evidence, where RecoverConfirmedLease takes a lease id.
    return e_.RecoverCertifiedCustody(head, evidence);
  }
  base::Result<std::vector<rewards::Assignment>> RevokeWithEvidence(
      const std::string& owner, const rewards::Lease& lease,
      const std::optional<rewards::LeaseRevocation>& revocation) override {
    // An empty optional is passed on as it is, so the engine decides what a missing revocation
    // means.
    return e_.RevokeWithEvidence(owner, lease, revocation);
  }
  bool AllowPurge(const std::string& owner, const std::string& lease_id, const std::string& hash,
                  const std::string& peer) override {
    return e_.AllowPurge(owner, lease_id, hash, peer);
  }

 private:
  // Not owned: destroying the view leaves the engine untouched.
  rewards::Engine& e_;
};

}  // namespace

// The concrete class is local to this source file, so callers hold it through the interface and
// own the view alone.
std::unique_ptr<Engine> EngineView(rewards::Engine& engine) {
  return std::make_unique<engineView>(engine);
}

}  // namespace ekv::chainnet
