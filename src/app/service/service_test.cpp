/*
 * Exercises the service record through its helpers, its configuration file, the storage resize and
 * its locks, without starting a network node. Coroutine operations go through start onto
 * IoThreads, and the test thread blocks on the future it gets back. The resize tests first put a
 * vault and a node context into the service with installRunning, then compare the answer, the
 * vault's capacity and node.json. Lock tests take op, the stripes and spend directly or through
 * the service's calls, and mostly hand what they took to Held for release. The last test runs many
 * such units at once and counts broken exclusions.
 */
#include "app/service/service.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <future>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "app/service/staging.hpp"
#include "app/service/testing.hpp"
#include "localfs/fault_fs.hpp"
#include "localfs/localfs.hpp"
#include "platform/base/pool.hpp"
#include "storage/format.hpp"
#include "storage/vault.hpp"

namespace ekv::app {
namespace {

using namespace std::chrono_literals;

// The task moves into the spawned coroutine, so the caller keeps only the future; get() also
// rethrows an exception that left the task. Call get() from the test thread: on a thread of io it
// could block the very thread the task needs.
template <class T>
std::future<T> start(base::IoThreads& io, base::Task<T> t) {
  return asio::co_spawn(io.Executor(), std::move(t), asio::use_future);
}

// Waits until an exclusive taker of op queues: new shared calls are then refused.
void awaitQueuedWriter(base::AsyncRwLock& op) {
  // Callers hold op shared themselves, so a refusal can only mean a queued taker, not one that
  // already has the lock. Each success is given back at once. If no taker ever comes, this spins
  // forever.
  while (op.TryLockShared()) {
    op.UnlockShared();
    std::this_thread::yield();
  }
}

// Sets or, with a null value, unsets one environment variable until the scope ends. The
// environment belongs to the whole process and setenv may race with getenv on other threads, so
// use it where no IoThreads run.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied because setenv and unsetenv may invalidate the pointer getenv
    // returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Kept as a pointer, so the name must outlive the object; string literals do.
  const char* name_;
  // Absent means the variable was not set, which the destructor restores by unsetting it; a
  // variable set to empty text is restored as empty.
  std::optional<std::string> old_;
};

TEST(ServiceLog, KeepsTheLast100LinesInUtc) {
  ScopedEnv tz("TZ", "JST-9");  // nine hours east of UTC, no zone database needed
  ::tzset();
  // Local time in the zone above would print 07:13:20 for this instant, so a line formatted in
  // local time fails the hour in every expectation below.
  auto clock = base::FakeClock::AtUnix(1'700'000'000);  // 22:13:20 UTC
  Service svc("/nowhere", {.clock = &clock});
  for (int i = 1; i <= 101; ++i) {
    svc.log(base::Sprintf("Line %d.", i));
    clock.Advance(1s);
  }
  std::vector<std::string> lines = svc.logLines();
  ASSERT_EQ(lines.size(), 100u);
  EXPECT_EQ(lines.front(), "22:13:21  Line 2.");
  EXPECT_EQ(lines[38], "22:13:59  Line 40.");
  EXPECT_EQ(lines[39], "22:14:00  Line 41.");
  EXPECT_EQ(lines.back(), "22:15:00  Line 101.");
  ::unsetenv("TZ");
  ::tzset();
}

TEST(ServiceSlot, FollowsTheNetworksSlotLength) {
  struct Case {
    const char* chain;
    uint8_t economy;
    int64_t after;  // seconds after genesis
    uint64_t want;
  };
  // Chain and economy together choose the slot length: 10 seconds in the first five rows, 3,600 in
  // the others. So 7,300 / 3,600 gives slot 2. The -5,000 row matters beside -1: -1 / 10 truncates
  // to 0 anyway, while -5,000 / 3,600 gives -1, which would become a huge unsigned slot without a
  // check for times before genesis.
  const Case cases[] = {
      {"ekv-lab-golden", 2, -1, 0},     {"ekv-lab-golden", 2, 0, 0},
      {"ekv-lab-golden", 2, 9, 0},      {"ekv-lab-golden", 2, 10, 1},
      {"ekv-dev-golden", 1, 10, 1},     {"ekv-dev-golden", 3, 3'599, 0},
      {"ekv-dev-golden", 3, 3'600, 1},  {"ekv-dev-golden", 3, 7'300, 2},
      {"ekv-dev-golden", 3, -5'000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::Sprintf("%s economy %d at %+lld", c.chain, c.economy,
                               static_cast<long long>(c.after)));
    Service svc("/nowhere");
    LocalConfig cfg;
    cfg.network.ledger.ChainID = c.chain;
    cfg.network.ledger.EconomyVersion = c.economy;
    cfg.network.ledger.GenesisTime = 1'699'999'200;
    svc.setConfig(cfg);
    base::TimePoint at{std::chrono::seconds(1'699'999'200 + c.after)};
    EXPECT_EQ(svc.currentSlot(at), c.want);
  }
  // No setConfig here, so the slot length is still 0; the answer must be 0 rather than a division
  // by zero.
  Service unset("/nowhere");
  EXPECT_EQ(unset.currentSlot(base::TimePoint{std::chrono::seconds(1'800'000'000)}), 0u);
}

TEST(ServiceHelpers, SplitLines) {
  // The carriage return and line feed count as two separators with an empty piece between them,
  // which is dropped like the ones between the trailing commas.
  EXPECT_EQ(splitLines(" a,\r\n b  ,,"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(splitLines("").empty());
  EXPECT_TRUE(splitLines(" ,\n\t").empty());
  EXPECT_EQ(splitLines("/ip4/1.2.3.4/tcp/1\n/ip6/::/tcp/2"),
            (std::vector<std::string>{"/ip4/1.2.3.4/tcp/1", "/ip6/::/tcp/2"}));
}

TEST(ServiceHelpers, RandomID) {
  auto a = randomID(16), b = randomID(16);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(randomID(32)->size(), 64u);
}

TEST(ServiceHelpers, NotRunningUntilANodeIsInstalled) {
  Service svc("/nowhere");
  base::Status st = svc.assertRunning();
  ASSERT_FALSE(st);
  // Compared by sentinel as well as by text, since callers can branch on the first and the window
  // shows the second.
  EXPECT_TRUE(st.error().Is(ErrNotRunning));
  EXPECT_EQ(st.error().Message(), "unlock and start the node first");
  EXPECT_EQ(svc.DataDir(), "/nowhere");
}

// Stripes pinned from zlib.crc32(id) & 63 in Python.
TEST(ServiceStripes, ByCrc32OfTheID) {
  const std::string a = "0123456789abcdef0123456789abcdef";
  const std::string same = "0000000000000000000000000000006b";
  const std::string other = "00000000000000000000000000000000";
  EXPECT_EQ(stripeOf(a), 14u);
  EXPECT_EQ(stripeOf(same), 14u);
  EXPECT_EQ(stripeOf(other), 16u);
  EXPECT_EQ(stripeOf("ffffffffffffffffffffffffffffffff"), 17u);

  Service svc("/nowhere");
  base::IoThreads io(1);
  // lockFileWork only takes the stripe; the Held below adopts it. Constructing Held without the
  // lock would release something nobody took.
  ASSERT_TRUE(start(io, svc.lockFileWork({}, a)).get());
  {
    Held first(svc.fileWork(a));
    // A loop trying a file on the busy stripe leaves it for its next pass.
    EXPECT_FALSE(svc.fileWork(same).TryLock());
    // Stripe 16 is free while stripe 14 is held, so work on unrelated files goes on.
    ASSERT_TRUE(svc.fileWork(other).TryLock());
    svc.fileWork(other).Unlock();
    // The parcel stripes are apart from the file stripes.
    ASSERT_TRUE(svc.deliveryWork(a).TryLock());
    svc.deliveryWork(a).Unlock();
    // A different file, but the same stripe 14, so the wait can only end by its 20 ms limit.
    base::Status waited =
        start(io, svc.lockFileWork(base::Context{}.WithTimeout(20ms), same)).get();
    ASSERT_FALSE(waited);
    EXPECT_TRUE(waited.error().Is(base::ErrTimeout));
  }
  // The end of the scope destroyed first, which released the stripe; the timed-out waiter must not
  // have kept a claim on it.
  EXPECT_TRUE(svc.fileWork(same).TryLock());
  svc.fileWork(same).Unlock();
}

TEST(ServiceConfig, EnvironmentOfANewNode) {
  localfs::testing::TempDir dir("ekv-app-env");
  {
    ScopedEnv listen("EKV_LISTEN", nullptr);
    ScopedEnv allow("EKV_ALLOW_PRIVATE", nullptr);
    LocalConfig cfg = newLocalConfig({}, 5 * kBytesPerGB);
    EXPECT_EQ(cfg.version, 2);
    EXPECT_FALSE(cfg.listen);
    EXPECT_FALSE(cfg.allow_private);
    Service svc(dir.path());
    svc.setConfig(cfg);
    ASSERT_TRUE(svc.saveConfig());
    auto bytes = localfs::Read(dir.Path("node.json"), kMaxNetworkBytes);
    ASSERT_TRUE(bytes);
    // An unset EKV_LISTEN is saved as an explicit null, not as an empty list.
    EXPECT_NE(base::AsText(*bytes).find("\"listen\": null"), std::string_view::npos);
  }
  struct Case {
    const char* listen;
    const char* allow;
    std::optional<std::vector<std::string>> want_listen;
    bool want_allow;
  };
  // A list with only separators counts as unset, and of the values tried only the exact lowercase
  // "true" allows private addresses.
  const Case cases[] = {
      {"/ip4/0.0.0.0/tcp/1, /ip6/::/tcp/2\r\n", "true",
       std::vector<std::string>{"/ip4/0.0.0.0/tcp/1", "/ip6/::/tcp/2"}, true},
      {" , ", "TRUE", std::nullopt, false},
      {"/ip4/0.0.0.0/tcp/1", "1", std::vector<std::string>{"/ip4/0.0.0.0/tcp/1"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listen);
    ScopedEnv listen("EKV_LISTEN", c.listen);
    ScopedEnv allow("EKV_ALLOW_PRIVATE", c.allow);
    LocalConfig cfg = newLocalConfig({}, 5 * kBytesPerGB);
    EXPECT_EQ(cfg.listen, c.want_listen);
    EXPECT_EQ(cfg.allow_private, c.want_allow);
  }
}

using testing::SparseFs;

constexpr int64_t kMinVault = storage::kMinCapacity;

// Lets a test read the vault's figures directly and keeps the source of the node context alive for
// as long as the service may use it.
struct Running {
  std::shared_ptr<storage::Deroz> vault;
  base::CancelSource node;
};

// Installs what a start would: a vault on the sparse file system and a node
// context.
std::unique_ptr<Running> installRunning(Service& svc) {
  auto fs = std::make_shared<SparseFs>();
  auto v = storage::Deroz::Create("/v/vault.dat", kMinVault, fs);
  // The fatal gtest assertions return void and cannot be used in a function with a result, so a
  // failed setup ends the process.
  if (!v) std::abort();
  auto r = std::make_unique<Running>();
  r->vault = std::move(*v);
  // The vault and the context go in under one hold of mu, so no reader sees one without the other.
  // node_ stays null: a resize does not need it.
  std::lock_guard lk(svc.mu_);
  svc.vault_ = r->vault;
  svc.ctx_ = r->node.Get();
  return r;
}

// This chain ID raises the smallest allowed resize from 5 to 10 GB in the cases below.
NetworkConfig pairNetwork() {
  NetworkConfig n;
  n.ledger.ChainID = "ekv-lab-public-v2-community-pair-v1-s1-0123456789abcdef01234567";
  return n;
}

TEST(ResizeAllocation, RangeAndPreconditions) {
  localfs::testing::TempDir dir("ekv-app-resize");
  base::IoThreads io(2);
  struct Case {
    bool pair;
    int64_t gb;
    const char* want;
  };
  // The range is checked before the vault: with no vault in any row, 4 GB still gets the range
  // message, and only 5 GB gets as far as the missing vault. Both ends of the range are inclusive.
  const Case cases[] = {
      {false, 4, "enter a whole number between 5 and 16,000 GB"},
      {false, 16'001, "enter a whole number between 5 and 16,000 GB"},
      {false, -1, "enter a whole number between 5 and 16,000 GB"},
      {true, 9, "enter a whole number between 10 and 16,000 GB"},
      {true, 16'001, "enter a whole number between 10 and 16,000 GB"},
      // In range but no node: the file is left alone.
      {false, 5, "unlock the wallet to adjust storage"},
      {true, 10, "unlock the wallet to adjust storage"},
      {false, 16'000, "unlock the wallet to adjust storage"},
  };
  // Differs from what a save would write, so even a save of unchanged settings would show as a
  // changed file.
  const std::string before = "{\"version\": 2}";
  ASSERT_TRUE(localfs::AtomicWrite(dir.Path("node.json"), base::AsBytes(before)));
  for (const Case& c : cases) {
    SCOPED_TRACE(base::Sprintf("%s %lld", c.pair ? "pair" : "plain", static_cast<long long>(c.gb)));
    ServiceOptions o;
    if (c.pair) o.fixed_network = pairNetwork();
    Service svc(dir.path(), std::move(o));
    base::Status st = start(io, svc.ResizeAllocation({}, c.gb)).get();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.want);
    EXPECT_EQ(base::AsText(*localfs::Read(dir.Path("node.json"), kMaxNetworkBytes)), before);
    EXPECT_TRUE(svc.op_.TryLock());  // let go on every path
    svc.op_.Unlock();
  }
}

TEST(ResizeAllocation, ResizesTheVaultAndSavesTheSetting) {
  localfs::testing::TempDir dir("ekv-app-resize");
  base::IoThreads io(2);
  // Only the service writes through this file system; the vault has its own sparse one, so an
  // injected fault hits the save and not the resize.
  localfs::testing::FaultFs fs;
  Service svc(dir.path(), {.fs = &fs});
  LocalConfig cfg = newLocalConfig({}, kMinVault);
  svc.setConfig(cfg);
  auto running = installRunning(svc);

  ASSERT_TRUE(start(io, svc.ResizeAllocation({}, 6)).get());
  EXPECT_EQ(running->vault->Stats().Capacity, 6 * kBytesPerGB);
  LocalConfig saved;
  ASSERT_TRUE(decodeConfig(*localfs::Read(dir.Path("node.json"), kMaxNetworkBytes), saved));
  EXPECT_EQ(saved.allocation, 6 * kBytesPerGB);

  // The vault's own refusal comes back unchanged and nothing else moves.
  base::Status refused = start(io, svc.ResizeAllocation({}, 16'000)).get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "allocation exceeds the volume limit or available disk space");
  EXPECT_EQ(running->vault->Stats().Capacity, 6 * kBytesPerGB);

  // The save fails: the vault keeps its new size and says so.
  fs.FailAt(fs.Calls() + 1, false);
  base::Status st = start(io, svc.ResizeAllocation({}, 5)).get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(localfs::testing::ErrInjected)) << st.error().Message();
  EXPECT_TRUE(
      st.error().Message().starts_with("vault resized, but saving the allocation setting failed: "))
      << st.error().Message();
  EXPECT_EQ(running->vault->Stats().Capacity, 5 * kBytesPerGB);
  // Memory and vault are at 5 GB while the file still says 6 GB: the new size is set before the
  // save and is not rolled back when the save fails.
  ASSERT_TRUE(decodeConfig(*localfs::Read(dir.Path("node.json"), kMaxNetworkBytes), saved));
  EXPECT_EQ(saved.allocation, 6 * kBytesPerGB);
  {
    std::lock_guard lk(svc.mu_);
    EXPECT_EQ(svc.cfg_.allocation, 5 * kBytesPerGB);
  }
}

// A transfer holds op shared for longer than the bound: the resize is refused
// at the bound, and the calls that came behind it run then, not after the
// transfer.
TEST(ResizeAllocation, GivesUpOnALongSharedHolder) {
  localfs::testing::TempDir dir("ekv-app-resize");
  base::IoThreads io(2);
  Service svc(dir.path(), {.exclusive_wait = 200ms});
  auto running = installRunning(svc);
  ASSERT_TRUE(svc.op_.TryLockShared());  // the transfer

  auto resize = start(io, svc.ResizeAllocation({}, 6));
  // The resize starts on another thread; without this wait the next try could get in before the
  // resize has queued.
  awaitQueuedWriter(svc.op_);
  EXPECT_FALSE(svc.op_.TryLockShared());  // a loop's tick skips while it waits
  base::AsyncRwLock* op = &svc.op_;
  // op is passed as a parameter, not captured: parameters are copied into the coroutine's frame,
  // while a capture lives in the lambda object, which is gone at the end of this statement.
  auto user_call = start(io, [](base::AsyncRwLock* op) -> base::Task<base::Status> {
    co_return co_await op->LockShared({});
  }(op));
  base::Status st = resize.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrBusy)) << st.error().Message();
  ASSERT_TRUE(user_call.get());
  EXPECT_TRUE(svc.op_.TryLockShared());
  // Three shared holds are open here: the transfer's, the user call's and the one just tried.
  svc.op_.UnlockShared();
  svc.op_.UnlockShared();
  svc.op_.UnlockShared();
  EXPECT_EQ(running->vault->Stats().Capacity, kMinVault);

  // The caller's own end is its own failure, not the bound's.
  ASSERT_TRUE(svc.op_.TryLockShared());
  // The cancel has to arrive within the 200 ms bound, or the answer would be ErrBusy instead.
  base::CancelSource caller;
  auto ended = start(io, svc.ResizeAllocation(caller.Get(), 6));
  awaitQueuedWriter(svc.op_);
  caller.Cancel();
  st = ended.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::ErrCanceled));
  svc.op_.UnlockShared();
}

TEST(StagedWriteGate, TwoSlotsFirstComeFirstServed) {
  base::IoThreads io(2);
  StagedWriteGate gate(2);
  ASSERT_TRUE(start(io, gate.Acquire({})).get());
  ASSERT_TRUE(start(io, gate.Acquire({})).get());
  auto third = start(io, gate.Acquire({}));
  base::CancelSource give_up;
  auto fourth = start(io, gate.Acquire(give_up.Get()));
  EXPECT_EQ(third.wait_for(50ms), std::future_status::timeout);
  // A waiter that gives up must leave the queue, or the one Release below could hand its slot to a
  // task that is gone.
  give_up.Cancel();
  EXPECT_TRUE(fourth.get().error().Is(base::ErrCanceled));
  gate.Release();
  ASSERT_TRUE(third.get());
  // Three acquisitions have succeeded and one was released, so two releases even the count.
  gate.Release();
  gate.Release();
  // Both slots free again, and no more.
  ASSERT_TRUE(start(io, gate.Acquire({})).get());
  ASSERT_TRUE(start(io, gate.Acquire({})).get());
  EXPECT_FALSE(start(io, gate.Acquire(base::Context{}.WithTimeout(10ms))).get());
  // Each call returns the same gate, so all users share its slots.
  EXPECT_EQ(&stagedWrites(), &stagedWrites());
}

// exclusive, shared and spend count the present holders; broken counts moments when they
// contradict the locks, and done the finished tasks. They are atomic because the check itself must
// not depend on the locks being tested.
struct Tally {
  std::atomic<int> exclusive{0}, shared{0}, spend{0}, broken{0}, done{0};
};

// The first two share stripe 14 and the others have 16 and 17, so tasks collide on equal files, on
// different files of one stripe, and not at all.
const char* const kIDs[] = {"0123456789abcdef0123456789abcdef", "0000000000000000000000000000006b",
                            "00000000000000000000000000000000", "ffffffffffffffffffffffffffffffff"};

// Suspends for 0 to 149 microseconds while the caller holds its locks, giving other tasks a chance
// to run into them. rng lives in the caller's frame, which outlasts the wait.
base::Task<void> pause(std::mt19937* rng) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer t(ex, std::chrono::microseconds((*rng)() % 150));
  co_await t.async_wait(base::kAsTuple);
}

// Units of work in the lock order, each lock taken in one of its modes: op,
// a stripe, spend, then mu.
base::Task<void> unitsOfWork(Service* svc, Tally* t, unsigned seed, int rounds) {
  std::mt19937 rng(seed);
  for (int i = 0; i < rounds; ++i) {
    const unsigned mode = rng() % 4;  // exclusive, shared, tried shared, not taken
    Held op;
    if (mode == 0) {
      // The service's bound is 2 ms in this test, so ErrBusy is a normal outcome; the round is
      // then skipped with nothing held.
      base::Status st = co_await svc->lockOpExclusive({});
      if (!st) continue;
      // Adopted only after success, since Held releases whatever it was given.
      op = Held(svc->op_, Held::kExclusive);
      if (++t->exclusive != 1 || t->shared != 0) ++t->broken;
    } else if (mode == 1 || mode == 2) {
      base::Status st = base::Ok();
      if (mode == 1) {
        st = co_await svc->op_.LockShared(base::Context{}.WithTimeout(5ms));
      } else if (!svc->op_.TryLockShared()) {
        continue;
      }
      if (!st) continue;
      op = Held(svc->op_, Held::kShared);
      // Counted before looking at exclusive, while the exclusive side raises its own count before
      // looking at shared, so an overlap is seen by at least one of them.
      ++t->shared;
      if (t->exclusive != 0) ++t->broken;
    }

    const std::string id = kIDs[rng() % std::size(kIDs)];
    Held stripe;
    if (rng() % 2 == 0) {
      base::Status st = co_await svc->lockFileWork({}, id);
      // A round whose stripe was not obtained still goes on to spend and mu, so the order is also
      // tried with a lock left out.
      if (st) stripe = Held(svc->fileWork(id));
    } else if (svc->fileWork(id).TryLock()) {
      stripe = Held(svc->fileWork(id));
    }
    Held spend;
    const bool spending = rng() % 2 == 0;
    if (spending) {
      base::Status st = co_await svc->spend_.Lock({});
      if (!st) ++t->broken;
      spend = Held(svc->spend_);
      if (++t->spend != 1) ++t->broken;
    }
    co_await pause(&rng);
    svc->log("Unit of work.");
    {
      // Taken after the last suspension: a std::mutex must be unlocked by the thread that locked
      // it, and a coroutine may resume on another. The plain increment gives a race detector
      // something to catch if mu fails to exclude.
      std::lock_guard lk(svc->mu_);
      ++svc->cfg_.allocation;
    }
    // Each count falls before its lock is released. The other way round, the next holder could
    // raise spend to 2 and report a break that never happened.
    if (spending) --t->spend;
    spend.Release();
    stripe.Release();
    if (mode == 0) --t->exclusive;
    if (mode == 1 || mode == 2) --t->shared;
    op.Release();
  }
  ++t->done;
}

TEST(ServiceLocks, RandomWorkInTheLockOrderNeitherRacesNorDeadlocks) {
  Service svc("/nowhere", {.exclusive_wait = 2ms});
  Tally t;
  constexpr int kTasks = 16;
  constexpr int kRounds = 120;
  // Sixteen tasks on four threads work only if waiting for a lock suspends the task instead of
  // blocking its thread. Declared after svc and t, so it is destroyed before them when an
  // assertion returns early.
  base::IoThreads io(4);
  std::vector<std::future<void>> tasks;
  for (int i = 0; i < kTasks; ++i) {
    tasks.push_back(start(io, unitsOfWork(&svc, &t, static_cast<unsigned>(i) + 7, kRounds)));
  }
  for (auto& f : tasks) {
    // A deadlock shows as a task that never ends.
    ASSERT_EQ(f.wait_for(120s), std::future_status::ready);
    f.get();
  }
  EXPECT_EQ(t.done, kTasks);
  EXPECT_EQ(t.broken, 0);
  // Skipped rounds log nothing, but enough of the 1,920 must get through to fill the log to its
  // limit.
  EXPECT_EQ(svc.logLines().size(), kLogLines);
  // Both locks must be free at the end, which shows that abandoned waits left no hold behind.
  EXPECT_TRUE(svc.op_.TryLock());
  svc.op_.Unlock();
  EXPECT_TRUE(svc.spend_.TryLock());
  svc.spend_.Unlock();
}

}  // namespace
}  // namespace ekv::app
