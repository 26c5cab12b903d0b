// The engine's view of the node's own ledger. Every call takes the ledger's
// lock for itself, so the engine's mutex is always the outer one.
#pragma once

#include <string>
#include <vector>

#include "ledger/ledger.hpp"
#include "localfs/fs.hpp"
#include "rewards/chain.hpp"

namespace ekv::rewards {

// Adapts the concrete ledger to the interface the engine is configured with, so the engine can
// also run on another implementation, as the proof round tests do. The two Apply methods are the
// only non-const ones.
class NodeLedger final : public Ledger {
 public:
  // The ledger file is written through fs; both must outlive the view.
  explicit NodeLedger(ledger::Ledger& l, localfs::FileSystem& fs = localfs::Os())
      : l_(l), fs_(fs) {}

  ledger::Config Config() const override;
  // A caller that needs these fields to agree must take them from one call. Two calls lock
  // separately, and a block may land between them.
  LedgerState Snapshot() const override;
  uint64_t Nonce(const std::string& address) const override;
  ledger::Amount Balance(const std::string& address) const override;
  bool Banned(const std::string& address) const override;
  bool StarterOpen() const override;
  bool StoragePaid(const std::string& contract) const override;
  bool StoragePaidBy(const std::string& contract, const std::string& address) const override;
  bool HasConfirmedContract(const std::string& contract) const override;
  std::pair<ledger::Transaction, bool> StoragePayment(const std::string& contract) const override;
  size_t PaidContractCount() const override;
  uint64_t Height() const override;
  std::pair<ledger::Block, bool> BlockAt(uint64_t height) const override;
  base::Result<ledger::Amount> StoragePriceForTerm(uint64_t logical_bytes,
                                                   bool until_deleted) const override;
  base::Status CheckVoteForSlot(const ledger::Transaction& vote, uint64_t slot) const override;
  uint64_t ActiveVoteWindow() const override;
  base::Status CheckStorageRateForSlot(const ledger::Transaction& tx, uint64_t slot) const override;
  base::Result<ledger::Block> MakeCapacityBlock(
      uint64_t slot, const std::vector<ledger::Transaction>& txs,
      const std::vector<ledger::HostWeight>& verified,
      const std::vector<ledger::HostWeight>& occupied) const override;
  bool WelcomeClaimed(const std::string& address) const override;
  uint64_t NextWelcomeSlot() const override;
  base::Result<ledger::Block> MakeWelcomeBlock(uint64_t slot,
                                               const std::string& address) const override;
  // A proof round uses this one when the engine has no ledger path, and ApplyBlockAndSave when it
  // has one.
  base::Status ApplyBlock(const ledger::Block& b, int64_t now) override;
  base::Status ApplyBlockAndSave(const ledger::Block& b, int64_t now,
                                 const std::string& path) override;

 private:
  // Not owned. Constness does not reach through a reference, so const methods here may still call
  // non-const members of the ledger.
  ledger::Ledger& l_;
  // Used by ApplyBlockAndSave alone. With the constructor's default it is the object localfs::Os()
  // returns.
  localfs::FileSystem& fs_;
};

}  // namespace ekv::rewards
