/*
 * Checks which shared network profiles Parse accepts and what Build and BuildRouted write. Four
 * fixtures each return a profile that passes, one per transport; a test changes one thing in a
 * fresh copy, encodes it to JSON and compares the resulting status with the expected sentinel. The
 * build tests wrap such a profile in a larger document, run the builder and feed its output back
 * through Parse. Since a rejection has to match one particular sentinel, the edits are shaped so
 * that no other rule trips first.
 */
#include "sharedprofile/sharedprofile.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "onion/tor.hpp"
#include "platform/encoding/encoding.hpp"
#include "platform/libp2p/core/peer_id.hpp"
#include "sharedprofile/internal.hpp"

namespace ekv::sharedprofile {
namespace {

// The key is one byte repeated 32 times, so an ID is reproducible and the same n gives the same ID
// in any test. Fixtures and expectations rely on that when they name peer(1) or peer(21)
// separately.
std::string peer(uint8_t n) { return libp2p::PeerId::FromEd25519(base::Bytes(32, n)).ToString(); }
std::string host(uint8_t n) { return onion::HostFromKey(base::Bytes(32, n)); }
std::string pub(std::string_view ip, std::string_view proto = "ip4") {
  return base::Sprintf("/%.*s/%.*s/tcp/4001/p2p/%s", static_cast<int>(proto.size()), proto.data(),
                       static_cast<int>(ip.size()), ip.data(), peer(40).c_str());
}
// Stamps the entry with the authority peer of n as it is at the time of the call, so
// AuthorityPeerID must be set first.
std::string lan(std::string_view ip, const Network& n, int port = kLanPort) {
  return base::Sprintf("/ip4/%.*s/tcp/%d/p2p/%s", static_cast<int>(ip.size()), ip.data(), port,
                       n.AuthorityPeerID.c_str());
}
std::string bridge(int port, uint8_t who) {
  return base::Sprintf("/ip4/127.0.0.1/tcp/%d/p2p/%s", port, peer(who).c_str());
}
// 24 hex digits, the length a pair chain ID needs after its policy part. A shorter tail is refused
// as ErrPairPolicy, while 24 characters with a non-hex one give ErrPairCommitment.
const char kPairTail[] = "0123456789abcdef01234567";

// A LAN network of a pinned validator.
Network authority() {
  Network n;
  // The genesis ID must be 64 lowercase hex characters; the header cases show that 63 characters
  // or uppercase are refused.
  n.GenesisID = std::string(64, 'c');
  n.Version = 6;
  n.Ledger.EconomyVersion = 2;
  n.Ledger.ChainID = "ekv-lab-test";
  // This time is 800 seconds past a full hour, which a chain ID starting with "ekv-lab-" allows.
  // Adding 5 seconds already makes it invalid.
  n.Ledger.GenesisTime = 1'700'000'000;
  n.Ledger.ValidatorPublicKey = base::Bytes(32, 7);
  n.AuthorityPeerID = peer(1);
  // Has to follow the AuthorityPeerID assignment, because lan() copies the peer from n and Parse
  // refuses an entry naming another one.
  n.Bootstrap = {lan("192.168.1.7", n)};
  return n;
}

// A seated pair network meeting over Tor.
Network mesh() {
  Network n;
  n.Transport = kTorMesh;
  // A seed's peer and host are built from the same number. The "s0" policy in the chain ID below
  // requires exactly this count: removing one seed is an ErrHeader.
  n.OnionSeeds = {{peer(11), host(11)}, {peer(12), host(12)}};
  n.GenesisID = std::string(64, 'd');
  n.Version = 6;
  n.Ledger.EconomyVersion = 3;
  n.Ledger.ChainID = std::string("ekv-lab-public-v2-community-pair-v1-s0-") + kPairTail;
  // 472,222 full hours of 3,600 seconds. Pair chains must start on the hour, so even 10 seconds
  // more is refused.
  n.Ledger.GenesisTime = 1'699'999'200;
  // Pair seats must be two different addresses in ascending order. The validator key and authority
  // peer stay empty here, since a mesh profile that carries either is refused.
  n.Ledger.CommitteeAddresses = {"ekv1aaaa", "ekv1bbbb"};
  return n;
}

// Keeps the authority's ledger header and swaps only the routing. The same address stands in both
// lists on purpose: duplicates are refused within a list, not between the two.
Network internet() {
  Network n = authority();
  n.Transport = kInternet;
  n.Bootstrap = {pub("8.8.8.8")};
  n.Relays = {pub("8.8.8.8")};
  return n;
}

Network relay() {
  Network n = authority();
  n.Transport = kTorRelay;
  n.OnionHost = host(21);
  n.ExtraOnions = {host(22)};
  // Entry i belongs to onion host i: the first bridge listens on 31082 with peer 21 for host(21),
  // the next on 31083 with peer 22 for host(22). Both lists must agree, hence the chained
  // assignment.
  n.Bootstrap = n.Relays = {bridge(31082, 21), bridge(31083, 22)};
  return n;
}

// Keeps only the status; tests that need the decoded fields call Parse themselves.
base::Status parseText(std::string_view text) {
  Network out;
  return Parse(base::AsBytes(text), out);
}
// The encoded string is a temporary that lives until the full expression ends, so the view handed
// to parseText stays valid throughout the call.
base::Status parseNetwork(const Network& n) { return parseText(*json::Encode(n)); }

// base is a function and not a value, so each case edits its own new profile and cannot affect the
// next one.
struct Case {
  const char* name;
  std::function<Network()> base;
  std::function<void(Network&)> edit;
  const base::Sentinel* want;  // nullptr: accepted
};

void runCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    Network n = c.base();
    c.edit(n);
    base::Status st = parseNetwork(n);
    if (c.want == nullptr) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Message();
    } else {
      // Must stop here when the profile was wrongly accepted, because the next line reads the
      // error. ASSERT returns from this helper only: later cases of the table are skipped, but the
      // calling test carries on.
      ASSERT_FALSE(st) << c.name;
      EXPECT_TRUE(st.error().Is(*c.want)) << c.name << ": " << st.error().Message();
    }
  }
}

