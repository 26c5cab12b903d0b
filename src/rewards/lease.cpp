/*
 * Signs leases and decides whether a received one is valid. Sign fills the header, derives the ID
 * where the network demands it, signs and finishes with Verify. Verify applies the rules that
 * depend on the network's config and then runs VerifySignature, which checks header, term and
 * size, then the signature, and after that placements, spread and standby. Signing, verifying and
 * the initial ID share signingBytes, so a change to those bytes breaks existing signatures and
 * IDs. The first failing rule ends the check, so the order of the rules decides which error a
 * caller sees.
 */
#include "rewards/lease.hpp"

#include <set>

#include "ledger/ledger.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/encoding/encoding.hpp"
#include "platform/libp2p/core/peer_id.hpp"
#include "policy/policy.hpp"
#include "rewards/internal.hpp"
#include "wallet/wallet.hpp"

namespace ekv::rewards {

bool validHash(std::string_view s) { return encoding::IsLowerHex(s, 64); }

bool validPeerID(std::string_view s) { return bool(libp2p::PeerId::Parse(s)); }

bool standbyNetwork(const ledger::Config& cfg) {
  const std::string& c = cfg.ChainID;
  return c.starts_with("ekv-lab-") && !c.starts_with(ledger::kPairPrefix) &&
         !c.starts_with(ledger::kOpenPrefix) && cfg.CommitteeSize() == 3;
}

// Splits r hosts into data and parity, with a third, rounded down, as parity: r = 3 leaves 2 for
// data. The result 0 marks a host count outside the policy range, and verifyRecovery refuses it.
uint64_t recoveryDataPieces(uint64_t r) {
  if (r < policy::kRecoveryMinHosts || r > policy::kRecoveryMaxHosts) return 0;
  return r - r / 3;
}

std::vector<ledger::HostWeight> weights(const std::map<std::string, uint64_t>& totals) {
  std::vector<ledger::HostWeight> out;
  for (const auto& [address, bytes] : totals) {
    if (bytes != 0) out.push_back({address, bytes});
  }
  return out;
}

// The signature is cleared on a copy because it cannot cover itself; the tag and a zero byte come
// before the JSON.
base::Bytes signingBytes(const Lease& l) {
  Lease copy = l;
  copy.Signature.clear();
  base::Bytes out(kLeaseTag.begin(), kLeaseTag.end());
  out.push_back(0);
  // Every member has a codec, so encoding cannot fail.
  std::string text = json::Encode(copy).value();
  base::Append(out, base::AsBytes(text));
  return out;
}

// The ID is cleared as well, since a hash cannot contain itself. The other members count, so they
// must be final before this runs.
std::string initialCommitment(const Lease& l) {
  Lease copy = l;
  copy.ID.clear();
  return encoding::HexEncode(crypto::Sha256(signingBytes(copy)));
}

namespace {

bool validChainID(std::string_view c) {
  if (c.size() < 3 || c.size() > 64) return false;
  for (char ch : c) {
    if (!(ch == '-' || (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z'))) return false;
  }
  return true;
}

// Expects r pieces per stripe, stripe after stripe: index i is position i % r of stripe i / r,
// with data in the first d positions and parity in the rest.
base::Status verifyRecovery(const Lease& l, size_t distinct_peers, size_t distinct_pieces) {
  const uint64_t r = l.RecoveryHosts;
  const uint64_t d = recoveryDataPieces(r);
  const uint64_t len = l.LogicalBytes;
  uint64_t stripes = 0;
  // d <= len rules out a length of 0, so len - 1 cannot wrap. The formula rounds up to whole
  // stripes; a failed guard leaves 0, which is refused below.
  if (d > 0 && d <= len && len <= kMaxLogicalBytes) {
    stripes = (len - 1) / policy::kRecoveryPieceBytes / d + 1;
  }
  if (d == 0 || stripes == 0 || distinct_peers != r || l.Assignments.size() != r * stripes ||
      distinct_pieces != l.Assignments.size() || l.AutoRepair || !l.StandbyPeers.empty() ||
      l.Revision != 0) {
    return base::Fail(ErrRecoveryLayout);
  }
  const uint64_t pieces = stripes * d;
  for (size_t i = 0; i < l.Assignments.size(); ++i) {
    const uint64_t p = i % r;
    const uint64_t s = i / r;
    // Data pieces split the length evenly and the first len % pieces get one byte more. A parity
    // piece is as long as its stripe's first data piece, the longest there. With r = 3 and len =
    // 11, k is 0, 1, 0, giving 6, 5, 6 bytes, or 22, 21, 22 with overhead.
    const uint64_t k = p < d ? s * d + p : s * d;
    const uint64_t want = len / pieces + (k < len % pieces ? 1 : 0) + kPieceOverhead;
    const Assignment& a = l.Assignments[i];
    const Assignment& host = l.Assignments[p];
    if (a.Size != want || a.PeerID != host.PeerID || a.Address != host.Address) {
      return base::Fail(ErrRecoveryAssignment);
    }
  }
  return base::Ok();
}

}  // namespace

base::Status verifyPlacements(const Lease& l) {
  if (l.Assignments.empty() || l.Assignments.size() > kMaxAssignments) {
    return base::Fail(ErrAssignmentCount);
  }
  std::set<std::string> peers;
  std::set<std::string> pairs;
  std::map<std::string, const Assignment*> first;
  std::map<std::string, size_t> copies;
  for (const Assignment& a : l.Assignments) {
    const size_t n_addresses = a.Addresses ? a.Addresses->size() : 0;
    if (!validHash(a.Hash) || !validHash(a.Root) || a.Size < 1 || a.Size > kMaxPieceSize ||
        !wallet::ValidateAddress(a.Address) || n_addresses > kMaxPeerAddresses) {
      return base::Fail(ErrShardCommitment);
    }
    if (!validPeerID(a.PeerID)) return base::Fail(ErrCommittedPeer);
    if (a.Addresses) {
      for (const std::string& addr : *a.Addresses) {
        if (addr.size() > kMaxPeerAddressLength) return base::Fail(ErrPeerAddressLong);
      }
    }
    peers.insert(a.PeerID);
    if (peers.size() > kMaxLeasePeers) return base::Fail(ErrTooManyPeers);
    if (!pairs.insert(a.PeerID + "/" + a.Hash).second) return base::Fail(ErrDuplicateCommitment);
    // Copies of one hash must agree on size and root with the first one seen, so the total below
    // can use that one entry.
    auto [it, fresh] = first.emplace(a.Hash, &a);
    if (!fresh && (it->second->Size != a.Size || it->second->Root != a.Root)) {
      return base::Fail(ErrConflictingCommitment);
    }
    ++copies[a.Hash];
  }
  for (const auto& [hash, n] : copies) {
    if (n < 1 || n > kMaxCopies) return base::Fail(ErrCopyCount);
  }
  // Each distinct piece counts once here, however many copies it has. The first comparison keeps
  // the unsigned subtraction from wrapping.
  if (l.RecoveryHosts == 0) {
    uint64_t total = 0;
    for (const auto& [hash, a] : first) total += a->Size;
    const uint64_t n = first.size();
    if (total < l.LogicalBytes || total - l.LogicalBytes != kPieceOverhead * n) {
      return base::Fail(ErrSizesDisagree);
    }
    return base::Ok();
  }
  return verifyRecovery(l, peers.size(), first.size());
}

base::Status checkSpread(const Lease& l) {
  if (l.SpreadRoute.empty()) return base::Ok();
  const std::string& r = l.SpreadRoute;
  if ((r != "auto" && r != "tor" && r != "relay") || l.AutoRepair || l.Revision != 0 ||
      !l.StandbyPeers.empty()) {
    return base::Fail(ErrSpreadPolicy);
  }
  const std::string owner = l.Owner();
  std::set<std::string> hashes;
  for (const Assignment& a : l.Assignments) {
    // One assignment per hash means a single copy of a piece; the owner may not be paid for
    // holding one.
    if (!hashes.insert(a.Hash).second || a.Address == owner) return base::Fail(ErrSpreadPrimary);
  }
  return base::Ok();
}

base::Status validateStandby(const Lease& l) {
  if (l.StandbyPeers.empty()) return base::Ok();
  if (l.StandbyPeers.size() > 1 || l.AutoRepair) return base::Fail(ErrStandbyAuthorization);
  const std::string& standby = l.StandbyPeers.front();
  if (!validPeerID(standby)) return base::Fail(ErrStandbyPeer);
  std::set<std::string> peers{standby};
  std::map<std::string, size_t> others;
  for (const Assignment& a : l.Assignments) {
    peers.insert(a.PeerID);
    // Counts holders other than the standby, so that it can still take a copy without exceeding
    // kMaxCopies. It is also in peers from the start and uses one of the ten places.
    if (a.PeerID != standby && ++others[a.Hash] >= kMaxCopies) {
      return base::Fail(ErrStandbyLimits);
    }
    if (peers.size() > kMaxLeasePeers) return base::Fail(ErrStandbyLimits);
  }
  return base::Ok();
}

base::Status Lease::Sign(const ledger::Config& cfg, const wallet::Wallet* signer) {
  if (signer == nullptr) return base::Fail(ErrNilLeaseWallet);
  EKV_CHECK(ledger::Ledger::New(cfg));
  const std::string genesis = ledger::GenesisID(cfg);
  if ((!ChainID.empty() && ChainID != cfg.ChainID) ||
      (!GenesisID.empty() && GenesisID != genesis)) {
    return base::Fail(ErrLeaseGenesisChange);
  }
  if (!cfg.StorageChoice()) UntilDeleted = cfg.EconomyVersion == 1;
  Version = kLeaseVersion;
  ChainID = cfg.ChainID;
  GenesisID = genesis;
  const auto key = signer->PublicKey();
  OwnerPublicKey.assign(key.begin(), key.end());
  // Must follow the header assignments, which the ID covers, and precede signing, which covers the
  // ID.
  if (cfg.IsCommittee() && Revision == 0) ID = initialCommitment(*this);
  const auto sig = signer->Sign(signingBytes(*this));
  Signature.assign(sig.begin(), sig.end());
  return Verify(cfg);
}

base::Status Lease::Verify(const ledger::Config& cfg) const {
  if (!SpreadRoute.empty() &&
      !(cfg.IsCommittee() && cfg.ChainID.starts_with("ekv-lab-") && cfg.StorageChoice())) {
    return base::Fail(ErrSpreadNetwork);
  }
  if (!StandbyPeers.empty() && !standbyNetwork(cfg)) return base::Fail(ErrStandbyNetwork);
  if (ChainID != cfg.ChainID || GenesisID != ledger::GenesisID(cfg)) {
    return base::Fail(ErrLeaseGenesis);
  }
  // With a storage choice the end is exact. If StartSlot plus the month wraps, EndSlot lands below
  // StartSlot and VerifySignature refuses it.
  if (!cfg.StorageChoice()) {
    if (UntilDeleted != (cfg.EconomyVersion == 1)) return base::Fail(ErrBillingTerm);
  } else if (UntilDeleted ? EndSlot != kUntilDeletedEnd
                          : EndSlot != StartSlot + policy::MonthlyLeaseSlots(cfg.ChainID)) {
    return base::Fail(ErrBillingTerm);
  }
  if (cfg.IsCommittee() && Revision == 0 && ID != initialCommitment(*this)) {
    return base::Fail(ErrInitialLease);
  }
  return VerifySignature();
}

base::Status Lease::VerifySignature() const {
  if (Version != kLeaseVersion || !validChainID(ChainID) || !validHash(GenesisID) ||
      !validHash(ID) || OwnerPublicKey.size() != 32 || Signature.size() != 64) {
    return base::Fail(ErrLeaseHeader);
  }
  if (UntilDeleted && EndSlot != kUntilDeletedEnd) return base::Fail(ErrUpfrontEnd);
  // StartSlot >= EndSlot is tested first, so the subtraction cannot wrap.
  if (StartSlot >= EndSlot ||
      (!UntilDeleted && EndSlot - StartSlot > policy::MonthlyLeaseSlots(ChainID)) ||
      LogicalBytes > kMaxLogicalBytes || Assignments.empty() ||
      Assignments.size() > kMaxAssignments) {
    return base::Fail(ErrLeaseDuration);
  }
  if (!crypto::Ed25519Verify(OwnerPublicKey, signingBytes(*this), Signature)) {
    return base::Fail(ErrLeaseSignature);
  }
  EKV_CHECK(verifyPlacements(*this));
  EKV_CHECK(checkSpread(*this));
  return validateStandby(*this);
}

std::vector<ledger::HostWeight> Lease::Weights() const {
  std::map<std::string, uint64_t> totals;
  // Sums over copies, so two copies paid to one address count twice.
  for (const Assignment& a : Assignments) totals[a.Address] += a.Size;
  return weights(totals);
}

std::string Lease::Owner() const { return wallet::AddressFromPublicKey(OwnerPublicKey); }

base::Result<Lease> DecodeLease(std::string_view text) {
  return json::Decode<Lease>(text, json::kStrict);
}

}  // namespace ekv::rewards
