// The committee's capacity rounds on one running node: the member's signed
// report and vault sample, the organizer's collection of them, the candidate
// block every member rebuilds, and the settlement of closed slots. The
// service owns it and hands it the committee agreement and what the spine
// holds; it refers to them and to the node, wallet, ledger and engine and
// owns none of them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "chainnet/committee/agreement.hpp"
#include "chainnet/committee/proposer_gate.hpp"
#include "chainnet/committee/roster.hpp"
#include "chainnet/wire/engine.hpp"
#include "chainnet/wire/identity.hpp"
#include "chainnet/wire/messages.hpp"
#include "chainnet/wire/node.hpp"
#include "ledger/ledger.hpp"
#include "platform/base/context.hpp"
#include "platform/base/task_group.hpp"
#include "wallet/wallet.hpp"

namespace ekv::chainnet {

// Both follow the ledger's configuration at the moment of the call.
bool sharedCapacityEnabled(const ledger::Ledger& l);
bool uploadReservationsEnabled(const ledger::Ledger& l);

class CapacityRounds {
 public:
  // What the rounds ask of the service beyond the committee agreement.
  struct Seams {
    // Whether the engine may decide on the committee's behalf.
    std::function<bool()> authority;
    // Held across the whole of one settlement round.
    coordinatorGate* gate = nullptr;
    // Whether members observed a slot up to the given one alone (it reads
    // the ledger and checks signatures), and the settlement of those slots.
    std::function<bool(const std::vector<member>&, uint64_t)> soloDue;
    std::function<base::Task<base::Status>(base::Context, std::vector<member>, uint64_t)>
        settleSolo;
  };

  // Spawns into tasks, which must outlive it, and asks the committee
  // through agreement, which must too. engine may be null.
  CapacityRounds(Node* node, const wallet::Wallet* wallet, ledger::Ledger* ledger, Engine* engine,
                 std::string genesis, base::TaskGroup& tasks, Agreement& agreement, Seams seams);
  CapacityRounds(const CapacityRounds&) = delete;
  CapacityRounds& operator=(const CapacityRounds&) = delete;

  // Whether a round is current here, the member's report, pair vault
  // samples and the candidate block every member rebuilds.
  bool capacityWindow(uint64_t slot, const std::string& parent);
  base::Task<response> reportCapacity(std::string peer, request r);
  // Verifies every sample's signature: callers run it off the I/O threads.
  bool checkPairSamples(const sampleSet& set, const std::string& parent, uint64_t slot,
                        const ledger::Config& cfg);
  base::Task<response> answerSample(std::string peer, request r);
  base::Task<sampleSet> collectPairSamples(CallContext ctx, uint64_t slot, std::string parent,
                                           Identity organizer);
  base::Task<base::Result<ledger::Block>> storageCandidate(base::Context ctx, uint64_t slot,
                                                           std::string parent,
                                                           std::vector<capacityReport> reports);
  // The periodic settlement of closed slots and its parts: one round for
  // one slot, the organizer's collection of reports, and the member's check
  // of a storage proposal.
  base::Task<base::Status> SettleCommitteeStorage(base::Context ctx);
  base::Task<base::Status> settleCommitteeSlot(base::Context ctx, uint64_t slot);
  base::Task<std::vector<capacityReport>> collectCapacity(base::Context ctx,
                                                          std::vector<member> members,
                                                          uint64_t slot, std::string parent);
  base::Task<base::Status> verifyCommitteeStorage(base::Context ctx,
                                                  std::vector<capacityReport> reports,
                                                  ledger::Block proposed);

 private:
  struct sampleCollection;
  base::Task<void> sampleWorker(std::shared_ptr<sampleCollection> c);
  base::Result<ledger::Block> candidateFromReports(uint64_t slot, const std::string& parent,
                                                   const std::vector<capacityReport>& reports);

  Node* const node_;
  const wallet::Wallet* const wallet_;
  ledger::Ledger* const ledger_;
  Engine* const engine_;
  const std::string genesis_;
  base::TaskGroup* const tasks_;
  Agreement* const agreement_;
  const Seams seams_;
  // The slot after the one whose settlement is still to be retried; 0 for none.
  std::atomic<uint64_t> lastAttempt_{0};
};

}  // namespace ekv::chainnet
