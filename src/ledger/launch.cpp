/*
 * Issues the pay for hours of the emission schedule that launch pages claim: hours before a launch
 * chain's first block and, on the pair network, later hours that no block falls in. Block 1
 * carries an empty page and fixes the boundary between the two; later launch blocks carry hour
 * records. MakeLaunchBlock builds a block and tries it out, applyLaunch works out the next state
 * on a copy, and both kinds of page end in creditLaunch. Methods ending in Locked read state_ and
 * blocks_ without taking mu_, so their caller must hold it.
 */
#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "ledger/governance.hpp"
#include "ledger/internal.hpp"
#include "ledger/ledger.hpp"
#include "ledger/money.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/encoding/encoding.hpp"
#include "policy/policy.hpp"
#include "wallet/wallet.hpp"

namespace ekv::ledger {

namespace {

// The first hour past the emission schedule; no hour from here on is paid.
constexpr uint64_t kEmissionHours = 1'314'000;
// Completed slots a boundary proposal may lag behind: one for slot 100 is fresh while 112 is the
// latest completed slot and stale at 113.
constexpr uint64_t kFreshSlots = 12;

using u128 = unsigned __int128;

bool banned(const State& s, const std::string& address) {
  auto it = s.Accounts.find(address);
  return it != s.Accounts.end() && it->second.Banned;
}

// A welcome block takes the slot after the last one, so it counts in the hour
// of the slot it follows.
uint64_t effectiveHour(const Block& b) {
  // Slot 2160 opens hour 6, yet a welcome block there yields 2159 / 360 = 5. Testing for slot 0
  // first keeps the unsigned subtraction from wrapping.
  if (!b.WelcomeAddress.empty() && b.Slot > 0) return (b.Slot - 1) / kSlotsPerHour;
  return b.Slot / kSlotsPerHour;
}

}  // namespace

// Hashes a tag, the genesis time and the operator, parted by zero bytes so that neighbouring
// fields cannot run together. The chain name stays out of the hash, so pair launches differing
// only in name share a journal.
std::string LaunchJournalID(const Config& profile) {
  const std::string op = profile.LaunchOperator();
  if (!profile.PairNetwork() || !pairLaunchName(profile.ChainID) || op.empty()) {
    return GenesisID(profile);
  }
  std::string text = "EKV/initial-pair-operator/v1";
  text.push_back('\0');
  text += std::to_string(profile.GenesisTime);
  text.push_back('\0');
  text += op;
  return encoding::HexEncode(crypto::Sha256(base::AsBytes(text)));
}

// Pays the recipient the sum of the page's hours. Each hour must be at least the one before it
// plus one, starting from LaunchNext, so no hour is paid twice and skipped ones are lost. The
// caller passes a copy of the state and drops it on failure.
base::Status creditLaunch(State& n, PayoutMap& m, const Page& page) {
  if (page.Records.empty() || !wallet::ValidateAddress(page.Recipient)) {
    return base::Fail(ErrLaunchReceipts);
  }
  uint64_t next = n.LaunchNext;
  // 128 bits, so that neither this sum nor the limit checks below can wrap.
  u128 sum = 0;
  for (const PageRecord& r : page.Records) {
    if (r.Hour < next || r.Hour >= n.LaunchHours || r.Hour >= kEmissionHours) {
      return base::Fail(ErrLaunchHour);
    }
    sum += policy::Hourly(r.Hour);
    next = r.Hour + 1;
  }
  // Everything minted but welcome grants stays within the emission schedule.
  if (n.Minted < n.WelcomeIssued || n.Minted < n.Burned || n.Minted + sum > u128{kSupplyCap} ||
      n.Minted - n.WelcomeIssued + sum > u128{policy::kTotalEmission}) {
    return base::Fail(ErrLaunchBudget);
  }
  const auto amount = static_cast<Amount>(sum);
  EKV_CHECK(creditPayout(n, page.Recipient, amount, &m));
  n.Minted += amount;
  n.Circulating = n.Minted - n.Burned;
  n.LaunchNext = next;
  return base::Ok();
}

// ------------------------------------------------------------ queries ---

std::tuple<bool, uint64_t, uint64_t> Ledger::LaunchProgress() const {
  std::shared_lock lock(mu_);
  const bool passed = cfg_.LaunchOperator().empty() || state_->Height > 0;
  return {passed, state_->LaunchHours, state_->LaunchNext};
}

std::pair<uint64_t, uint64_t> Ledger::GapProgress() const {
  std::shared_lock lock(mu_);
  return gapProgressLocked();
}

// The half-open range of hours a gap page may claim, {0, 0} if there is none. It starts after the
// boundary's own hour: a boundary in hour 2 and a last slot in hour 14 give {3, 14}.
std::pair<uint64_t, uint64_t> Ledger::gapProgressLocked() const {
  if (!cfg_.PairNetwork() || cfg_.LaunchOperator().empty() || state_->Height == 0) return {0, 0};
  return {std::max(state_->GapNext, state_->LaunchHours + 1),
          std::min(state_->LastSlot / kSlotsPerHour, kEmissionHours)};
}

// An hour is quiet if blocks lie on both sides of it and none inside. The binary search relies on
// effective hours never falling along blocks_. The key needs a seat in the configuration looked up
// for the later block, while a ban counts as of the current state.
bool Ledger::quietHourLocked(uint64_t hour, base::ByteView public_key) const {
  if (hour >= kEmissionHours || public_key.size() != 32) return false;
  auto later = std::partition_point(blocks_.begin(), blocks_.end(),
                                    [&](const auto& b) { return effectiveHour(*b) < hour; });
  if (later == blocks_.begin() || later == blocks_.end() || effectiveHour(**later) == hour) {
    return false;
  }
  if (!configAtParentLocked((*later)->Height).CommitteeIndex(public_key).second) return false;
  return !banned(*state_, wallet::AddressFromPublicKey(public_key));
}

bool Ledger::GapEligible(uint64_t hour, base::ByteView public_key) const {
  std::shared_lock lock(mu_);
  const uint64_t first = gapProgressLocked().first;
  return first != 0 && hour >= first && quietHourLocked(hour, public_key);
}

std::chrono::sys_seconds Ledger::LastSettlementTime() const {
  std::shared_lock lock(mu_);
  using i128 = __int128;
  // The end of the last slot, worked out in 128 bits and capped at INT64_MAX.
  const i128 t = i128{cfg_.GenesisTime} + i128{cfg_.SlotSeconds()} * (i128{state_->LastSlot} + 1);
  return std::chrono::sys_seconds(
      std::chrono::seconds(static_cast<int64_t>(std::min(t, i128{INT64_MAX}))));
}

// ---------------------------------------------------------- proposals ---

base::Result<Block> Ledger::MakeLaunchBlock(const Page& page, int64_t now) const {
  std::shared_lock lock(mu_);
  if (cfg_.LaunchOperator().empty() || !page.ShapeOK() || page.Empty() != (state_->Height == 0)) {
    return base::Fail(ErrUnexpectedLaunch);
  }
  // Pages after the boundary reuse the last slot; only the boundary picks a new one.
  uint64_t slot = state_->LastSlot;
  if (state_->Height == 0) {
    const auto [latest, ok] = cfg_.latestLaunchSlot(now);
    if (!ok) return base::Fail(ErrFirstSlot);
    slot = latest;
  }
  Block b;
  b.Version = kBlockVersion;
  b.ChainID = cfg_.ChainID;
  b.Height = state_->Height + 1;
  b.PreviousHash = state_->Tip;
  b.Slot = slot;
  b.RewardIndex = state_->RewardedSlots;
  b.Launch = page;
  EKV_CHECK(validateProposalLocked(b, now));
  return b;
}

base::Status Ledger::checkLaunchFreshness(const Block& b, int64_t now) const {
  if (!b.Launch || b.Height != 1) return base::Ok();
  const auto [latest, ok] = cfg_.latestLaunchSlot(now);
  // The order matters: latest must not be below b.Slot when the unsigned difference is taken.
  if (!ok || latest < b.Slot || latest - b.Slot > kFreshSlots) return base::Fail(ErrLaunchStale);
  return base::Ok();
}

// --------------------------------------------------------- transition ---

base::Result<Ledger::Applied> Ledger::applyLaunch(int64_t now, const Block& b) const {
  const Page& page = *b.Launch;
  const std::string op = cfg_.LaunchOperator();
  if (op.empty() || page.Empty() != (state_->Height == 0)) return base::Fail(ErrLaunchBoundary);
  const auto [latest, ok] = cfg_.latestLaunchSlot(now);
  if (!ok || latest < b.Slot) return base::Fail(ErrLaunchSlotOpen);

  Applied out{cloneState(*state_), {}};
  State& n = out.state;
  if (state_->Height == 0) {
    n.LaunchHours = b.Slot / kSlotsPerHour;
    n.LastPaidHour = b.Slot / kSlotsPerHour;
    advance(n.governance, schedule(cfg_), b.Slot, blocks_);
    n.LastSlot = b.Slot;
    n.HasBlocks = true;
  } else {
    if (b.Slot != state_->LastSlot || banned(*state_, page.Recipient)) {
      return base::Fail(ErrLaunchRecipient);
    }
    // The first record alone picks the path. With LaunchHours 10, a page for hours 8 and 10 goes
    // down the launch path and fails there at hour 10.
    if (cfg_.PairNetwork() && !page.Records.empty() &&
        page.Records.front().Hour >= state_->LaunchHours) {
      EKV_CHECK(checkGapPage(n, out.payouts, page));
    } else {
      if (banned(*state_, op)) return base::Fail(ErrLaunchParticipant);
      EKV_CHECK(checkLaunchPage(op, page));
      EKV_CHECK(creditLaunch(n, out.payouts, page));
    }
  }
  n.Height = b.Height;
  n.Tip = b.Hash();
  return out;
}

base::Status Ledger::validatePage(const Page& page, std::string_view journal,
                                  std::string_view operator_address, uint64_t from,
                                  uint64_t to) const {
  if (!validatePage_) return base::Fail(ErrRuleMissing.With("launch page validation"));
  return validatePage_(page, journal, cfg_.GenesisTime, operator_address, from, to);
}

base::Status Ledger::checkLaunchPage(std::string_view operator_address, const Page& page) const {
  const crypto::Hash256 d = page.Digest();
  auto& c = launchCheck_;
  // Held through the validation: a trial run and the application of the same
  // block on two threads then validate once between them.
  std::lock_guard lock(c.mu);
  // A single entry, keyed by digest and both bounds. Only success is stored, so a refused page is
  // validated afresh.
  if (c.valid && c.digest == d && c.next == state_->LaunchNext && c.cutoff == state_->LaunchHours) {
    return base::Ok();
  }
  EKV_CHECK(validatePage(page, launchJournal_, operator_address, state_->LaunchNext,
                         state_->LaunchHours));
  c.valid = true;
  c.digest = d;
  c.next = state_->LaunchNext;
  c.cutoff = state_->LaunchHours;
  return base::Ok();
}

base::Status Ledger::checkGapPage(State& n, PayoutMap& m, const Page& page) const {
  const auto [first, end] = gapProgressLocked();
  if (first >= end || !page.ShapeOK() || page.Empty()) return base::Fail(ErrNoGap);
  for (const PageRecord& r : page.Records) {
    if (r.Hour < first || r.Hour >= end || !quietHourLocked(r.Hour, page.Operator)) {
      return base::Fail(ErrGapHour);
    }
  }
  EKV_CHECK(
      validatePage(page, genesisID_, wallet::AddressFromPublicKey(page.Operator), first, end));
  // creditLaunch reads its bounds from the state, so the gap range stands in for them during the
  // call and the launch values return afterwards. An early return leaves them swapped, which is
  // harmless only because applyLaunch then discards n.
  const uint64_t next = n.LaunchNext;
  const uint64_t hours = n.LaunchHours;
  n.LaunchNext = first;
  n.LaunchHours = end;
  EKV_CHECK(creditLaunch(n, m, page));
  n.GapNext = page.Records.back().Hour + 1;
  n.LaunchNext = next;
  n.LaunchHours = hours;
  return base::Ok();
}

}  // namespace ekv::ledger
