/*
 * Lets members of a pair network who are too few for a quorum carry on with a smaller roster after
 * a long outage. Each voter signs a start statement for the current tip and journals it, and after
 * kOutageSeconds signs a finish statement over the chosen roster. The two signatures form a proof;
 * MakeRecoveryBlock puts a recovery with its proofs into a block, and applyRecovery checks them
 * and derives the next state. Voter methods that need both locks take their own mutex first and
 * then the ledger's, and new code must keep that order.
 */
#include "ledger/recovery.hpp"

#include <algorithm>
#include <shared_mutex>

#include "ledger/ledger.hpp"
#include "ledger/voter.hpp"
#include "platform/crypto/crypto.hpp"
#include "wallet/wallet.hpp"

namespace ekv::ledger {

namespace {

// Until - Since without overflow, whatever a journal or a block claims.
bool lastedADay(const RecoveryProof& p) {
  return p.Until >= p.Since && __int128{p.Until} - __int128{p.Since} >= kOutageSeconds;
}

bool verify(base::ByteView key, base::ByteView message, base::ByteView sig) {
  return key.size() == 32 && sig.size() == 64 && crypto::Ed25519Verify(key, message, sig);
}

base::Bytes keyOf(const wallet::Wallet& w) {
  const auto k = w.PublicKey();
  return base::Bytes(k.begin(), k.end());
}

}  // namespace

// Ties the start signature to one network, tip, height, key and time, so it cannot serve for
// another tip. Until and the decision are absent because they are not yet known.
base::Bytes recoveryBegin(const RecoveryProof& p, std::string_view genesis_id,
                          std::string_view parent, uint64_t height) {
  Canonical c;
  c.str("EKV/recovery/start/v1");
  c.str(genesis_id);
  c.str(parent);
  c.u64(height);
  c.blob(p.PublicKey);
  c.u64(static_cast<uint64_t>(p.Since));
  return std::move(c).take();
}

// Covers the start signature itself, so a finish belongs to exactly one start and, through the
// decision, to one roster.
base::Bytes recoveryFinish(const RecoveryProof& p, base::ByteView decision) {
  Canonical c;
  c.str("EKV/recovery/finish/v1");
  c.blob(p.Start);
  c.u64(static_cast<uint64_t>(p.Until));
  c.blob(decision);
  return std::move(c).take();
}

bool validRoster(const Recovery& r, const Config& profile) {
  const size_t m = r.Members.size();
  // The roster needs at least two members but fewer than the quorum: with a quorum of 3, only two
  // members fit.
  if (!profile.PairNetwork() || !validHash(r.Custody) || m < 2 ||
      m >= static_cast<size_t>(profile.Quorum())) {
    return false;
  }
  const auto& list = profile.addresses();
  for (size_t i = 0; i < m; ++i) {
    // Strict order excludes duplicates and gives each set of members one form, so all of them sign
    // the same decision bytes.
    if (i > 0 && !(r.Members[i - 1] < r.Members[i])) return false;
    if (!std::binary_search(list.begin(), list.end(), r.Members[i])) return false;
  }
  return true;
}

// -------------------------------------------------------------- ledger ---

int64_t Ledger::outageFloorLocked() const {
  // The end of the last slot, computed in 128 bits and then clamped. With genesis at 1,000, slots
  // of 10 seconds and LastSlot 4, it is 1,050.
  const __int128 end =
      __int128{cfg_.GenesisTime} + __int128{cfg_.SlotSeconds()} * (__int128{state_->LastSlot} + 1);
  const int64_t slot_end = end > INT64_MAX ? INT64_MAX : static_cast<int64_t>(end);
  // Time up to the previous recovery cannot count towards a new outage.
  return std::max(state_->recoveryTime, slot_end);
}

// Works out the next state without changing the current one. The block must repeat LastSlot, so a
// recovery raises the height but uses no new slot.
base::Result<State> Ledger::applyRecovery(const Block& b, int64_t now) const {
  const ledger::Config active = activeConfigLocked();
  const State& s = *state_;
  if (!b.recoveryOnly() || s.Height < 1 || b.Slot != s.LastSlot ||
      !validRoster(*b.Recovery, active)) {
    return base::Fail(ErrRecoveryCertificate);
  }
  const ledger::Recovery& r = *b.Recovery;
  const std::string gid = GenesisID(active);
  const base::Bytes decision = r.decision();
  const int64_t floor = outageFloorLocked();
  int64_t latest = 0;
  for (size_t i = 0; i < r.Proofs.size(); ++i) {
    const RecoveryProof& p = r.Proofs[i];
    // An observation may not begin before the floor or end in the future. Proof i must come from
    // Members[i], and its key must belong to the active committee.
    if (p.PublicKey.size() != 32 || p.Since < floor || p.Until > now || !lastedADay(p) ||
        wallet::AddressFromPublicKey(p.PublicKey) != r.Members[i] ||
        !verify(p.PublicKey, recoveryBegin(p, gid, b.PreviousHash, b.Height), p.Start) ||
        !verify(p.PublicKey, recoveryFinish(p, decision), p.End) ||
        !active.CommitteeIndex(p.PublicKey).second) {
      return base::Fail(ErrRecoveryCertificate);
    }
    latest = i == 0 ? p.Until : std::max(latest, p.Until);
  }
  State n = cloneState(s);
  n.active = r.Members;
  // Becomes part of the floor for the next outage, through outageFloorLocked.
  n.recoveryTime = latest;
  n.rotationHeight = b.Height;
  n.rotationSlot = b.Slot;
  n.Height = b.Height;
  n.Tip = b.Hash();
  return n;
}

base::Result<Block> Ledger::MakeRecoveryBlock(const std::string& parent, const ledger::Recovery& r,
                                              int64_t now) const {
  // Held until the end, so the state that fills the block is the one transition checks it against.
  std::shared_lock lock(mu_);
  Block b;
  b.Version = kBlockVersion;
  b.ChainID = cfg_.ChainID;
  b.Height = state_->Height + 1;
  b.PreviousHash = parent;
  b.Slot = state_->LastSlot;
  b.RewardIndex = state_->RewardedSlots;
  b.Recovery = r;
  EKV_CHECK(b.validateShape());
  EKV_CHECK(transition(b, now));
  return b;
}

// --------------------------------------------------------------- voter ---

bool Voter::acceptedFrom(const voteRecord& rec, uint64_t height) const {
  // An accepted ballot at this height or a later one keeps the voter out of a recovery:
  // ObserveOutage then answers false and SignRecovery refuses.
  return rec.Accepted > 0 && rec.Height >= height;
}

bool Voter::checkOutageJournal(const voteRecord& rec, const Config& active) const {
  if (!rec.Outage) return true;
  const recoveryJournal& j = *rec.Outage;
  const RecoveryProof& o = j.Observation;
  const State& s = *l_.state_;
  // A journal may be older than the tip, since the chain can move on after it was written. Only
  // one for the next height must name the current tip as its parent.
  if (!active.PairNetwork() || j.Height < 1 || j.Height > s.Height + 1 || !validHash(j.Parent) ||
      (j.Height == s.Height + 1 && j.Parent != s.Tip) || o.Since < l_.cfg_.GenesisTime ||
      o.PublicKey != keyOf(w_) ||
      !verify(o.PublicKey, recoveryBegin(o, rec.Genesis, j.Parent, j.Height), o.Start)) {
    return false;
  }
  // Without a decision the observation is still open, so its finish fields must be untouched.
  if (j.Decision.empty()) return o.Until == 0 && o.End.empty();
  return lastedADay(o) && verify(o.PublicKey, recoveryFinish(o, j.Decision), o.End);
}

base::Result<bool> Voter::ObserveOutage(const std::string& parent, bool outage, int64_t now) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  std::shared_lock ledger_lock(l_.mu_);
  const Config active = l_.activeConfigLocked();
  const State& s = *l_.state_;
  // A quorum below 3 leaves no room for a roster of two or more members under it, so validRoster
  // could never accept one.
  if (!active.PairNetwork() || active.Quorum() < 3 || s.Height == 0 || parent != s.Tip) {
    return false;
  }
  if (recoveryLocked()) return outage;
  voteRecord rec = EKV_TRY(requireActiveLocked());
  // When the outage ends the stored start is dropped, so a later outage counts its time from the
  // beginning.
  if (!outage) {
    if (!rec.Outage) return false;
    rec.Outage.reset();
    EKV_CHECK(persist(rec));
    return false;
  }
  const uint64_t height = s.Height + 1;
  // For the same tip the first start time is kept; signing a new one on each call would restart
  // the wait.
  if (rec.Outage && rec.Outage->Parent == parent && rec.Outage->Height == height) {
    const RecoveryProof& o = rec.Outage->Observation;
    if (o.PublicKey != keyOf(w_) ||
        !verify(o.PublicKey, recoveryBegin(o, rec.Genesis, parent, height), o.Start)) {
      return base::Fail(ErrCorruptJournal);
    }
    return now >= o.Since && __int128{now} - __int128{o.Since} >= kOutageSeconds &&
           !acceptedFrom(rec, height);
  }
  // A start before the floor would be refused by applyRecovery, so none is signed yet.
  if (now < l_.outageFloorLocked()) return false;
  recoveryJournal j;
  j.Parent = parent;
  j.Height = height;
  j.Observation.PublicKey = keyOf(w_);
  // Since must be set before signing because recoveryBegin covers it. This first observation is
  // persisted and answers false; later calls measure from it.
  j.Observation.Since = now;
  const auto sig = w_.Sign(recoveryBegin(j.Observation, rec.Genesis, parent, height));
  j.Observation.Start.assign(sig.begin(), sig.end());
  rec.Outage = std::move(j);
  EKV_CHECK(persist(rec));
  return false;
}

