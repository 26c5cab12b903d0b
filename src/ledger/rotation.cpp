/*
 * Decides who may take or lose a seat and computes the membership that follows a rotation block.
 * Pure functions over a configuration and a state hold the rules; the ledger's methods run them
 * under a shared lock. A candidate signs its consent on top of one parent, and applyRotation
 * checks that consent together with the account's proof history before building the new state.
 * Pair networks first replace all founders and later add or replace members, while other rotating
 * networks keep exactly four seats. The membership history lets a past block be judged by the
 * committee that decided it.
 */
#include "ledger/rotation.hpp"

#include <algorithm>
#include <shared_mutex>

#include "platform/crypto/crypto.hpp"
#include "wallet/wallet.hpp"

namespace ekv::ledger {

namespace {

// Stands for the digest when a candidate brings none, so that the signed message has a custody
// field in either case.
const std::string kNoCustody(64, '0');

// The pointer leads into s.Accounts and is valid only as long as that state is; null means the
// address has no account.
const Account* account(const State& s, const std::string& address) {
  auto it = s.Accounts.find(address);
  return it == s.Accounts.end() ? nullptr : &it->second;
}

// The slots are unsigned, so the order is checked before subtracting; otherwise a proof later than
// LastSlot would wrap to a huge age. With LastSlot 420, a last proof at 360 is 60 slots old and
// still recent, while at LastSlot 421 it no longer is.
bool recent(const State& s, const Account* a) {
  return a != nullptr && a->rounds > 0 && a->lastProof <= s.LastSlot &&
         s.LastSlot - a->lastProof <= kRecentSlots;
}

// The founders from the profile count until a first handover or a recovery fills active. The
// result refers into one of the two arguments, so both must outlive it.
const std::vector<std::string>& members(const Config& profile, const State& s) {
  return s.active.empty() ? profile.CommitteeAddresses : s.active;
}

bool contains(const std::vector<std::string>& list, const std::string& x) {
  return std::find(list.begin(), list.end(), x) != list.end();
}

}  // namespace

// Genesis and parent are part of the signed bytes, so a consent holds on one network and for one
// tip only; once another block is applied, candidates must sign again. Tag, fields and their order
// are fixed by existing signatures, and changing any of them invalidates those.
base::Bytes candidateMessage(const Candidate& c, std::string_view parent, const Config& profile) {
  Canonical e;
  e.str("EKV/community-open/seat-consent/v1");
  e.str(GenesisID(profile));
  e.str(parent);
  e.blob(c.PublicKey);
  e.str(c.PeerID);
  e.str(c.Custody);
  return std::move(e).take();
}

std::string CandidateAddress(const Candidate& c) {
  if (c.PublicKey.size() != 32) return {};
  return wallet::AddressFromPublicKey(c.PublicKey);
}

Candidate NewCandidate(const wallet::Wallet* w, std::string_view parent, std::string_view peer_id,
                       const Config& profile, const std::vector<std::string>& custody) {
  if (w == nullptr || custody.size() > 1) return {};
  Candidate c;
  c.Custody = custody.empty() ? kNoCustody : custody[0];
  const auto key = w->PublicKey();
  c.PublicKey.assign(key.begin(), key.end());
  c.PeerID = std::string(peer_id);
  // Key, peer ID and custody must all be set by now, because the signature covers them.
  const auto sig = w->Sign(candidateMessage(c, parent, profile));
  c.Signature.assign(sig.begin(), sig.end());
  return c;
}

bool VerifyCandidate(const Candidate& c, const Config& profile, std::string_view parent) {
  return profile.Rotating() && validHash(parent) && c.validShape() &&
         crypto::Ed25519Verify(c.PublicKey, candidateMessage(c, parent, profile), c.Signature);
}

// Explicit committee keys win over addresses, and the result then keeps the order of the keys.
std::vector<std::string> ActiveAddresses(const Config& c) {
  if (!c.Committee.empty()) {
    std::vector<std::string> out;
    for (const auto& k : c.Committee) out.push_back(wallet::AddressFromPublicKey(k));
    return out;
  }
  return c.addresses();
}

Progress validatorProgress(const State& s, const std::string& address) {
  const Account* a = account(s, address);
  if (a == nullptr) return {};
  return {a->rounds, a->lastProof - a->firstProof, recent(s, a)};
}

// Founders are excluded by the profile's list and not by current membership, so they stay out even
// after leaving. An account with 60 rounds, proofs from slot 0 to 360 and LastSlot 420 just meets
// all three thresholds.
bool eligible(const Config& profile, const State& s, const std::string& address) {
  const Account* a = account(s, address);
  return profile.Rotating() && a != nullptr && a->Welcomed && !a->Banned &&
         !contains(profile.CommitteeAddresses, address) && recent(s, a) &&
         a->rounds >= kEligibleRounds && a->lastProof >= a->firstProof &&
         a->lastProof - a->firstProof >= kRotationSlots;
}

// Looks at s.active alone, so no founder is replaceable before the first handover. A member
// without an account counts as not recent and may be replaced.
bool replaceable(const Config& profile, const State& s, const std::string& address) {
  if (!profile.PairNetwork() || !contains(s.active, address)) return false;
  const Account* a = account(s, address);
  return (a != nullptr && a->Banned) || !recent(s, a);
}

// With the last rotation at slot 100, slot 459 is too early and 460 is due. The first comparison
// keeps the unsigned difference from wrapping.
bool rotationReady(const Config& profile, const State& s) {
  return profile.Rotating() && s.LastSlot >= s.rotationSlot &&
         s.LastSlot - s.rotationSlot >= kRotationSlots;
}

// Needs b.Rotation to be set. It leaves s untouched and works on a copy, so a refusal at any step
// changes nothing.
base::Result<State> applyRotation(const Config& profile, const State& s, const Block& b,
                                  int64_t now) {
  const Rotation& r = *b.Rotation;
  const bool pair = profile.PairNetwork();
  // The block must stay on the last slot, since a rotation does not advance time. Outside pair
  // networks, Remove must be empty in the first rotation and must be given in each later one.
  if (!profile.Rotating() || !rotationReady(profile, s) || b.Slot != s.LastSlot ||
      b.PreviousHash != s.Tip || !r.validShape(profile) ||
      (!pair && r.Remove.empty() != (s.rotationHeight == 0)) || now < profile.GenesisTime) {
    return base::Fail(ErrRotationPhase);
  }
  const std::vector<std::string>& old = members(profile, s);
  std::vector<std::string> next;
  if (pair) {
    // With an empty Remove every member stays and the committee grows. In the first handover next
    // stays empty instead, which drops all founders at once.
    if (s.rotationHeight > 0) {
      if (!r.Remove.empty() && !replaceable(profile, s, r.Remove)) {
        return base::Fail(ErrActiveIncumbent);
      }
      for (const auto& m : old) {
        if (m != r.Remove) next.push_back(m);
      }
    } else if (!r.Remove.empty() || r.Candidates.size() < 2) {
      // The founders hand over as a whole, to at least two successors.
      return base::Fail(ErrFirstHandover);
    }
  } else if (!r.Remove.empty()) {
    // A name that holds no seat removes nobody, so four members plus one candidate make five and
    // fail the size check below. replaceable() is not asked here, as it is false outside pair
    // networks.
    for (const auto& m : old) {
      if (m != r.Remove) next.push_back(m);
    }
  }
  for (const Candidate& c : r.Candidates) {
    const std::string addr = CandidateAddress(c);
    if (addr.empty() || !VerifyCandidate(c, profile, b.PreviousHash) ||
        !eligible(profile, s, addr) || contains(old, addr)) {
      return base::Fail(ErrCandidate);
    }
    next.push_back(addr);
  }
  if (pair ? (next.size() < 2 || next.size() > 1'024) : next.size() != 4) {
    return base::Fail(ErrRotationSize);
  }
  // Sorting makes the membership independent of the order in which members and candidates were
  // gathered.
  std::sort(next.begin(), next.end());
  State n = cloneState(s);
  n.active = std::move(next);
  n.rotationHeight = b.Height;
  // Restarts the wait of 360 slots before the next rotation.
  n.rotationSlot = b.Slot;
  n.Height = b.Height;
  n.Tip = b.Hash();
  return n;
}

// The history must ascend by height. lower_bound finds the first entry at or above h, so the one
// before it is the last change below h: a block that changes the membership is itself judged by
// the old one. With changes at 5 and 9, height 9 gets the entry of 5, height 10 that of 9, and
// height 5 the plain profile.
Config configAtParent(const Config& profile, const std::vector<membership>& history, uint64_t h) {
  Config c = profile;
  auto it = std::lower_bound(history.begin(), history.end(), h,
                             [](const membership& m, uint64_t v) { return m.height < v; });
  if (it != history.begin()) {
    const membership& before = *std::prev(it);
    c.Active = before.active;
    c.BannedSeats = before.bannedSeats;
  }
  return c;
}

// ------------------------------------------------------ ledger queries ---

std::tuple<uint64_t, uint64_t, bool> Ledger::ValidatorProgress(const std::string& address) const {
  // One lock covers the whole query, so the three values come from the same state.
  std::shared_lock lock(mu_);
  const Progress p = validatorProgress(*state_, address);
  return {p.rounds, p.span, p.recent};
}

bool Ledger::EligibleValidator(const std::string& address) const {
  std::shared_lock lock(mu_);
  return eligible(cfg_, *state_, address);
}

bool Ledger::ReplaceableValidator(const std::string& address) const {
  std::shared_lock lock(mu_);
  return replaceable(cfg_, *state_, address);
}

bool Ledger::RotationReady() const {
  std::shared_lock lock(mu_);
  return rotationReady(cfg_, *state_);
}

// The block is tried on the current state and the resulting state is dropped, so the caller gets
// the refusal applyRotation would give. It comes back without approvals and fits only while the
// tip stays the same.
base::Result<Block> Ledger::MakeRotationBlock(const ledger::Rotation& r, int64_t now) const {
  std::shared_lock lock(mu_);
  Block b;
  b.Version = kBlockVersion;
  b.ChainID = cfg_.ChainID;
  b.Height = state_->Height + 1;
  b.PreviousHash = state_->Tip;
  b.Slot = state_->LastSlot;
  b.RewardIndex = state_->RewardedSlots;
  b.Rotation = r;
  EKV_CHECK(b.validateShape());
  EKV_CHECK(applyRotation(cfg_, *state_, b, now));
  return b;
}

// Takes no lock itself, so that methods already holding mu_ can use it, as offenderLocked does.
Config Ledger::configAtParentLocked(uint64_t height) const {
  return configAtParent(cfg_, membership_, height);
}

}  // namespace ekv::ledger
