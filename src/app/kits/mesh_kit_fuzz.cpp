// A test seat file comes from a participant package or from a file the user
// picks: its reading must never crash, and a seat it accepts must hold a
// committee seat and have a meeting point on the network.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/kits/kits.hpp"
#include "wallet/wallet.hpp"

using namespace ekv;

namespace {

struct Fixture {
  wallet::Wallet seat = *wallet::Wallet::FromMnemonic(
      "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
      "about",
      "");
  app::NetworkConfig net;
  Fixture() {
    net.transport = "tor-mesh";
    net.ledger.ChainID = "ekv-lab-public-v2-fuzz";
    net.ledger.GenesisTime = 1'700'000'000;
    net.ledger.CommitteeAddresses = {seat.Address()};
    net.ledger.TestStarter = seat.Address();
    net.genesis_id = ledger::GenesisID(net.ledger);
    auto point = app::MeshSeedFor(&seat, net.ledger);
    net.onion_seeds.push_back({.PeerID = point->first, .Hostname = point->second});
  }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

}  // namespace

extern "C" size_t EkvFuzzSeedCount() { return 1; }
extern "C" const std::vector<uint8_t>* EkvFuzzSeed(size_t) {
  static const std::vector<uint8_t> seed = [] {
    const std::string t = R"({"genesis":")" + fixture().net.genesis_id +
                          R"(","test_validator_phrase":")" + fixture().seat.Mnemonic() + R"("})";
    return std::vector<uint8_t>(t.begin(), t.end());
  }();
  return &seed;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > static_cast<size_t>(app::kMaxSeatBytes)) return 0;
  const app::NetworkConfig& n = fixture().net;
  auto kit = app::decodeMeshSigner(base::ByteView(data, size), n);
  if (!kit) return 0;
  const crypto::Ed25519PublicKey key = (*kit)->PublicKey();
  if (!n.ledger.CommitteeIndex(base::ByteView(key.data(), key.size())).second) std::abort();
  if (!app::MeshSeedFor(kit->get(), n.ledger)) std::abort();
  auto starter = app::validatedStarter(base::ByteView(data, size), n);
  if (!starter || (*starter)->Address() != (*kit)->Address()) std::abort();
  return 0;
}
