// The service's view of the process's rewards engine.
#pragma once

#include <memory>

#include "chainnet/wire/engine.hpp"
#include "rewards/engine.hpp"

namespace ekv::chainnet {

// The engine must outlive the view.
std::unique_ptr<Engine> EngineView(rewards::Engine& engine);

}  // namespace ekv::chainnet
