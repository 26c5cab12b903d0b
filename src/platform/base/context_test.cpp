#include "platform/base/context.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <future>
#include <thread>

#include "platform/base/async.hpp"
#include "platform/base/pool.hpp"

namespace ekv::base {
namespace {

using namespace std::chrono_literals;

TEST(Context, ChildrenEndWithTheirParentOnly) {
  CancelSource root;
  CancelSource child(root.Get());
  Context grandchild = child.Get().WithTimeout(1h);
  CancelSource sibling(root.Get());

  child.Cancel();
  EXPECT_TRUE(child.Get().Err().error().Is(ErrCanceled));
  EXPECT_TRUE(grandchild.Err().error().Is(ErrCanceled));
  EXPECT_FALSE(root.Get().Done());
  EXPECT_FALSE(sibling.Get().Done());

  root.Cancel();
  EXPECT_TRUE(sibling.Get().Err().error().Is(ErrCanceled));
  // Born under an ended parent: ended from the start.
  EXPECT_TRUE(CancelSource(root.Get()).Get().Done());
  EXPECT_FALSE(Context{}.Done());
  EXPECT_FALSE(Context{}.CanEnd());
}

TEST(Context, DeadlineIsTheEarliestOnTheChainAndEndsLikeACancel) {
  auto t0 = SteadyClock::now();
  Context parent = Context{}.WithTimeout(400ms);
  Context later = parent.WithTimeout(1h);
  Context sooner = parent.WithTimeout(10ms);
  EXPECT_EQ(later.Deadline(), parent.Deadline());
  EXPECT_LT(*sooner.Deadline(), *parent.Deadline());

  // A registered call fires at the deadline without anybody polling.
  std::atomic<bool> fired{false};
  auto reg = later.OnDone([&](const Error& e) { fired = e.Is(ErrTimeout); });
  EXPECT_TRUE(sooner.WaitUntil(SteadyTime::max()));
  EXPECT_TRUE(sooner.Err().error().Is(ErrTimeout));
  // Not ended with its child: only by its own deadline, which a stalled
  // machine may have let pass by now.
  if (parent.Done()) {
    EXPECT_GE(SteadyClock::now(), *parent.Deadline());
  }
  later.Wait();
  EXPECT_GE(SteadyClock::now() - t0, 400ms);
  EXPECT_LT(SteadyClock::now() - t0, 3s);
  EXPECT_TRUE(parent.Err().error().Is(ErrTimeout));
  for (int i = 0; i < 200 && !fired; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(fired);
  // An already-past deadline has ended before anyone looks.
  EXPECT_TRUE(Context{}.WithTimeout(-1s).Err().error().Is(ErrTimeout));
}

TEST(Context, CancelWakesBlockedWaitersAndCallbacksOnce) {
  CancelSource src;
  Context child = src.Get().WithTimeout(1h);
  std::atomic<int> calls{0}, dropped_calls{0};
  auto reg = child.OnDone([&](const Error& e) {
    if (e.Is(ErrCanceled)) ++calls;
  });
  {
    auto gone = child.OnDone([&](const Error&) { ++dropped_calls; });
  }

  SteadyTime woke;
  std::thread waiter([&] {
    child.Wait();
    woke = SteadyClock::now();
  });
  std::this_thread::sleep_for(20ms);
  auto cancelled_at = SteadyClock::now();
  src.Cancel();
  src.Cancel();
  waiter.join();
  EXPECT_LT(woke - cancelled_at, 50ms);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(dropped_calls, 0);
  // Registering after the end calls at once, here.
  bool now = false;
  auto late = child.OnDone([&](const Error&) { now = true; });
  EXPECT_TRUE(now);
}

TEST(Context, DroppingARegistrationWaitsForItsRunningCall) {
  for (int round = 0; round < 20; ++round) {
    CancelSource src;
    auto seen = std::make_unique<std::atomic<int>>(0);
    std::atomic<bool> inside{false};
    auto reg = src.Get().OnDone([&, p = seen.get()](const Error&) {
      inside = true;
      std::this_thread::sleep_for(2ms);
      p->store(1);  // would touch freed memory if Reset returned early
    });
    std::thread canceller([&] { src.Cancel(); });
    while (!inside) std::this_thread::yield();
    reg.Reset();
    EXPECT_EQ(seen->load(), 1);
    seen.reset();
    canceller.join();
  }
}

// Holds the thread that ends contexts at their deadlines inside a call of its
// own, as a stalled machine may hold it, until the holder is destroyed.
class DeadlineThreadHeld {
 public:
  DeadlineThreadHeld() : released_(release_.get_future().share()) {
    const std::thread::id here = std::this_thread::get_id();
    reg_ = held_.OnDone([this, here](const Error&) {
      if (std::this_thread::get_id() == here) return;  // ended before we registered
      inside_.set_value();
      released_.wait();
    });
    if (!held_.Done()) inside_.get_future().wait();
  }
  ~DeadlineThreadHeld() {
    release_.set_value();
    reg_.Reset();
  }

 private:
  Context held_ = WithTimeout(20ms);
  std::promise<void> inside_, release_;
  std::shared_future<void> released_;
  ContextRegistration reg_;
};

// Whoever sees a context ended finds its waits woken, though the deadline
// thread or a parent's end on another thread has not come round to it yet.
TEST(Context, AnEndSeenIsAnEndWithItsWaitsWoken) {
  struct Case {
    const char* name;
    bool cancel_parent;  // else the parent's deadline passes
    const Sentinel* want;
  };
  for (const Case& c : {Case{"parent's deadline", false, &ErrTimeout},
                        Case{"parent cancelled", true, &ErrCanceled}}) {
    SCOPED_TRACE(c.name);
    DeadlineThreadHeld stalled;
    std::optional<SteadyTime> deadline;
    if (!c.cancel_parent) deadline = SteadyClock::now() + 5ms;
    CancelSource parent(Context{}, deadline);
    // Registered on the parent before the child is made, so it runs first
    // when the parent is cancelled and holds that end before it reaches the child.
    std::promise<void> inside, release;
    std::shared_future<void> released = release.get_future().share();
    ContextRegistration hold;
    if (c.cancel_parent) {
      hold = parent.Get().OnDone([&](const Error&) {
        inside.set_value();
        released.wait();
      });
    }
    Context child = parent.Get().WithTimeout(1h);
    std::thread canceller;
    struct Join {
      std::promise<void>& release;
      std::thread& t;
      ~Join() {
        release.set_value();
        if (t.joinable()) t.join();
      }
    } join{release, canceller};
    if (c.cancel_parent) {
      canceller = std::thread([&] { parent.Cancel(); });
      inside.get_future().wait();
    } else {
      std::this_thread::sleep_until(*deadline);
    }
    std::atomic<int> woken{0};
    auto reg = child.OnDone([&](const Error& e) { woken += e.Is(*c.want) ? 1 : 100; });
    ASSERT_FALSE(child.Err());
    EXPECT_TRUE(child.Err().error().Is(*c.want)) << child.Err().error().Message();
    EXPECT_EQ(woken, 1);
    if (!c.cancel_parent) {
      EXPECT_TRUE(parent.Get().Done());  // ended with it, not only reported
    }
  }
}

// The loop a wait completes on may go as soon as its caller has seen the
// deadline pass; the deadline thread's late end must find nothing left on it.
TEST(Context, ALoopMayGoOnceItsWaitsHaveSeenTheDeadline) {
  std::promise<std::error_code> woke;
  auto got = woke.get_future();
  {
    DeadlineThreadHeld stalled;
    {
      IoThreads io(2);
      Context ctx = WithTimeout(5ms);
      asio::co_spawn(
          io.Executor(),
          [](Context ctx, std::promise<std::error_code>* woke) -> Task<void> {
            auto [ec] = co_await AsyncWaitDone(ctx, kAsTuple);
            woke->set_value(ec);
          }(ctx, &woke),
          asio::detached);
      std::this_thread::sleep_until(*ctx.Deadline());
      EXPECT_TRUE(ctx.Err().error().Is(ErrTimeout));
    }
  }
  ASSERT_EQ(got.wait_for(0s), std::future_status::ready);
  EXPECT_FALSE(got.get());
}

// A loopback pair whose reader waits for bytes that never come.
struct SilentPeer {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor{io, {asio::ip::address_v4::loopback(), 0}};
  asio::ip::tcp::socket client{io}, server{io};
  SilentPeer() {
    client.connect(acceptor.local_endpoint());
    server = acceptor.accept();
  }
};

Task<Result<std::tuple<std::error_code, size_t>>> readOne(const Context& ctx,
                                                          asio::ip::tcp::socket& s,
                                                          std::error_code& op_ec) {
  static uint8_t byte;
  auto op = [](asio::ip::tcp::socket& s,
               std::error_code& op_ec) -> Task<std::tuple<std::error_code, size_t>> {
    auto r = co_await asio::async_read(s, asio::buffer(&byte, 1), kAsTuple);
    op_ec = std::get<0>(r);
    co_return r;
  };
  co_return co_await WithDeadline(ctx, op(s, op_ec));
}

TEST(Context, WithDeadlineEndsAPendingSocketReadAtOnce) {
  struct Case {
    const char* name;
    bool cancel;  // from another thread; otherwise a 30 ms deadline
    const Sentinel* want;
  };
  for (const Case& c : {Case{"cancel", true, &ErrCanceled}, Case{"deadline", false, &ErrTimeout}}) {
    SCOPED_TRACE(c.name);
    SilentPeer p;
    CancelSource src;
    Context ctx = c.cancel ? src.Get() : src.Get().WithTimeout(30ms);
    std::optional<Result<std::tuple<std::error_code, size_t>>> got;
    std::error_code op_ec;
    SteadyTime ended;
    asio::co_spawn(
        p.io,
        [&]() -> Task<void> {
          got = co_await readOne(ctx, p.client, op_ec);
          ended = SteadyClock::now();
        },
        asio::detached);
    std::thread canceller;
    SteadyTime ends_at = c.cancel ? SteadyTime::max() : *ctx.Deadline();
    if (c.cancel) {
      canceller = std::thread([&] {
        std::this_thread::sleep_for(30ms);
        ends_at = SteadyClock::now();
        src.Cancel();
      });
    }
    p.io.run_for(5s);
    if (canceller.joinable()) canceller.join();
    ASSERT_TRUE(got.has_value());
    ASSERT_FALSE(*got);
    EXPECT_TRUE(got->error().Is(*c.want)) << got->error().Message();
    EXPECT_EQ(op_ec, asio::error::operation_aborted);  // the read itself was cancelled
    // Not before the end, and then at once: a read left to itself would hold
    // the loop its whole 5 s. The margin is for a loaded machine's scheduling.
    EXPECT_GE(ended, ends_at);
    EXPECT_LT(ended - ends_at, 1s);
  }
}

TEST(Context, WithDeadlineLeavesAFinishedOpAndItsContextAlone) {
  SilentPeer p;
  CancelSource long_lived;
  std::optional<Result<std::tuple<std::error_code, size_t>>> got;
  std::error_code op_ec;
  uint8_t b = 7;
  asio::write(p.server, asio::buffer(&b, 1));
  asio::co_spawn(
      p.io, [&]() -> Task<void> { got = co_await readOne(long_lived.Get(), p.client, op_ec); },
      asio::detached);
  p.io.run_for(5s);
  ASSERT_TRUE(got && *got);
  EXPECT_FALSE(std::get<0>(**got));
  // An ended context refuses to start the op at all.
  long_lived.Cancel();
  got.reset();
  p.io.restart();
  asio::co_spawn(
      p.io, [&]() -> Task<void> { got = co_await readOne(long_lived.Get(), p.client, op_ec); },
      asio::detached);
  p.io.run_for(5s);
  ASSERT_TRUE(got && !*got);
  EXPECT_TRUE(got->error().Is(ErrCanceled));
}

TEST(Context, WatchdogAbortsOnlyWhileArmed) {
  asio::io_context io;
  auto busy = asio::make_work_guard(io);  // as a pending stream read would
  int aborted = 0;
  {
    Watchdog dog(io.get_executor(), Context{}.WithTimeout(10ms), [&] { ++aborted; });
    io.run_for(200ms);
    EXPECT_TRUE(dog.Fired());
    EXPECT_TRUE(dog.Err().error().Is(ErrTimeout));
  }
  EXPECT_EQ(aborted, 1);
  io.restart();
  {
    CancelSource src;
    Watchdog dog(io.get_executor(), src.Get(), [&] { ++aborted; });
    src.Cancel();  // posted, then disarmed before it can run
  }
  io.run_for(50ms);
  EXPECT_EQ(aborted, 1);
}

}  // namespace
}  // namespace ekv::base
