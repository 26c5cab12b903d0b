// Engines that hold paid leases on a committee, and the custody golden
// script's records, for the custody tests.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "rewards/engine_testing.hpp"
#include "support/golden_lines.hpp"

namespace ekv::rewards::testing {

// "<kind> <name>" to the rest of the line, from tests/rewards/custody_golden.py.
inline const std::map<std::string, std::string>& CustodyGolden() {
  static const auto* out = new std::map<std::string, std::string>(
      support::GoldenLines(EKV_SOURCE_DIR "/tests/rewards/custody_golden.txt", 2));
  return *out;
}

// Lease n of an owner: piece 2n + 1 (100 bytes) on host 1 and piece 2n + 2
// (50 bytes) on host 2, so every n has its own content and ID.
inline Lease OwnedLease(const ledger::Config& cfg, char owner, int n, uint64_t start,
                        const std::string& spread = "") {
  Lease l = PlainLease(cfg, start);
  l.ID = Id(uint64_t(n));
  l.LogicalBytes = 118;
  l.Assignments = {Copy(2 * n + 1, 100, 1), Copy(2 * n + 2, 50, 2)};
  l.SpreadRoute = spread;
  EXPECT_TRUE(l.Sign(cfg, &W(owner)));
  return l;
}

// An engine whose leases are registered and then confirmed on its ledger.
struct Custodian {
  explicit Custodian(ledger::Config cfg) : env(std::move(cfg)) { e = env.Open(); }
  // Registers and confirms; the payment goes into a block of the ledger.
  Lease Hold(char owner, int n, const std::string& spread = "") {
    const Lease l = OwnedLease(cfg(), owner, n, EngineAccess::CurrentSlot(*e), spread);
    Confirm(l, owner);
    return l;
  }
  void Confirm(const Lease& l, char owner) {
    const std::string who = W(owner).Address();
    const ledger::Transaction pay = PaymentFor(cfg(), l, owner, env.led.nonces[who] + 1);
    EXPECT_TRUE(e->Register(l, pay)) << l.ID;
    Paid(l.ID, pay);
  }
  // What the ledger shows once a payment is in a block.
  void Paid(const std::string& id, const ledger::Transaction& pay) {
    env.led.nonces[pay.Sender()] = pay.Nonce;
    env.led.paid.insert(id);
    env.led.paid_by.insert({id, pay.Sender()});
    env.led.payments[id] = pay;
    ledger::Block b = ledger::testing::PlainBlock(cfg().ChainID);
    b.Transactions = {pay};
    env.led.blocks.push_back(b);
  }
  const ledger::Config& cfg() const { return env.led.cfg; }
  Persisted State() { return EngineAccess::State(*e); }
  Env env;
  std::unique_ptr<Engine> e;
};

}  // namespace ekv::rewards::testing
