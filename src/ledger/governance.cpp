/*
 * Turns storage-price votes into the rate in force. A schedule maps a slot to a voting window;
 * advance closes and tallies a window the slot has left, then opens the one it lies in with
 * weights frozen from earlier proof blocks. checkVote judges a ballot against that state. The
 * Ledger methods here read the state under mu_ and do not change it, so what they report is as
 * recent as the last applied block unless they look ahead on a copy.
 */
#include "ledger/governance.hpp"

#include <algorithm>
#include <ctime>
#include <mutex>

#include "ledger/terms.hpp"
#include "policy/policy.hpp"
#include "wallet/wallet.hpp"

namespace ekv::ledger {

namespace {
// Used as threshold and as divisor, so each counted proof adds at least one unit of weight.
constexpr uint64_t kMinProofBytes = 1'024;
constexpr uint64_t kBpsScale = 10'000;
using u128 = unsigned __int128;

std::string priceText(Amount a) { return a == 0 ? std::string() : FormatAmount(a); }
}  // namespace

bool operator==(const priceState& x, const priceState& y) {
  // Weights sits behind a shared pointer, so maps built separately are compared by content; a null
  // one equals only another null.
  const bool same_weights =
      x.Weights == y.Weights || (x.Weights && y.Weights && *x.Weights == *y.Weights);
  return same_weights && x.Rate == y.Rate && x.Window == y.Window && x.Votes == y.Votes &&
         x.PreviousRate == y.PreviousRate && x.PreviousVoters == y.PreviousVoters &&
         x.PreviousEligibleHosts == y.PreviousEligibleHosts &&
         x.PreviousParticipationBps == y.PreviousParticipationBps &&
         x.PreviousProposedPrice == y.PreviousProposedPrice && x.Result == y.Result &&
         x.LastClosed == y.LastClosed;
}

// With first window 12, period 6 and 3 open slots, slot 14 gives d = 2 and (12, true), slot 15
// gives d = 3 and (18, false). The period must not be zero.
std::pair<uint64_t, bool> votingSchedule::window(uint64_t slot) const {
  if (slot < firstWindow) return {firstWindow, false};
  const uint64_t d = slot - firstWindow;
  const uint64_t k = d / period;
  if (d % period < openSlots) return {firstWindow + k * period, true};
  return {firstWindow + (k + 1) * period, false};
}

votingSchedule schedule(const Config& cfg) {
  const auto v = governanceValues(cfg);
  // Entries 5 and 7 are not used here. The values land in votingSchedule's fields by declaration
  // order, so the two must change together.
  return {v[0], v[1], v[2], v[3], v[4], v[6]};
}

Weights eligibleWeights(const std::vector<std::unique_ptr<Block>>& blocks, uint64_t start,
                        const votingSchedule& s) {
  std::map<std::string, std::pair<uint64_t, u128>> seen;  // proofs, kibibytes
  for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
    const Block& b = **it;
    // Skipping blocks at or after start first keeps the unsigned subtraction below from wrapping.
    if (!b.WelcomeAddress.empty() || b.Slot >= start) continue;
    // The walk goes from newest to oldest and ends at the first block too far back, which relies
    // on slots not falling with height. A distance equal to lookback still counts.
    if (start - b.Slot > s.lookback) break;
    for (const HostWeight& h : b.VerifiedHosts) {
      if (h.Bytes < kMinProofBytes) continue;
      auto& [proofs, kib] = seen[h.Address];
      ++proofs;
      // Rounded down per proof: two proofs of 1,536 bytes add 2, not 3.
      kib += h.Bytes / kMinProofBytes;
    }
  }
  Weights out;
  for (auto& [address, pk] : seen) {
    if (pk.first >= s.minProofs) out.emplace(address, pk.second);
  }
  return out;
}

Amount currentRate(const priceState& p) { return rateInForce(p.Rate); }

std::pair<Amount, Amount> voteBounds(const priceState& p) {
  // A rate of 50,000,000 gives q = 12,500,000 and the band 37,500,000 to 62,500,000; checkVote
  // accepts both ends.
  const Amount r = currentRate(p);
  const Amount q = r / 4;
  return {r - q, std::min(r + q, kMaxStorageRate)};
}

