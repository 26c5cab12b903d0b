/*
 * Checks how upload hosts are remembered, probed and chosen, with scripted hosts answering in
 * place of a network. The HostPerformance tests note samples under a fake clock and read back
 * costs, rankings and evictions. ProbePoolTest runs the probe pool against a Script, and
 * SelectionTest runs planning and sync steps against FakeNetwork; both start a coroutine on two
 * I/O threads and block the test thread until its result is in. A test therefore sets up its
 * script or network before a run and reads the recorded calls after it. Pool deadlines and waits
 * pass in real time, so those tests check time bounds or outcomes, not exact durations.
 */
#include "app/upload/hosts.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/upload/internal.hpp"
#include "ledger/testing.hpp"
#include "platform/base/pool.hpp"

namespace ekv::app {
namespace {

using namespace std::chrono_literals;

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// The first two stages enter a cost as they are, while write and receipt are scaled to 1 MiB. A
// sample with its whole time in open thus costs exactly that time, which is how the later tests
// set a cost.
p2p::ShardTiming timing(milliseconds open, milliseconds admission, milliseconds write,
                        milliseconds receipt) {
  return p2p::ShardTiming{open, admission, write, receipt, 0};
}

TEST(HostPerformance, CostsOfNotes) {
  const base::Status ok = base::Ok();
  const base::Status refused = base::Fail("host rejected upload: busy");
  struct Row {
    const char* name;
    int64_t bytes;
    bool failed;
    std::optional<nanoseconds> before;  // the previous sample, noted 10 s earlier
    bool before_failed;
    // Empty means that no cost is known: a successful note of zero bytes leaves no sample behind.
    std::optional<nanoseconds> want;
  };
  const auto t = timing(10ms, 5ms, 100ms, 20ms);
  const Row rows[] = {
      // 15 ms + 120 ms scaled from 2 MiB to 1 MiB.
      {"two MiB", 2'097'152, false, std::nullopt, false, 75ms},
      // Small pieces count as 64 KiB: 120 ms x 16.
      {"tiny piece", 1'000, false, std::nullopt, false, 1'935ms},
      {"failure", 2'097'152, true, std::nullopt, false, 60s},
      {"nothing moved", 0, false, std::nullopt, false, std::nullopt},
      // (45 + 2 x 75) / 3 after a fresh 45 ms sample.
      {"smoothed", 2'097'152, false, 45ms, false, 65ms},
      {"after a failure the plain cost", 2'097'152, false, 60s, true, 75ms},
      {"a failure is never smoothed", 2'097'152, true, 45ms, false, 60s},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // A new clock and history for each row, or an earlier row's sample for the same route and peer
    // would be smoothed into this one.
    base::FakeClock clock = base::FakeClock::AtUnix(1'800'000'000);
    HostPerformance h(clock);
    if (r.before) {
      // A sample of exactly the wanted cost: 1 MiB, all of it in the open stage.
      const auto before = std::chrono::duration_cast<milliseconds>(*r.before);
      h.note("tor", "peer", 1'048'576, r.before_failed ? refused : ok,
             timing(before, 0ms, 0ms, 0ms));
      // Checks the earlier sample by itself first, so that a wrong start is not taken for wrong
      // smoothing. A failed one must read 60 s whatever its timing was.
      ASSERT_EQ(h.cost("tor", "peer"), r.before_failed ? nanoseconds(60s) : *r.before);
      clock.Advance(10s);
    }
    h.note("tor", "peer", r.bytes, r.failed ? refused : ok, t);
    EXPECT_EQ(h.cost("tor", "peer"), r.want);
  }
}

// At an age of exactly 600 s a sample no longer takes part in smoothing: the result is the plain
// 75 ms, where a fresh 45 ms would have given (45 + 2 x 75) / 3 = 65 ms. Ranking differs at this
// edge, since there a sample of exactly 600 s still counts. The route is part of the key, so a
// note for tor says nothing about the same peer over relay.
TEST(HostPerformance, OldSamplesAreNotSmoothedAndRoutesApart) {
  base::FakeClock clock = base::FakeClock::AtUnix(1'800'000'000);
  HostPerformance h(clock);
  h.note("tor", "peer", 1'048'576, base::Ok(), timing(45ms, 0ms, 0ms, 0ms));
  clock.Advance(600s);
  h.note("tor", "peer", 1'048'576, base::Ok(), timing(75ms, 0ms, 0ms, 0ms));
  EXPECT_EQ(h.cost("tor", "peer"), nanoseconds(75ms));
  EXPECT_EQ(h.cost("relay", "peer"), std::nullopt);
}

TEST(HostPerformance, RankingByRecentCost) {
  base::FakeClock clock = base::FakeClock::AtUnix(1'800'000'000);
  HostPerformance h(clock);
  h.note("tor", "edge", 1'048'576, base::Ok(), timing(500ms, 0ms, 0ms, 0ms));
  h.note("tor", "stale", 1'048'576, base::Ok(), timing(100ms, 0ms, 0ms, 0ms));
  // Sets the later notes one second apart from the first two, so that the last clock step ages
  // edge and stale past 600 s while slow and broken stay within it.
  clock.Advance(1s);
  h.note("tor", "slow", 1'048'576, base::Ok(), timing(1'500ms, 0ms, 0ms, 0ms));
  h.note("tor", "broken", 1'048'576, base::Fail("refused"), {});
  // Noted for relay, so under tor this host still ranks as one never seen, at 1 s, and not at 1
  // ms.
  h.note("relay", "unknown", 1'048'576, base::Ok(), timing(1ms, 0ms, 0ms, 0ms));
  clock.Advance(599s);
  // edge: exactly 600 s old, so still 500 ms; stale: 600 s too, 100 ms.
  std::vector<std::string> peers = {"broken", "unknown", "slow", "edge", "stale"};
  h.rank("tor", peers);
  // In order of cost: 100 ms, 500 ms, the assumed 1 s, 1.5 s, and 60 s for the failure. A known
  // slow host thus ranks behind an unknown one.
  EXPECT_EQ(peers, (std::vector<std::string>{"stale", "edge", "unknown", "slow", "broken"}));
  clock.Advance(1ms);
  // Older than 600 s counts as 1 s, as a host never seen; the sort is stable.
  peers = {"broken", "unknown", "slow", "edge", "stale"};
  h.rank("tor", peers);
  // Three hosts now tie at 1 s and keep their input order: unknown, edge, stale. The notes of slow
  // and broken are 599.001 s old and still hold.
  EXPECT_EQ(peers, (std::vector<std::string>{"unknown", "edge", "stale", "slow", "broken"}));
}

// The history holds 128 entries, and age is counted from the latest note, not from the first. The
// clock moves between notes so that no two entries of the loop are equally old and the one to
// evict is certain.
TEST(HostPerformance, TheOldestSampleMakesRoom) {
  base::FakeClock clock = base::FakeClock::AtUnix(1'800'000'000);
  HostPerformance h(clock);
  for (int i = 0; i < 128; ++i) {
    h.note("tor", "p" + std::to_string(i), 1'048'576, base::Ok(), timing(1ms, 0ms, 0ms, 0ms));
    clock.Advance(1s);
  }
  // A newer note of p0 makes p1 the oldest.
  h.note("tor", "p0", 1'048'576, base::Ok(), timing(1ms, 0ms, 0ms, 0ms));
  // Noting p0 again replaced its entry, so the table is just full and nothing has been evicted
  // yet.
  EXPECT_EQ(h.size(), 128u);
  h.note("tor", "p128", 1'048'576, base::Ok(), timing(1ms, 0ms, 0ms, 0ms));
  EXPECT_EQ(h.size(), 128u);
  EXPECT_TRUE(h.cost("tor", "p0"));
  EXPECT_FALSE(h.cost("tor", "p1"));
  EXPECT_TRUE(h.cost("tor", "p128"));
}

// The discovery wait depends on the network kind, and hostWait then fits it to the route: relay
// shortens 45 s to 12 s, but a wait of zero stays zero and is not raised to 12 s. The puzzle is
// used when its flag is set or the kind is tor-mesh; either is enough.
TEST(HostWaits, MeshAndRelay) {
  EXPECT_EQ(uploadDiscoveryWait("tor-mesh"), nanoseconds(45s));
  EXPECT_EQ(uploadDiscoveryWait("tor-relay"), nanoseconds(0));
  EXPECT_EQ(uploadDiscoveryWait(""), nanoseconds(0));
  EXPECT_EQ(hostWait(uploadDiscoveryWait("tor-mesh"), "tor"), nanoseconds(45s));
  EXPECT_EQ(hostWait(uploadDiscoveryWait("tor-mesh"), "auto"), nanoseconds(45s));
  EXPECT_EQ(hostWait(uploadDiscoveryWait("tor-mesh"), "relay"), nanoseconds(12s));
  EXPECT_EQ(hostWait(nanoseconds(0), "relay"), nanoseconds(0));
  EXPECT_TRUE(usePuzzle(false, "tor-mesh"));
  EXPECT_TRUE(usePuzzle(true, ""));
  EXPECT_FALSE(usePuzzle(false, "tor-relay"));
}

// ------------------------------------------------------------ the probe pool

// Scripted hosts: each answers after its delay (or only when its context
// ends), and the script counts how many are asked at once.
struct Script {
  struct Host {
    std::string address;
    uint64_t slots = 0;
    milliseconds delay{10};
    bool hangs = false;
  };
  std::map<std::string, Host> hosts;
  // Guards the records below while probes run on two I/O threads. Tests read them without it,
  // after the run has returned.
  std::mutex mu;
  std::vector<std::string> asked;
  std::vector<std::string> timed_out;
  int running = 0;
  // The highest value running has reached, kept because running itself is back at zero once the
  // probes end.
  int most = 0;
  // For tests that run the pool several times on one fixture. It takes no lock, so it must not be
  // called while a probe is running.
  void reset() {
    hosts.clear();
    asked.clear();
    timed_out.clear();
    running = 0;
    most = 0;
  }
};

// Records the call, sleeps as scripted and answers. An id without a script gets the default Host,
// with no address and no slots, which is no usable candidate. The id and context are taken by
// value because the coroutine's frame must keep them across the pause.
base::Task<StorageCandidate> scriptedProbe(Script* s, base::Context ctx, std::string id) {
  Script::Host host;
  {
    // The inner block frees the mutex before the co_await. Held across it, the mutex would block
    // the other probes for the whole pause and might be unlocked on another thread than the one
    // that locked it.
    std::lock_guard lk(s->mu);
    s->asked.push_back(id);
    s->most = std::max(s->most, ++s->running);
    if (auto it = s->hosts.find(id); it != s->hosts.end()) host = it->second;
  }
  // The pause ends early with the context, so a hanging host does not take an hour: it lasts until
  // its deadline or until the pool cancels it.
  co_await pauseFor(ctx, host.hangs ? nanoseconds(1h) : nanoseconds(host.delay));
  std::lock_guard lk(s->mu);
  --s->running;
  // Both a deadline and a cancel give an empty candidate, but only the deadline is recorded. That
  // lets a test tell a probe that ran out of time from one the pool let go.
  if (base::Status st = ctx.Err(); !st) {
    if (st.error().Is(base::ErrTimeout)) s->timed_out.push_back(id);
    co_return StorageCandidate{};
  }
  co_return StorageCandidate{id, host.address, host.slots};
}

// Counts the call and returns the ids after 5 ms. Both pointers refer to locals of the test, which
// must stay alive until the run has returned.
base::Task<std::vector<std::string>> scriptedRefresh(std::vector<std::string>* ids,
                                                     std::atomic<int>* calls, base::Context ctx) {
  ++*calls;
  co_await pauseFor(ctx, 5ms);
  co_return *ids;
}

class ProbePoolTest : public ::testing::Test {
 protected:
  // Runs the pool to its end and returns its result. It blocks in get(), so it belongs on the test
  // thread; on an I/O thread it would hold up the very work it waits for. Our own wallet is
  // ekv1own throughout, which OneCandidatePerWalletAndNeverOurOwn relies on.
  base::Result<std::vector<StorageCandidate>> run(int64_t pieces, std::vector<std::string> order,
                                                  bool puzzle, HostTimings timings = fast(),
                                                  RefreshFunc refresh = {},
                                                  base::Context ctx = {}) {
    // A plain lambda that calls the coroutine, not a coroutine itself: the script pointer is
    // copied into scriptedProbe's frame, so a started probe does not depend on the lambda's
    // captures.
    ProbeFunc probe = [s = &script_](base::Context c, std::string id) {
      return scriptedProbe(s, std::move(c), std::move(id));
    };
    auto task = probeUploadPoolMode(ctx, pieces, "ekv1own", std::move(order), std::move(refresh),
                                    std::move(probe), puzzle, timings);
    return asio::co_spawn(io_.Executor(), std::move(task), asio::use_future).get();
  }
  static HostTimings fast() {
    HostTimings t;
    t.probe = 2s;
    return t;
  }
  // Scripts n hosts, peer0 upwards, and returns their ids in that order. Each has a wallet of its
  // own, so that the rule of one candidate per wallet does not merge them.
  std::vector<std::string> peers(int n, uint64_t slots, milliseconds delay = 10ms) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
      std::string id = "peer" + std::to_string(i);
      script_.hosts[id] = {"ekv1w" + std::to_string(i), slots, delay};
      out.push_back(id);
    }
    return out;
  }
  base::IoThreads io_{2};
  Script script_;
};

TEST_F(ProbePoolTest, SixAtOnceAndTwentyFourInAll) {
  // Hosts without free slots never satisfy the pool, so it asks as many as it may.
  std::vector<std::string> order = peers(40, 0);
  order.insert(order.begin() + 3, "peer1");  // a repeat is not asked twice
  order.insert(order.begin() + 4, "");
  auto got = run(1, order, false);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->empty());
  // Equality checks both sides: the limit is never passed, and the pool does use it in full.
  EXPECT_EQ(script_.most, kProbesAtOnce);
  ASSERT_EQ(script_.asked.size(), kMaxProbedHosts);
  // The repeated peer1 stands among the first places of the order, so asking it twice would leave
  // fewer distinct ids than calls.
  EXPECT_EQ(std::set<std::string>(script_.asked.begin(), script_.asked.end()).size(),
            kMaxProbedHosts);
}

// Three hosts fit into the pool at once, so their deadlines run side by side. Their five slots
// never count, as a probe that times out returns no candidate. The lower time bound shows that the
// pool waited for the deadlines instead of giving up early.
TEST_F(ProbePoolTest, EachProbeHasItsDeadline) {
  std::vector<std::string> order = peers(3, 5);
  for (auto& [id, h] : script_.hosts) h.hangs = true;
  HostTimings t = fast();
  t.probe = 200ms;
  const auto start = std::chrono::steady_clock::now();
  auto got = run(1, order, false, t);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_EQ(script_.timed_out.size(), 3u);
}

TEST_F(ProbePoolTest, OneCandidatePerWalletAndNeverOurOwn) {
  script_.hosts = {
      {"a", {"ekv1same", 3}},   {"b", {"ekv1same", 5}},  {"c", {"ekv1same", 4}},
      {"own", {"ekv1own", 50}}, {"d", {"ekv1other", 1}}, {"e", {"", 9}},
  };
  // The listed slots add up to 72, below the 100 pieces, so the pool cannot stop early and hears
  // every host. Of the three hosts on ekv1same the one with 5 slots stays; our own wallet is
  // dropped despite its 50, and so is the host without an address.
  auto got = run(100, {"a", "b", "c", "own", "d", "e"}, false);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<StorageCandidate>{{"b", "ekv1same", 5}, {"d", "ekv1other", 1}}));
}

TEST_F(ProbePoolTest, StopsOnceEnoughIsOffered) {
  struct Row {
    const char* name;
    int64_t pieces;
    bool puzzle;
    int fast_hosts;  // answer at once with 4 slots; the rest hang
    // The lower bound shows that the pool waited for better offers, the upper one that it did not
    // wait for the hanging hosts.
    milliseconds at_least;
    milliseconds at_most;
  };
  const Row rows[] = {
      // One piece, four times covered by four answers: done at once.
      {"single piece", 1, false, 4, 0ms, 1'000ms},
      // Four copies of two pieces offered: 100 ms more for better offers.
      {"settle", 2, false, 4, 100ms, 1'500ms},
      // A puzzle waits for more than 9 or for the 2 s after enough slots.
      {"puzzle", 2, true, 1, 2'000ms, 3'500ms},
      {"puzzle of ten hosts", 2, true, 10, 0ms, 1'000ms},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    script_.reset();
    std::vector<std::string> order;
    for (int i = 0; i < 12; ++i) {
      std::string id = "h" + std::to_string(i);
      // The answering hosts come first in the order. Placed later, they could be kept waiting by
      // hanging hosts that fill the places for probes under way.
      script_.hosts[id] = {"ekv1w" + std::to_string(i), 4, 1ms, i >= r.fast_hosts};
      order.push_back(id);
    }
    HostTimings t = fast();
    // Far above each row's upper bound, so a run that ends in time was ended by the offers and not
    // by the probe deadline.
    t.probe = 10s;
    const auto start = std::chrono::steady_clock::now();
    auto got = run(r.pieces, order, r.puzzle, t);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->size(), std::min<size_t>(r.fast_hosts, 10));
    EXPECT_GE(took, r.at_least);
    EXPECT_LT(took, r.at_most);
    // The hosts still asked were let go.
    EXPECT_EQ(script_.running, 0);
  }
}

TEST_F(ProbePoolTest, RefreshedPeersComeFirst) {
  std::vector<std::string> order = peers(8, 0, 50ms);
  // The first six end only at their deadline, so the refresh (5 ms) is in
  // before a slot frees, however late a loaded machine runs its timer.
  for (int i = 0; i < 6; ++i) script_.hosts["peer" + std::to_string(i)].hangs = true;
  std::vector<std::string> fresh = {"fresh1", "fresh2"};
  script_.hosts["fresh1"] = {"ekv1f1", 0};
  script_.hosts["fresh2"] = {"ekv1f2", 0};
  // Atomic because the refresh runs on an I/O thread.
  std::atomic<int> calls{0};
  RefreshFunc refresh = [ids = &fresh, c = &calls](base::Context ctx) {
    return scriptedRefresh(ids, c, std::move(ctx));
  };
  auto got = run(1, order, false, fast(), refresh);
  ASSERT_TRUE(got);
  EXPECT_EQ(calls.load(), 1);
  // Eight listed peers and two refreshed ones. With no free slots anywhere the pool never has
  // enough, so it goes through them all.
  ASSERT_EQ(script_.asked.size(), 10u);
  // The first six were under way; the refresh's peers go before the other two.
  EXPECT_EQ(script_.asked[6], "fresh1");
  EXPECT_EQ(script_.asked[7], "fresh2");
}

// Cancelling the caller's context fails the whole run with ErrCanceled, unlike a probe deadline,
// which only yields fewer candidates. The cancel comes after 50 ms, well before the 2 s deadline
// of the probes, so it is what ends them.
TEST_F(ProbePoolTest, AnEndedCallerGetsNothing) {
  std::vector<std::string> order = peers(3, 5);
  for (auto& [id, h] : script_.hosts) h.hangs = true;
  base::CancelSource caller;
  std::thread stop([&] {
    std::this_thread::sleep_for(50ms);
    caller.Cancel();
  });
  auto got = run(1, order, false, fast(), {}, caller.Get());
  // Joined before the first ASSERT, which returns from the test on failure: destroying a thread
  // that is still joinable terminates the program.
  stop.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(base::ErrCanceled));
  EXPECT_EQ(script_.running, 0);
}

// ------------------------------------------------------------ host selection

class FakeNetwork final : public UploadHostNetwork {
 public:
  struct Host {
    std::string address;
    uint64_t slots = 0;
    bool relay = true;
  };
  std::string self = "self";
  std::vector<std::string> known;
  std::vector<std::string> discovered;  // joins known at the first Discover
  std::set<std::string> connected;
  std::map<std::string, Host> hosts;
  // The counters are atomic as they change on I/O threads.
  std::atomic<int> discovers{0};
  std::atomic<int> syncs{0};
  std::vector<base::Status> sync_results;  // in turn; Ok once used up
  // Set apart from connected, so a test can have peers online that are not storage hosts.
  size_t peers = 0;

  std::string SelfID() override { return self; }
  std::vector<std::string> KnownStorageProviders() override {
    std::lock_guard lk(mu_);
    return known;
  }
  bool Connected(const std::string& peer) override { return connected.contains(peer); }
  size_t ConnectedPeers() override { return peers; }
  // Moves the pending joins into known, so a second call finds nothing new. The lock is shared
  // with KnownStorageProviders, which may read the list from another thread.
  base::Task<base::Status> Discover(base::Context) override {
    ++discovers;
    std::lock_guard lk(mu_);
    known.insert(known.end(), discovered.begin(), discovered.end());
    discovered.clear();
    co_return base::Ok();
  }
  base::Task<base::Result<std::string>> WalletAddress(base::Context, std::string peer) override {
    auto it = hosts.find(peer);
    if (it == hosts.end()) co_return base::Fail("peer wallet identity unavailable");
    co_return it->second.address;
  }
  // at() throws for a peer without a script, whereas WalletAddress answers such a peer with a
  // failure. A test must script each host whose slots are asked for.
  base::Task<base::Result<uint64_t>> FreeSlots(base::Context, std::string peer) override {
    co_return hosts.at(peer).slots;
  }
  base::Task<base::Status> ProbeFileRelay(base::Context, std::string peer) override {
    if (!hosts.at(peer).relay) co_return base::Fail("no relay path");
    co_return base::Ok();
  }
  base::Task<base::Status> Sync(base::Context) override {
    // The count before this call picks the result, so setting syncs back to zero replays
    // sync_results from its start.
    const size_t n = static_cast<size_t>(syncs++);
    if (n < sync_results.size()) co_return sync_results[n];
    co_return base::Ok();
  }

 private:
  std::mutex mu_;
};

// Wires a HostSelection to the fake network and an empty history. sel_ keeps plain pointers to
// net_ and history_, which are declared before it and so outlive it.
class SelectionTest : public ::testing::Test {
 protected:
  SelectionTest() {
    sel_.net = &net_;
    sel_.history = &history_;
    sel_.own_address = "ekv1own";
    sel_.log = [this](std::string_view line) {
      // Lines can come from either I/O thread.
      std::lock_guard lk(mu_);
      logs_.emplace_back(line);
    };
    // Short pauses, so that a wait of a few hundred milliseconds has room for several attempts.
    sel_.timings.retry = 50ms;
    sel_.timings.sync_retry = 20ms;
  }
  template <class T>
  T run(base::Task<T> t) {
    return asio::co_spawn(io_.Executor(), std::move(t), asio::use_future).get();
  }
  // Makes a host known and scripts it with a wallet of its own and a working relay path. It does
  // not change peers; a test that needs the count sets it.
  void host(const std::string& id, uint64_t slots, bool connected = false) {
    net_.known.push_back(id);
    net_.hosts[id] = {"ekv1" + id, slots};
    if (connected) net_.connected.insert(id);
  }

  base::IoThreads io_{2};
  FakeNetwork net_;
  // Must stay above history_, whose initialiser takes it: members are built in the order of their
  // declaration.
  base::FakeClock clock_ = base::FakeClock::AtUnix(1'800'000'000);
  HostPerformance history_{clock_};
  HostSelection sel_;
  std::mutex mu_;
  std::vector<std::string> logs_;
};

// With a wait of zero there is one attempt: it refreshes once because nothing is known, then
// passes on the planner's error. The looking-for-hosts line is logged only when there is a wait,
// so the log stays empty.
TEST_F(SelectionTest, NoKnownHostRefreshesAtOnceAndFailsWithThePlanner) {
  auto got = run(planUploadHosts(sel_, {}, 3, 0s));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(policy::ErrNoRemoteCapacity)) << got.error().Message();
  EXPECT_EQ(net_.discovers.load(), 1);
  EXPECT_TRUE(logs_.empty());
}

TEST_F(SelectionTest, PlansOverTheProbedHosts) {
  host("a", 10, true);
  host("b", 10);
  host("c", 10);
  // Its wallet is ekv1self and not own_address, so it can be left out only by its peer id. Its 100
  // slots would otherwise make it the best offer.
  host("self", 100, true);
  net_.peers = 1;
  auto got = run(planUploadHosts(sel_, {}, 2, 0s));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(net_.discovers.load(), 0);
  ASSERT_EQ(got->candidates.size(), 3u);
  for (const StorageCandidate& c : got->candidates) EXPECT_NE(c.peer_id, "self");
  ASSERT_EQ(got->placement.size(), 2u);
  // Two pieces over three hosts: each piece is placed on all three.
  for (const auto& holders : got->placement) EXPECT_EQ(holders.size(), 3u);
}

TEST_F(SelectionTest, FewConnectedHostsAskForARefresh) {
  host("a", 10);
  net_.discovered = {"late"};
  net_.hosts["late"] = {"ekv1late", 10};
  net_.peers = 2;  // connected peers, none of them a listed host
  auto got = run(liveUploadHosts(sel_, {}, 1, false));
  ASSERT_TRUE(got);
  EXPECT_EQ(net_.discovers.load(), 1);
  // The host found by the refresh is probed in the same call and counted next to a.
  EXPECT_EQ(got->size(), 2u);
}

TEST_F(SelectionTest, ARelayUploadNeedsARelayPath) {
  host("a", 10, true);
  host("b", 10, true);
  net_.hosts["b"].relay = false;
  net_.peers = 2;
  sel_.route = "relay";
  auto got = run(liveUploadHosts(sel_, {}, 1, false));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<StorageCandidate>{{"a", "ekv1a", 10}}));
}

// No host ever appears, so the wait runs out, and the route decides which error is returned. The
// 300 ms leave time for several attempts 50 ms apart, yet the log holds the line once.
TEST_F(SelectionTest, WaitingEndsWithTheRouteText) {
  struct Row {
    const char* route;
    const base::Sentinel* want;
  };
  const Row rows[] = {{"tor", &ErrNoVerifiedHost}, {"relay", &ErrNoRelayPath}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.route);
    logs_.clear();
    sel_.route = r.route;
    auto got = run(planUploadHosts(sel_, {}, 1, 300ms));
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(*r.want)) << got.error().Message();
    EXPECT_EQ(logs_, std::vector<std::string>{std::string(kLookingForHosts)});
  }
}

