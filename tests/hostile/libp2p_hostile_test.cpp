// Fresh identities from one address against a host's connection slots and
// its AutoNAT dial-back budget, while an honest newcomer keeps asking.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "hostile/honest.hpp"
#include "platform/libp2p/autonat/client.hpp"
#include "platform/libp2p/autonat/service.hpp"
#include "platform/libp2p/host/host.hpp"
#include "platform/libp2p/host/testing.hpp"

namespace ekv::libp2p {
namespace {

using hostile::Millis;
using hostile::pause;
using hostile::Tally;
using testing::Loop;
using testing::makeHost;
using namespace std::chrono_literals;

constexpr const char* kCrowd = "127.0.0.2";  // every attacker's address

// Identities that are never reused: the attack churns through thousands.
KeyPair fresh(uint32_t n) {
  Bytes seed(32, 0x5a);
  for (int i = 0; i < 4; ++i) seed[size_t(i)] = uint8_t(n >> (8 * i));
  return *KeyPair::FromSeed(seed);
}

struct Attack {
  std::atomic<bool> stop{false};
  std::atomic<int> running{0};
  std::atomic<uint32_t> next{1};
  std::atomic<uint64_t> attempts{0};
};

HostConfig crowdConfig(asio::any_io_executor ex) {
  HostConfig cfg;
  cfg.listen.clear();
  cfg.dialer = testing::DialFrom(ex, kCrowd);
  return cfg;
}

// One place of the crowd: connects with a fresh identity, stays idle while
// the connection lasts, and comes back as someone new when it ends.
Task<void> occupy(Attack& a, PeerId victim, std::vector<Multiaddr> at) {
  auto ex = co_await asio::this_coro::executor;
  while (!a.stop) {
    auto h = Host::New(ex, fresh(a.next++), crowdConfig(ex));
    if (!h) break;
    ++a.attempts;
    auto within = Context().WithTimeout(5s);
    auto c = co_await (*h)->Connect(victim, at, within);
    if (c) {
      while (!a.stop && !(*c)->IsClosed()) co_await pause(200ms);
    } else {
      // Occupying places needs no speed; a faster crowd only measures the
      // machine.
      co_await pause(1000ms);
    }
    co_await (*h)->Close();
  }
  --a.running;
}

constexpr uint64_t kVictimMemory = 512ull << 20;

// The node's own settings: 128 connections in all, 8 per peer, watermarks
// 32 and 64 with 30 s of grace, and 32 inbound connections per address.
HostConfig nodeLike() {
  HostConfig cfg;
  ConnManagerConfig cm;
  cm.low_water = 32;
  cm.high_water = 64;
  cm.grace = 30s;
  cfg.conn_manager = std::make_shared<ConnManager>(cm);
  ResourceLimits limits;
  limits.system.conns = 128;
  limits.system.fd = 256;
  limits.system.memory = kVictimMemory;
  limits.peer.conns = 8;
  cfg.resources = ResourceManager::New(limits);
  cfg.max_conns_per_ip = 32;
  return cfg;
}

void askAsNewcomers(Loop& loop, Tally& t, uint32_t& id, const std::shared_ptr<Host>& victim,
                    std::chrono::seconds span, std::chrono::milliseconds every) {
  auto end = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < end) {
    auto start = std::chrono::steady_clock::now();
    // A newcomer knows where the victim listens.
    auto ex = loop.Ctx().get_executor();
    auto h = Host::New(ex, fresh(0x80000000u + id++), HostConfig{});
    ASSERT_TRUE(h);
    (*h)->AddAddrs(victim->Id(), victim->ListenAddrs());
    auto rtt = loop.Run((*h)->Ping(victim->Id(), Context().WithTimeout(5s)));
    if (rtt)
      t.Served(Millis(std::chrono::steady_clock::now() - start));
    else
      t.Failed();
    EXPECT_TRUE(loop.Run((*h)->Close()));
    std::this_thread::sleep_for(every);
  }
}

TEST(Hostile, IdentityChurnFromOneAddressLeavesRoomForNewcomers) {
  Loop victim_loop, crowd_loop, honest_loop;
  auto victim = makeHost(victim_loop, 1, nodeLike());
  auto* rm = victim->Resources();
  uint32_t id = 0;

  Tally quiet, loaded;
  askAsNewcomers(honest_loop, quiet, id, victim, 3s, 100ms);

  Attack a;
  constexpr int kCrowdSize = 200;
  for (int i = 0; i < kCrowdSize; ++i) {
    ++a.running;
    asio::co_spawn(crowd_loop.Ctx(), occupy(a, victim->Id(), victim->ListenAddrs()),
                   asio::detached);
  }
  hostile::Peak conns, fds, memory;
  std::atomic<bool> watching{true};
  std::thread watch([&] {
    while (watching) {
      conns.See(victim->Conns().size());
      fds.See(rm->System().fd);
      memory.See(rm->System().memory);
      std::this_thread::sleep_for(50ms);
    }
  });
  // The crowd takes its places before the newcomers come.
  std::this_thread::sleep_for(3s);
  const size_t rss_before = hostile::ResidentBytes();
  askAsNewcomers(honest_loop, loaded, id, victim, hostile::kAttack, 200ms);
  const size_t rss_after = hostile::ResidentBytes();
  watching = false;
  watch.join();
  a.stop = true;
  while (a.running > 0) std::this_thread::sleep_for(20ms);

  std::printf(
      "[churn] %llu attacker connections tried; victim held at most %zu connections "
      "and %zu descriptors (bound 128 each) and %zu KiB of buffers (bound 512 MiB); "
      "process resident memory %zu -> %zu MiB\n",
      (unsigned long long)a.attempts.load(), conns.value, fds.value, memory.value >> 10,
      rss_before >> 20, rss_after >> 20);
  hostile::ExpectHonestServed("churn", quiet, loaded);
  EXPECT_LE(conns.value, 128u);
  EXPECT_LE(fds.value, 128u);
  EXPECT_LE(memory.value, kVictimMemory);
  EXPECT_LE(rss_after, rss_before + hostile::kProcessGrowth);
}

// Asks as one throwaway identity after another, each for a port nobody
// listens on, until stopped.
Task<void> spendBudget(Attack& a, std::shared_ptr<Host> server) {
  auto ex = co_await asio::this_coro::executor;
  while (!a.stop) {
    auto h = Host::New(ex, fresh(a.next++), crowdConfig(ex));
    if (!h) break;
    (*h)->AddAddrs(server->Id(), server->ListenAddrs());
    autonat::ClientConfig cfg;
    cfg.addrs = [] { return std::vector<Multiaddr>{*Multiaddr::Parse("/ip4/127.0.0.2/tcp/1")}; };
    {
      autonat::Client c(*h, cfg);
      for (int i = 0; i < 3 && !a.stop; ++i) {
        ++a.attempts;
        auto within = Context().WithTimeout(5s);
        (void)co_await c.DialBack(server->Id(), within);
        // Spending the budget needs no speed: ten asks a second from each
        // asker are several times a window's whole budget, and a faster
        // crowd only measures the machine.
        co_await pause(100ms);
      }
    }
    co_await (*h)->Close();
  }
  --a.running;
}

// Asks the victim and then its twin, which nobody attacks, in turn: the
// twin's median is the unloaded one of the same moments, whatever else the
// machine does meanwhile.
void askDialBacks(Loop& loop, autonat::Client& c, const PeerId& victim, Tally& attacked,
                  const PeerId& twin, Tally& unloaded, std::chrono::seconds span) {
  auto ask = [&](const PeerId& server, Tally& t) {
    auto start = std::chrono::steady_clock::now();
    auto r = loop.Run(c.DialBack(server, Context().WithTimeout(10s)));
    if (r)
      t.Served(Millis(std::chrono::steady_clock::now() - start));
    else
      t.Failed();
  };
  auto end = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < end) {
    ask(victim, attacked);
    ask(twin, unloaded);
    // Three asks of each server in each 5 s window, within the per-peer budget.
    std::this_thread::sleep_for(1700ms);
  }
}

