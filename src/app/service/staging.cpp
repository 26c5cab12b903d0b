/*
 * Builds the gate on the first call; later calls share it.
 */
#include "app/service/staging.hpp"

namespace ekv::app {

StagedWriteGate& stagedWrites() {
  static StagedWriteGate gate(kStagedWriteSlots);
  return gate;
}

}  // namespace ekv::app
