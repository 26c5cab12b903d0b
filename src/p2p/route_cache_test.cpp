/*
 * Tests the route cache in three layers: the filter on lists built in memory, the file on real and
 * faulty file systems, and a node that restarts with its cache. The filter and file tests sign
 * records for numbered seeds at offsets from a fixed time and pass that time in, so the wall clock
 * plays no part. The node test runs real hosts through a relay and has to use the system clock.
 * The expected lists are written newest first, because order is part of what is checked.
 */
#include "p2p/route_cache.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "localfs/fault_fs.hpp"
#include "localfs/localfs.hpp"
#include "p2p/node.hpp"
#include "p2p/testing.hpp"
#include "platform/libp2p/host/testing.hpp"
#include "platform/libp2p/relay/service.hpp"
#include "support/golden_lines.hpp"

namespace ekv::p2p {
namespace {

using localfs::testing::FaultFs;
using localfs::testing::TempDir;
using testing::idOf;
using testing::signedAd;

constexpr int64_t kNow = 1'800'000'000;
const SystemTime now{std::chrono::seconds(kNow)};
// Seeds for idOf. As 82, 83 and 96 they stay clear of the seeds 1 to 40 that the tests give to
// ordinary peers.
const uint8_t kRelay = 0x52, kOtherRelay = 0x53, kOwn = 0x60;

// The peer is not known here, so the text goes to signedAd with {id} still in it.
std::string circuitVia(uint8_t relay) {
  return "/ip4/198.51.100.7/tcp/4003/p2p/" + idOf(relay) + "/p2p-circuit/p2p/{id}";
}
const std::string kDirect = "/ip4/198.51.100.8/tcp/4001/p2p/{id}";

routeRules rules() {
  routeRules r;
  r.network = "devnet-v2";
  r.genesis = "c903e40879861feb86575c04858b7e5b349b5786845d8219e8e9b4a1597d87d7";
  r.allow_private = true;  // the test's documentation addresses
  r.own = idOf(kOwn);
  const std::string relay = "/ip4/198.51.100.7/tcp/4003/p2p/" + idOf(kRelay) + "/p2p-circuit";
  // The match is exact, and it has no peer ID at the end: the predicate is given the address
  // without its last /p2p part. The string is captured by value because the rules outlive this
  // function.
  r.is_circuit = [relay](const Multiaddr& a) { return a.ToString() == relay; };
  return r;
}

advertisement routed(uint8_t seed, int64_t at, uint64_t extra = 0) {
  return signedAd(seed, at, {circuitVia(kRelay)}, true, extra);
}

// Keeps the order of the list, so comparing the result checks the sorting as well as the
// membership.
std::vector<std::string> peers(const std::vector<advertisement>& ads) {
  std::vector<std::string> out;
  for (const auto& a : ads) out.push_back(a.PeerID);
  return out;
}

// Binary mode, since callers compare exact bytes. A file that cannot be opened reads as an empty
// string.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(RouteCacheFilter, Rules) {
  advertisement badSig = routed(3, kNow - 60);
  // Changed after signing and not signed again, so the signature no longer fits the record.
  badSig.Sequence += 1;
  // Both time limits are tried on each side. The age limit is 604800 s, so an issue time of
  // 1799395200 is kept and 1799395199 is not; ahead of the clock, 30 s passes and 31 s fails. Age
  // counts from the issue, which is why an expired record can still be kept. One direct address
  // rules out the whole record, even beside a good circuit.
  struct Case {
    const char* name;
    advertisement ad;
    bool kept;
  } cases[] = {
      {"fresh circuit", routed(1, kNow - 60), true},
      {"expired but signed", routed(1, kNow - 3600), true},
      {"issued exactly 7 days ago", routed(1, kNow - kRouteMaxAge), true},
      {"7 days and 1 s ago", routed(1, kNow - kRouteMaxAge - 1), false},
      {"30 s ahead", routed(1, kNow + 30), true},
      {"31 s ahead", routed(1, kNow + 31), false},
      {"own record", routed(kOwn, kNow - 60), false},
      {"circuit and direct", signedAd(1, kNow - 60, {circuitVia(kRelay), kDirect}, true), false},
      {"direct only", signedAd(1, kNow - 60, {kDirect}, true), false},
      {"relay not configured", signedAd(1, kNow - 60, {circuitVia(kOtherRelay)}, true), false},
      {"no addresses", signedAd(1, kNow - 60), false},
      {"bad signature", badSig, false},
      {"other network", signedAd(1, kNow - 60, {circuitVia(kRelay)}, true, 0, std::string(64, 'a')),
       false},
  };
  // Each record is judged in a list of its own, so no other record can displace it and the size is
  // 0 or 1.
  for (const Case& c : cases)
    EXPECT_EQ(remembered(rules(), {c.ad}, now).size(), c.kept ? 1u : 0u) << c.name;

