#include "platform/base/task_group.hpp"

#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "platform/base/pool.hpp"

namespace ekv::base {
namespace {

using namespace std::chrono_literals;

inline const Sentinel kDiskFull{"disk full"};

// Waits for the group's end, then takes `linger` to wind down (as a task that
// flushes or says goodbye would) and only then touches `out`.
Task<Status> lingering(Context ctx, std::chrono::milliseconds linger, std::atomic<int>* out) {
  auto ex = co_await asio::this_coro::executor;
  co_await AsyncWaitDone(ctx, kAsTuple);
  asio::steady_timer t(ex, linger);
  co_await t.async_wait(kAsTuple);
  out->fetch_add(1);
  co_return Fail(ctx.Err().error());  // the ordinary way to end: not kept
}

Task<Status> failing(const Sentinel* s) {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_return Fail(*s);
}

Task<Status> throwing() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  throw std::runtime_error("index out of range");
}

Task<Status> succeeding() { co_return Ok(); }

// A test that returns early on a failed assertion leaves a group whose loop
// nobody runs: its destructor would wait for ever. This gives the tasks a last
// chance to end, then stops the loop, so that the destructor names them instead.
struct StopLoopFirst {
  asio::io_context& io;
  TaskGroup& group;
  ~StopLoopFirst() {
    group.Cancel();
    io.restart();
    io.run_for(1s);
    io.stop();
  }
};

TEST(TaskGroup, KeepsEveryFailureAndReportsItAtClose) {
  asio::io_context io;
  std::vector<std::string> heard;
  TaskGroup group(io.get_executor(), {}, [&](const Error& e) { heard.push_back(e.Message()); });
  StopLoopFirst stop{io, group};
  std::atomic<int> ended{0};
  group.Spawn("writer", failing(&kDiskFull));
  group.Spawn("parser", throwing());
  group.Spawn("quiet", succeeding());
  group.Spawn("server", lingering(group.Ctx(), 1ms, &ended));
  io.poll();  // all but the server run to their end; it waits for the group's
  EXPECT_EQ(group.Running(), 1u);
  ASSERT_FALSE(group.Err());  // kept before anyone closes
  EXPECT_TRUE(group.Err().error().Is(kDiskFull));

  std::optional<Status> closed;
  asio::co_spawn(
      io, [&]() -> Task<void> { closed = co_await group.Close(); }, asio::detached);
  io.run();  // until nothing is left to run: every task and the close have ended
  ASSERT_TRUE(closed.has_value());
  ASSERT_FALSE(*closed);
  const Error& e = closed->error();
  EXPECT_TRUE(e.Is(kDiskFull));
  EXPECT_NE(e.Message().find("writer: disk full"), std::string::npos) << e.Message();
  EXPECT_NE(e.Message().find("parser: exception: index out of range"), std::string::npos);
  EXPECT_EQ(e.Message().find("server"), std::string::npos);  // cancelled on request: no failure
  EXPECT_EQ(ended, 1);
  EXPECT_EQ(heard, (std::vector<std::string>{"writer: disk full",
                                             "parser: exception: index out of range"}));
  EXPECT_FALSE(group.Spawn("late", succeeding()));
}

TEST(TaskGroup, CloseWaitsForEveryTaskAndNoneOutlivesTheGroup) {
  struct Case {
    const char* name;
    bool close_by_destructor;  // from a thread outside the loop
  };
  for (const Case& c : {Case{"Close", false}, Case{"destructor", true}}) {
    SCOPED_TRACE(c.name);
    IoThreads loop(3);
    // Heap-held so that ASan sees any task that touches it after the group.
    auto ended = std::make_unique<std::atomic<int>>(0);
    auto group = std::make_unique<TaskGroup>(loop.Executor());
    constexpr int kTasks = 12;
    for (int i = 0; i < kTasks; ++i) {
      group->Spawn("task",
                   lingering(group->Ctx(), std::chrono::milliseconds(5 + 3 * i), ended.get()));
    }
    if (c.close_by_destructor) {
      group.reset();
    } else {
      std::promise<Status> closed;
      asio::co_spawn(
          loop.Executor(), [&]() -> Task<void> { closed.set_value(co_await group->Close()); },
          asio::detached);
      EXPECT_TRUE(closed.get_future().get());
      EXPECT_EQ(group->Running(), 0u);
    }
    EXPECT_EQ(ended->load(), kTasks);
    ended.reset();
    std::this_thread::sleep_for(60ms);  // longer than any task's linger
  }
}

TEST(TaskGroup, EndsWithItsParentContext) {
  asio::io_context io;
  CancelSource node;
  TaskGroup group(io.get_executor(), node.Get());
  StopLoopFirst stop{io, group};
  std::atomic<int> ended{0};
  group.Spawn("server", lingering(group.Ctx(), 1ms, &ended));
  node.Cancel();
  io.run();
  EXPECT_EQ(ended, 1);
  ASSERT_EQ(group.Running(), 0u);
  EXPECT_TRUE(group.WaitBlocking());
  EXPECT_FALSE(group.Spawn("late", succeeding()));
}

}  // namespace
}  // namespace ekv::base