// Limits in all only: each dial-back is a new connection to the asker.
HostConfig limitedInAll() {
  HostConfig cfg;
  ResourceLimits limits;
  limits.system.conns = 128;
  limits.system.fd = 256;
  limits.system.memory = kVictimMemory;
  cfg.resources = ResourceManager::New(limits);
  return cfg;
}

TEST(Hostile, ThrowawayIdentitiesLeaveTheDialBackBudgetToOthers) {
  Loop server_loop, twin_loop, crowd_loop, honest_loop;
  auto server = makeHost(server_loop, 1, limitedInAll());
  auto twin = makeHost(twin_loop, 3, limitedInAll());
  auto* rm = server->Resources();
  autonat::ServiceConfig scfg;
  scfg.allow_private = true;
  scfg.window = 5s;  // the attack spans several windows
  auto svc = autonat::Service::Start(server, scfg);
  auto twin_svc = autonat::Service::Start(twin, scfg);

  auto newcomer = makeHost(honest_loop, 2);
  newcomer->AddAddrs(server->Id(), server->ListenAddrs());
  newcomer->AddAddrs(twin->Id(), twin->ListenAddrs());
  autonat::Client client(newcomer);
  Tally quiet, loaded;

  Attack a;
  // Two askers at a time spend a budget of 30 in a second or two.
  for (int i = 0; i < 2; ++i) {
    ++a.running;
    asio::co_spawn(crowd_loop.Ctx(), spendBudget(a, server), asio::detached);
  }
  hostile::Peak conns, fds, memory;
  std::atomic<bool> watching{true};
  std::thread watch([&] {
    while (watching) {
      conns.See(server->Conns().size());
      fds.See(rm->System().fd);
      memory.See(rm->System().memory);
      std::this_thread::sleep_for(50ms);
    }
  });
  const size_t rss_before = hostile::ResidentBytes();
  askDialBacks(honest_loop, client, server->Id(), loaded, twin->Id(), quiet, hostile::kAttack);
  const size_t rss_after = hostile::ResidentBytes();
  watching = false;
  watch.join();
  a.stop = true;
  while (a.running > 0) std::this_thread::sleep_for(20ms);
  svc->Stop();
  twin_svc->Stop();

  std::printf(
      "[autonat] %llu dial-backs asked by throwaway identities; server held at most %zu "
      "connections, %zu descriptors (bound 128 each) and %zu KiB of buffers (bound 512 "
      "MiB); process resident memory %zu -> %zu MiB\n",
      (unsigned long long)a.attempts.load(), conns.value, fds.value, memory.value >> 10,
      rss_before >> 20, rss_after >> 20);
  hostile::ExpectHonestServed("autonat", quiet, loaded);
  EXPECT_LE(conns.value, 128u);
  EXPECT_LE(fds.value, 128u);
  EXPECT_LE(memory.value, kVictimMemory);
  EXPECT_LE(rss_after, rss_before + hostile::kProcessGrowth);
}

}  // namespace
}  // namespace ekv::libp2p
