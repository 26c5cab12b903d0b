#include "platform/base/async_semaphore.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <random>

#include "platform/base/pool.hpp"

namespace ekv::base {
namespace {

using namespace std::chrono_literals;

template <class T>
std::future<T> spawnOn(IoThreads& io, Task<T> t) {
  return asio::co_spawn(io.Executor(), std::move(t), asio::use_future);
}

Task<Status> acquire(AsyncSemaphore* s, Context ctx) { co_return co_await s->Acquire(ctx); }
Task<Status> acquireBoth(AsyncSemaphore* s, Context a, Context b) {
  co_return co_await s->Acquire(a, b);
}

bool stillWaiting(std::future<Status>& f) { return f.wait_for(0s) == std::future_status::timeout; }

Context ended() {
  CancelSource c;
  c.Cancel();
  return c.Get();
}

// How many slots are free: an ended context takes only a free slot.
size_t freeSlots(IoThreads& io, AsyncSemaphore& s) {
  size_t n = 0;
  while (spawnOn(io, acquire(&s, ended())).get()) ++n;
  for (size_t i = 0; i < n; ++i) s.Release();
  return n;
}

TEST(AsyncSemaphore, WaitersComeInInTurnAndOneThatGivesUpHoldsNothing) {
  // One thread, so the waiters queue in the order they are started: on two,
  // a later one can reach the queue first and the turns below would wait on
  // a slot it holds.
  IoThreads io(1);
  AsyncSemaphore s(2);
  ASSERT_TRUE(spawnOn(io, acquire(&s, Context{})).get());
  ASSERT_TRUE(spawnOn(io, acquire(&s, Context{})).get());
  auto first = spawnOn(io, acquire(&s, Context{}));
  CancelSource give_up;
  auto second = spawnOn(io, acquire(&s, give_up.Get()));
  auto third = spawnOn(io, acquire(&s, Context{}));
  EXPECT_EQ(first.wait_for(50ms), std::future_status::timeout);
  give_up.Cancel();
  Status st = second.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrCanceled));
  s.Release();
  ASSERT_TRUE(first.get());
  EXPECT_TRUE(stillWaiting(third));
  s.Release();
  ASSERT_TRUE(third.get());  // not stranded behind the one that left
  s.Release();
  s.Release();
  EXPECT_EQ(freeSlots(io, s), 2u);
}

// Either context ends the wait with its own failure, and no slot is held.
TEST(AsyncSemaphore, TwoContextsEitherEndsTheWait) {
  struct Case {
    const char* name;
    bool own_ends;  // else the owner's deadline passes
    const Sentinel* want;
  };
  const Case cases[] = {
      {"the caller's context is cancelled", true, &ErrCanceled},
      {"the owner's deadline passes", false, &ErrTimeout},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IoThreads io(2);
    AsyncSemaphore s(1);
    ASSERT_TRUE(spawnOn(io, acquire(&s, Context{})).get());
    CancelSource own;
    Context owner = c.own_ends ? Context{} : Context{}.WithTimeout(20ms);
    auto waiting = spawnOn(io, acquireBoth(&s, own.Get(), owner));
    if (c.own_ends) {
      EXPECT_EQ(waiting.wait_for(30ms), std::future_status::timeout);
      own.Cancel();
    }
    Status st = waiting.get();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(*c.want)) << st.error().Message();
    s.Release();
    EXPECT_EQ(freeSlots(io, s), 1u);
  }
}

struct ChurnTally {
  std::atomic<int> holders{0}, broken{0}, gave_up{0}, done{0};
};

// Deadlines that end as grants arrive: never more holders than slots, and
// every slot is free again at the end, none lost and none doubled.
Task<void> churn(AsyncSemaphore* s, ChurnTally* t, unsigned seed, int rounds) {
  std::mt19937 rng(seed);
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < rounds; ++i) {
    Context a = Context{}.WithTimeout(std::chrono::microseconds(rng() % 400));
    Context b = Context{}.WithTimeout(std::chrono::microseconds(rng() % 400));
    Status st = Ok();
    if (rng() % 2 == 0) {
      st = co_await s->Acquire(a);
    } else {
      st = co_await s->Acquire(a, b);
    }
    if (!st) {
      ++t->gave_up;
      continue;
    }
    if (++t->holders > 3) ++t->broken;
    asio::steady_timer hold(ex, std::chrono::microseconds(rng() % 200));
    co_await hold.async_wait(kAsTuple);
    --t->holders;
    s->Release();
  }
  ++t->done;
}

TEST(AsyncSemaphore, StressKeepsTheCount) {
  AsyncSemaphore s(3);
  ChurnTally t;
  constexpr int kTasks = 24;
  {
    IoThreads io(4);
    for (int i = 0; i < kTasks; ++i) {
      asio::co_spawn(io.Executor(), churn(&s, &t, static_cast<unsigned>(i + 1), 150),
                     asio::detached);
    }
    io.Join();
  }
  EXPECT_EQ(t.done, kTasks);
  EXPECT_EQ(t.broken, 0);
  EXPECT_GT(t.gave_up, 0);
  IoThreads io(1);
  EXPECT_EQ(freeSlots(io, s), 3u);
}

}  // namespace
}  // namespace ekv::base
