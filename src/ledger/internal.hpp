// What the ledger's own tests share: a way to stand a ledger on a state that
// this build's blocks cannot reach yet (a grown committee, long proof
// histories).
#pragma once

#include "ledger/ledger.hpp"

namespace ekv::ledger {

struct LedgerTestAccess {
  static State& state(Ledger& l) { return l.state_; }
};

}  // namespace ekv::ledger
