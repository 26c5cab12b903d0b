// Slow senders from one address against the ledger protocol's lanes, while
// an honest member keeps calling.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "chainnet/service/internal.hpp"
#include "chainnet/service/testing.hpp"
#include "hostile/honest.hpp"
#include "platform/libp2p/host/testing.hpp"

namespace ekv::chainnet {
namespace {

using hostile::Attack;
using hostile::Millis;
using hostile::Tally;
using hostile::trickle;
using libp2p::testing::Loop;
using testing::Cluster;
using namespace std::chrono_literals;

// Answers at once: what is measured is the way to the handler.
ServiceTestAccess::Router quickRouter() {
  return [](base::Context, std::string, request r) -> base::Task<response> {
    response out;
    // The echoed method lets callRepeatedly tell a real answer from an empty one.
    out.Accepted = r.Method;
    co_return out;
  };
}

libp2p::KeyPair fresh(uint32_t n) {
  base::Bytes seed(32, 0xa5);
  // Writes n low byte first over the seed's first four bytes: n = 1 gives 01 00 00 00, then 28
  // bytes of a5. Distinct numbers so give distinct seeds, the same ones on each run.
  for (int i = 0; i < 4; ++i) seed[size_t(i)] = uint8_t(n >> (8 * i));
  return *libp2p::KeyPair::FromSeed(seed);
}

// One call at a time, the next 200 ms after the last ended, so slow answers also lower the number
// asked: a 3 s span fits at most 15. The span is checked only before a call, so the last may
// overrun it by its own 20 s timeout.
void callRepeatedly(Cluster& cl, Tally& t, const request& r, std::chrono::seconds span) {
  auto end = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < end) {
    auto start = std::chrono::steady_clock::now();
    auto [answer, st] = cl.loop().Run(ServiceTestAccess::Call(
        *cl[0].service, CallContext(base::Context().WithTimeout(20s)), cl[1].id(), r));
    if (st && answer.Accepted == r.Method)
      t.Served(Millis(std::chrono::steady_clock::now() - start));
    else
      t.Failed();
    std::this_thread::sleep_for(200ms);
  }
}

// `identities` fresh peers from 127.0.0.2, `streams` each, trickle on the
// lane of `r` while member 0 calls member 1 with `r`.
void laneAttack(const char* what, int lane, const request& r, int identities, int streams) {
  Cluster cl({.members = 2, .config = ledger::testing::Keys()});
  auto& victim = *cl[1].service;
  ServiceTestAccess::SetRouter(victim, quickRouter());
  cl.connect(0, 1);
  Tally quiet, loaded;
  // Measured before any attacker exists, as its median sets the bound: 4 ms gives the 20 ms floor,
  // 15 ms gives 30 ms.
  callRepeatedly(cl, quiet, r, 3s);

  Loop crowd;
  Attack a;
  std::vector<std::shared_ptr<libp2p::Host>> hosts;
  for (int i = 0; i < identities; ++i) {
    libp2p::HostConfig cfg;
    cfg.listen.clear();
    cfg.dialer = libp2p::testing::DialFrom(crowd.Ctx().get_executor(), "127.0.0.2");
    auto h = libp2p::Host::New(crowd.Ctx().get_executor(), fresh(uint32_t(i + 1)), cfg);
    ASSERT_TRUE(h);
    crowd.Adopt(*h);
    (*h)->AddAddrs(cl[1].host->Id(), cl[1].host->ListenAddrs());
    hosts.push_back(*h);
    for (int k = 0; k < streams; ++k) {
      // Counted here rather than in the coroutine, so the wait at the end cannot see zero while
      // one has yet to start.
      ++a.running;
      asio::co_spawn(crowd.Ctx(),
                     trickle(a, *h, cl[1].host->Id(), victim.laneProtocol(lane), {0, 0, 0, 64}),
                     asio::detached);
    }
  }
  hostile::Peak handlers, slots;
  std::atomic<bool> watching{true};
  // Samples every 20 ms, so a shorter peak can be missed.
  std::thread watch([&] {
    while (watching) {
      handlers.See(ServiceTestAccess::Handlers(victim));
      slots.See(ServiceTestAccess::LaneActive(victim, lane));
      std::this_thread::sleep_for(20ms);
    }
  });
  std::this_thread::sleep_for(2s);  // the slow streams are in place
  // Taken with the slow streams already open: only growth during the attack counts.
  const size_t fds_before = hostile::OpenDescriptors();
  const size_t rss_before = hostile::ResidentBytes();
  callRepeatedly(cl, loaded, r, hostile::kAttack);
  const size_t rss_after = hostile::ResidentBytes();
  const size_t fds_after = hostile::OpenDescriptors();
  watching = false;
  // The peaks are plain fields, so they are read only after the join.
  watch.join();
  // Each trickle holds a reference to this local state and sees the flag only between waits, so
  // the function must not return before the count is zero.
  a.stop = true;
  while (a.running > 0) std::this_thread::sleep_for(20ms);

  std::printf(
      "[%s] %llu slow streams opened; victim served at most %zu handlers (bound 12) and "
      "%zu lane slots; descriptors %zu -> %zu, resident memory %zu -> %zu MiB\n",
      what, (unsigned long long)a.streams.load(), handlers.value, slots.value, fds_before,
      fds_after, rss_before >> 20, rss_after >> 20);
  hostile::ExpectHonestServed(what, quiet, loaded);
  EXPECT_LE(handlers.value, kMainLaneSlots + kPriorityLaneSlots);
  // Adding to the earlier value avoids an unsigned wrap when the count fell.
  EXPECT_LE(fds_after, fds_before + 32);
  EXPECT_LE(rss_after, rss_before + hostile::kProcessGrowth);
}

TEST(Hostile, SlowHeadersOnTheMainLaneLeaveRoomForBlocks) {
  request r;
  r.Method = "blocks";
  // Three identities with three streams each keep up to nine slow streams going.
  laneAttack("main lane", kMainLane, r, 3, 3);
}

TEST(Hostile, SlowStrangersOnTheRoundLaneLeaveItToTheSeats) {
  request r;
  r.Method = "committee-member";
  r.Organizer.emplace();
  laneAttack("round lane", kRoundLane, r, 2, 3);
}

}  // namespace
}  // namespace ekv::chainnet
