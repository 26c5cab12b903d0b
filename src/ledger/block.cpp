/*
 * Produces the canonical bytes that a block's signature and hash cover, and decides from the block
 * alone whether its shape is acceptable. Sign runs validateShape first and then signs
 * signingBytes; Hash covers those bytes plus the signature. validateShape applies its rules in a
 * fixed order and leaves recovery blocks to recoveryOnly and pair network capacity to
 * checkCapacityWeights. proofShares splits an amount over the same host lists and relies on their
 * having passed these checks.
 */
#include "ledger/block.hpp"

#include "platform/crypto/crypto.hpp"
#include "platform/encoding/encoding.hpp"
#include "wallet/wallet.hpp"

namespace ekv::ledger {

namespace {

// Reservations on pair networks are whole decimal gigabytes, from 10 to 16'000, both ends
// included.
constexpr uint64_t kMinReservation = 10'000'000'000ULL;
constexpr uint64_t kMaxReservation = 16'000'000'000'000ULL;
constexpr uint64_t kGigabyte = 1'000'000'000ULL;
// Networks with a smaller TerminalSlots still accept reward indexes up to this number; a larger
// one raises the bound.
constexpr uint64_t kRewardIndexFloor = 1'314'000;

}  // namespace

// The order of writes is the format, so moving a line changes hashes. Approvals and Certificate
// are left out so that seats can add them without changing the hash they sign.
base::Bytes Block::signingBytes() const {
  Canonical c;
  c.str("EKV/v6/block/devnet");
  c.u8(Version);
  c.str(ChainID);
  c.u64(Height);
  c.str(PreviousHash);
  c.u64(Slot);
  c.u64(RewardIndex);
  // Writing the count first fixes where the list ends and the next field begins.
  c.u64(Transactions.size());
  for (const auto& t : Transactions) {
    c.blob(t.signingBytes());
    c.blob(t.Signature);
  }
  c.weights(VerifiedHosts);
  // Elsewhere the list is not covered by the hash, which is why checkCapacityWeights refuses it
  // there.
  if (isPairNetwork(ChainID)) {
    c.str("EKV/pair/v1/verified-occupancy");
    c.weights(OccupiedHosts);
  }
  c.str(WelcomeAddress);
  // An absent record writes nothing, not even a marker, so blocks without one keep their bytes.
  if (Launch) {
    c.str("launch/v1");
    c.blob(Launch->Digest());
  }
  if (Recovery) Recovery->write(c);
  if (Rotation) Rotation->write(c);
  if (Penalty) {
    c.str("penalty/v1");
    c.str(Penalty->digest());
  }
  return std::move(c).take();
}

// Signing a block changes its hash, so approvals made for the unsigned proposal do not match the
// signed block.
std::string Block::Hash() const {
  base::Bytes b = signingBytes();
  base::Append(b, Signature);
  return encoding::HexEncode(crypto::Sha256(b));
}

base::Status Block::Sign(const wallet::Wallet* w) {
  if (w == nullptr) return base::Fail(ErrNilSigner);
  // Returns before Signature is touched, so a failed call leaves the old value in place.
  EKV_CHECK(validateShape());
  const auto sig = w->Sign(signingBytes());
  Signature.assign(sig.begin(), sig.end());
  return base::Ok();
}

// Every field that could carry another change must be empty, including signature, approvals and
// certificate.
bool Block::recoveryOnly() const {
  if (!Recovery || !isPairNetwork(ChainID) || Launch || Penalty || Rotation ||
      !WelcomeAddress.empty() || !Transactions.empty() || !VerifiedHosts.empty() ||
      !OccupiedHosts.empty() || !Signature.empty() || !Approvals.empty() || !Certificate.empty()) {
    return false;
  }
  const size_t m = Recovery->Members.size();
  return m >= 2 && m <= 1'024 && Recovery->Proofs.size() == m && validHash(Recovery->Custody);
}

base::Status Block::checkCapacityWeights() const {
  if (!isPairNetwork(ChainID)) {
    if (!OccupiedHosts.empty()) return base::Fail(ErrOccupiedNotPair);
    return base::Ok();
  }
  // The walk below needs both lists in address order; validateShape has checked VerifiedHosts by
  // the time it calls this.
  EKV_CHECK(validateWeights(OccupiedHosts, true));
  // p points at the first occupied host not yet matched. With verified A, B, C and occupied B, it
  // moves to 1 at B and ends equal to the list size. An occupied host without a reservation is
  // never passed, so p stays short and the final test fails.
  size_t p = 0;
  for (const auto& v : VerifiedHosts) {
    if (v.Bytes < kMinReservation || v.Bytes > kMaxReservation || v.Bytes % kGigabyte != 0) {
      return base::Fail(ErrReservation);
    }
    if (p < OccupiedHosts.size() && OccupiedHosts[p].Address == v.Address) {
      if (OccupiedHosts[p].Bytes > v.Bytes) return base::Fail(ErrOccupiedExceeds);
      ++p;
    }
  }
  if (p != OccupiedHosts.size()) return base::Fail(ErrOccupiedUnverified);
  return base::Ok();
}

base::Result<size_t> blockJSONSize(const Block& b) {
  // The writer puts null (4 bytes) for an empty list or byte string that a
  // peer sent as [] or "" (2 bytes), so near the limit this can measure a
  // block a few bytes longer than its wire form. Once the JSON model keeps
  // the two apart, only the record types need to say so; this stays.
  std::string out = EKV_TRY(json::Encode(b));
  return out.size();
}

// The first broken rule decides the error. Signatures are checked for length only, and no ledger
// state is consulted.
base::Status Block::validateShape() const {
  if (Recovery && !recoveryOnly()) return base::Fail(ErrRecoveryShape);
  // Only the chain ID is set; it is enough to ask which rules the network follows.
  Config profile;
  profile.ChainID = ChainID;
  if (Version != kBlockVersion || !validChainID(ChainID) || Height < 1 ||
      !validHash(PreviousHash) || Transactions.size() > kMaxBlockTransactions ||
      RewardIndex > std::max(kRewardIndexFloor, profile.TerminalSlots())) {
    return base::Fail(ErrBlockHeader);
  }
  const bool rotating = profile.Rotating();
  const bool plain = WelcomeAddress.empty() && Transactions.empty() && VerifiedHosts.empty();
  if (Launch && (!(ChainID.starts_with(kOpenLaunchPrefix) || pairLaunchName(ChainID)) || Penalty ||
                 Rotation || !plain || !Launch->ShapeOK())) {
    return base::Fail(ErrLaunchBlock);
  }
  // Launch together with Penalty has already been refused above, so only Rotation is left to
  // exclude.
  if (Penalty && (!rotating || Rotation || !plain)) return base::Fail(ErrPenaltyBlock);
  if (Rotation && (!rotating || !plain || !Rotation->validShape(profile))) {
    return base::Fail(ErrRotationBlock);
  }
  if (Approvals.size() > kMaxAttestations || (!Approvals.empty() && !rotating)) {
    return base::Fail(ErrApprovalCount);
  }
  for (const auto& a : Approvals) {
    if (a.PublicKey.size() != 32 || a.Signature.size() != 64) {
      return base::Fail(ErrApprovalShape);
    }
  }
  if (Certificate.size() > kMaxAttestations) return base::Fail(ErrTooManySignatures);
  for (const auto& a : Certificate) {
    // Unlike approvals, certificate entries may have a shorter or empty key.
    if (a.PublicKey.size() > 32 || a.Signature.size() != 64) {
      return base::Fail(ErrCommitteeSignatureLength);
    }
  }
  if (!Signature.empty() && Signature.size() != 64) {
    return base::Fail(ErrBlockSignatureLength);
  }
  if (!WelcomeAddress.empty() && (!wallet::ValidateAddress(WelcomeAddress) ||
                                  !Transactions.empty() || !VerifiedHosts.empty())) {
    return base::Fail(ErrWelcomeBlock);
  }
  EKV_CHECK(validateWeights(VerifiedHosts, true));
  EKV_CHECK(checkCapacityWeights());
  // Counts alone first, so an oversized block is never encoded.
  uint64_t estimate = 60 * (VerifiedHosts.size() + OccupiedHosts.size()) + 256;
  // The total is tested after each transaction, so the loop stops early. A block with one
  // transaction of 3 hosts and no other hosts reaches 256 + 180 + 512 = 948.
  for (size_t i = 0; i < Transactions.size(); ++i) {
    const Transaction& t = Transactions[i];
    if (auto st = t.validateShape(ChainID); !st) {
      return base::Fail(transactionError(i, std::move(st).error()));
    }
    // The transaction's own shape check lets a missing signature pass, so a block has to insist on
    // it here.
    if (t.Signature.size() != 64) return base::Fail(ErrTxSignatureLength);
    estimate += 60 * t.Hosts.size() + 512;
    if (estimate > kBlockByteEstimateLimit) return base::Fail(ErrBlockBytes);
  }
  auto size = blockJSONSize(*this);
  // A failed encoding counts as too large.
  if (!size || *size > kBlockJSONLimit) return base::Fail(ErrBlockJSON);
  return base::Ok();
}

base::Result<std::map<std::string, Amount>> Block::proofShares(Amount amount) const {
  if (OccupiedHosts.empty()) return distribute(amount, VerifiedHosts);
  const PercentPart verified = EKV_TRY(percentCarry(amount, 30, 0));
  auto shares = EKV_TRY(distribute(verified.part, VerifiedHosts));
  // Subtracting instead of taking 70 percent hands the rounding remainder to the occupied hosts,
  // so no unit is lost.
  const auto occupied = EKV_TRY(distribute(amount - verified.part, OccupiedHosts));
  // An occupied host is also a verified one, so its two shares add up under one address.
  for (const auto& [addr, share] : occupied) shares[addr] += share;
  return shares;
}

}  // namespace ekv::ledger