TEST(SharedProfileParse, SizeAndJSON) {
  const std::string good = *json::Encode(authority());
  // Pads with spaces to exactly 1,048,576 bytes. The limit is inclusive and trailing spaces are
  // not trailing data, so this passes, while one further space is ErrSize. Empty input also counts
  // as a size error.
  std::string max = good + std::string(kMaxProfileBytes - good.size(), ' ');
  EXPECT_TRUE(parseText(max));
  EXPECT_TRUE(parseText(max + " ").error().Is(ErrSize));
  EXPECT_TRUE(parseText("").error().Is(ErrSize));
  EXPECT_TRUE(parseText(good + good).error().Is(ErrTrailing));
  EXPECT_TRUE(parseText(good + "x").error().Is(ErrTrailing));
  EXPECT_TRUE(parseText("{\"version\":").error().Is(ErrJSON));

  std::string committee = good;
  // Replacing zero characters inserts the key inside the ledger object. An undeclared key is
  // refused even when its value is null.
  committee.replace(committee.find("\"chain_id\""), 0, "\"committee\":null,");
  EXPECT_TRUE(parseText(committee).error().Is(ErrJSON));
  std::string foreign = good;
  // Offset 1 is just behind the opening brace, so the undeclared key lands at the top level. Parse
  // takes the bare profile, not a document that has it as a member.
  foreign.replace(1, 0, "\"network\":{},");
  EXPECT_TRUE(parseText(foreign).error().Is(ErrJSON));
}

