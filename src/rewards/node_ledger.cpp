/*
 * Lets the rewards engine read and extend the node's ledger by handing calls to the ledger object
 * behind l_, with no state of its own kept between calls. Snapshot narrows the shared state to
 * three fields and MakeWelcomeBlock folds a block and its status into one result; the other
 * methods return the ledger's answer as it is. Adding a block takes two steps: a Make method
 * builds it, then the caller passes it to one of the two Apply methods. Only ApplyBlockAndSave
 * adds something the caller did not give, the file system the view was built with.
 */
#include "rewards/node_ledger.hpp"

namespace ekv::rewards {

ledger::Config NodeLedger::Config() const { return l_.Config(); }

// Three fields of the state the ledger shares, so the cost does not grow
// with the ledger.
LedgerState NodeLedger::Snapshot() const {
  // The three fields are read through one pointer, so they describe the same state even if another
  // thread applies a block meanwhile. Three separate ledger calls could straddle that block.
  const std::shared_ptr<const ledger::State> s = l_.Snapshot();
  return LedgerState{s->HasBlocks, s->LastSlot, s->ProofSlotSettled};
}

uint64_t NodeLedger::Nonce(const std::string& address) const { return l_.Nonce(address); }

ledger::Amount NodeLedger::Balance(const std::string& address) const { return l_.Balance(address); }

bool NodeLedger::Banned(const std::string& address) const { return l_.Banned(address); }

bool NodeLedger::StarterOpen() const { return l_.StarterOpen(); }

bool NodeLedger::StoragePaid(const std::string& contract) const { return l_.StoragePaid(contract); }

bool NodeLedger::StoragePaidBy(const std::string& contract, const std::string& address) const {
  return l_.StoragePaidBy(contract, address);
}

bool NodeLedger::HasConfirmedContract(const std::string& contract) const {
  return l_.HasConfirmedContract(contract);
}

std::pair<ledger::Transaction, bool> NodeLedger::StoragePayment(const std::string& contract) const {
  return l_.StoragePayment(contract);
}

size_t NodeLedger::PaidContractCount() const { return l_.PaidContractCount(); }

uint64_t NodeLedger::Height() const { return l_.Height(); }

std::pair<ledger::Block, bool> NodeLedger::BlockAt(uint64_t height) const {
  return l_.BlockAt(height);
}

base::Result<ledger::Amount> NodeLedger::StoragePriceForTerm(uint64_t logical_bytes,
                                                             bool until_deleted) const {
  return l_.StoragePriceForTerm(logical_bytes, until_deleted);
}

base::Status NodeLedger::CheckVoteForSlot(const ledger::Transaction& vote, uint64_t slot) const {
  return l_.CheckVoteForSlot(vote, slot);
}

uint64_t NodeLedger::ActiveVoteWindow() const { return l_.ActiveVoteWindow(); }

base::Status NodeLedger::CheckStorageRateForSlot(const ledger::Transaction& tx,
                                                 uint64_t slot) const {
  return l_.CheckStorageRateForSlot(tx, slot);
}

base::Result<ledger::Block> NodeLedger::MakeCapacityBlock(
    uint64_t slot, const std::vector<ledger::Transaction>& txs,
    const std::vector<ledger::HostWeight>& verified,
    const std::vector<ledger::HostWeight>& occupied) const {
  return l_.MakeCapacityBlock(slot, txs, verified, occupied);
}

bool NodeLedger::WelcomeClaimed(const std::string& address) const {
  return l_.WelcomeClaimed(address);
}

uint64_t NodeLedger::NextWelcomeSlot() const { return l_.NextWelcomeSlot(); }

base::Result<ledger::Block> NodeLedger::MakeWelcomeBlock(uint64_t slot,
                                                         const std::string& address) const {
  // On failure the block half of the pair is dropped, so a caller cannot pick up a half-built
  // block together with the error.
  auto [b, shaped] = l_.MakeWelcomeBlock(slot, address);
  if (!shaped) return base::Fail(shaped.error());
  return b;
}

base::Status NodeLedger::ApplyBlock(const ledger::Block& b, int64_t now) {
  return l_.ApplyBlock(b, now);
}

base::Status NodeLedger::ApplyBlockAndSave(const ledger::Block& b, int64_t now,
                                           const std::string& path) {
  // The write goes through fs_, which lets a test make it fail. A failed write comes back as an
  // error and leaves the ledger's height unchanged.
  return l_.ApplyBlockAndSave(b, now, path, fs_);
}

}  // namespace ekv::rewards
