// The service's view of the process's network node.
#pragma once

#include <memory>

#include "chainnet/wire/node.hpp"
#include "p2p/node.hpp"

namespace ekv::chainnet {

// The node must outlive the view; the service holds both.
std::shared_ptr<Node> NodeView(std::shared_ptr<p2p::Node> node);

}  // namespace ekv::chainnet
