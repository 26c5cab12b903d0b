// Equivocation penalties and bans: the ledger's members live in ledger.hpp
// (Banned, MakePenaltyBlock, SanctionedContracts); these are their failures.
#pragma once

#include "platform/base/error.hpp"

namespace ekv::ledger {

inline const base::Sentinel ErrEvidence{"missing or invalid competing signed commitments"};
inline const base::Sentinel ErrSanctioned{"sanction already recorded"};

}  // namespace ekv::ledger