  routeRules none = rules();
  // Calling an empty std::function throws, so the filter has to notice this before it looks at an
  // address.
  none.is_circuit = nullptr;
  EXPECT_TRUE(remembered(none, {routed(1, kNow - 60)}, now).empty());
}

TEST(RouteCacheFilter, OnePerPeerNewestFirstAtMost32) {
  // Same peer: the strictly higher sequence replaces, an equal one does not.
  auto first = routed(1, kNow - 100, 5);
  auto equal = first;
  equal.ExpiresAt += 1;
  // Signed again so that the record is valid in itself and only the tie in sequence can keep it
  // out.
  equal = testing::resigned(equal, 1);
  auto higher = routed(1, kNow - 50);
  auto kept = remembered(rules(), {first, equal, higher}, now);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0], higher);
  kept = remembered(rules(), {first, equal}, now);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0], first);

  std::vector<advertisement> many;
  // Oldest first, so cutting the list to 32 before sorting it would keep the wrong records.
  for (int i = 0; i < 40; ++i) many.push_back(routed(static_cast<uint8_t>(1 + i), kNow - 1000 + i));
  kept = remembered(rules(), many, now);
  ASSERT_EQ(kept.size(), kMaxRoutes);
  // kept[0] is many[39], issued at kNow - 961, and kept[31] is many[8]; the eight oldest, seeds 1
  // to 8, fall out.
  for (size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i], many[39 - i]) << i;
}

TEST(RouteCacheFile, GoldenLoadsAndSavesByteForByte) {
  const std::string golden =
      support::GoldenText(EKV_SOURCE_DIR "/tests/p2p/route_cache_golden.json");
  TempDir dir;
  const std::string path = dir.Path("routing-hints.json");
  // The temporary stream closes at the end of the statement, so the bytes are in the file before
  // the load.
  std::ofstream(path, std::ios::binary) << golden;
  // The pinned records date from about this moment; judged at kNow they would be far past the
  // seven days.
  const SystemTime then{std::chrono::seconds(1766000200)};
  auto loaded = loadRoutes(rules(), path, then, localfs::Os());
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded[0].PeerID, idOf(0x11));
  EXPECT_EQ(loaded[1].PeerID, idOf(0x12));

  TempDir other;
  const std::string fresh = other.Path("routing-hints.json");
  // Handed over in reverse order, so equal bytes also show that the save sorts. No file exists at
  // this path, so nothing is merged in.
  saveRoutes(rules(), fresh, {loaded[1], loaded[0]}, then, localfs::Os());
  EXPECT_EQ(slurp(fresh), golden);
}

TEST(RouteCacheFile, WhatCountsAsEmpty) {
  TempDir dir;
  const std::string path = dir.Path("routing-hints.json");
  auto load = [&] { return loadRoutes(rules(), path, now, localfs::Os()); };
  EXPECT_TRUE(load().empty());  // no file
  EXPECT_TRUE(loadRoutes(rules(), "", now, localfs::Os()).empty());

  std::vector<advertisement> list;
  // One more than kMaxRoutes: the loader refuses the whole file instead of keeping the newest 32.
  for (int i = 0; i < 33; ++i) list.push_back(routed(static_cast<uint8_t>(1 + i), kNow - 100 + i));
  const std::string thirtyThree = *json::Encode(list);
  std::ofstream(path, std::ios::binary) << thirtyThree;
  EXPECT_TRUE(load().empty());
  // A save with nothing to add leaves even an unusable file alone...
  saveRoutes(rules(), path, {}, now, localfs::Os());
  EXPECT_EQ(slurp(path), thirtyThree);
  // ...and one with qualifying entries replaces it with those alone.
  saveRoutes(rules(), path, {list[0], list[1]}, now, localfs::Os());
  EXPECT_EQ(peers(load()), (std::vector<std::string>{list[1].PeerID, list[0].PeerID}));

  // Back to 32 records, the largest count that loads.
  list.pop_back();
  std::string text = *json::Encode(list);
  // Offset 2 is just after the opening "[{", which makes the unknown key the first one of the
  // first record.
  text.insert(2, "\"unknown\":[1,{}],");  // keys the record does not declare are ignored
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  EXPECT_EQ(load().size(), 32u);
  // Spaces after the array are valid JSON, so the padding brings the file to exactly 524288 bytes
  // without changing its records.
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      << text << std::string(kRouteMaxBytes - text.size(), ' ');
  EXPECT_EQ(load().size(), 32u);
  std::ofstream(path, std::ios::binary | std::ios::app) << ' ';
  EXPECT_TRUE(load().empty());  // one byte over the limit
  // Cut off in the middle of a record, so the text does not decode.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << "[{\"version\":";
  EXPECT_TRUE(load().empty());
}

