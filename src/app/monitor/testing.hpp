// Test support: the network of a three-seat public test, everything a seat's
// monitor link asks of it. Tests only.
#pragma once

#include <cstdint>
#include <string>

#include "app/config/config.hpp"
#include "onion/tor.hpp"

namespace ekv::app::testing {

inline NetworkConfig SeatNetwork(const std::string& genesis_id, const std::string& chain_id,
                                 int64_t genesis_time) {
  NetworkConfig n;
  n.genesis_id = genesis_id;
  n.transport = "tor-mesh";
  n.ledger.ChainID = chain_id;
  n.ledger.GenesisTime = genesis_time;
  n.ledger.EconomyVersion = 3;
  for (int i = 1; i <= 3; ++i) {
    n.ledger.Committee.push_back(base::Bytes(32, static_cast<uint8_t>(i)));
    n.ledger.CommitteeAddresses.push_back("seat" + std::to_string(i));
    n.onion_seeds.push_back({.PeerID = "peer" + std::to_string(i),
                             .Hostname = onion::HostFromKey(base::Bytes(32, i + 10))});
  }
  return n;
}

}  // namespace ekv::app::testing