// Returns the price at which the running weight, cheapest vote first, reaches half the voted
// weight. Weight 1 at price 40 and 3 at 60 give voted = 4 and half = 2; the sum goes 1, then 4, so
// the result is 60. With weights 1 and 1, half is 1 and the result is 40.
std::pair<Amount, uint64_t> tally(const priceState& p) {
  if (!p.Weights) return {0, 0};
  u128 total = 0;
  for (const auto& [address, w] : *p.Weights) total += w;
  std::vector<std::pair<Amount, u128>> entries;
  u128 voted = 0;
  for (const auto& [address, price] : p.Votes) {
    auto it = p.Weights->find(address);
    const u128 w = it == p.Weights->end() ? 0 : it->second;
    entries.emplace_back(price, w);
    voted += w;
  }
  if (total == 0 || voted == 0) return {0, 0};
  std::sort(entries.begin(), entries.end());
  // Rounded down, so 9,999 of 20,000 is 4,999 and misses kApprovalBps.
  const auto participation = static_cast<uint64_t>(voted * kBpsScale / total);
  const u128 half = (voted + 1) / 2;
  u128 sum = 0;
  for (const auto& [price, w] : entries) {
    sum += w;
    if (sum >= half) return {price, participation};
  }
  return {entries.back().first, participation};  // not reached: the weights add up to voted
}

// The order is fixed: close the window that was left, note a missed one, open the current one. A
// second call within the same window changes nothing. Slots must not go backwards.
void advance(priceState& p, const votingSchedule& s, uint64_t slot,
             const std::vector<std::unique_ptr<Block>>& blocks) {
  const auto [f, open] = s.window(slot);
  if (p.Window != 0 && (!open || f != p.Window)) {
    const auto [proposed, participation] = tally(p);
    p.LastClosed = p.Window;
    // Read before Rate may change below, so it keeps the price that applied during the window.
    p.PreviousRate = currentRate(p);
    p.PreviousVoters = p.Votes.size();
    p.PreviousEligibleHosts = p.Weights ? p.Weights->size() : 0;
    p.PreviousProposedPrice = proposed;
    p.PreviousParticipationBps = participation;
    p.Result = kQuorumNotReached;
    // Two voters are needed even where minVoters is lower, however much weight one holds.
    if (participation >= kApprovalBps && p.Votes.size() >= std::max<uint64_t>(2, s.minVoters)) {
      p.Rate = proposed;
      p.Result = kApproved;
    }
    p.Window = 0;
    p.Weights.reset();
    p.Votes.clear();
  }
  // No block fell in the window before f. Going from window 12 to slot 25 gives f = 24, so 18 is
  // recorded as missed; of several missed windows the latest is kept. The firstWindow test ensures
  // that such an earlier window exists.
  if (s.firstWindow < f && p.LastClosed < f - s.period) {
    p.LastClosed = f - s.period;
    p.PreviousRate = currentRate(p);
    p.PreviousVoters = 0;
    p.PreviousEligibleHosts = 0;
    p.PreviousParticipationBps = 0;
    p.PreviousProposedPrice = 0;
    p.Result = kQuorumNotReached;
  }
  if (open && p.Window == 0) {
    p.Window = f;
    // Counted up to f rather than slot and then kept, so storage proven during the window does not
    // alter the weights.
    p.Weights = std::make_shared<const Weights>(eligibleWeights(blocks, f, s));
    p.Votes.clear();
  }
}

// Expects p to be advanced already and does not record the vote. The order of the checks decides
// which error is returned when several apply.
base::Status checkVote(const priceState& p, const Transaction& vote) {
  if (p.Window == 0 || vote.VoteWindow != p.Window) return base::Fail(ErrVoteWindow);
  const std::string sender = vote.Sender();
  if (!p.Weights || !p.Weights->contains(sender)) return base::Fail(ErrVoteIneligible);
  if (p.Votes.contains(sender)) return base::Fail(ErrVoteRepeated);
  const auto [lo, hi] = voteBounds(p);
  if (vote.VotePrice < lo || vote.VotePrice > hi) return base::Fail(ErrVoteBand);
  return base::Ok();
}

base::Result<Transaction> NewPriceVote(const Config& cfg, const wallet::Wallet* w, Amount price,
                                       uint64_t window, uint64_t nonce) {
  EKV_CHECK(validateConfig(cfg));
  Transaction t;
  t.Version = 6;
  t.Kind = std::string(kKindPriceVote);
  t.ChainID = cfg.ChainID;
  t.GenesisID = GenesisID(cfg);
  t.Nonce = nonce;
  t.VoteWindow = window;
  t.VotePrice = price;
  EKV_CHECK(t.Sign(w));
  return t;
}

