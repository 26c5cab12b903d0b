// Network profiles come from invitations and files beside the application:
// Parse must never crash, and what it accepts must be accepted again after
// writing it back.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "onion/tor.hpp"
#include "platform/libp2p/core/peer_id.hpp"
#include "sharedprofile/sharedprofile.hpp"

using namespace ekv;
using sharedprofile::Network;

namespace {

std::string peer(uint8_t n) { return libp2p::PeerId::FromEd25519(base::Bytes(32, n)).ToString(); }

// One valid profile for each transport, so the fuzzer starts behind the header checks on all four
// paths. The internet and relay profiles are copies of the LAN one with only their routing
// changed.
std::vector<Network> seedProfiles() {
  Network lan;
  lan.GenesisID = std::string(64, 'a');
  lan.Version = 6;
  lan.Ledger.ChainID = "ekv-lab-fuzz";
  lan.Ledger.GenesisTime = 1'700'000'000;
  lan.Ledger.ValidatorPublicKey = base::Bytes(32, 3);
  lan.AuthorityPeerID = peer(1);
  lan.Bootstrap = {"/ip4/192.168.1.7/tcp/47000/p2p/" + peer(1)};

  Network internet = lan;
  internet.Transport = "internet";
  internet.Bootstrap = {"/ip6/2606:4700::1111/tcp/443/p2p/" + peer(2)};
  internet.Relays = {"/ip4/8.8.8.8/tcp/4001/p2p/" + peer(3)};

  Network relay = lan;
  relay.Transport = "tor-relay";
  relay.OnionHost = onion::HostFromKey(base::Bytes(32, 4));
  relay.Bootstrap = relay.Relays = {"/ip4/127.0.0.1/tcp/31082/p2p/" + peer(4)};

  Network mesh;
  mesh.Transport = "tor-mesh";
  mesh.OnionSeeds = {{peer(5), onion::HostFromKey(base::Bytes(32, 5))},
                     {peer(6), onion::HostFromKey(base::Bytes(32, 6))}};
  mesh.GenesisID = std::string(64, 'b');
  mesh.Version = 6;
  mesh.Ledger.EconomyVersion = 3;
  // After the pair prefix come 27 characters: s, 1, a dash and 24 hex digits. The s calls for
  // exactly two onion seeds, and a pair chain also needs a genesis time on a full hour.
  mesh.Ledger.ChainID = "ekv-lab-public-v2-community-pair-v1-s1-0123456789abcdef01234567";
  mesh.Ledger.GenesisTime = 1'699'999'200;
  mesh.Ledger.CommitteeAddresses = {"ekv1a", "ekv1b"};
  return {lan, internet, relay, mesh};
}

}  // namespace

// Must match the number of profiles in seedProfiles. EkvFuzzSeed does not check its index, so
// callers stay below this count.
extern "C" size_t EkvFuzzSeedCount() { return 4; }
extern "C" const std::vector<uint8_t>* EkvFuzzSeed(size_t i) {
  // Built once and kept for the life of the process, so the returned pointers stay valid.
  static const std::vector<std::vector<uint8_t>> seeds = [] {
    std::vector<std::vector<uint8_t>> out;
    for (const Network& n : seedProfiles()) {
      std::string text = *sharedprofile::Encode(n);
      out.emplace_back(text.begin(), text.end());
    }
    return out;
  }();
  return &seeds[i];
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Network n;
  if (!sharedprofile::Parse(base::ByteView(data, size), n)) return 0;
  // Parse has to enforce the limit of eight itself; reaching this line with more means a check was
  // missed.
  if (n.OnionHosts().size() > 8 || n.Bootstrap.size() > 8 || n.Relays.size() > 8) std::abort();
  auto again = sharedprofile::Encode(n);
  if (!again) std::abort();
  Network back;
  if (!sharedprofile::Parse(base::AsBytes(*again), back)) std::abort();
  // The texts are compared and not the input, which may differ in spacing or member order. Once
  // written, a profile must come out the same each time.
  if (*sharedprofile::Encode(back) != *again) std::abort();
  return 0;
}
