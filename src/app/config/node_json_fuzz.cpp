// "node.json" and network profiles come from disk and from other people:
// decoding must never crash, what it accepts must encode, and that encoding
// must decode to itself; the network checks must never crash either, and
// accept the rewritten network whenever they accepted the decoded one.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/config/config.hpp"

using namespace ekv;

namespace {

std::vector<std::string> seedTexts() {
  app::LocalConfig dev;
  dev.version = 2;
  dev.network.genesis_id = std::string(64, 'a');
  dev.network.version = 6;
  dev.network.ledger.ChainID = "ekv-dev-fuzz";
  dev.network.ledger.GenesisTime = 1'699'999'200;
  dev.network.ledger.ValidatorPublicKey = base::Bytes(32, 3);
  dev.network.authority_peer_id = "12D3KooW9tHTtS3inCZiYykw4u5G4frbjVFqhkmJX12gSNCVeH3e";
  dev.allocation = 5'000'000'000;

  app::LocalConfig mesh = dev;
  mesh.network.transport = "tor-mesh";
  mesh.network.onion_seeds = {{"12D3KooWAZURKShphBXywtG1RtLSyRaEB5MrSPdW75hF2AeV7cGi",
                               "bmfqwcylbmfqwcylbmfqwcylbmfqwcylbmfqwcylbmfqwcylbmfqatid.onion"}};
  mesh.network.ledger.ValidatorPublicKey.clear();
  mesh.network.ledger.EconomyVersion = 3;
  mesh.network.ledger.CommitteeAddresses = {"ekv1a", "ekv1b"};
  mesh.network.authority_peer_id.clear();
  mesh.network.bootstrap = std::vector<std::string>{};
  mesh.listen = std::vector<std::string>{"/ip4/0.0.0.0/tcp/4001", "<&>"};
  mesh.uploaders = std::vector<std::string>{};
  mesh.bootstrap_seeded = true;
  return {*app::encodeNodeConfig(dev), *app::encodeNodeConfig(mesh)};
}

}  // namespace

extern "C" size_t EkvFuzzSeedCount() { return 2; }
extern "C" const std::vector<uint8_t>* EkvFuzzSeed(size_t i) {
  static const std::vector<std::vector<uint8_t>> seeds = [] {
    std::vector<std::vector<uint8_t>> out;
    for (const std::string& t : seedTexts()) out.emplace_back(t.begin(), t.end());
    return out;
  }();
  return &seeds[i];
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  app::LocalConfig cfg;
  if (!app::decodeConfig(base::ByteView(data, size), cfg)) return 0;
  const bool valid = app::validateNetwork(cfg.network).has_value();
  auto text = app::encodeNodeConfig(cfg);
  if (!text) std::abort();
  app::LocalConfig back;
  if (!app::decodeConfig(base::AsBytes(*text), back)) std::abort();
  auto again = app::encodeNodeConfig(back);
  if (!again || *again != *text) std::abort();
  if (valid && !app::validateNetwork(back.network)) std::abort();
  return 0;
}