std::string voteSlotDate(const Config& cfg, uint64_t slot) {
  const auto len = static_cast<int64_t>(cfg.SlotSeconds());
  const int64_t g = cfg.GenesisTime;
  // This bound keeps slot + 1 from wrapping and g + len * (slot + 1) within INT64_MAX.
  if (len <= 0 || g > INT64_MAX || slot >= static_cast<uint64_t>((INT64_MAX - g) / len)) {
    return {};
  }
  const auto t = static_cast<time_t>(g + len * static_cast<int64_t>(slot + 1));
  struct tm tm {};
  if (::gmtime_r(&t, &tm) == nullptr || tm.tm_year + 1900 >= 10'000 || tm.tm_year + 1900 < 0) {
    return {};
  }
  char buf[32];
  if (std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0) return {};
  return buf;
}

// ------------------------------------------------------------ ledger ---

Amount Ledger::rateAtSlotLocked(uint64_t slot) const {
  // Advances a copy, so a window that closes by that slot already counts in the rate while the
  // state stays as it is. Takes no lock; the caller must hold mu_.
  priceState copy = state_->governance;
  advance(copy, schedule(cfg_), slot, blocks_);
  return currentRate(copy);
}

base::Status Ledger::CheckVoteForSlot(const Transaction& vote, uint64_t slot) const {
  std::shared_lock lock(mu_);
  const auto [start, open] = schedule(cfg_).window(slot);
  if (!open || start != vote.VoteWindow) return base::Fail(ErrVoteWindow);
  return checkVote(state_->governance, vote);
}

Amount Ledger::StorageUnitRate() const {
  std::shared_lock lock(mu_);
  return currentRate(state_->governance);
}

base::Result<Amount> Ledger::StoragePrice(uint64_t bytes) const {
  std::shared_lock lock(mu_);
  return storageQuote(bytes, currentRate(state_->governance));
}

base::Result<Amount> Ledger::MonthlyStoragePrice(uint64_t bytes) const {
  // Takes no lock, because StoragePrice locks mu_ itself and a thread may not lock a shared mutex
  // twice.
  return StoragePrice(bytes);
}

uint64_t Ledger::ActiveVoteWindow() const {
  std::shared_lock lock(mu_);
  return state_->governance.Window;
}

bool Ledger::PriceWindowTransitionDue(uint64_t slot) const {
  std::shared_lock lock(mu_);
  const uint64_t c = state_->LastSlot;
  if (c >= slot) return false;
  const votingSchedule s = schedule(cfg_);
  // Compares start and open flag, so an opening counts too: slots 11 and 12 can give (12, false)
  // and (12, true).
  return s.window(c) != s.window(slot);
}

ledger::PriceGovernance Ledger::PriceGovernance(const std::string& address) const {
  std::shared_lock lock(mu_);
  const priceState& p = state_->governance;
  const votingSchedule s = schedule(cfg_);
  const uint64_t c = state_->LastSlot;
  const auto [start, open] = s.window(c);
  const auto [proposed, participation] = tally(p);
  const auto [lo, hi] = voteBounds(p);
  const uint64_t end = start + s.openSlots;
  ledger::PriceGovernance v;
  v.CurrentPrice = FormatAmount(currentRate(p));
  v.ProposedPrice = priceText(proposed);
  v.PreviousPrice = priceText(p.PreviousRate);
  v.PreviousWindowStartSlot = p.LastClosed;
  v.PreviousVoters = p.PreviousVoters;
  v.PreviousEligibleHosts = p.PreviousEligibleHosts;
  v.PreviousParticipationBps = p.PreviousParticipationBps;
  v.PreviousProposedPrice = priceText(p.PreviousProposedPrice);
  v.Result = p.Result;
  v.Status = open ? "Open" : "Locked";
  if (open) {
    v.Eligible = p.Weights && p.Weights->contains(address);
    v.Voted = p.Votes.contains(address);
  }
  v.WindowStartSlot = start;
  v.WindowEndSlot = end;
  v.WindowOpensAt = voteSlotDate(cfg_, start);
  v.WindowClosesAt = voteSlotDate(cfg_, end);
  v.ConfirmedSlot = c;
  // Counts to the end of an open window or the start of the next; both lie after c, so the
  // unsigned difference cannot wrap. At slot 13 with end 15, two slots remain.
  v.SecondsRemaining = cfg_.SlotSeconds() * ((open ? end : start) - c);
  v.ParticipationBps = participation;
  v.Voters = p.Votes.size();
  v.EligibleHosts = p.Weights ? p.Weights->size() : 0;
  v.MinPrice = FormatAmount(lo);
  v.MaxPrice = FormatAmount(hi);
  v.ActivationSlot = end;
  v.Accelerated = policy::IsLab(cfg_.ChainID) && !policy::IsPublicBeta(cfg_.ChainID);
  return v;
}

}  // namespace ekv::ledger