TEST(SharedProfileParse, HeaderRules) {
  auto pair = [](const char* tail) {
    return std::string("ekv-lab-public-v2-community-pair-v1-") + tail;
  };
  // The table covers the ledger header for single-authority, pair and other mesh networks. The
  // authority peer case writes '0' into the ID, a character base58 does not have.
  runCases({
      {"authority LAN", authority, [](Network&) {}, nullptr},
      {"economy 4", authority, [](Network& n) { n.Ledger.EconomyVersion = 4; }, &ErrHeader},
      {"uppercase genesis", authority, [](Network& n) { n.GenesisID = std::string(64, 'C'); },
       &ErrHeader},
      {"short genesis", authority, [](Network& n) { n.GenesisID.pop_back(); }, &ErrHeader},
      {"version 5", authority, [](Network& n) { n.Version = 5; }, &ErrHeader},
      {"lab time off slot", authority, [](Network& n) { n.Ledger.GenesisTime += 5; }, &ErrHeader},
      {"hourly chain off the hour", authority,
       [](Network& n) {
         // Without the "ekv-lab-" prefix the genesis time must fall on a full hour. 36,010 is ten
         // hours plus ten seconds and fails; 36,000 in the next case passes.
         n.Ledger.ChainID = "ekv-test";
         n.Ledger.GenesisTime = 3'600 * 10 + 10;
       },
       &ErrHeader},
      {"hourly chain on the hour", authority,
       [](Network& n) {
         n.Ledger.ChainID = "ekv-test";
         n.Ledger.GenesisTime = 3'600 * 10;
       },
       nullptr},
      {"negative time", authority, [](Network& n) { n.Ledger.GenesisTime = -10; }, &ErrHeader},
      {"bad chain ID", authority, [](Network& n) { n.Ledger.ChainID = "Ekv-lab-x"; }, &ErrHeader},
      {"short validator key", authority, [](Network& n) { n.Ledger.ValidatorPublicKey.pop_back(); },
       &ErrHeader},
      {"authority with committee", authority,
       [](Network& n) { n.Ledger.CommitteeAddresses = {"ekv1a"}; }, &ErrHeader},
      {"authority peer not base58", authority, [](Network& n) { n.AuthorityPeerID[3] = '0'; },
       &ErrHeader},

      {"seated pair, two seeds", mesh, [](Network&) {}, nullptr},
      {"seated pair, one seed", mesh, [](Network& n) { n.OnionSeeds.pop_back(); }, &ErrHeader},
      {"founder pair, one seed", mesh,
       [&](Network& n) {
         // Policy "f1" goes with a single seed where "s0" goes with two, so both the chain ID and
         // the seed list change. The following case keeps two seeds and is refused.
         n.Ledger.ChainID = pair("f1-") + kPairTail;
         n.OnionSeeds.pop_back();
       },
       nullptr},
      {"founder pair, two seeds", mesh,
       [&](Network& n) { n.Ledger.ChainID = pair("f1-") + kPairTail; }, &ErrHeader},
      {"seat digit 2", mesh, [&](Network& n) { n.Ledger.ChainID = pair("s2-") + kPairTail; },
       &ErrPairPolicy},
      {"policy letter", mesh, [&](Network& n) { n.Ledger.ChainID = pair("x0-") + kPairTail; },
       &ErrPairPolicy},
      {"short tail", mesh, [&](Network& n) { n.Ledger.ChainID = pair("s0-0123"); }, &ErrPairPolicy},
      {"commitment not hex", mesh,
       [&](Network& n) { n.Ledger.ChainID = pair("s0-0123456789abcdef0123456z"); },
       &ErrPairCommitment},
      {"pair with starter", mesh, [](Network& n) { n.Ledger.TestStarter = "ekv1aaaa"; },
       &ErrHeader},
      {"pair economy 2", mesh, [](Network& n) { n.Ledger.EconomyVersion = 2; }, &ErrHeader},
      {"pair off the hour", mesh, [](Network& n) { n.Ledger.GenesisTime += 10; }, &ErrHeader},
      {"pair at time 0", mesh, [](Network& n) { n.Ledger.GenesisTime = 0; }, &ErrHeader},
      {"pair seats repeat", mesh,
       [](Network& n) {
         n.Ledger.CommitteeAddresses = {"ekv1aaaa", "ekv1aaaa"};
       },
       &ErrHeader},
      {"pair seats descending", mesh,
       [](Network& n) {
         n.Ledger.CommitteeAddresses = {"ekv1bbbb", "ekv1aaaa"};
       },
       &ErrHeader},
      {"pair three seats", mesh,
       [](Network& n) { n.Ledger.CommitteeAddresses.push_back("ekv1cccc"); }, &ErrHeader},
      {"mesh with validator key", mesh,
       [](Network& n) { n.Ledger.ValidatorPublicKey = base::Bytes(32, 1); }, &ErrHeader},
      {"mesh with authority", mesh, [](Network& n) { n.AuthorityPeerID = peer(1); }, &ErrHeader},

      {"other mesh, three seats", mesh,
       [](Network& n) {
         // An ID outside the pair pattern falls under the general mesh rule: at least three seats,
         // not descending. Unlike a pair, it may repeat a seat, as "b" does here.
         n.Ledger.ChainID = "ekv-lab-mesh";
         n.Ledger.CommitteeAddresses = {"a", "b", "b"};
       },
       nullptr},
      {"other mesh, two seats", mesh, [](Network& n) { n.Ledger.ChainID = "ekv-lab-mesh"; },
       &ErrHeader},
      {"other mesh, descending", mesh,
       [](Network& n) {
         n.Ledger.ChainID = "ekv-lab-mesh";
         n.Ledger.CommitteeAddresses = {"a", "c", "b"};
       },
       &ErrHeader},
      {"other mesh, 31 and 32 seats", mesh,
       [](Network& n) {
         n.Ledger.ChainID = "ekv-lab-mesh";
         n.Ledger.CommitteeAddresses.clear();
         // Zero padding keeps text order equal to numeric order. Plain numbers would put "a10"
         // after "a9", which is descending, and the case would fail for order instead of for its
         // 32 seats.
         for (int i = 0; i < 32; ++i)
           n.Ledger.CommitteeAddresses.push_back(base::Sprintf("a%02d", i));
       },
       &ErrHeader},
  });
  // The accepted side of the limit: 31 seats pass where the 32 in the table do not.
  Network thirty_one = mesh();
  thirty_one.Ledger.ChainID = "ekv-lab-mesh";
  thirty_one.Ledger.CommitteeAddresses.clear();
  for (int i = 0; i < 31; ++i) {
    thirty_one.Ledger.CommitteeAddresses.push_back(base::Sprintf("a%02d", i));
  }
  EXPECT_TRUE(parseNetwork(thirty_one));
}

