// What the engine asks of the node's ledger and of the network node. Each
// ledger query takes the ledger's own read lock and returns copies; the block
// operations take its write lock (the engine's mutex is always taken first).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ledger/block.hpp"
#include "ledger/genesis.hpp"
#include "ledger/money.hpp"
#include "ledger/transaction.hpp"
#include "platform/base/async.hpp"
#include "platform/base/context.hpp"
#include "proof/proof.hpp"

namespace ekv::rewards {

// The fields of the ledger's state that the engine reads.
struct LedgerState {
  bool HasBlocks = false;
  uint64_t LastSlot = 0;
  uint64_t ProofSlotSettled = 0;
};

class Ledger {
 public:
  virtual ~Ledger() = default;
  virtual ledger::Config Config() const = 0;
  virtual LedgerState Snapshot() const = 0;
  virtual uint64_t Nonce(const std::string& address) const = 0;
  virtual ledger::Amount Balance(const std::string& address) const = 0;
  // Always false off community chains.
  virtual bool Banned(const std::string& address) const = 0;
  // Whether the test starter's opening blocks are still being made.
  virtual bool StarterOpen() const = 0;
  virtual bool StoragePaid(const std::string& contract) const = 0;
  virtual bool StoragePaidBy(const std::string& contract, const std::string& address) const = 0;
  virtual bool HasConfirmedContract(const std::string& contract) const = 0;
  // The confirmed storage payment of a contract, and how many contracts have one.
  virtual std::pair<ledger::Transaction, bool> StoragePayment(
      const std::string& contract) const = 0;
  virtual size_t PaidContractCount() const = 0;
  // The tip's height, and a copy of the block at a height (from 1).
  virtual uint64_t Height() const = 0;
  virtual std::pair<ledger::Block, bool> BlockAt(uint64_t height) const = 0;
  virtual base::Result<ledger::Amount> StoragePriceForTerm(uint64_t logical_bytes,
                                                           bool until_deleted) const = 0;
  virtual base::Status CheckVoteForSlot(const ledger::Transaction& vote, uint64_t slot) const = 0;
  virtual uint64_t ActiveVoteWindow() const = 0;
  // Whether a storage payment's price still holds for settlement in the slot.
  virtual base::Status CheckStorageRateForSlot(const ledger::Transaction& tx,
                                               uint64_t slot) const = 0;
  // The unsigned settlement block of a slot.
  virtual base::Result<ledger::Block> MakeCapacityBlock(
      uint64_t slot, const std::vector<ledger::Transaction>& txs,
      const std::vector<ledger::HostWeight>& verified,
      const std::vector<ledger::HostWeight>& occupied) const = 0;
  virtual bool WelcomeClaimed(const std::string& address) const = 0;
  virtual uint64_t NextWelcomeSlot() const = 0;
  virtual base::Result<ledger::Block> MakeWelcomeBlock(uint64_t slot,
                                                       const std::string& address) const = 0;
  virtual base::Status ApplyBlock(const ledger::Block& b, int64_t now) = 0;
  // Writes the ledger file first; a failed write leaves memory unchanged.
  virtual base::Status ApplyBlockAndSave(const ledger::Block& b, int64_t now,
                                         const std::string& path) = 0;
};

// The network node's proof requests; the engine reaches hosts only here.
class Verifier {
 public:
  virtual ~Verifier() = default;
  virtual base::Task<base::Result<proof::Proof>> RequestProof(base::Context ctx, std::string peer,
                                                              std::string hash, uint32_t index) = 0;
};

// Optional: several leaves of one piece in one request.
class BatchVerifier {
 public:
  virtual ~BatchVerifier() = default;
  virtual base::Task<base::Result<std::vector<proof::Proof>>> RequestProofs(
      base::Context ctx, std::string peer, std::string hash, std::vector<uint32_t> indices) = 0;
};

}  // namespace ekv::rewards
