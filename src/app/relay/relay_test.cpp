/*
 * Drives the managed relay and the operator's socket map with fakes in place of Tor and the relay
 * server. Rig builds a Service on a temporary folder and gives runManagedRelay starters that hand
 * out FakeTor runs and count starts and stops. The supervisor works on the IoThreads pool while
 * the test body waits on the stopped context or polls the atomic counters. The relay tests queue
 * their hosts before the first start, and their expected counts rest on one rule: stop is called
 * once for a run, whether it exited by itself or was told to end.
 */
#include "app/relay/relay.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "localfs/fault_fs.hpp"
#include "platform/base/pool.hpp"
#include "support/run_on.hpp"

namespace ekv::app {
namespace {

const std::string kHost = "cukrkfivcukrkfivcukrkfivcukrkfivcukrkfivcukrkfivcukworqd.onion";
const std::string kOtherHost = "ccbbeeaaccbbeeaaccbbeeaaccbbeeaaccbbeeaaccbbeeaaccbbeeaaaaad.onion";

// A Tor whose onion services answer with the hosts queued, and which the
// test can make exit.
struct FakeTor {
  // Guards runs against a test thread ending a run while the pool starts another; the counters are
  // atomic, so tests read them without it.
  std::mutex mu;
  std::vector<std::string> hosts;  // one per start, the last repeats
  std::vector<std::shared_ptr<base::CancelSource>> runs;
  std::atomic<int> starts{0}, stops{0};

  void exitLatest() {
    std::lock_guard lk(mu);
    runs.back()->Cancel();
  }
};

// Completes when the run's source is cancelled, either by exitLatest, as an exit by itself, or by
// stopOf.
base::Task<void> exitOf(std::shared_ptr<base::CancelSource> r) {
  co_await base::AsyncWaitDone(r->Get(), base::kAsTuple);
}
base::Task<void> stopOf(std::shared_ptr<FakeTor> t, std::shared_ptr<base::CancelSource> r) {
  ++t->stops;
  r->Cancel();
  co_return;
}
base::Task<base::Result<OnionRun>> startFake(std::shared_ptr<FakeTor> t) {
  std::lock_guard lk(t->mu);
  const size_t n = static_cast<size_t>(t->starts++);
  auto r = std::make_shared<base::CancelSource>();
  t->runs.push_back(r);
  OnionRun out;
  // The start number picks the host: with three hosts, starts 0, 1 and 2 take their own and start
  // 3 takes min(3, 2), the last again. At least one host must be queued first, since size() - 1
  // wraps on an empty list.
  out.hostname = t->hosts[std::min(n, t->hosts.size() - 1)];
  out.stop = [t, r] { return stopOf(t, r); };
  out.done = [r] { return exitOf(r); };
  co_return out;
}

struct FakeServer {
  std::atomic<int> starts{0}, stops{0};
  bool fail = false;
};
base::Task<void> stopServer(std::shared_ptr<FakeServer> f) {
  ++f->stops;
  co_return;
}
base::Task<base::Result<std::function<base::Task<void>()>>> startServer(
    std::shared_ptr<FakeServer> f) {
  ++f->starts;
  if (f->fail) co_return base::Fail(base::Sentinel{"relay host refused"});
  std::function<base::Task<void>()> stop = [f] { return stopServer(f); };
  co_return stop;
}

struct Rig {
  // Declared first, so destroyed last: the folder outlasts the Service that uses it.
  localfs::testing::TempDir dir{"ekv-relay"};
  std::shared_ptr<FakeTor> tor = std::make_shared<FakeTor>();
  std::shared_ptr<FakeServer> server = std::make_shared<FakeServer>();
  std::unique_ptr<Service> svc;
  NetworkConfig net;
  Rig() {
    ServiceOptions o;
    o.managed_relay = dir.Path("active/operator");
    svc = std::make_unique<Service>(dir.Path("active/signer"), std::move(o));
    net.transport = "tor-relay";
    net.onion_host = kHost;
  }
  RelayStarts starts(std::chrono::milliseconds wait = kRelayRestartWait) {
    RelayStarts r;
    // The starters copy the shared pointers and do not refer to the Rig, so a supervisor still
    // running keeps its fakes alive.
    auto t = tor;
    auto f = server;
    r.onion = [t](base::Context, std::string) { return startFake(t); };
    r.server = [f](base::Context, std::string, base::Bytes) { return startServer(f); };
    r.restart_wait = wait;
    return r;
  }
};

bool endsWithin(const base::Context& c, std::chrono::milliseconds d) {
  return c.WaitUntil(base::SteadyClock::now() + d);
}

TEST(ManagedRelay, StartFailuresLeaveNothingRunning) {
  base::IoThreads io;
  {
    // The relay folder's key gives another host than the invitation's.
    Rig r;
    r.tor->hosts = {kOtherHost};
    auto m = support::RunOn(io, runManagedRelay(*r.svc, {}, r.net, r.starts()));
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().Message(), "saved relay identity differs from the network invitation");
    // startChecked itself stops the run with the wrong host, and the server is not tried because
    // the host check comes before it.
    EXPECT_EQ(r.tor->stops.load(), 1);
    EXPECT_EQ(r.server->starts.load(), 0);
  }
  {
    // The relay server does not start: the onion service is stopped again.
    Rig r;
    r.tor->hosts = {kHost};
    r.server->fail = true;
    auto m = support::RunOn(io, runManagedRelay(*r.svc, {}, r.net, r.starts()));
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().Message(), "relay host refused");
    EXPECT_EQ(r.tor->starts.load(), 1);
    EXPECT_EQ(r.tor->stops.load(), 1);
  }
}

