// The public-test distributions: the profile rules, the service folder and
// the portable package's check against the saved node.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/distribution/distribution.hpp"
#include "ledger/genesis.hpp"
#include "localfs/fault_fs.hpp"
#include "onion/tor.hpp"
#include "platform/json/json.hpp"
#include "wallet/wallet.hpp"

namespace ekv::app {
namespace {

namespace fs = std::filesystem;

// Three distinct peer IDs. kPeer serves the first relay; kAuthority names the network's authority
// and also serves the first extra relay, so one ID may hold both roles.
const std::string kPeer = "12D3KooWBEfNkTMvcAWFLnm5nsbdtBHrcfTsB2VhhAMoby6UawVn";
const std::string kAuthority = "12D3KooWAHoEkEqnKzM5PXFygh2movVBCSX3k8tDsT2cneU68Gyt";
const std::string kThird = "12D3KooWBNVy34Hwnm6hcyG6fUFUTvqP6ytGX9sLoyh7ijBg5c9C";

// Repeats one byte 32 times as the key, so the same n gives the same host again and the tests need
// no stored host names.
std::string host(uint8_t n) { return onion::HostFromKey(base::Bytes(32, n)); }

// A "tor-relay" public test network with one relay per onion host.
NetworkConfig relayNetwork(std::string chain = "ekv-lab-public-v2-relay-test", int extras = 0) {
  NetworkConfig n;
  n.transport = "tor-relay";
  n.onion_host = host(21);
  n.version = 6;
  n.ledger.ChainID = std::move(chain);
  n.ledger.GenesisTime = 1'700'000'000;
  n.ledger.ValidatorPublicKey = base::Bytes(32, 7);
  n.authority_peer_id = kAuthority;
  std::vector<std::string> relays{"/ip4/127.0.0.1/tcp/31082/p2p/" + kPeer};
  // Each extra adds one host and one relay at the next port: with extras = 2, keys 22 and 23 pair
  // with ports 31083 and 31084. A third extra would reuse kThird, so a larger count needs more
  // peer IDs.
  for (int i = 0; i < extras; ++i) {
    n.extra_onions.push_back(host(static_cast<uint8_t>(22 + i)));
    relays.push_back("/ip4/127.0.0.1/tcp/" + std::to_string(31083 + i) + "/p2p/" +
                     (i == 0 ? kAuthority : kThird));
  }
  n.bootstrap = relays;
  n.relays = relays;
  // Computed last, since it depends on the ledger fields set above. Fields outside the ledger can
  // change later without making it stale.
  n.genesis_id = ledger::GenesisID(n.ledger);
  return n;
}

std::string bytesOf(const NetworkConfig& n) { return *json::Encode(n); }

// Folds success into "ok", so a table row can state acceptance and refusal in the same column.
std::string errorText(const base::Result<NetworkConfig>& r) {
  return r ? "ok" : r.error().Message();
}

TEST(PublicTestProfile, TheChainAndTheRendezvousRules) {
  NetworkConfig upper = relayNetwork("ekv-lab-public-v2-relay-test", 2);
  // Raises just the first letter and stops. Digits are skipped, because they have no upper case
  // and would leave the host unchanged.
  for (char& ch : upper.extra_onions[1]) {
    if (ch >= 'a' && ch <= 'z') {
      ch = static_cast<char>(ch - 'a' + 'A');
      break;
    }
  }
  NetworkConfig internet = relayNetwork();
  internet.transport = "internet";
  internet.onion_host.clear();
  internet.bootstrap = std::vector<std::string>{"/ip4/1.2.3.4/tcp/4001/p2p/" + kPeer};
  internet.relays = {"/ip4/1.2.3.4/tcp/4001/p2p/" + kPeer};
  struct Case {
    std::string name;
    NetworkConfig net;
    std::string want;
  };
  const Case cases[] = {
      {"a lab chain outside the public prefixes", relayNetwork("ekv-lab-relay-test"),
       "public test releases require a public beta test-EKV genesis"},
      {"a first-generation public chain", relayNetwork("ekv-lab-public-v1-relay-test"), "ok"},
      {"tor-relay with valid hosts", relayNetwork("ekv-lab-public-v2-relay-test", 2), "ok"},
      // The profile format already refuses the host, before the release's
      // own rule on it.
      {"an upper-case letter in the second extra host", upper,
       "invalid Kestrowin network profile: invalid or duplicate onion relay"},
      {"a network without Tor", internet,
       "public test releases require pinned Tor rendezvous addresses"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NetworkConfig n = c.net;
    // Keeps the ID in step with the ledger, so that a row is judged by the rule it names and not
    // by a stale genesis. A new row may therefore edit the ledger freely.
    n.genesis_id = ledger::GenesisID(n.ledger);
    EXPECT_EQ(errorText(PublicTestProfile(base::AsBytes(bytesOf(n)))), c.want);
  }
}

// One installation on disk: the app folder and the data folder under a temporary directory of its
// own. Each scenario builds a new Package, so files saved by one can't decide the outcome of
// another.
struct Package {
  localfs::testing::TempDir dir{"ekv-public"};
  fs::path app() const { return fs::path(dir.path()) / "app"; }
  fs::path root() const { return fs::path(dir.path()) / "data"; }
  Construction build() const {
    Construction c;
    c.settings.distribution = std::string(kPortablePublicDistribution);
    c.settings.embedded_shared_profile = "null";
    c.executable = (app() / "kestrowin").string();
    return c;
  }
  void pack(const NetworkConfig& n) const {
    fs::create_directories(app());
    std::ofstream(app() / kPortableProfileFile, std::ios::binary) << bytesOf(n);
  }
  // Files n under the default network's genesis, whatever genesis n itself has. A conflicting node
  // thus lies exactly where the service for the default pack looks; filed under its own ID it
  // would go unnoticed.
  void save(const NetworkConfig& n) const {
    LocalConfig cfg;
    cfg.version = 2;
    cfg.network = n;
    cfg.allocation = 5'000'000'000;
    const fs::path dir = root() / "public-testnet" / relayNetwork().genesis_id;
    fs::create_directories(dir);
    std::ofstream(dir / "node.json", std::ios::binary) << *json::Encode(cfg);
  }
};

TEST(PortablePublicDesktop, ThePackAndTheSavedNodeMustAgree) {
  const NetworkConfig net = relayNetwork();
  {
    Package p;
    auto svc = newPortablePublicDesktop(p.root().string(), p.app().string(), p.build());
    ASSERT_FALSE(svc);
    EXPECT_EQ(svc.error().Message(),
              "extract the complete participant ZIP from the network operator. The package needs "
              "kestrowin-public-test.json beside the app");
  }
  {
    Package p;
    fs::create_directories(p.app());
    // One byte more than 1,048,576. The expected prefix speaks of reading, so the size is refused
    // there and the blanks never count as a malformed profile.
    std::ofstream(p.app() / kPortableProfileFile) << std::string(1'048'577, ' ');
    auto svc = newPortablePublicDesktop(p.root().string(), p.app().string(), p.build());
    ASSERT_FALSE(svc);
    EXPECT_TRUE(svc.error().Message().starts_with("read the participant package profile: "))
        << svc.error().Message();
  }
  {
    // No saved node, then the same network saved: both open, public and fixed.
    Package p;
    p.pack(net);
    // Pass 0 finds no node.json; the save at the end of its body gives pass 1 one to compare with
    // the pack.
    for (int pass = 0; pass < 2; ++pass) {
      auto svc = newPortablePublicDesktop(p.root().string(), p.app().string(), p.build());
      ASSERT_TRUE(svc) << svc.error().Message();
      EXPECT_TRUE((*svc)->public_testnet_);
      EXPECT_EQ((*svc)->DataDir(), (p.root() / "public-testnet" / net.genesis_id).string());
      ASSERT_TRUE((*svc)->fixed_network_);
      EXPECT_EQ((*svc)->fixed_network_->genesis_id, net.genesis_id);
      EXPECT_FALSE((*svc)->test_kit_signer_);
      p.save(net);
    }
  }
  // A different chain ID changes the genesis. The two variants after it keep net's genesis and
  // differ in authority or transport, which shows that equal genesis IDs alone don't make a saved
  // node match.
  NetworkConfig other_genesis = relayNetwork("ekv-lab-public-v2-other");
  NetworkConfig other_authority = net;
  other_authority.authority_peer_id = kPeer;
  NetworkConfig other_transport = net;
  other_transport.transport = "internet";
  other_transport.onion_host.clear();
  for (const NetworkConfig* saved : {&other_genesis, &other_authority, &other_transport}) {
    Package p;
    p.pack(net);
    p.save(*saved);
    auto svc = newPortablePublicDesktop(p.root().string(), p.app().string(), p.build());
    ASSERT_FALSE(svc);
    EXPECT_EQ(svc.error().Message(),
              "this participant pack conflicts with the network saved for this wallet. Reopen the "
              "original pack");
  }
}

}  // namespace
}  // namespace ekv::app
