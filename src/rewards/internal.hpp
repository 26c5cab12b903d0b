// Shared by the package's sources and tests only.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "ledger/genesis.hpp"
#include "rewards/lease.hpp"

namespace ekv::rewards {

inline constexpr std::string_view kLeaseTag = "EKV/v5/lease";

base::Bytes signingBytes(const Lease& l);
std::string initialCommitment(const Lease& l);
base::Status verifyPlacements(const Lease& l);
base::Status checkSpread(const Lease& l);
base::Status validateStandby(const Lease& l);
bool validHash(std::string_view s);
bool validPeerID(std::string_view s);
bool standbyNetwork(const ledger::Config& cfg);
std::vector<ledger::HostWeight> weights(const std::map<std::string, uint64_t>& totals);

// Data pieces per stripe of a recovery layout of r hosts (0 outside 3..10).
uint64_t recoveryDataPieces(uint64_t r);

}  // namespace ekv::rewards