TEST(ManagedRelay, StopEndsBothAndTheSupervisor) {
  base::IoThreads io;
  Rig r;
  r.tor->hosts = {kHost};
  auto m = support::RunOn(io, runManagedRelay(*r.svc, {}, r.net, r.starts()));
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_FALSE(endsWithin(m->stopped, std::chrono::milliseconds(100)));
  m->stop();
  ASSERT_TRUE(endsWithin(m->stopped, std::chrono::seconds(5)));
  EXPECT_EQ(r.tor->stops.load(), 1);
  EXPECT_EQ(r.server->stops.load(), 1);
  EXPECT_EQ(r.server->starts.load(), 1);
}

TEST(ManagedRelay, NodeContextEndingStopsIt) {
  base::IoThreads io;
  Rig r;
  r.tor->hosts = {kHost};
  base::CancelSource node;
  auto m = support::RunOn(io, runManagedRelay(*r.svc, node.Get(), r.net, r.starts()));
  ASSERT_TRUE(m);
  // m->stop is not called here: cancelling the parent context has to reach the relay's child
  // context.
  node.Cancel();
  ASSERT_TRUE(endsWithin(m->stopped, std::chrono::seconds(5)));
  EXPECT_EQ(r.server->stops.load(), 1);
}

// An onion service that exits is started again after the wait, until one
// start gives the network's host; the relay server keeps running throughout.
TEST(ManagedRelay, ExitedOnionServiceIsRestartedWithTheHostCheck) {
  base::IoThreads io;
  Rig r;
  // The first start passes, the second gives the wrong host and the third passes, so the restart
  // loop must go round twice.
  r.tor->hosts = {kHost, kOtherHost, kHost};
  auto m = support::RunOn(
      io, runManagedRelay(*r.svc, {}, r.net, r.starts(std::chrono::milliseconds(50))));
  ASSERT_TRUE(m);
  r.tor->exitLatest();
  // Polls for up to 200 times 10 ms, about 2 s, against two restart waits of 50 ms.
  for (int i = 0; i < 200 && r.tor->starts.load() < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(r.tor->starts.load(), 3);
  // The exited run and the one of the wrong host were stopped.
  EXPECT_EQ(r.tor->stops.load(), 2);
  EXPECT_EQ(r.server->starts.load(), 1);
  EXPECT_EQ(r.server->stops.load(), 0);
  // 200 ms is four restart waits, enough for an unwanted fourth start to show.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(r.tor->starts.load(), 3);  // running again: no more restarts
  m->stop();
  ASSERT_TRUE(endsWithin(m->stopped, std::chrono::seconds(5)));
  EXPECT_EQ(r.tor->stops.load(), 3);
  EXPECT_EQ(r.server->stops.load(), 1);
}

TEST(ManagedRelay, StopDuringTheRestartWaitEndsAtOnce) {
  base::IoThreads io;
  Rig r;
  r.tor->hosts = {kHost};
  auto m = support::RunOn(io, runManagedRelay(*r.svc, {}, r.net, r.starts()));  // the 5 s wait
  ASSERT_TRUE(m);
  r.tor->exitLatest();
  // Gives the supervisor time to notice the exit and enter its 5 s wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto began = std::chrono::steady_clock::now();
  m->stop();
  // The 4 s limit is below the 5 s restart wait, so sitting the wait out fails the test. Starts
  // staying at 1 shows that no restart was tried.
  ASSERT_TRUE(endsWithin(m->stopped, std::chrono::seconds(4)));
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(1));
  EXPECT_EQ(r.tor->starts.load(), 1);
  EXPECT_EQ(r.server->stops.load(), 1);
}

TEST(OperatorRelaySockets, TheFirstRelayIsTheServerHere) {
  base::IoThreads io;
  NetworkConfig net;
  net.transport = "tor-relay";
  net.onion_host = kHost;
  net.relays = {
      "/ip4/127.0.0.1/tcp/31082/p2p/12D3KooWBEfNkTMvcAWFLnm5nsbdtBHrcfTsB2VhhAMoby6UawVn"};
  // extra_onions is empty, so no bridge starts and the service folder is not used.
  auto m = support::RunOn(io, operatorRelaySockets({}, "/nonexistent", net));
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(*m, (std::map<std::string, std::string>{{net.relays[0], "127.0.0.1:31081"}}));
}

// Only the network's pinned validator dials its hosted relay locally.
TEST(OperatorRelaySockets, HostedRelayForThePinnedValidatorOnly) {
  base::IoThreads io;
  Rig r;
  r.net.relays = {
      "/ip4/127.0.0.1/tcp/31082/p2p/12D3KooWBEfNkTMvcAWFLnm5nsbdtBHrcfTsB2VhhAMoby6UawVn"};
  auto refused = support::RunOn(io, hostedRelaySockets(*r.svc, {}, r.net, false));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "public operator wallet does not match the pinned validator");
  auto m = support::RunOn(io, hostedRelaySockets(*r.svc, {}, r.net, true));
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(*m, (std::map<std::string, std::string>{{r.net.relays[0], "127.0.0.1:31081"}}));
}

}  // namespace
}  // namespace ekv::app