TEST_F(SelectionTest, AHostThatAppearsWhileWaitingIsTaken) {
  net_.discovered = {"a"};
  net_.hosts["a"] = {"ekv1a", 10};
  // The first attempt's refresh finds it, so there is no second attempt.
  auto got = run(planUploadHosts(sel_, {}, 1, 5s));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->candidates.size(), 1u);
}

TEST_F(SelectionTest, SyncBeforeUpload) {
  // Without a wait: one sync, its failure the answer.
  net_.sync_results = {base::Fail("ledger sync failed")};
  base::Status st = run(syncBeforeUpload(sel_, {}, 0s));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "ledger sync failed");
  EXPECT_EQ(net_.syncs.load(), 1);

  // With one and no peer ever connected: the wait's own text.
  net_.syncs = 0;
  net_.sync_results.clear();
  st = run(syncBeforeUpload(sel_, {}, 150ms));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrRemoteReplicaWait));
  // Without a connected peer no sync is even tried.
  EXPECT_EQ(net_.syncs.load(), 0);

  // A failure while peers stay connected ends the wait with it.
  net_.peers = 1;
  net_.sync_results = {base::Fail("replica busy")};
  // Just one failure is scripted and FakeNetwork answers Ok after it, so a second sync would have
  // succeeded. Getting the failure back shows that there was no retry.
  st = run(syncBeforeUpload(sel_, {}, 5s));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "replica busy");

  net_.syncs = 0;
  net_.sync_results.clear();
  st = run(syncBeforeUpload(sel_, {}, 5s));
  EXPECT_TRUE(st);
  EXPECT_EQ(net_.syncs.load(), 1);
}

