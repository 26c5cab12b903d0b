// Hourly payouts of accrued emission, and welcome grants from their pool.
#include <mutex>

#include "ledger/internal.hpp"
#include "ledger/ledger.hpp"
#include "policy/policy.hpp"

namespace ekv::ledger {

// Pays each account's accrued amount once per hour number; an hour at or below LastPaidHour
// changes nothing. An overflow can surface after some accounts are already paid, so the caller
// must drop n and m on failure.
base::Status closeHour(State& n, uint64_t hour, PayoutMap& m) {
  if (n.LastPaidHour >= hour) return base::Ok();
  for (auto& [address, account] : n.Accounts) {
    const Amount accrued = account.Accrued;
    if (accrued == 0) continue;
    account.Accrued = 0;
    // Minted is compared with the cap first so that the unsigned subtraction cannot wrap. With 8
    // left under the cap, an accrued 9 fails.
    if (n.Minted > kSupplyCap || accrued > kSupplyCap - n.Minted) {
      return base::Fail(ErrAmountOverflow);
    }
    // The account exists, so crediting does not insert into the map walked here.
    EKV_CHECK(creditPayout(n, address, accrued, &m));
    n.Minted += accrued;
  }
  n.LastPaidHour = hour;
  return base::Ok();
}

// LastSlot is left alone, so several welcome blocks can share the same next slot. The account may
// be inserted before the balance addition fails, so on error the caller must discard n.
base::Status applyWelcome(const Config& cfg, State& n, const Block& b) {
  const uint64_t next = n.HasBlocks ? n.LastSlot + 1 : 0;
  if (b.Slot != next) return base::Fail(ErrWelcomeSlot);
  if (auto it = n.Accounts.find(b.WelcomeAddress); it != n.Accounts.end() && it->second.Welcomed) {
    return base::Fail(ErrWelcomed);
  }
  const Amount grant = cfg.WelcomeGrant();
  if (!policy::CanIssueGrant(n.WelcomeIssued, n.Minted, grant)) {
    return base::Fail(ErrWelcomeExhausted);
  }
  Account& a = n.Accounts[b.WelcomeAddress];
  a.Balance = EKV_TRY(addAmount(a.Balance, grant));
  a.Welcomed = true;
  n.WelcomeIssued += grant;
  n.Minted += grant;
  n.Circulating = n.Minted - n.Burned;
  n.Height = b.Height;
  n.Tip = b.Hash();
  return base::Ok();
}

// ------------------------------------------------------------ queries ---

bool Ledger::HourlyCloseDue(uint64_t slot) const {
  // Due only when the slot's hour is past the last paid one and some account has accrued anything.
  std::shared_lock lock(mu_);
  if (cfg_.EconomyVersion != 3 || state_->LastPaidHour >= slot / kSlotsPerHour) return false;
  for (const auto& [address, account] : state_->Accounts) {
    if (account.Accrued > 0) return true;
  }
  return false;
}

bool Ledger::WelcomeClaimed(const std::string& address) const {
  std::shared_lock lock(mu_);
  auto it = state_->Accounts.find(address);
  return it != state_->Accounts.end() && it->second.Welcomed;
}

bool Ledger::HasVerifiedContribution(const std::string& address) const {
  std::shared_lock lock(mu_);
  auto it = state_->Accounts.find(address);
  return it != state_->Accounts.end() && it->second.Contributed;
}

uint64_t Ledger::NextWelcomeSlot() const {
  std::shared_lock lock(mu_);
  return state_->HasBlocks ? state_->LastSlot + 1 : 0;
}

// The block is returned even when its shape is bad, so check the status first. The slot is not
// compared with the next welcome slot here; applyWelcome does that.
std::pair<Block, base::Status> Ledger::MakeWelcomeBlock(uint64_t slot,
                                                        const std::string& address) const {
  std::shared_lock lock(mu_);
  Block b;
  b.Version = kBlockVersion;
  b.ChainID = cfg_.ChainID;
  b.Height = state_->Height + 1;
  b.PreviousHash = state_->Tip;
  b.Slot = slot;
  b.RewardIndex = state_->RewardedSlots;
  b.WelcomeAddress = address;
  base::Status shape = b.validateShape();
  return {std::move(b), std::move(shape)};
}

RewardStatus Ledger::RewardStatus() const {
  std::shared_lock lock(mu_);
  return {state_->LastSlot, state_->HasBlocks, state_->ProofSlotSettled};
}

bool Ledger::RewardDue(uint64_t slot) const {
  // One call takes all three fields under a single lock, so they agree with each other. Locking
  // here too would make this thread take the shared mutex twice.
  const ledger::RewardStatus r = RewardStatus();
  return !r.HasBlocks || slot > r.LastSlot || (slot == r.LastSlot && !r.ProofSlotSettled);
}

}  // namespace ekv::ledger