TEST(SharedProfileParse, TransportRules) {
  // Onion seeds and the mesh transport require each other, and a mesh takes no other route. LAN is
  // expressed by an empty transport; spelling it "lan" is refused.
  runCases({
      {"mesh with bootstrap", mesh, [](Network& n) { n.Bootstrap = {pub("8.8.8.8")}; },
       &ErrMeshOnly},
      {"mesh with relays", mesh, [](Network& n) { n.Relays = {pub("8.8.8.8")}; }, &ErrMeshOnly},
      {"mesh with onion host", mesh, [](Network& n) { n.OnionHost = host(30); }, &ErrMeshOnly},
      {"mesh with extra onion", mesh, [](Network& n) { n.ExtraOnions = {host(30)}; }, &ErrMeshOnly},
      {"seeds share a host", mesh,
       [](Network& n) { n.OnionSeeds[1].Hostname = n.OnionSeeds[0].Hostname; }, &ErrSeed},
      {"seeds share a peer", mesh,
       [](Network& n) { n.OnionSeeds[1].PeerID = n.OnionSeeds[0].PeerID; }, &ErrSeed},
      {"seed host invalid", mesh,
       [](Network& n) { n.OnionSeeds[1].Hostname = std::string(56, 'a') + ".onion"; }, &ErrSeed},
      {"seed peer as CID", mesh,
       [](Network& n) {
         // Rewrites the seed's peer ID as a CIDv1: version byte, libp2p-key codec, then the same
         // multihash, in base32 with the multibase prefix "b". The assertion below confirms that
         // libp2p reads this form, so ErrSeed comes from the spelling and not from an unreadable
         // ID.
         auto id = *libp2p::PeerId::Parse(n.OnionSeeds[0].PeerID);
         base::Bytes cid = {0x01, 0x72};
         cid.insert(cid.end(), id.Multihash().begin(), id.Multihash().end());
         n.OnionSeeds[0].PeerID = "b" + encoding::Base32Encode(cid);
         ASSERT_TRUE(libp2p::PeerId::Parse(n.OnionSeeds[0].PeerID));
       },
       &ErrSeed},
      {"nine seeds", mesh,
       [](Network& n) {
         // A pair chain ID fixes the number of seeds and would fail as ErrHeader first. With a
         // general mesh ID and three seats the header passes, and the nine distinct seeds reach
         // the count check.
         n.Ledger.ChainID = "ekv-lab-mesh";
         n.Ledger.CommitteeAddresses = {"a", "b", "c"};
         n.OnionSeeds.clear();
         for (uint8_t i = 0; i < 9; ++i) n.OnionSeeds.push_back({peer(50 + i), host(50 + i)});
       },
       &ErrSeedCount},
      {"seeds without mesh", internet, [](Network& n) { n.OnionSeeds = mesh().OnionSeeds; },
       &ErrSeedsNeedMesh},
      {"internet with onion host", internet, [](Network& n) { n.OnionHost = host(30); },
       &ErrOnionNeedsTor},
      {"LAN with extra onion", authority, [](Network& n) { n.ExtraOnions = {host(30)}; },
       &ErrOnionNeedsTor},
      {"transport lan", authority, [](Network& n) { n.Transport = "lan"; }, &ErrLanList},
  });
}

