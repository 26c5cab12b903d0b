// Slow senders from one address against the shard server's places, while an
// honest node keeps probing.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "hostile/honest.hpp"
#include "p2p/node.hpp"
#include "p2p/testing.hpp"
#include "platform/libp2p/host/testing.hpp"

namespace ekv::p2p {
namespace {

using hostile::Attack;
using hostile::Millis;
using hostile::Tally;
using hostile::trickle;
using libp2p::testing::Loop;
using namespace std::chrono_literals;

libp2p::KeyPair fresh(uint32_t n) {
  Bytes seed(32, 0x3c);
  // The low four bytes hold n in little-endian order: n = 2 gives 02 00 00 00 and then 28 bytes of
  // 0x3c, so different numbers give different seeds.
  for (int i = 0; i < 4; ++i) seed[size_t(i)] = uint8_t(n >> (8 * i));
  return *libp2p::KeyPair::FromSeed(seed);
}

// The span is checked between probes only, so one begun just before the end still runs to its own
// result or its 20 s deadline. Failures are tallied, not asserted, and judged later against the
// quiet run.
void probeRepeatedly(Loop& loop, Node& from, const std::string& to, Tally& t,
                     std::chrono::seconds span) {
  auto end = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < end) {
    auto start = std::chrono::steady_clock::now();
    auto st = loop.Run(from.Probe(Context().WithTimeout(20s), to));
    if (st)
      t.Served(Millis(std::chrono::steady_clock::now() - start));
    else
      t.Failed();
    std::this_thread::sleep_for(200ms);
  }
}

TEST(Hostile, SlowHeadersFromOneAddressLeaveShardPlacesToOthers) {
  Loop loop;
  auto server = *loop.Run(Node::New({}, testing::lan(1)));
  auto honest = *loop.Run(Node::New({}, testing::lan(10)));
  ASSERT_TRUE(loop.Run(honest->Connect({}, server->Addresses().at(0))));
  const std::string victim = server->ID();
  Tally quiet, loaded;
  probeRepeatedly(loop, *honest, victim, quiet, 3s);

  // Two identities with six streams each once held all twelve places.
  Loop crowd;
  Attack a;
  for (int i = 0; i < 2; ++i) {
    libp2p::HostConfig cfg;
    // Without listen addresses this host only dials out, and both identities dial from the same
    // source address.
    cfg.listen.clear();
    cfg.dialer = libp2p::testing::DialFrom(crowd.Ctx().get_executor(), "127.0.0.2");
    auto h = libp2p::Host::New(crowd.Ctx().get_executor(), fresh(uint32_t(i + 1)), cfg);
    ASSERT_TRUE(h);
    crowd.Adopt(*h);
    (*h)->AddAddrs(server->Host()->Id(), server->Host()->ListenAddrs());
    for (int k = 0; k < 6; ++k) {
      // Counted before the spawn, so the closing wait on running cannot see zero while a coroutine
      // has yet to start.
      ++a.running;
      asio::co_spawn(crowd.Ctx(),
                     trickle(a, *h, server->Host()->Id(), server->Protocol(), {0, 0, 0, 32}),
                     asio::detached);
    }
  }
  auto* rm = server->Host()->Resources();
  hostile::Peak streams, memory;
  std::atomic<bool> watching{true};
  std::thread watch([&] {
    while (watching) {
      if (rm) {
        streams.See(rm->System().Streams());
        memory.See(rm->System().memory);
      }
      std::this_thread::sleep_for(20ms);
    }
  });
  // The crowd gets two seconds to open its streams before the baselines are taken, so what it
  // opens by then is not counted as growth.
  std::this_thread::sleep_for(2s);
  const size_t fds_before = hostile::OpenDescriptors();
  const size_t rss_before = hostile::ResidentBytes();
  probeRepeatedly(loop, *honest, victim, loaded, hostile::kAttack);
  const size_t rss_after = hostile::ResidentBytes();
  const size_t fds_after = hostile::OpenDescriptors();
  // The watcher writes the peaks through references, so it is joined before they are read.
  watching = false;
  watch.join();
  // The coroutines use a by reference, so the test waits for them before its locals go out of
  // scope.
  a.stop = true;
  while (a.running > 0) std::this_thread::sleep_for(20ms);

  std::printf(
      "[shard] %llu slow streams opened; victim held at most %zu streams and %zu MiB "
      "reserved (bounds 512 and 512 MiB); descriptors %zu -> %zu, resident memory %zu -> "
      "%zu MiB\n",
      (unsigned long long)a.streams.load(), streams.value, memory.value >> 20, fds_before,
      fds_after, rss_before >> 20, rss_after >> 20);
  hostile::ExpectHonestServed("shard", quiet, loaded);
  EXPECT_LE(streams.value, 512u);
  EXPECT_LE(fds_after, fds_before + 32);
  EXPECT_LE(rss_after, rss_before + hostile::kProcessGrowth);
  for (auto& n : {honest, server}) (void)loop.Run(n->Close());
}

}  // namespace
}  // namespace ekv::p2p
