// Commit messages and attestation checks of a validator committee. The
// seat, quorum and ballot rules are members of Config.
#pragma once

#include <string_view>

#include "ledger/block.hpp"
#include "ledger/genesis.hpp"
#include "platform/crypto/ed25519_verified.hpp"

namespace ekv::ledger {

// The bytes every seat signs to commit a block at a ballot; the rotating
// form also pins the block's height and parent.
base::Bytes committeeMessage(std::string_view genesis_id, uint64_t ballot, const Block& b);

// verified, when given, spares signatures it has already verified.
bool verifyAttestation(const Config& cfg, base::ByteView message, const Attestation& a,
                       crypto::Ed25519Verified* verified = nullptr);
bool VerifyAttestation(const Config& cfg, const Block& b, const Attestation& a,
                       crypto::Ed25519Verified* verified = nullptr);

}  // namespace ekv::ledger