TEST(SharedProfileParse, PublicEndpoints) {
  struct Entry {
    std::string address;
    const base::Sentinel* want;
  };
  // Addresses must be public and in canonical spelling, so leading zeros, uppercase hex, zone
  // names and IPv4-mapped forms fail. pub("dns4") yields "/ip4/dns4/tcp/4001/...", a word where
  // the address belongs. Ports run from 1 to 65535 in plain digits. A malformed path or peer gives
  // ErrEndpoint; "0OIl" consists of characters that base58 leaves out.
  const std::vector<Entry> entries = {
      {pub("8.8.8.8"), nullptr},
      {pub("2606:4700::1111", "ip6"), nullptr},
      {pub("10.1.2.3"), &ErrEndpointIP},
      {pub("172.16.0.1"), &ErrEndpointIP},
      {pub("100.64.0.1"), &ErrEndpointIP},
      {pub("198.51.100.7"), &ErrEndpointIP},
      {pub("127.0.0.1"), &ErrEndpointIP},
      {pub("255.255.255.255"), &ErrEndpointIP},
      {pub("08.8.8.8"), &ErrEndpointIP},
      {pub("8.8.8.8", "ip6"), &ErrEndpointIP},
      {pub("2606:4700::1111"), &ErrEndpointIP},
      {pub("::ffff:8.8.8.8", "ip6"), &ErrEndpointIP},
      {pub("2606:4700:0:0::1111", "ip6"), &ErrEndpointIP},
      {pub("2606:4700::1111%eth0", "ip6"), &ErrEndpointIP},
      {pub("2606:4700::ABCD", "ip6"), &ErrEndpointIP},
      {pub("2001:db8::1", "ip6"), &ErrEndpointIP},
      {pub("3fff::1", "ip6"), &ErrEndpointIP},
      {pub("fd00::1", "ip6"), &ErrEndpointIP},
      {pub("fe80::1", "ip6"), &ErrEndpointIP},
      {pub("dns4"), &ErrEndpointIP},
      {"/ip4/8.8.8.8/tcp/04001/p2p/" + peer(40), &ErrEndpointPort},
      {"/ip4/8.8.8.8/tcp/0/p2p/" + peer(40), &ErrEndpointPort},
      {"/ip4/8.8.8.8/tcp/65536/p2p/" + peer(40), &ErrEndpointPort},
      {"/ip4/8.8.8.8/tcp/+443/p2p/" + peer(40), &ErrEndpointPort},
      {"/ip4/8.8.8.8/tcp/65535/p2p/" + peer(40), nullptr},
      {"/ip4/8.8.8.8/udp/4001/p2p/" + peer(40), &ErrEndpoint},
      {"/ip4/8.8.8.8/tcp/4001/p2p/" + peer(40) + "/", &ErrEndpoint},
      {"ip4/8.8.8.8/tcp/4001/p2p/" + peer(40), &ErrEndpoint},
      {"/ip4/8.8.8.8/tcp/4001/p2p/0OIl" + peer(40).substr(4), &ErrEndpoint},
  };
  for (const Entry& e : entries) {
    for (bool in_relays : {false, true}) {
      Network n = internet();
      (in_relays ? n.Relays : n.Bootstrap) = {e.address};
      base::Status st = parseNetwork(n);
      if (e.want == nullptr) {
        EXPECT_TRUE(st) << e.address << ": " << st.error().Message();
      } else {
        ASSERT_FALSE(st) << e.address;
        EXPECT_TRUE(st.error().Is(*e.want)) << e.address << ": " << st.error().Message();
      }
    }
  }
  runCases({
      {"repeat in one list", internet,
       [](Network& n) {
         n.Bootstrap = {pub("8.8.8.8"), pub("8.8.8.8")};
       },
       &ErrEndpoint},
      {"nine entries", internet,
       [](Network& n) {
         n.Bootstrap.clear();
         // The nine addresses differ, so the refusal is due to their number and not to a repeat.
         // The next case shows that eight pass.
         for (int i = 1; i <= 9; ++i) n.Bootstrap.push_back(pub(base::Sprintf("8.8.8.%d", i)));
       },
       &ErrEndpointCount},
      {"eight entries", internet,
       [](Network& n) {
         n.Relays.clear();
         for (int i = 1; i <= 8; ++i) n.Relays.push_back(pub(base::Sprintf("8.8.8.%d", i)));
       },
       nullptr},
      {"no relays", internet, [](Network& n) { n.Relays.clear(); }, &ErrEndpointCount},
      {"no bootstrap", internet, [](Network& n) { n.Bootstrap.clear(); }, &ErrEndpointCount},
  });
}

