// Evidence approvals that rotating networks require on every committee
// block, and the test starter's seat.
#pragma once

#include <cstdint>

#include "ledger/block.hpp"
#include "ledger/genesis.hpp"

namespace ekv::wallet {
class Wallet;
}

namespace ekv::ledger {

inline const base::Sentinel ErrInvalidApproval{"invalid evidence approval"};
inline const base::Sentinel ErrApprovalSigner{"approval requires an active signer"};

// An approval by the wallet's active seat of an unsigned proposal.
base::Result<Attestation> SignApproval(const Config& cfg, const Block& b, const wallet::Wallet* w);
bool VerifyApproval(const Config& cfg, const Block& b, const Attestation& a,
                    crypto::Ed25519Verified* verified = nullptr);
// Whether the block carries enough valid approvals of distinct seats (and none
// at all off rotating networks).
bool CheckApprovals(const Config& cfg, const Block& b, crypto::Ed25519Verified* verified = nullptr);
uint16_t starterIndex(const Config& cfg);

}  // namespace ekv::ledger
