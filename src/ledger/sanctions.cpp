/*
 * Bans a committee member that signed two different blocks at the same height and ballot.
 * offenderLocked tests the evidence against the committed chain and yields the offender's address;
 * MakePenaltyBlock uses it before a block is proposed and applyPenalty again when the new state is
 * built. The ban is a flag on the account, which the other queries and the rotation rules read.
 * All of this exists on rotating networks only.
 */
#include "ledger/sanctions.hpp"

#include <shared_mutex>

#include "ledger/ledger.hpp"
#include "ledger/rotation.hpp"
#include "platform/encoding/encoding.hpp"
#include "wallet/wallet.hpp"

namespace ekv::ledger {

namespace {

// Lowercase hex of exactly n characters, decoded; upper case is refused so
// that one offence has one spelling.
std::optional<base::Bytes> lowerHex(const std::string& text, size_t n) {
  if (text.size() != n) return std::nullopt;
  auto raw = encoding::HexDecode(text);
  // Decoding alone would take "AB" and "ab" for the same byte; comparing the re-encoded text lets
  // only "ab" through.
  if (!raw || encoding::HexEncode(*raw) != text) return std::nullopt;
  return std::move(*raw);
}

// These must be the exact bytes a member signs when it commits to a block, so tag, fields and
// order cannot change without making genuine evidence fail.
base::Bytes commitment(std::string_view genesis_id, uint64_t height, std::string_view parent,
                       std::string_view hash, uint64_t ballot) {
  Canonical c;
  c.str("EKV/committee/open/commit/v1");
  c.str(genesis_id);
  c.u64(height);
  c.str(parent);
  c.str(hash);
  c.u64(ballot);
  return std::move(c).take();
}

}  // namespace

// Takes no lock, so the caller must hold mu_. The height limits also protect the index into
// blocks_ below.
base::Result<std::string> Ledger::offenderLocked(const ledger::Penalty& p) const {
  if (!cfg_.Rotating() || p.Height == 0 || p.Height > blocks_.size() || !validHash(p.Hash)) {
    return base::Fail(ErrEvidence);
  }
  const auto key = lowerHex(p.Key, 64);
  const auto original = lowerHex(p.Original, 128);
  const auto other = lowerHex(p.Signature, 128);
  if (!key || !original || !other) return base::Fail(ErrEvidence);
  // The committee of that height counts, not the current one, so leaving by a later rotation does
  // not clear a member.
  const ledger::Config then = configAtParentLocked(p.Height);
  const auto [seat, active] = then.CommitteeIndex(*key);
  if (!active || seat != p.Member || !then.validBallot(p.Ballot)) return base::Fail(ErrEvidence);
  // blocks_ starts with height 1, so height 5 is at index 4.
  const Block& committed = *blocks_[p.Height - 1];
  const std::string committed_hash = committed.Hash();
  // Two signatures on the committed block are no contradiction; the second must be for another
  // hash.
  if (p.Hash == committed_hash) return base::Fail(ErrEvidence);
  const std::string gid = GenesisID(then);
  // Both messages share height, parent and ballot and differ in the hash alone. Votes for
  // different blocks in different ballots therefore do not count as an offence.
  if (!crypto::Ed25519Verify(
          *key, commitment(gid, committed.Height, committed.PreviousHash, committed_hash, p.Ballot),
          *original) ||
      !crypto::Ed25519Verify(
          *key, commitment(gid, committed.Height, committed.PreviousHash, p.Hash, p.Ballot),
          *other)) {
    return base::Fail(ErrEvidence);
  }
  std::string offender = wallet::AddressFromPublicKey(*key);
  auto it = state_->Accounts.find(offender);
  // One ban per address: a second piece of evidence gets its own error and no further block.
  if (it != state_->Accounts.end() && it->second.Banned) return base::Fail(ErrSanctioned);
  return offender;
}

// Needs b.Penalty to be set. The block may carry nothing else and stays on the last slot, so a
// penalty moves no funds and no time.
base::Result<State> Ledger::applyPenalty(const Block& b) const {
  if (b.Rotation || b.Slot != state_->LastSlot || !b.WelcomeAddress.empty() ||
      !b.VerifiedHosts.empty() || !b.Transactions.empty()) {
    return base::Fail(ErrPenaltyBlock);
  }
  const std::string offender = EKV_TRY(offenderLocked(*b.Penalty));
  State n = cloneState(*state_);
  // Creates the account if the offender has none yet, so the ban has a place to be recorded.
  n.Accounts[offender].Banned = true;
  n.Height = b.Height;
  n.Tip = b.Hash();
  return n;
}

bool Ledger::Banned(const std::string& address) const {
  std::shared_lock lock(mu_);
  if (!cfg_.Rotating()) return false;
  auto it = state_->Accounts.find(address);
  return it != state_->Accounts.end() && it->second.Banned;
}

base::Result<Block> Ledger::MakePenaltyBlock(const ledger::Penalty& p) const {
  std::shared_lock lock(mu_);
  // Only the verdict matters here; the address is dropped, and applyPenalty derives it again from
  // the block.
  EKV_CHECK(offenderLocked(p));
  Block b;
  b.Version = kBlockVersion;
  b.ChainID = cfg_.ChainID;
  b.Height = state_->Height + 1;
  b.PreviousHash = state_->Tip;
  b.Slot = state_->LastSlot;
  b.RewardIndex = state_->RewardedSlots;
  b.Penalty = p;
  return b;
}

// Gives no value, and never an empty map, when nothing is sanctioned.
std::optional<std::map<std::string, std::string>> Ledger::SanctionedContracts() const {
  std::shared_lock lock(mu_);
  if (!cfg_.Rotating()) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const auto& [id, payer] : index_.payers()) {
    // A contract is listed only if its payer is known and the index reports no other payer for it,
    // so one banned payer does not taint a shared contract.
    if (payer.empty() || index_.otherPayer(id)) continue;
    auto it = state_->Accounts.find(payer);
    if (it != state_->Accounts.end() && it->second.Banned) out.emplace(id, payer);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace ekv::ledger
