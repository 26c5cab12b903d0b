/*
 * Tests the server's identity file, the plan drawn from a profile, the relay limits and the
 * refusals of Start. The identity tests work on real temporary folders and go from plain creation
 * through wrong sizes to injected faults and killed processes, holding throughout that a seed once
 * returned is the seed on disk. The plan and limit tests are tables over small profiles built by
 * header, entry and torRelay. The Start tests follow its order of checks, from profile to identity
 * to plan, and need no network.
 */
#include "relayhost/relayhost.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <random>

#include "localfs/fault_fs.hpp"
#include "localfs/localfs.hpp"
#include "onion/tor.hpp"
#include "platform/libp2p/host/testing.hpp"
#include "platform/libp2p/relay/client.hpp"

namespace ekv::relayhost {
namespace {

using libp2p::testing::Loop;
using localfs::testing::TempDir;
using sharedprofile::Network;

std::string idOf(base::ByteView seed) { return PeerID(seed)->ToString(); }
// Uses 32 equal bytes as the public key, which gives a fixed and distinct peer ID for each n
// without creating a key pair.
std::string otherPeer(uint8_t n) {
  return libp2p::PeerId::FromEd25519(base::Bytes(32, n)).ToString();
}

void writeFile(const std::string& path, size_t size) {
  // The stream is a temporary, destroyed at the end of the statement, so the file is flushed and
  // closed when the function returns.
  std::ofstream(path, std::ios::binary) << std::string(size, 'k');
}

// The header every routed profile of these tests shares.
Network header() {
  Network n;
  n.GenesisID = std::string(64, 'c');
  n.Version = 6;
  n.Ledger.EconomyVersion = 2;
  n.Ledger.ChainID = "ekv-lab-test";
  n.Ledger.GenesisTime = 1'700'000'000;
  n.Ledger.ValidatorPublicKey = base::Bytes(32, 7);
  n.AuthorityPeerID = otherPeer(1);
  return n;
}

std::string entry(std::string_view proto, std::string_view ip, int port, const std::string& id) {
  return "/" + std::string(proto) + "/" + std::string(ip) + "/tcp/" + std::to_string(port) +
         "/p2p/" + id;
}

Network torRelay(const std::string& own, const std::string& other) {
  Network n = header();
  n.Transport = sharedprofile::kTorRelay;
  n.OnionHost = onion::HostFromKey(base::Bytes(32, 21));
  n.ExtraOnions = {onion::HostFromKey(base::Bytes(32, 22))};
  // One list serves as both Bootstrap and Relays, so each server appears twice. A plan for own
  // must merge the two entries and still see itself as a relay.
  n.Bootstrap =
      n.Relays = {entry("ip4", "127.0.0.1", 31082, own), entry("ip4", "127.0.0.1", 31083, other)};
  return n;
}

base::Bytes encoded(const Network& n) {
  auto text = sharedprofile::Encode(n);
  EXPECT_TRUE(text) << text.error().Message();
  return base::Bytes(text->begin(), text->end());
}

TEST(RelayHostIdentity, CreatedOnceOwnerOnlyAndRead) {
  TempDir dir;
  const std::string folder = dir.Path("relay");
  // Reading without create reports a missing file and must not make the folder as a side effect.
  EXPECT_TRUE(Identity(folder, false).error().IsNotExist());
  EXPECT_FALSE(std::filesystem::exists(folder));

  auto made = Identity(folder, true);
  ASSERT_TRUE(made) << made.error().Message();
  ASSERT_EQ(made->size(), 32u);
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  // The mask drops the file type bits, leaving owner-only access: 0700 for the folder and 0600 for
  // the key.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((folder + "/peer.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Never rewritten: both reads and a second create give the first seed.
  EXPECT_EQ(*Identity(folder, false), *made);
  EXPECT_EQ(*Identity(folder, true), *made);
}

TEST(RelayHostIdentity, WrongSizesAreRefused) {
  struct Case {
    size_t size;
    // Files of 0 and 31 bytes can be read and are refused by Identity's own size check. With 33
    // bytes the file exceeds the read limit, so the error comes from localfs instead.
    const base::Sentinel* want;
  } cases[] = {{0, &ErrSeedFile}, {31, &ErrSeedFile}, {33, &localfs::ErrInvalidStateFile}};
  for (const Case& c : cases) {
    TempDir dir;
    writeFile(dir.Path("peer.key"), c.size);
    // Setting create must make no difference: a file of the wrong size is not a missing one, and
    // the size check after the loop shows that it was left alone.
    for (bool create : {false, true}) {
      auto got = Identity(dir.path(), create);
      ASSERT_FALSE(got) << c.size;
      EXPECT_TRUE(got.error().Is(*c.want)) << c.size << ": " << got.error().Message();
    }
    EXPECT_EQ(std::filesystem::file_size(dir.Path("peer.key")), c.size);
  }
}

// Every failing or crashing call of the creation, followed by a power cut:
// either the call failed, or the seed it returned is the one on disk.
TEST(RelayHostIdentity, FaultsNeverLeaveAnotherSeed) {
  // Moves the fault one call further each round, once as a failure and once as a crash. When
  // neither mode fires, the position lies past the last file system call of the creation, and the
  // loop ends.
  for (int at = 1;; ++at) {
    bool fired = false;
    for (bool crash : {false, true}) {
      TempDir dir;
      auto fs = std::make_shared<localfs::testing::FaultFs>();
      fs->FailAt(at, crash);
      auto made = Identity(dir.Path("relay"), true, *fs);
      fired = fired || fs->Fired();
      fs->PowerCut();
      // Reads through the default file system, without faults, to see what survived the power cut.
      auto again = Identity(dir.Path("relay"), false);
      if (made) {
        ASSERT_TRUE(again) << at << ": " << again.error().Message();
        EXPECT_EQ(*again, *made) << at;
      } else if (again) {
        // A failed creation may leave a whole seed, never a torn one.
        EXPECT_EQ(again->size(), 32u) << at;
      }
    }
    if (!fired) break;
    // Stops the test if the fault keeps firing, since the loop has no other upper bound.
    ASSERT_LT(at, 100);
  }
}

// Killed at random moments while creating: an acknowledged seed is the one on
// disk, and what is on disk is never torn.
TEST(RelayHostIdentity, KilledWhileCreating) {
  // The generator has a fixed seed, so its sequence of draws is the same on every run.
  std::mt19937_64 rng(7);
  for (int round = 0; round < 40; ++round) {
    TempDir dir;
    const std::string folder = dir.Path("relay");
    auto killed = localfs::testing::RunAndKill(
        [&](const std::function<void(uint64_t)>& ack) {
          auto seed = Identity(folder, true);
          if (!seed) ::_exit(1);
          uint64_t head = 0;
          // An acknowledgement carries one 64-bit number, so the first eight bytes of the seed
          // stand for the whole when it is compared with the file.
          std::memcpy(&head, seed->data(), sizeof head);
          ack(head);
        },
        std::chrono::microseconds(3000), rng);
    auto again = Identity(folder, false);
    // An acknowledged seed must be readable again. Without an acknowledgement the kill may have
    // come before or after the write, so a whole file and a missing one are both accepted.
    if (!killed.acked.empty()) {
      ASSERT_TRUE(again) << again.error().Message();
      uint64_t head = 0;
      std::memcpy(&head, again->data(), sizeof head);
      EXPECT_EQ(head, killed.acked.front());
    } else if (again) {
      EXPECT_EQ(again->size(), 32u);
    } else {
      EXPECT_TRUE(again.error().IsNotExist()) << again.error().Message();
    }
  }
}

TEST(RelayHostPeerID, MatchesTheKeyOfTheSeed) {
  base::Bytes seed(32, 9);
  // Ties PeerID to the key the libp2p test helper derives for the same number; the line after it
  // shows that a seed of 31 bytes is refused.
  EXPECT_EQ(idOf(seed), libp2p::testing::seeded(9).Id().ToString());
  EXPECT_FALSE(PeerID(base::Bytes(31, 9)));
}

TEST(RelayHostPlan, ListenAndAnnounceFromOwnEntries) {
  const std::string own = otherPeer(5), other = otherPeer(6);
  // In the first case the relay entry belongs to another peer, so it must add no address and leave
  // relay false. The last case shows the order: bootstrap entries come before relay entries.
  struct Case {
    const char* name;
    std::vector<std::string> bootstrap, relays;
    std::vector<std::string> listen, announce;
    bool relay;
  } cases[] = {
      {"bootstrap only",
       {entry("ip4", "8.8.8.8", 4001, own)},
       {entry("ip4", "8.8.4.4", 4001, other)},
       {"/ip4/0.0.0.0/tcp/4001"},
       {"/ip4/8.8.8.8/tcp/4001"},
       false},
      {"both lists once",
       {entry("ip4", "8.8.8.8", 4001, own)},
       {entry("ip4", "8.8.8.8", 4001, own)},
       {"/ip4/0.0.0.0/tcp/4001"},
       {"/ip4/8.8.8.8/tcp/4001"},
       true},
      {"ip6 and ip4",
       {entry("ip6", "2001:4860:4860::8888", 4002, own)},
       {entry("ip4", "8.8.8.8", 4001, own)},
       {"/ip6/::/tcp/4002", "/ip4/0.0.0.0/tcp/4001"},
       {"/ip6/2001:4860:4860::8888/tcp/4002", "/ip4/8.8.8.8/tcp/4001"},
       true},
  };
  for (const Case& c : cases) {
    Network n = header();
    n.Transport = sharedprofile::kInternet;
    n.Bootstrap = c.bootstrap;
    n.Relays = c.relays;
    auto p = plan(n, own);
    ASSERT_TRUE(p) << c.name << ": " << p.error().Message();
    EXPECT_EQ(p->listen, c.listen) << c.name;
    EXPECT_EQ(p->announce, c.announce) << c.name;
    EXPECT_EQ(p->relay, c.relay) << c.name;
  }

  auto tor = plan(torRelay(own, other), own);
  ASSERT_TRUE(tor);
  EXPECT_EQ(tor->listen, std::vector<std::string>{"/ip4/127.0.0.1/tcp/31081"});
  EXPECT_EQ(tor->announce, std::vector<std::string>{"/ip4/127.0.0.1/tcp/31082"});
  EXPECT_TRUE(tor->relay);

  EXPECT_TRUE(plan(torRelay(other, otherPeer(7)), own).error().Is(ErrAbsent));
  // These profiles have no entries at all, so getting ErrNotInternet rather than ErrAbsent shows
  // that the transport is checked first.
  for (std::string_view transport : {std::string_view{}, sharedprofile::kTorMesh}) {
    Network n = header();
    n.Transport = std::string(transport);
    EXPECT_TRUE(plan(n, own).error().Is(ErrNotInternet)) << transport;
  }
}

TEST(RelayHostResources, PerProfile) {
  // The chain "ekv-lab-test" lacks the "public" prefixes, so it gets the ordinary tor-relay limits
  // of 4 circuits and 8 reservations per IP instead of 16 and 16.
  struct Case {
    std::string_view transport;
    std::string chain;
    uint32_t duration;
    uint64_t data;
    size_t reservations, circuits, per_ip;
  } cases[] = {
      {sharedprofile::kInternet, "ekv-lab-test", 1800, 512ull << 20, 64, 4, 8},
      {sharedprofile::kTorRelay, "ekv-lab-test", 86400, 8ull << 30, 16, 4, 8},
      {sharedprofile::kTorRelay, "ekv-lab-public-v1-x", 86400, 8ull << 30, 16, 16, 16},
      {sharedprofile::kTorRelay, "ekv-lab-public-v2-x", 86400, 8ull << 30, 16, 16, 16},
      // Only the relay's own transport widens the lab limits.
      {sharedprofile::kInternet, "ekv-lab-public-v2-x", 1800, 512ull << 20, 64, 4, 8},
  };
  for (const Case& c : cases) {
    auto r = Resources(c.transport, c.chain);
    EXPECT_EQ(r.limit.duration, c.duration) << c.chain;
    EXPECT_EQ(r.limit.data, c.data) << c.chain;
    EXPECT_EQ(r.reservation_ttl, std::chrono::seconds(3600));
    EXPECT_EQ(r.max_reservations, c.reservations) << c.chain;
    EXPECT_EQ(r.max_circuits, c.circuits) << c.chain;
    EXPECT_EQ(r.buffer_size, 2048u);
    EXPECT_EQ(r.max_reservations_per_peer, 1u);
    EXPECT_EQ(r.max_reservations_per_ip, c.per_ip) << c.chain;
    EXPECT_EQ(r.max_reservations_per_asn, 32u);
  }
}

class RelayHostStart : public ::testing::Test {
 protected:
  // Members are initialised in this order, and folder_ is computed from dir_, so dir_ must be
  // declared before it.
  Loop loop_;
  TempDir dir_;
  std::string folder_ = dir_.Path("relay");
};

TEST_F(RelayHostStart, RefusalsLeaveNothingBehind) {
  Network mesh = header();
  mesh.Transport = sharedprofile::kTorMesh;
  auto refused = loop_.Run(Start({}, folder_, encoded(mesh)));
  // A tor-mesh profile of this shape fails the profile's own rules or ours;
  // either way before any identity is read.
  ASSERT_FALSE(refused);
  EXPECT_FALSE(std::filesystem::exists(folder_));

  // Start never creates the identity.
  auto missing = loop_.Run(Start({}, folder_, encoded(torRelay(otherPeer(5), otherPeer(6)))));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotExist()) << missing.error().Message();
  EXPECT_FALSE(std::filesystem::exists(folder_));

  // The new seed is random, so its peer ID is neither of the two in the profile. Start now gets
  // past the identity and stops in plan.
  auto seed = Identity(folder_, true);
  ASSERT_TRUE(seed);
  auto absent = loop_.Run(Start({}, folder_, encoded(torRelay(otherPeer(5), otherPeer(6)))));
  ASSERT_FALSE(absent);
  EXPECT_TRUE(absent.error().Is(ErrAbsent));
}

}  // namespace
}  // namespace ekv::relayhost
