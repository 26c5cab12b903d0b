/*
 * Tests encoding, strict reading, atomic replacement and network validation of the node
 * configuration. Small builders make networks that pass validateNetwork, and the failing inputs
 * are mostly one of these, or its golden text, with a single edit, so a refusal can be traced to
 * that edit. Golden files fix the exact bytes, and the storage tests write to temporary
 * directories, with injected faults or a killed process where a write has to be interrupted.
 */
#include "app/config/config.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "ledger/ledger.hpp"
#include "localfs/fault_fs.hpp"
#include "localfs/localfs.hpp"
#include "onion/tor.hpp"
#include "p2p/host.hpp"
#include "platform/libp2p/core/peer_id.hpp"
#include "support/golden_lines.hpp"
#include "wallet/wallet.hpp"

namespace ekv::app {
namespace {

// One byte repeated 32 times gives a reproducible key. Different numbers therefore stand for
// different peers, hosts and addresses throughout the tests, with no random input.
base::Bytes key(uint8_t n) { return base::Bytes(32, n); }
std::string peer(uint8_t n) { return libp2p::PeerId::FromEd25519(key(n)).ToString(); }
std::string host(uint8_t n) { return onion::HostFromKey(key(n)); }

std::string golden(std::string_view name) {
  return support::GoldenText(std::filesystem::path(EKV_SOURCE_DIR "/src/app/config/golden") /
                             (std::string(name) + ".json"));
}

// The profiles of tests/genesis, with their genesis IDs as that script pins them.
NetworkConfig devnet() {
  NetworkConfig n;
  // This must equal what ledger::GenesisID computes from the ledger set below. Changing the ledger
  // without it turns every test built on devnet into an ErrGenesisMismatch.
  n.genesis_id = "cad448ba21d2f11bd88071ec5507cccb6824f679c20c8e4899e78191eacfd6ae";
  n.version = 6;
  n.ledger.ChainID = "ekv-dev-golden";
  n.ledger.GenesisTime = 1'699'999'200;
  for (uint8_t i = 1; i <= 32; ++i) n.ledger.ValidatorPublicKey.push_back(i);
  // validateNetwork only asks that this parses as a peer ID. It comes from key(1), not from the
  // validator key 1, 2, ... 32 above.
  n.authority_peer_id = peer(1);
  return n;
}

NetworkConfig mesh() {
  NetworkConfig n;
  // Two seeds for a committee of two. The validation test removes one of them to make the shared
  // profile parser refuse the network.
  n.onion_seeds = {{peer(11), host(11)}, {peer(12), host(12)}};
  n.transport = "tor-mesh";
  n.genesis_id = "a369d3e903444f253c8d605bc5131fcc0e3614541a4e81a82ebbfaac576bfbab";
  n.version = 6;
  n.ledger.EconomyVersion = 3;
  n.ledger.ChainID = "ekv-lab-public-v2-community-pair-v1-s1-0123456789abcdef01234567";
  n.ledger.GenesisTime = 1'699'999'200;
  n.ledger.CommitteeAddresses = {wallet::AddressFromPublicKey(key(1)),
                                 wallet::AddressFromPublicKey(key(2))};
  // Orders the addresses by value, so the list does not depend on the order in which the keys are
  // named above.
  std::sort(n.ledger.CommitteeAddresses.begin(), n.ledger.CommitteeAddresses.end());
  return n;
}

// A committee of three addresses without a transport.
NetworkConfig committee() {
  NetworkConfig n = devnet();
  n.genesis_id = "f5e03943086fc8891ddb0382fc5b65023213ec7bf507782678c6b6a9bcae0bda";
  // Drops the validator key inherited from devnet along with the other ledger fields. The
  // authority has to be cleared too, because validateNetwork refuses a committee that names one.
  n.ledger = {};
  n.ledger.ChainID = "ekv-lab-public-v1-golden";
  n.ledger.GenesisTime = 1'700'000'020;
  n.ledger.CommitteeAddresses = {wallet::AddressFromPublicKey(key(1)),
                                 wallet::AddressFromPublicKey(key(2)),
                                 wallet::AddressFromPublicKey(key(3))};
  std::sort(n.ledger.CommitteeAddresses.begin(), n.ledger.CommitteeAddresses.end());
  n.authority_peer_id.clear();
  return n;
}

// Uses a public address because the internet transport validates endpoints with allow_private
// false.
std::string publicEndpoint(std::string_view peer_id) {
  return "/ip4/8.8.8.8/tcp/4001/p2p/" + std::string(peer_id);
}

NetworkConfig internet() {
  NetworkConfig n = devnet();
  n.transport = "internet";
  n.bootstrap = std::vector<std::string>{publicEndpoint(peer(40))};
  n.relays = {publicEndpoint(peer(41))};
  return n;
}

// Leaves listen and uploaders absent, which is distinct from an empty list; a test that needs
// either one sets it afterwards.
LocalConfig node(NetworkConfig n, int64_t allocation) {
  LocalConfig c;
  c.version = 2;
  c.network = std::move(n);
  c.allocation = allocation;
  return c;
}

// What tests/.../golden/node_json.py writes for the same records.
std::vector<std::pair<const char*, LocalConfig>> goldenConfigs() {
  // The three records cover different encodings. The first leaves the optional lists absent, the
  // second fills them, and the third has an empty uploaders list, the characters <&> inside a
  // string, and bootstrap_seeded set, since that field is omitted while false. Other tests take
  // entry 1 and expect the mesh text, so the order matters.
  LocalConfig dev = node(devnet(), 5'000'000'000);
  LocalConfig pair = node(mesh(), 10'000'000'000);
  pair.listen = std::vector<std::string>{"/ip4/0.0.0.0/tcp/4001", "/ip6/::/tcp/4001"};
  pair.uploaders = std::vector<std::string>{peer(5), peer(6)};
  LocalConfig escapes = node(devnet(), 16'000'000'000'000);
  escapes.listen = std::vector<std::string>{"/dns4/a<&>b.example/tcp/1"};
  escapes.allow_private = true;
  escapes.uploaders = std::vector<std::string>{};
  escapes.bootstrap_seeded = true;
  return {{"devnet", dev}, {"mesh", pair}, {"escapes", escapes}};
}

TEST(NodeConfig, GoldenBytesFromTheIndependentEncoder) {
  for (const auto& [name, cfg] : goldenConfigs()) {
    SCOPED_TRACE(name);
    const std::string want = golden(name);
    ASSERT_FALSE(want.empty());
    auto text = encodeNodeConfig(cfg);
    ASSERT_TRUE(text) << text.error().Message();
    EXPECT_EQ(*text, want);

    // Decoding and encoding again must give the same bytes. The has_value checks keep an absent
    // list apart from an empty one, as in the third record, where uploaders is present with no
    // entries.
    LocalConfig back;
    ASSERT_TRUE(decodeConfig(base::AsBytes(want), back));
    EXPECT_EQ(*encodeNodeConfig(back), want);
    EXPECT_EQ(back.listen.has_value(), cfg.listen.has_value());
    EXPECT_EQ(back.uploaders.has_value(), cfg.uploaders.has_value());
    base::Status valid = validateNetwork(back.network);
    EXPECT_TRUE(valid) << valid.error().Message();
  }
}

TEST(NodeConfig, WrittenAtomicallyIntoTheDirectory) {
  localfs::testing::TempDir dir("ekv-app-config");
  const auto configs = goldenConfigs();
  ASSERT_TRUE(writeNodeConfig(dir.path(), configs[1].second));
  auto bytes = localfs::Read(dir.Path("node.json"), kMaxNetworkBytes);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(base::AsText(*bytes), golden("mesh"));

  // A failed write leaves the old file whole.
  localfs::testing::FaultFs fs;
  fs.FailAt(2, false);
  // The refused write carries the devnet record, so finding the mesh text afterwards proves that
  // the old content stayed.
  EXPECT_FALSE(writeNodeConfig(dir.path(), configs[0].second, fs));
  EXPECT_EQ(base::AsText(*localfs::Read(dir.Path("node.json"), kMaxNetworkBytes)), golden("mesh"));
}

TEST(NodeConfig, ReadFromTheDirectory) {
  localfs::testing::TempDir dir("ekv-app-config");
  // Nothing has been written yet, so the missing file must surface as a not-exist error that
  // callers can tell from a damaged configuration.
  EXPECT_TRUE(readNodeConfig(dir.path()).error().IsNotExist());
  const std::string good = golden("mesh");
  ASSERT_TRUE(localfs::AtomicWrite(dir.Path("node.json"), base::AsBytes(good)));
  auto cfg = readNodeConfig(dir.path());
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(*encodeNodeConfig(*cfg), good);

  std::string v3 = good;
  // The top-level version is encoded first, so find stops there and not inside the network object.
  // The 12 is the length of the text being replaced, quotes and space included.
  v3.replace(v3.find("\"version\": 2"), 12, "\"version\": 3");
  ASSERT_TRUE(localfs::AtomicWrite(dir.Path("node.json"), base::AsBytes(v3)));
  EXPECT_TRUE(readNodeConfig(dir.path()).error().Is(ErrUnsupportedConfig));

  // The added newlines are legal after the JSON value, so only the size limit can refuse this
  // file. Comparing messages shows that the read error comes through unchanged.
  const std::string big = good + std::string(kMaxNetworkBytes, '\n');
  ASSERT_TRUE(localfs::AtomicWrite(dir.Path("node.json"), base::AsBytes(big)));
  auto refused = readNodeConfig(dir.path());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            localfs::Read(dir.Path("node.json"), kMaxNetworkBytes).error().Message());
}

// node.json is replaced whole: under a power cut at every step of a write it
// holds the old or the new file, and killed mid-write never an older one than
// the last acknowledged.
TEST(NodeConfig, SurvivesPowerCutsAndSigkill) {
  localfs::testing::TempDir root("ekv-app-config");
  LocalConfig old_cfg = goldenConfigs()[1].second, new_cfg = old_cfg;
  // Makes old and new easy to tell apart: 10,000,000,000 against 110,000,000,000.
  new_cfg.allocation = 11 * old_cfg.allocation;
  for (bool keep : {false, true}) {
    // Moves the fault one step later each round, in a fresh directory. The loop ends with the
    // first round in which the fault never fires, meaning n has passed the last step of the write.
    for (int n = 1;; ++n) {
      SCOPED_TRACE(base::Sprintf("keep %d, crash at %d", keep, n));
      const std::string dir = root.Path(base::Sprintf("cut-%d-%d", keep, n));
      ASSERT_TRUE(writeNodeConfig(dir, old_cfg));
      localfs::testing::FaultFs fs;
      fs.FailAt(n, true);
      const bool acked = writeNodeConfig(dir, new_cfg, fs).has_value();
      const bool crashed = fs.Fired();
      // Every pending change gets the same answer, false throughout the first outer pass and true
      // throughout the second.
      fs.PowerCut([&](size_t, const localfs::testing::Pending&) { return keep; });
      auto got = readNodeConfig(dir);
      ASSERT_TRUE(got) << got.error().Message();
      // Only a write that returned success without a fault must be visible. After a crash either
      // value is right, because the replacement may have taken place before the failure was
      // reported.
      if (acked && !crashed) {
        EXPECT_EQ(got->allocation, new_cfg.allocation) << "an acknowledged write was lost";
      } else {
        EXPECT_TRUE(got->allocation == old_cfg.allocation || got->allocation == new_cfg.allocation);
      }
      if (!crashed) break;
    }
  }

  std::mt19937_64 rng(53);
  const std::string dir = root.Path("killed");
  LocalConfig c = old_cfg;
  c.allocation = 0;
  ASSERT_TRUE(writeNodeConfig(dir, c));
  // floor is the highest allocation known to be stored. It starts at 0, matching the file just
  // written.
  int64_t floor = 0, kills = 0;
  for (int trial = 0; trial < 30; ++trial) {
    // Values rise by one with each write, so a lower number read back means a lost write. With
    // floor at 250, this trial writes 251 up to at most 1250.
    const int64_t first = floor + 1;
    localfs::testing::Killed k = localfs::testing::RunAndKill(
        [&](const std::function<void(uint64_t)>& ack) {
          for (int64_t v = first; v < first + 1000; ++v) {
            c.allocation = v;
            // Ends the process at once, without exit handlers. Code 1 then fails the exit_code
            // check, so a failed write is not mistaken for a kill.
            if (!writeNodeConfig(dir, c)) ::_exit(1);
            // Acknowledges only after the write has returned. A kill between the two leaves the
            // file one ahead of the last acknowledgement, which is why the check below is a lower
            // bound: with 57 acknowledged, 58 passes and 56 fails.
            ack(static_cast<uint64_t>(v));
          }
        },
        std::chrono::microseconds(20000), rng);
    ASSERT_EQ(k.exit_code, 0);
    kills += k.finished ? 0 : 1;
    auto got = readNodeConfig(dir);
    ASSERT_TRUE(got) << "torn node.json in trial " << trial;
    // A process killed before its first acknowledgement proves nothing new, so the earlier floor
    // still applies.
    const int64_t acked = k.acked.empty() ? floor : static_cast<int64_t>(k.acked.back());
    EXPECT_GE(got->allocation, acked) << "acknowledged setting lost in trial " << trial;
    floor = std::max(got->allocation, acked);
  }
  // At least 21 of the 30 trials must be cut short; otherwise the test would mostly have watched
  // writers that finished undisturbed.
  EXPECT_GT(kills, 20);
}

TEST(NodeConfig, StrictReading) {
  const std::string good = golden("devnet");
  // Replaces the first occurrence only. The text must be present: a failed find would make replace
  // throw std::out_of_range instead of quietly testing the unedited file.
  auto edited = [&](std::string_view from, std::string_view to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  struct Case {
    const char* name;
    std::string text;
    const base::Sentinel* want;  // nullptr: accepted
  };
  // The unknown key is tried at both levels, as strictness has to reach the nested network. The
  // malformed case cuts the last byte, which is the closing brace because the encoder adds no
  // final newline.
  const Case cases[] = {
      {"as written", good, nullptr},
      {"a name in another case", edited("\"version\": 2", "\"Version\": 2"), nullptr},
      {"trailing blank lines", good + "\n\n \r\n\t", nullptr},
      {"an unknown key", edited("\"version\": 2", "\"version\": 2, \"colour\": 1"),
       &json::ErrUnknownField},
      {"an unknown key inside the network",
       edited("\"version\": 6", "\"version\": 6, \"seeds\": []"), &json::ErrUnknownField},
      {"a second object", good + "\n{}", &ErrTrailingConfig},
      {"a wrong type", edited("\"allocation\": 5000000000", "\"allocation\": \"5\""),
       &json::ErrType},
      {"malformed", good.substr(0, good.size() - 1), &json::ErrSyntax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalConfig out;
    base::Status st = decodeConfig(base::AsBytes(c.text), out);
    // Checking the values shows that a name in another case is really stored in its field, not
    // just tolerated and skipped.
    if (c.want == nullptr) {
      ASSERT_TRUE(st) << st.error().Message();
      EXPECT_EQ(out.version, 2);
      EXPECT_EQ(out.allocation, 5'000'000'000);
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().Is(*c.want)) << st.error().Message();
    }
  }
}

TEST(NodeConfig, NetworkChecksInOrderFirstFailureWins) {
  // The expected message is taken from ValidateEndpoint itself, and the assertion below stops the
  // test if this endpoint ever becomes acceptable.
  const std::string bad_endpoint = publicEndpoint(std::string(44, '2'));
  base::Status endpoint_st = p2p::ValidateEndpoint(bad_endpoint, false);
  ASSERT_FALSE(endpoint_st);
  // The refusals of the ledger and the peer-ID decoder, to come back unchanged.
  NetworkConfig short_key = devnet();
  short_key.ledger.ValidatorPublicKey.pop_back();
  auto ledger_st = ledger::Ledger::New(short_key.ledger);
  ASSERT_FALSE(ledger_st);
  auto peer_st = libp2p::PeerId::Parse("validator");
  ASSERT_FALSE(peer_st);

  // Each case builds its own network through base, so an edit cannot leak into the next one.
  // Refusals are compared by message text, which also covers errors from other modules.
  struct Case {
    const char* name;
    std::function<NetworkConfig()> base;
    std::function<void(NetworkConfig&)> edit;
    std::string want;  // empty: accepted
  };
  auto noop = [](NetworkConfig&) {};
  const std::string invalid = std::string(ErrInvalidNetwork.Text());
  // The entries "x" are no endpoints, yet 32 of them pass because devnet has no transport and only
  // the count is checked. Cases with several faults fix the order of the checks: with 17 relays
  // and a wrong genesis ID, the count is reported. Reordering validateNetwork breaks them.
  const Case cases[] = {
      {"development network", devnet, noop, ""},
      {"pair network over Tor", mesh, noop, ""},
      {"committee without a transport", committee, noop, ""},
      {"internet", internet, noop, ""},
      {"32 bootstrap entries", devnet,
       [](NetworkConfig& n) { n.bootstrap = std::vector<std::string>(32, "x"); }, ""},
      {"33 bootstrap entries", devnet,
       [](NetworkConfig& n) { n.bootstrap = std::vector<std::string>(33, "x"); }, invalid},
      {"17 relays", devnet, [](NetworkConfig& n) { n.relays = std::vector<std::string>(17, "x"); },
       invalid},
      {"profile version 5", devnet, [](NetworkConfig& n) { n.version = 5; }, invalid},
      {"counts before the genesis", devnet,
       [](NetworkConfig& n) {
         n.relays = std::vector<std::string>(17, "x");
         n.genesis_id[0] = 'f';
       },
       invalid},
      {"onion host on tor-mesh", mesh, [](NetworkConfig& n) { n.onion_host = host(30); },
       std::string(ErrOnionTransport.Text())},
      {"extra onion without a transport", devnet,
       [](NetworkConfig& n) { n.extra_onions = {host(30)}; },
       std::string(ErrOnionTransport.Text())},
      {"onion before everything else", mesh,
       [](NetworkConfig& n) {
         n.onion_host = host(30);
         n.transport = "tor";
         n.version = 1;
       },
       std::string(ErrOnionTransport.Text())},
      {"unknown transport", devnet, [](NetworkConfig& n) { n.transport = "tor"; },
       std::string(ErrUnknownTransport.Text())},
      {"profile check of the transport", mesh, [](NetworkConfig& n) { n.onion_seeds.pop_back(); },
       "invalid protocol v6 network header"},
      {"bad endpoint", internet, [&](NetworkConfig& n) { n.bootstrap = {{bad_endpoint}}; },
       endpoint_st.error().Message()},
      {"bad relay endpoint", internet, [&](NetworkConfig& n) { n.relays = {bad_endpoint}; },
       endpoint_st.error().Message()},
      {"genesis the ledger refuses", devnet,
       [](NetworkConfig& n) { n.ledger.ValidatorPublicKey.pop_back(); },
       ledger_st.error().Message()},
      {"upper-case genesis ID", devnet,
       [](NetworkConfig& n) {
         std::transform(n.genesis_id.begin(), n.genesis_id.end(), n.genesis_id.begin(),
                        [](char c) { return static_cast<char>(std::toupper(c)); });
       },
       std::string(ErrGenesisMismatch.Text())},
      {"authority that is no peer ID", devnet,
       [](NetworkConfig& n) { n.authority_peer_id = "validator"; }, peer_st.error().Message()},
      {"committee with an authority", committee,
       [](NetworkConfig& n) { n.authority_peer_id = peer(1); },
       std::string(ErrPinnedOperator.Text())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NetworkConfig n = c.base();
    c.edit(n);
    base::Status st = validateNetwork(n);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.want);
    }
  }
}

TEST(NodeConfig, ReadNetworkFile) {
  localfs::testing::TempDir dir("ekv-app-network");
  const std::string text = *json::EncodeIndent(mesh());
  ASSERT_TRUE(localfs::AtomicWrite(dir.Path("net.json"), base::AsBytes(text)));
  auto n = readNetwork(dir.Path("net.json"));
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(n->genesis_id, mesh().genesis_id);

  NetworkConfig upper = devnet();
  // Changes only the case of the first hex digit, from c to C. The file decodes well, so the
  // refusal shows that readNetwork also validates.
  upper.genesis_id[0] = 'C';
  const std::string upper_text = *json::Encode(upper);
  ASSERT_TRUE(localfs::AtomicWrite(dir.Path("upper.json"), base::AsBytes(upper_text)));
  auto refused = readNetwork(dir.Path("upper.json"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrGenesisMismatch));

  // One byte over the limit, as trailing blanks a decoder would accept.
  std::string big = text + std::string(kMaxNetworkBytes - text.size() + 1, ' ');
  ASSERT_TRUE(localfs::AtomicWrite(dir.Path("big.json"), base::AsBytes(big)));
  auto oversized = readNetwork(dir.Path("big.json"));
  ASSERT_FALSE(oversized);
  // Removing one blank brings the file from 1,048,577 bytes to exactly 1,048,576, which must still
  // be read: the limit is inclusive.
  big.pop_back();
  ASSERT_TRUE(localfs::AtomicWrite(dir.Path("big.json"), base::AsBytes(big)));
  EXPECT_TRUE(readNetwork(dir.Path("big.json")));

  EXPECT_TRUE(readNetwork(dir.Path("missing.json")).error().IsNotExist());
}

}  // namespace
}  // namespace ekv::app