std::string seat(int n) { return "peer-" + std::to_string(n); }

// The first row meets every condition: node 1 is a seed, the lease lies on seed 2 alone, and seed
// 3 is left as the standby. The later rows each break a condition and expect an empty list.
TEST(StandbyPeers, OnlyTheThirdSeedOfAThreeSeatLabMeshHoldingAOneHostLease) {
  ledger::Config mesh;
  mesh.ChainID = "ekv-lab-mesh-test";
  mesh.CommitteeAddresses = {ledger::testing::Addr('a'), ledger::testing::Addr('b'),
                             ledger::testing::Addr('c')};
  ledger::Config pair = mesh;
  // Two committee seats, while the rows that use it still pass three seeds, so the seat count
  // alone must rule it out.
  pair.CommitteeAddresses.pop_back();
  ledger::Config rotating = mesh;
  rotating.ChainID = "ekv-lab-public-v2-community-open-test";
  ledger::Config dev = mesh;
  dev.ChainID = "ekv-dev-mesh";
  const std::vector<std::string> seeds = {seat(1), seat(2), seat(3)};
  // Builds a lease with one assignment per number. A repeated number, as in {2, 2}, gives two
  // assignments on one host, which still counts as a lease on one host.
  auto onHosts = [](std::vector<int> hosts) {
    rewards::Lease l;
    for (int h : hosts) l.Assignments.push_back({.Hash = std::string(64, 'd'), .PeerID = seat(h)});
    return l;
  };
  const struct {
    const char* what;
    ledger::Config profile;
    std::vector<std::string> seeds;
    int self;
    bool signer;
    std::vector<int> hosts;
    std::vector<std::string> want;
  } cases[] = {
      {"the third seed", mesh, seeds, 1, true, {2, 2}, {seat(3)}},
      {"two-seat lab network", pair, seeds, 1, true, {2, 2}, {}},
      {"two-seat pair network", ledger::testing::Pair(), seeds, 1, true, {2, 2}, {}},
      {"rotating chain", rotating, seeds, 1, true, {2}, {}},
      {"not a lab chain", dev, seeds, 1, true, {2}, {}},
      {"no test-kit signer", mesh, seeds, 1, false, {2}, {}},
      {"lease on two hosts", mesh, seeds, 1, true, {2, 3}, {}},
      {"lease on this node", mesh, seeds, 1, true, {1}, {}},
      {"host not a seed", mesh, seeds, 1, true, {4}, {}},
      {"this node not a seed", mesh, seeds, 4, true, {2}, {}},
      {"a seed twice", mesh, {seat(1), seat(2), seat(2)}, 1, true, {2}, {}},
      {"two seeds", mesh, {seat(1), seat(2)}, 1, true, {2}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(standbyPeersFor(c.profile, c.seeds, seat(c.self), c.signer, onHosts(c.hosts)),
              c.want);
  }
}

}  // namespace
}  // namespace ekv::app
