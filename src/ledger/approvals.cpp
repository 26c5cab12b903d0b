/*
 * Makes and checks the committee's approvals of a block under a rotating configuration. Signer and
 * checkers build the same message from the genesis ID and the block, and all use ballot 0, so the
 * three functions must change together.
 */
#include "ledger/approvals.hpp"

#include <algorithm>
#include <vector>

#include "ledger/committee.hpp"
#include "ledger/internal.hpp"
#include "ledger/ledger.hpp"
#include "wallet/wallet.hpp"

namespace ekv::ledger {

base::Result<Attestation> SignApproval(const Config& cfg, const Block& b, const wallet::Wallet* w) {
  // A block that already carries approvals, a certificate or a signature is refused: approving
  // comes first.
  if (!cfg.Rotating() || w == nullptr || b.ChainID != cfg.ChainID || !b.Approvals.empty() ||
      !b.Certificate.empty() || !b.Signature.empty()) {
    return base::Fail(ErrInvalidApproval);
  }
  const auto key = w->PublicKey();
  const base::Bytes pub(key.begin(), key.end());
  const auto [seat, ok] = cfg.CommitteeIndex(pub);
  if (!ok) return base::Fail(ErrApprovalSigner);
  const auto sig = w->Sign(approvalMessage(GenesisID(cfg), b));
  return Attestation{0, seat, pub, base::Bytes(sig.begin(), sig.end())};
}

bool VerifyApproval(const Config& cfg, const Block& b, const Attestation& a,
                    crypto::Ed25519Verified* verified) {
  return cfg.Rotating() && b.ChainID == cfg.ChainID && a.Ballot == 0 &&
         verifyAttestation(cfg, approvalMessage(GenesisID(cfg), b), a, verified);
}

bool CheckApprovals(const Config& cfg, const Block& b, crypto::Ed25519Verified* verified) {
  if (!cfg.Rotating()) return b.Approvals.empty();
  if (b.ChainID != cfg.ChainID || b.Approvals.size() < static_cast<size_t>(cfg.Quorum()) ||
      b.Approvals.size() > static_cast<size_t>(cfg.CommitteeSize())) {
    return false;
  }
  const base::Bytes msg = approvalMessage(GenesisID(cfg), b);
  std::vector<bool> seen(kMaxSeats);
  for (const auto& a : b.Approvals) {
    // The seat bound must be tested before seen is indexed. A repeated seat or one bad approval
    // fails the whole block, even if the rest reach the quorum.
    if (a.Ballot != 0 || a.Member >= kMaxSeats || seen[a.Member] || a.PublicKey.size() != 32 ||
        !verifyAttestation(cfg, msg, a, verified)) {
      return false;
    }
    seen[a.Member] = true;
  }
  return true;
}

uint16_t starterIndex(const Config& cfg) {
  const auto& list = cfg.CommitteeAddresses;
  // Needs a sorted list. An absent address gives its insertion point, so with three addresses the
  // result can be 3; it does not prove membership.
  const auto i = std::lower_bound(list.begin(), list.end(), cfg.TestStarter) - list.begin();
  return static_cast<uint16_t>(std::min<ptrdiff_t>(i, UINT16_MAX));
}

}  // namespace ekv::ledger
