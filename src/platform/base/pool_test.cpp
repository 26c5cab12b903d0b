#include "platform/base/pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <stdexcept>
#include <thread>

namespace ekv::base {
namespace {

using namespace std::chrono_literals;

TEST(Pool, RunOnLeavesTheIoThreadAndComesBack) {
  IoThreads loop(1);
  std::promise<std::pair<bool, bool>> where;
  asio::co_spawn(
      loop.Executor(),
      [&]() -> Task<void> {
        auto io_thread = std::this_thread::get_id();
        auto worker = co_await RunOn(CpuPool(), [] { return std::this_thread::get_id(); });
        bool back = loop.Io().get_executor().running_in_this_thread();
        where.set_value({worker != io_thread, back});
      },
      asio::detached);
  auto [off_io, back] = where.get_future().get();
  EXPECT_TRUE(off_io);
  EXPECT_TRUE(back);
}

TEST(Pool, RunOnCarriesExceptionsToTheCaller) {
  IoThreads loop(1);
  std::promise<std::string> caught;
  asio::co_spawn(
      loop.Executor(),
      [&]() -> Task<void> {
        try {
          co_await RunOn(BlockingPool(), [] { throw std::runtime_error("curl broke"); });
          caught.set_value("nothing");
        } catch (const std::exception& e) {
          caught.set_value(e.what());
        }
      },
      asio::detached);
  EXPECT_EQ(caught.get_future().get(), "curl broke");
}

// Every pool thread waits on jobs of its own: waiting must run them here.
TEST(Pool, NestedWaitsNeverDeadlock) {
  std::atomic<int> leaves{0};
  const size_t outer = CpuPoolSize() * 2;
  ParallelFor(CpuPool(), outer,
              [&](size_t) { ParallelFor(CpuPool(), 4, [&](size_t) { leaves.fetch_add(1); }); });
  EXPECT_EQ(leaves.load(), static_cast<int>(outer * 4));
}

TEST(Pool, ParallelForRunsEachIndexOnceAndRethrows) {
  std::vector<std::atomic<int>> hits(1000);
  ParallelFor(CpuPool(), hits.size(), [&](size_t i) { hits[i].fetch_add(1); });
  for (auto& h : hits) EXPECT_EQ(h.load(), 1);

  std::atomic<int> ran{0};
  EXPECT_THROW(ParallelFor(CpuPool(), 50,
                           [&](size_t i) {
                             ran.fetch_add(1);
                             if (i == 7) throw std::runtime_error("bad stripe");
                           }),
               std::runtime_error);
  EXPECT_EQ(ran.load(), 50);  // the others still ran before it returned
}

TEST(Pool, SizesAndBlockingBound) {
  EXPECT_EQ(CpuPoolSize(), std::max(1u, std::thread::hardware_concurrency()));
  std::atomic<int> now{0}, most{0};
  std::vector<Job<void>> jobs;
  for (size_t i = 0; i < kBlockingThreads * 2; ++i) {
    jobs.push_back(Submit(BlockingPool(), [&] {
      int n = now.fetch_add(1) + 1;
      int m = most.load();
      while (n > m && !most.compare_exchange_weak(m, n)) {
      }
      std::this_thread::sleep_for(20ms);
      now.fetch_sub(1);
    }));
  }
  // Give the pool time to start every thread before this one helps out.
  std::this_thread::sleep_for(10ms);
  for (auto& j : jobs) j.Get();
  EXPECT_LE(most.load(), static_cast<int>(kBlockingThreads) + 1);  // the pool plus this thread
  EXPECT_GE(most.load(), static_cast<int>(kBlockingThreads) / 2);
}

}  // namespace
}  // namespace ekv::base
