#include "platform/base/context.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <thread>

#include "platform/base/async.hpp"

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
  Context parent = Context{}.WithTimeout(40ms);
  Context later = parent.WithTimeout(1h);
  Context sooner = parent.WithTimeout(10ms);
  EXPECT_EQ(later.Deadline(), parent.Deadline());
  EXPECT_LT(*sooner.Deadline(), *parent.Deadline());

  // A registered call fires at the deadline without anybody polling.
  std::atomic<bool> fired{false};
  auto reg = later.OnDone([&](const Error& e) { fired = e.Is(ErrTimeout); });
  EXPECT_TRUE(sooner.WaitUntil(SteadyTime::max()));
  EXPECT_TRUE(sooner.Err().error().Is(ErrTimeout));
  EXPECT_FALSE(parent.Done());
  later.Wait();
  EXPECT_GE(SteadyClock::now() - t0, 40ms);
  EXPECT_LT(SteadyClock::now() - t0, 2s);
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
    auto start = SteadyClock::now();
    if (c.cancel) {
      canceller = std::thread([&] {
        std::this_thread::sleep_for(30ms);
        src.Cancel();
      });
    }
    p.io.run_for(5s);
    if (canceller.joinable()) canceller.join();
    ASSERT_TRUE(got.has_value());
    ASSERT_FALSE(*got);
    EXPECT_TRUE(got->error().Is(*c.want)) << got->error().Message();
    EXPECT_EQ(op_ec, asio::error::operation_aborted);  // the read itself was cancelled
    EXPECT_LT(ended - start, 30ms + 70ms);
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
