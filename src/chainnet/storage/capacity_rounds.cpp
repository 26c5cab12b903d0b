/*
 * Reads the ledger's configuration afresh on each call to decide whether shared capacity and
 * upload reservations apply, and wires up the object that runs the rounds. A committee on economy
 * version 3 has reservations outright; otherwise they follow the shared rule, which needs a test
 * starter, one of two chain prefixes and a starter no longer open.
 */
#include "chainnet/storage/capacity_rounds.hpp"

namespace ekv::chainnet {

bool sharedCapacityEnabled(const ledger::Ledger& l) {
  const ledger::Config cfg = l.Config();
  return !cfg.TestStarter.empty() && cfg.IsCommittee() &&
         (cfg.EconomyVersion == 2 || cfg.EconomyVersion == 3) &&
         (cfg.ChainID.starts_with("ekv-lab-public-v2-") ||
          cfg.ChainID.starts_with("ekv-lab-public-v1-")) &&
         !l.StarterOpen();
}

bool uploadReservationsEnabled(const ledger::Ledger& l) {
  const ledger::Config cfg = l.Config();
  if (cfg.IsCommittee() && cfg.EconomyVersion == 3) return true;
  return sharedCapacityEnabled(l);
}

CapacityRounds::CapacityRounds(Node* node, const wallet::Wallet* wallet, ledger::Ledger* ledger,
                               Engine* engine, std::string genesis, base::TaskGroup& tasks,
                               Agreement& agreement, Seams seams)
    : node_(node),
      wallet_(wallet),
      ledger_(ledger),
      engine_(engine),
      genesis_(std::move(genesis)),
      tasks_(&tasks),
      agreement_(&agreement),
      seams_(std::move(seams)) {}

}  // namespace ekv::chainnet
