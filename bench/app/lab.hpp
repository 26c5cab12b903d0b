// The lab network of the app's network tests (tests/support) under a
// benchmark: started, with a client funded by the lab grant, or the
// benchmark stops.
#pragma once

#include <memory>

#include "../support.hpp"
#include "support/lab_network.hpp"

namespace ekv::bench {

inline std::unique_ptr<app::testing::LabNode> fundedClient(app::testing::LabNetwork& net) {
  need(!net.validator.listen.empty(), "the validator did not start");
  auto client = net.join();
  need(!client->listen.empty(), "the client did not start");
  net.welcome(client->address);
  need(net.funded(*client), "the lab grant never arrived");
  return client;
}

}  // namespace ekv::bench