base::Result<RecoveryProof> Voter::SignRecovery(const std::string& parent, const Recovery& r,
                                                int64_t now) {
  std::lock_guard lock(mu_);
  if (closed_ || !last_.Outage) return base::Fail(ErrDecisionNotEligible);
  std::shared_lock ledger_lock(l_.mu_);
  const Config active = l_.activeConfigLocked();
  const State& s = *l_.state_;
  const recoveryJournal& j = *last_.Outage;
  const RecoveryProof& o = j.Observation;
  const base::Bytes key = keyOf(w_);
  // Proofs must be empty because this is the request being signed, not the finished recovery. The
  // voter must itself be on the roster and in the active committee.
  if (parent != s.Tip || parent != j.Parent || j.Height != s.Height + 1 || !r.Proofs.empty() ||
      !validRoster(r, active) ||
      std::find(r.Members.begin(), r.Members.end(), w_.Address()) == r.Members.end() ||
      acceptedFrom(last_, j.Height) || !active.CommitteeIndex(key).second || o.PublicKey != key ||
      now < o.Since || __int128{now} - __int128{o.Since} < kOutageSeconds ||
      !verify(key, recoveryBegin(o, last_.Genesis, parent, j.Height), o.Start)) {
    return base::Fail(ErrDecisionNotEligible);
  }
  const base::Bytes decision = r.decision();
  if (!j.Decision.empty()) {
    // One decision per tip: the same request gets the same proof again.
    if (j.Decision != decision || !verify(key, recoveryFinish(o, j.Decision), o.End)) {
      return base::Fail(ErrDecisionNotEligible);
    }
    return o;
  }
  // Changes are made on a copy, and the proof is returned only after persist succeeds. The
  // decision is stored with it, so a repeated request can be recognised and a different one
  // refused.
  voteRecord next = last_;
  RecoveryProof& signed_proof = next.Outage->Observation;
  signed_proof.Until = now;
  const auto sig = w_.Sign(recoveryFinish(signed_proof, decision));
  signed_proof.End.assign(sig.begin(), sig.end());
  next.Outage->Decision = decision;
  EKV_CHECK(persist(next));
  return last_.Outage->Observation;
}

}  // namespace ekv::ledger
