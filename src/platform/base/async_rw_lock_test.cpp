#include "platform/base/async_rw_lock.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <random>
#include <thread>

#include "platform/base/pool.hpp"

namespace ekv::base {
namespace {

using namespace std::chrono_literals;

template <class T>
std::future<T> start(IoThreads& io, Task<T> t) {
  return asio::co_spawn(io.Executor(), std::move(t), asio::use_future);
}

Task<Status> lockExclusive(AsyncRwLock* g, Context ctx) { co_return co_await g->Lock(ctx); }
Task<Status> lockShared(AsyncRwLock* g, Context ctx) { co_return co_await g->LockShared(ctx); }

// Waits until a writer queues: new readers are then refused.
void awaitQueuedWriter(AsyncRwLock& g) {
  while (g.TryLockShared()) {
    g.UnlockShared();
    std::this_thread::yield();
  }
}

bool pending(std::future<Status>& f) { return f.wait_for(0s) == std::future_status::timeout; }

TEST(AsyncRwLock, TriedModesNeverWait) {
  AsyncRwLock g;
  ASSERT_TRUE(g.TryLockShared());
  ASSERT_TRUE(g.TryLockShared());  // readers side by side
  EXPECT_FALSE(g.TryLock());
  g.UnlockShared();
  g.UnlockShared();
  ASSERT_TRUE(g.TryLock());
  EXPECT_FALSE(g.TryLock());
  EXPECT_FALSE(g.TryLockShared());
  g.Unlock();
  EXPECT_TRUE(g.TryLock());
  g.Unlock();
}

// A writer that waits shuts out new readers, tried or waiting, so a stream of
// readers cannot starve it; the readers that queued behind it get in after it.
TEST(AsyncRwLock, WaitingWriterGoesBeforeLaterReaders) {
  IoThreads io(2);
  AsyncRwLock g;
  ASSERT_TRUE(g.TryLockShared());
  auto writer = start(io, lockExclusive(&g, Context{}));
  awaitQueuedWriter(g);
  EXPECT_FALSE(g.TryLockShared());
  EXPECT_FALSE(g.TryLock());
  auto reader = start(io, lockShared(&g, Context{}));
  g.UnlockShared();
  ASSERT_TRUE(writer.get());
  EXPECT_TRUE(pending(reader));  // still shut out by the holder
  g.Unlock();
  ASSERT_TRUE(reader.get());
  EXPECT_FALSE(g.TryLock());
  g.UnlockShared();
  EXPECT_TRUE(g.TryLock());
  g.Unlock();
}

TEST(AsyncRwLock, WaitingCallEndsWithItsContext) {
  IoThreads io(2);
  AsyncRwLock g;
  ASSERT_TRUE(g.TryLockShared());
  // A writer gives up: the readers it held back come in, and it holds nothing.
  auto reader_after = std::future<Status>();
  {
    CancelSource give_up;
    auto writer = start(io, lockExclusive(&g, give_up.Get()));
    awaitQueuedWriter(g);
    reader_after = start(io, lockShared(&g, Context{}));
    give_up.Cancel();
    Status st = writer.get();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrCanceled));
  }
  ASSERT_TRUE(reader_after.get());
  g.UnlockShared();
  g.UnlockShared();

  // A reader behind a holding writer gives up at its deadline.
  ASSERT_TRUE(g.TryLock());
  Status st = start(io, lockShared(&g, Context{}.WithTimeout(20ms))).get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrTimeout));
  g.Unlock();
  EXPECT_TRUE(g.TryLock());  // nobody was left holding it
  g.Unlock();

  // A second writer is not stranded by the first one's departure.
  ASSERT_TRUE(g.TryLockShared());
  CancelSource first_gone;
  auto first = start(io, lockExclusive(&g, first_gone.Get()));
  awaitQueuedWriter(g);
  auto second = start(io, lockExclusive(&g, Context{}));
  first_gone.Cancel();
  EXPECT_FALSE(first.get());
  g.UnlockShared();
  ASSERT_TRUE(second.get());
  g.Unlock();
}

struct Tally {
  std::atomic<int> readers{0}, writers{0}, broken{0}, gave_up{0}, done{0};
};

// Random waiting and tried calls in every mode, with deadlines that end as
// grants arrive: the lock never admits a writer beside anyone, and ends free.
Task<void> churn(AsyncRwLock* g, Tally* t, unsigned seed, int rounds) {
  std::mt19937 rng(seed);
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < rounds; ++i) {
    const bool exclusive = rng() % 3 == 0;
    const bool tried = rng() % 4 == 0;
    bool held = false;
    if (tried) {
      held = exclusive ? g->TryLock() : g->TryLockShared();
    } else {
      Context ctx = Context{}.WithTimeout(std::chrono::microseconds(rng() % 400));
      Status st = Ok();
      if (exclusive) {
        st = co_await g->Lock(ctx);
      } else {
        st = co_await g->LockShared(ctx);
      }
      held = st.has_value();
      if (!held) ++t->gave_up;
    }
    if (!held) continue;
    if (exclusive) {
      if (++t->writers != 1 || t->readers != 0) ++t->broken;
    } else {
      ++t->readers;
      if (t->writers != 0) ++t->broken;
    }
    asio::steady_timer hold(ex, std::chrono::microseconds(rng() % 200));
    co_await hold.async_wait(kAsTuple);
    if (exclusive) {
      --t->writers;
      g->Unlock();
    } else {
      --t->readers;
      g->UnlockShared();
    }
  }
  ++t->done;
}

TEST(AsyncRwLock, StressKeepsExclusion) {
  AsyncRwLock g;
  Tally t;
  constexpr int kTasks = 24;
  {
    IoThreads io(4);
    for (int i = 0; i < kTasks; ++i) {
      asio::co_spawn(io.Executor(), churn(&g, &t, static_cast<unsigned>(i + 1), 150),
                     asio::detached);
    }
    io.Join();
  }
  EXPECT_EQ(t.done, kTasks);
  EXPECT_EQ(t.broken, 0);
  EXPECT_TRUE(g.TryLock());
  g.Unlock();
}

}  // namespace
}  // namespace ekv::base
