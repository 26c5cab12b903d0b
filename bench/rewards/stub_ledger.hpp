// A ledger that answers the engine's questions with fixed values, so that a
// benchmark times the engine and not a chain.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "rewards/chain.hpp"

namespace ekv::bench {

// Takes the chain's place behind the engine, answering from a few public fields or from constants;
// only the storage price depends on an argument. Queries take no lock, so a benchmark sets the
// fields it needs before it hands the object to an engine. Checks and block application report
// success without changing anything, while the calls that would make a block fail.
class StubLedger final : public rewards::Ledger {
 public:
  explicit StubLedger(ledger::Config c) : cfg(std::move(c)) {}
  ledger::Config cfg;
  bool paid = false;       // every contract paid
  bool confirmed = false;  // every contract confirmed
  ledger::Amount balance = 1'000'000'000'000;
  // Not derived from paid: a benchmark with paid leases sets both, for example paid to true and
  // this to 256 for 256 leases.
  size_t paid_contracts = 0;
  ledger::Config Config() const override { return cfg; }
  rewards::LedgerState Snapshot() const override { return {}; }
  uint64_t Nonce(const std::string&) const override { return 0; }
  ledger::Amount Balance(const std::string&) const override { return balance; }
  bool Banned(const std::string&) const override { return false; }
  bool StarterOpen() const override { return false; }
  bool StoragePaid(const std::string&) const override { return paid; }
  bool StoragePaidBy(const std::string&, const std::string&) const override { return paid; }
  bool HasConfirmedContract(const std::string&) const override { return confirmed; }
  // Yields no transaction, even when paid is true.
  std::pair<ledger::Transaction, bool> StoragePayment(const std::string&) const override {
    return {{}, false};
  }
  size_t PaidContractCount() const override { return paid_contracts; }
  uint64_t Height() const override { return 0; }
  std::pair<ledger::Block, bool> BlockAt(uint64_t) const override { return {{}, false}; }
  base::Status CheckStorageRateForSlot(const ledger::Transaction&, uint64_t) const override {
    return base::Ok();
  }
  base::Result<ledger::Block> MakeCapacityBlock(
      uint64_t, const std::vector<ledger::Transaction>&, const std::vector<ledger::HostWeight>&,
      const std::vector<ledger::HostWeight>&) const override {
    return base::Fail("not used by this benchmark");
  }
  // One unit per byte whatever the flag, so 1,000 bytes cost 1,000 and the default balance covers
  // 10^12 bytes.
  base::Result<ledger::Amount> StoragePriceForTerm(uint64_t bytes, bool) const override {
    return bytes;
  }
  base::Status CheckVoteForSlot(const ledger::Transaction&, uint64_t) const override {
    return base::Ok();
  }
  uint64_t ActiveVoteWindow() const override { return 0; }
  bool WelcomeClaimed(const std::string&) const override { return true; }
  uint64_t NextWelcomeSlot() const override { return 0; }
  base::Result<ledger::Block> MakeWelcomeBlock(uint64_t, const std::string&) const override {
    return base::Fail("none");
  }
  // The block is dropped, so Height stays 0 and Snapshot stays empty afterwards.
  base::Status ApplyBlock(const ledger::Block&, int64_t) override { return base::Ok(); }
  base::Status ApplyBlockAndSave(const ledger::Block&, int64_t, const std::string&) override {
    return base::Ok();
  }
};

}  // namespace ekv::bench