TEST(SharedProfileParse, TorRelays) {
  runCases({
      {"two relays", relay, [](Network&) {}, nullptr},
      {"first relay on 31083", relay,
       [](Network& n) { n.Bootstrap[0] = n.Relays[0] = bridge(31083, 21); }, &ErrBridgeEndpoint},
      {"relays swapped", relay, [](Network& n) { std::swap(n.Relays, n.Bootstrap); }, nullptr},
      {"bootstrap differs from relay", relay,
       [](Network& n) { n.Bootstrap[1] = bridge(31083, 23); }, &ErrOnionRelay},
      {"same relay peer twice", relay,
       [](Network& n) { n.Bootstrap[1] = n.Relays[1] = bridge(31083, 21); }, &ErrBridgeEndpoint},
      {"bridge not on loopback", relay,
       [](Network& n) {
         // Written out because bridge() fixes 127.0.0.1. Other loopback addresses are refused too.
         n.Bootstrap[1] = n.Relays[1] = "/ip4/127.0.0.2/tcp/31083/p2p/" + peer(22);
       },
       &ErrBridgeEndpoint},
      {"host repeats", relay, [](Network& n) { n.ExtraOnions = {n.OnionHost}; }, &ErrOnionRelay},
      {"host uppercase", relay,
       [](Network& n) {
         for (char& c : n.ExtraOnions[0]) c = static_cast<char>(std::toupper(c));
       },
       &ErrOnionRelay},
      {"no onion host", relay,
       [](Network& n) {
         // Both lists shrink to one entry along with the hosts, so a count mismatch is not what
         // gets reported; the empty host itself is refused.
         n.OnionHost.clear();
         n.ExtraOnions.clear();
         n.Bootstrap.resize(1);
         n.Relays.resize(1);
       },
       &ErrOnionRelay},
      {"one relay entry short", relay, [](Network& n) { n.Relays.pop_back(); }, &ErrTorPairing},
      {"nine hosts", relay,
       [](Network& n) {
         n.ExtraOnions.clear();
         n.Bootstrap.clear();
         for (uint8_t i = 0; i < 9; ++i) {
           // OnionHost still holds host(21) and fills the first place, so only eight extras are
           // added. That makes nine hosts for nine bridges on ports 31082 to 31090: the counts
           // match and only the upper limit is broken.
           if (i > 0) n.ExtraOnions.push_back(host(60 + i));
           n.Bootstrap.push_back(bridge(31082 + i, 60 + i));
         }
         n.Relays = n.Bootstrap;
       },
       &ErrTorPairing},
  });
  Network r = relay();
  EXPECT_EQ(r.OnionHosts(), (std::vector<std::string>{host(21), host(22)}));
  // The hosts stay in the fields, yet the list turns empty, because OnionHosts depends on the
  // transport.
  r.Transport = kInternet;
  EXPECT_TRUE(r.OnionHosts().empty());
}

TEST(SharedProfileParse, LanBootstrap) {
  runCases({
      {"two addresses", authority, [](Network& n) { n.Bootstrap.push_back(lan("10.0.0.2", n)); },
       nullptr},
      {"port 4700", authority, [](Network& n) { n.Bootstrap = {lan("10.0.0.2", n, 4700)}; },
       &ErrLanAddress},
      {"other peer", authority,
       [](Network& n) {
         // Only the copy gets peer(2), so lan() writes that ID into the entry while n still names
         // peer(1), and the two disagree.
         Network other = n;
         other.AuthorityPeerID = peer(2);
         n.Bootstrap = {lan("10.0.0.2", other)};
       },
       &ErrLanAddress},
      {"public address", authority, [](Network& n) { n.Bootstrap = {lan("8.8.8.8", n)}; },
       &ErrLanAddress},
      {"outside 172.16/12", authority, [](Network& n) { n.Bootstrap = {lan("172.32.0.1", n)}; },
       &ErrLanAddress},
      {"repeated entry", authority, [](Network& n) { n.Bootstrap.push_back(n.Bootstrap[0]); },
       &ErrLanAddress},
      {"with relays", authority, [](Network& n) { n.Relays = {n.Bootstrap[0]}; }, &ErrLanList},
      {"empty", authority, [](Network& n) { n.Bootstrap.clear(); }, &ErrLanList},
      {"nine", authority,
       [](Network& n) {
         n.Bootstrap.clear();
         for (int i = 1; i <= 9; ++i) n.Bootstrap.push_back(lan(base::Sprintf("10.0.0.%d", i), n));
       },
       &ErrLanList},
  });
}

