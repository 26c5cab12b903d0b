// A member's signed word on one slot's capacity, and the window in which an
// organizer may ask for it.
#include "chainnet/mail/parcel_ids.hpp"
#include "chainnet/storage/capacity.hpp"
#include "chainnet/storage/capacity_rounds.hpp"
#include "platform/base/pool.hpp"
#include "rewards/engine.hpp"

namespace ekv::chainnet {

using base::Task;

bool CapacityRounds::capacityWindow(uint64_t slot, const std::string& parent) {
  const ledger::Config cfg = ledger_->Config();
  auto [latest, ok] = rewards::LatestCompletedSlot(agreement_->now(), cfg);
  if (!ok || slot > latest || latest - slot > 1) return false;
  if (slot >= cfg.TerminalSlots()) return false;
  if (parent != ledger_->Tip()) return false;
  return uploadReservationsEnabled(*ledger_);
}

Task<response> CapacityRounds::reportCapacity(std::string peer, request r) {
  if (!r.Organizer || !r.Organizer->Verify(peer, genesis_)) co_return refusal(kMissingOrganizer);
  const ledger::Config cfg = ledger_->Config();
  const uint64_t slot = r.CapacitySlot;
  const std::string parent = r.ParentHash;
  if (!cfg.CommitteeIndex(r.Organizer->PublicKey).second || !capacityWindow(slot, parent))
    co_return refusal(kRoundNotCurrent);
  const wallet::Wallet* seat = agreement_->signer();
  if (seat == nullptr) co_return refusal(ErrNoSigningIdentity.Text());

  // The vault's size and the sample check read the disk and verify up to
  // 4,096 signatures: off the I/O threads.
  co_return co_await base::RunOn(base::BlockingPool(), [&]() -> response {
    uint64_t reserved = 0;
    if (cfg.EconomyVersion != 3) {
      reserved = node_->LocalReservedBytes();
      if (!eligibleTestVault(reserved) || !ledger_->WelcomeClaimed(wallet_->Address()))
        return refusal(kNoTestVault);
    }
    capacityReport rep;
    rep.Genesis = genesis_;
    rep.Parent = parent;
    rep.Slot = slot;
    rep.Peer = node_->ID();
    rep.Bytes = reserved;
    const auto host = wallet_->PublicKey();
    rep.Host.assign(host.begin(), host.end());
    const auto seat_key = seat->PublicKey();
    rep.Seat.assign(seat_key.begin(), seat_key.end());
    if (cfg.PairNetwork()) {
      if (!r.SampleSet || r.SampleSet->Coordinator != r.Organizer->PublicKey ||
          !checkPairSamples(*r.SampleSet, parent, slot, cfg))
        return refusal(kInvalidSampleSet);
      rep.SetHash = r.SampleSet->commitment();
    } else if (r.SampleSet) {
      return refusal(kUnexpectedSamples);
    }
    if (engine_ != nullptr) {
      auto [ready, weights] = engine_->ReadyCapacity(slot);
      // A report over the limits would fail its own rule and drop this
      // member from every round; what is left over waits for a later slot.
      if (weights.size() > kMaxExternal) weights.resize(kMaxExternal);
      rep.External = std::move(weights);
      for (const auto& tx : ready) {
        if (rep.Ready.size() == kMaxReady) break;
        rep.Ready.push_back(tx.ID());
      }
    }
    const base::Bytes signed_bytes = rep.payload();
    const auto host_sig = wallet_->Sign(signed_bytes);
    const auto seat_sig = seat->Sign(signed_bytes);
    rep.HostSig.assign(host_sig.begin(), host_sig.end());
    rep.SeatSig.assign(seat_sig.begin(), seat_sig.end());
    response out;
    out.Capacity = std::move(rep);
    return out;
  });
}

}  // namespace ekv::chainnet