TEST(RouteCacheFile, MergesTheFileWithTheTable) {
  TempDir dir;
  const std::string path = dir.Path("routing-hints.json");
  saveRoutes(rules(), path, {routed(1, kNow - 300), routed(2, kNow - 200)}, now, localfs::Os());
  // Peer 2 moved on: its newer record replaces the file's; peer 1 stays.
  auto newer = routed(2, kNow - 10);
  // The node's own record is the newest of them all and would come first in the result if the save
  // let it through.
  saveRoutes(rules(), path, {newer, routed(kOwn, kNow - 5)}, now, localfs::Os());
  auto got = loadRoutes(rules(), path, now, localfs::Os());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], newer);
  EXPECT_EQ(got[1].PeerID, idOf(1));
}

// Every changing call of a save failed or crashed, then the power cut: the
// file holds the old records or the new ones, never anything else.
TEST(RouteCacheFile, FaultsLeaveTheOldOrTheNewFile) {
  const auto before = std::vector<advertisement>{routed(1, kNow - 300)};
  const auto table = std::vector<advertisement>{routed(2, kNow - 10)};
  // Moves the fault one changing call further each round, until a round ends in which neither run
  // reached it; by then each call of the save has had its turn.
  for (int at = 1;; ++at) {
    bool fired = false;
    for (bool crash : {false, true}) {
      TempDir dir;
      const std::string path = dir.Path("routing-hints.json");
      // Written through the real file system, so the fault counter starts with the save under
      // test.
      saveRoutes(rules(), path, before, now, localfs::Os());
      const std::string old = slurp(path);
      FaultFs fs;
      fs.FailAt(at, crash);
      saveRoutes(rules(), path, table, now, fs);
      fired = fired || fs.Fired();
      fs.PowerCut();
      auto got = peers(loadRoutes(rules(), path, now, localfs::Os()));
      const bool isOld = slurp(path) == old;
      // The new file is the merge, not the table alone: peer 2 from kNow - 10, then peer 1 from
      // the old file.
      const bool isNew = got == std::vector<std::string>{idOf(2), idOf(1)};
      EXPECT_TRUE(isOld || isNew) << at << " " << crash;
    }
    if (!fired) break;
    // Bounds the loop in case the fault never stops firing.
    ASSERT_LT(at, 100);
  }
}

// A restarted relay-only node reaches the peer it knew through its relay from
// the cache alone; the file is written when the node closes.
TEST(RouteCacheNode, RestartReconnectsFromTheFile) {
  using namespace std::chrono_literals;
  libp2p::testing::Loop loop;
  auto relay = libp2p::testing::makeHost(loop, 1);
  auto service = libp2p::relay::Service::Start(relay, {});
  const std::string entry =
      relay->ListenAddrs().at(0).ToString() + "/p2p/" + relay->Id().ToString();
  TempDir dir;
  // The seed fills the 32 identity bytes, so using the same seed again brings back the same peer
  // ID.
  auto config = [&](uint8_t seed, std::string cache) {
    NodeConfig c;
    c.RelayOnly = true;
    c.AllowPrivate = true;
    c.Relays = {entry};
    c.Identity = Bytes(32, seed);
    c.CachePath = std::move(cache);
    return c;
  };
  auto eventually = [](const std::function<bool()>& pred) {
    // Polls for up to 300 times 50 ms, about 15 s, and then asks once more for the result.
    for (int i = 0; i < 300 && !pred(); ++i) std::this_thread::sleep_for(50ms);
    return pred();
  };
  const std::string path = dir.Path("routing-hints.json");

  auto a = *loop.Run(Node::New({}, config(31, "")));
  auto b = *loop.Run(Node::New({}, config(32, path)));
  // The connect below takes b's first address, so b must have one by then.
  ASSERT_TRUE(eventually([&] { return !a->Addresses().empty() && !b->Addresses().empty(); }));
  // a asks b, so that a has not served b yet when b returns (peers pause
  // between requests of one peer).
  ASSERT_TRUE(loop.Run(a->Connect(base::WithTimeout(20s), b->Addresses().at(0))));
  loop.Run(b->Close());
  // These records were signed in real time, so they are judged by the system clock and not by
  // kNow. The closed node is still held here and supplies its own rules.
  auto saved = loadRoutes(b->cacheRules(), path, std::chrono::system_clock::now(), localfs::Os());
  ASSERT_EQ(peers(saved), std::vector<std::string>{a->ID()});

  // a must have seen the old connection go before the same identity returns.
  const auto bid = b->Host()->Id();
  ASSERT_TRUE(eventually([&] { return !a->Host()->Connected(bid); }));
  // Same identity and same cache path as b. The test makes no Connect call this time, so the nodes
  // have to find each other themselves.
  auto again = *loop.Run(Node::New({}, config(32, path)));
  EXPECT_TRUE(eventually([&] { return again->Host()->Connected(a->Host()->Id()); }));

  // Both nodes close before the relay service that carries their connection.
  loop.Run(again->Close());
  loop.Run(a->Close());
  service->Close();
}

}  // namespace
}  // namespace ekv::p2p
