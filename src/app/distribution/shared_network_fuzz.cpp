// A fixed network's profile comes from a file beside the application or from
// an invitation: the checks must never crash, what they accept must name its
// genesis in canonical form, and its rewritten form must pass them again.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/distribution/distribution.hpp"
#include "ledger/ledger.hpp"
#include "platform/encoding/encoding.hpp"

using namespace ekv;

namespace {

std::string seedText() {
  app::NetworkConfig n;
  n.version = 6;
  n.ledger.ChainID = "ekv-dev-fuzz";
  n.ledger.GenesisTime = 1'699'999'200;
  n.ledger.ValidatorPublicKey = base::Bytes(32, 3);
  n.genesis_id = ledger::GenesisID(n.ledger);
  n.authority_peer_id = "12D3KooW9tHTtS3inCZiYykw4u5G4frbjVFqhkmJX12gSNCVeH3e";
  n.bootstrap = std::vector<std::string>{"/ip4/192.168.1.2/tcp/47000/p2p/" + n.authority_peer_id};
  return *json::Encode(n);
}

}  // namespace

extern "C" size_t EkvFuzzSeedCount() { return 1; }
extern "C" const std::vector<uint8_t>* EkvFuzzSeed(size_t) {
  static const std::vector<uint8_t> seed = [] {
    const std::string t = seedText();
    return std::vector<uint8_t>(t.begin(), t.end());
  }();
  return &seed;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto n = app::validatedSharedNetwork(base::ByteView(data, size));
  if (!n) return 0;
  auto raw = encoding::HexDecode(n->genesis_id);
  if (!raw || raw->size() != 32 || encoding::HexEncode(*raw) != n->genesis_id) std::abort();
  (void)app::checkLaunchProfile(*n);
  auto text = json::Encode(*n);
  if (!text || !app::validatedSharedNetwork(base::AsBytes(*text))) std::abort();
  return 0;
}