// The unrelated "other" member stands for the rest of a node document: the builders must ignore it
// and read only "network".
std::string nodeDocument(const Network& n) {
  return "{\"other\":[1,2],\"network\":" + *json::Encode(n) + "}";
}

TEST(SharedProfileBuild, Lan) {
  Network n = internet();
  // Internet transport combined with seeds would not pass Parse. Build must still accept it, since
  // it replaces the routing and drops the seeds, as the checks below confirm.
  n.OnionSeeds = mesh().OnionSeeds;
  const std::string doc = nodeDocument(n);
  auto out = Build(base::AsBytes(doc), {"192.168.1.7", "10.0.0.2", "192.168.1.7"});
  ASSERT_TRUE(out) << out.error().Message();
  Network back;
  ASSERT_TRUE(Parse(base::AsBytes(*out), back));
  EXPECT_EQ(back.Bootstrap, (std::vector<std::string>{lan("10.0.0.2", n), lan("192.168.1.7", n)}));
  EXPECT_TRUE(back.OnionSeeds.empty());
  EXPECT_TRUE(back.Transport.empty());
  EXPECT_NE(out->back(), '\n');

  // One unsuitable address fails the whole call; it is not skipped. An IPv4-mapped IPv6 form of a
  // private address is refused as well.
  EXPECT_TRUE(Build(base::AsBytes(doc), {"10.0.0.2", "8.8.8.8"}).error().Is(ErrLanPrivate));
  EXPECT_TRUE(Build(base::AsBytes(doc), {"::ffff:10.0.0.2"}).error().Is(ErrLanPrivate));
  EXPECT_TRUE(Build(base::AsBytes(doc), {}).error().Is(ErrLanCount));
  std::vector<std::string> nine;
  for (int i = 1; i <= 9; ++i) nine.push_back(base::Sprintf("10.0.0.%d", i));
  EXPECT_TRUE(Build(base::AsBytes(doc), nine).error().Is(ErrLanCount));
  // Build replaces the routing but not the header, so a wrong version in the source document still
  // surfaces as ErrHeader.
  n.Version = 5;
  EXPECT_TRUE(Build(base::AsBytes(nodeDocument(n)), {"10.0.0.2"}).error().Is(ErrHeader));
  EXPECT_TRUE(Build(base::AsBytes(doc + "{}"), {"10.0.0.2"}).error().Is(ErrTrailing));
}

TEST(SharedProfileBuild, Routed) {
  Network n = authority();
  n.OnionSeeds = mesh().OnionSeeds;
  const std::string doc = nodeDocument(n);
  auto out = BuildRouted(base::AsBytes(doc), {pub("8.8.8.8")}, {pub("8.8.4.4")}, "");
  ASSERT_TRUE(out) << out.error().Message();
  Network back;
  // The seeds the document carried stay, so the result is no joinable profile.
  EXPECT_TRUE(Parse(base::AsBytes(*out), back).error().Is(ErrSeedsNeedMesh));
  // These reads depend on Parse filling back although it has just returned an error.
  EXPECT_EQ(back.OnionSeeds, n.OnionSeeds);
  EXPECT_EQ(back.Transport, kInternet);

  EXPECT_TRUE(BuildRouted(base::AsBytes(doc), {pub("10.0.0.1")}, {pub("8.8.4.4")}, "")
                  .error()
                  .Is(ErrEndpointIP));
  EXPECT_TRUE(
      BuildRouted(base::AsBytes(doc), {pub("8.8.8.8")}, {}, "").error().Is(ErrEndpointCount));

  Network r = relay();
  // The transport and first host are cleared so that they can only come from the call. host(22)
  // stays in the document's ExtraOnions, which is how the result has two hosts. Passing host(22)
  // as the first host further down therefore collides with it.
  r.Transport.clear();
  r.OnionHost.clear();
  auto tor = BuildRouted(base::AsBytes(nodeDocument(r)), r.Bootstrap, r.Relays, host(21));
  ASSERT_TRUE(tor) << tor.error().Message();
  ASSERT_TRUE(Parse(base::AsBytes(*tor), back));
  EXPECT_EQ(back.OnionHosts(), (std::vector<std::string>{host(21), host(22)}));
  EXPECT_TRUE(BuildRouted(base::AsBytes(nodeDocument(r)), r.Bootstrap, r.Relays, host(22))
                  .error()
                  .Is(ErrOnionRelay));
}

