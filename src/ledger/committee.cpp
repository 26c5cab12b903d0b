/*
 * Decides who sits on the committee, how many votes commit a block, and which seat owns a ballot.
 * Checking a vote builds the commit message from the block, maps the voter's key to a seat,
 * compares that seat with the one the vote claims, and verifies the signature last.
 */
#include "ledger/committee.hpp"

#include <algorithm>

#include "platform/crypto/crypto.hpp"
#include "wallet/wallet.hpp"

namespace ekv::ledger {

namespace {
constexpr uint64_t kMaxSeat = 1'023;
}

bool Config::PairNetwork() const { return isPairNetwork(ChainID); }
bool Config::Rotating() const { return isPairNetwork(ChainID) || isOpenNetwork(ChainID); }
uint64_t Config::ballotStride() const { return PairNetwork() ? 1'024 : 32; }

int Config::CommitteeSize() const {
  return static_cast<int>(Committee.size() + addresses().size());
}

// Both lists are binary-searched and so must be sorted. A non-empty address list takes precedence
// over the key list. On a miss the number is just the insertion point, so check the flag first.
std::pair<uint16_t, bool> Config::CommitteeIndex(base::ByteView key) const {
  if (key.size() != 32) return {0, false};
  const auto& list = addresses();
  if (!list.empty()) {
    const std::string addr = wallet::AddressFromPublicKey(key);
    const size_t i =
        static_cast<size_t>(std::lower_bound(list.begin(), list.end(), addr) - list.begin());
    const auto pos = static_cast<uint16_t>(std::min<size_t>(i, UINT16_MAX));
    // The seat limit has to be tested before the ban lookup, as it bounds the word index to 0..15.
    // Seat 70, for example, is bit 6 of word 1.
    if (i >= list.size() || list[i] != addr || i > kMaxSeat) return {pos, false};
    const bool banned = (BannedSeats[i / 64] >> (i % 64)) & 1;
    return {pos, !banned};
  }
  const base::Bytes k(key.begin(), key.end());
  const size_t i = static_cast<size_t>(std::lower_bound(Committee.begin(), Committee.end(), k) -
                                       Committee.begin());
  const auto pos = static_cast<uint16_t>(std::min<size_t>(i, UINT16_MAX));
  return {pos, i < Committee.size() && Committee[i] == k};
}

int Config::Quorum() const {
  const int n = CommitteeSize();
  if (PairNetwork()) return std::max(2, n / 2 + 1);
  // Two thirds rounded up: 4 seats give 10 / 3 = 3.
  return (2 * n + 2) / 3;
}

uint16_t Config::BallotMember(uint64_t ballot) const {
  return static_cast<uint16_t>(ballot % ballotStride());
}

// Ballots below one stride are refused. With stride 32 and three seats, 33 is valid (seat 1),
// while 31 and 35 (seat 3) are not.
bool Config::validBallot(uint64_t ballot) const {
  const uint64_t stride = ballotStride();
  return ballot >= stride && ballot % stride < static_cast<uint64_t>(CommitteeSize());
}

base::Bytes committeeMessage(std::string_view genesis_id, uint64_t ballot, const Block& b) {
  Canonical c;
  if (isPairNetwork(b.ChainID) || isOpenNetwork(b.ChainID)) {
    c.str("EKV/committee/open/commit/v1");
    c.str(genesis_id);
    c.u64(b.Height);
    c.str(b.PreviousHash);
  } else {
    c.str("EKV/committee/v1/commit");
    c.str(genesis_id);
  }
  c.str(b.Hash());
  c.u64(ballot);
  return std::move(c).take();
}

bool verifyAttestation(const Config& cfg, base::ByteView message, const Attestation& a,
                       crypto::Ed25519Verified* verified) {
  const auto [seat, ok] = cfg.CommitteeIndex(a.PublicKey);
  return ok && seat == a.Member && a.Signature.size() == 64 &&
         crypto::Ed25519Verify(verified, a.PublicKey, message, a.Signature);
}

bool VerifyAttestation(const Config& cfg, const Block& b, const Attestation& a,
                       crypto::Ed25519Verified* verified) {
  return verifyAttestation(cfg, committeeMessage(GenesisID(cfg), a.Ballot, b), a, verified);
}

}  // namespace ekv::ledger
