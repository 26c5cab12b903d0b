#pragma once

#include <cstdint>

#include "app/transfer/flows.hpp"

namespace ekv::app {

// One sample of d bytes per second applied to s.
FlowRate nextRate(FlowRate s, int64_t d);

}  // namespace ekv::app