// One JSON object per line of the golden file, holding the inputs for a builder and the exact text
// expected from it.
struct Golden {
  std::string name, document, onion_host, want;
  std::vector<std::string> lan, bootstrap, relays;
  template <class V>
  void Fields(V& v) {
    v("name", name);
    v("document", document);
    v("lan", lan);
    v("bootstrap", bootstrap);
    v("relays", relays);
    v("onion_host", onion_host);
    v("want", want);
  }
};

TEST(SharedProfileBuild, GoldenBytes) {
  std::ifstream in(EKV_SOURCE_DIR "/tests/sharedprofile/golden.txt");
  ASSERT_TRUE(in);
  int seen = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    auto g = json::Decode<Golden>(line, json::kStrict);
    ASSERT_TRUE(g) << line;
    // The name selects the builder: "lan" runs Build, any other name runs BuildRouted.
    auto got = g->name == "lan" ? Build(base::AsBytes(g->document), g->lan)
                                : BuildRouted(base::AsBytes(g->document), g->bootstrap, g->relays,
                                              g->onion_host);
    ASSERT_TRUE(got) << g->name << ": " << got.error().Message();
    // Compares whole strings, so a change in key order, indentation or omitted fields fails here
    // even if the profile means the same.
    EXPECT_EQ(*got, g->want) << g->name;
    Network back;
    EXPECT_TRUE(Parse(base::AsBytes(*got), back)) << g->name;
    ++seen;
  }
  // Guards against a shortened file passing with cases missing. The number has to change whenever
  // a case is added or removed.
  EXPECT_EQ(seen, 3);
}

TEST(SharedProfileParse, AddressClasses) {
  for (const char* ip : {"10.0.0.1", "172.16.0.1", "172.31.255.255", "192.168.0.1"}) {
    EXPECT_TRUE(privateIPv4(ip)) << ip;
    EXPECT_FALSE(publicIP(ip)) << ip;
  }
  for (const char* ip : {"172.15.0.1", "192.169.0.1", "010.0.0.1", "10.0.0", "fd00::1"}) {
    EXPECT_FALSE(privateIPv4(ip)) << ip;
  }
  for (const char* ip : {"1.1.1.1", "100.128.0.1", "198.20.0.1", "2606:4700::1111", "2a00:1::"}) {
    EXPECT_TRUE(publicIP(ip)) << ip;
  }
  for (const char* ip : {"0.1.2.3", "192.0.0.9", "192.0.2.1", "198.19.255.255", "203.0.113.1",
                         "224.0.0.1", "240.0.0.1", "::", "::1", "ff02::1", "3fff:fff::1",
                         "2001:0db8::1", "1:0:0:0:0:0:0:1", "1::0:1"}) {
    EXPECT_FALSE(publicIP(ip)) << ip;
  }
  // The canonical form compresses the first of two equal zero runs, and no single zero group.
  EXPECT_TRUE(publicIP("2606:0:0:1::1"));
  // This and the next line spell the same address, 2606:0:0:1:0:0:1:1. Its zero runs are equally
  // long, so only compressing the first is canonical.
  EXPECT_TRUE(publicIP("2606::1:0:0:1:1"));
  EXPECT_FALSE(publicIP("2606:0:0:1::1:1"));
  // Likewise one address in two spellings: a lone zero group must be written out, so the "::" form
  // below is refused.
  EXPECT_TRUE(publicIP("2606:0:1:1:1:1:1:1"));
  EXPECT_FALSE(publicIP("2606::1:1:1:1:1:1"));
}

}  // namespace
}  // namespace ekv::sharedprofile
