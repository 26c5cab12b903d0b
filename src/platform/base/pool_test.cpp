/*
 * Exercises the pools from both sides: coroutines that hop from a one-thread loop to a pool and
 * back, and plain threads that submit jobs and wait for them. The coroutine tests hand their
 * findings to the test body through a promise, whose future it blocks on. The job tests lean on
 * Get running unstarted work on the waiting thread. The last test starts this binary again on a
 * single core, because UsableCores reads the affinity once per process and cannot be re-measured
 * here.
 */
#include "platform/base/pool.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

namespace ekv::base {
namespace {

using namespace std::chrono_literals;

TEST(Pool, RunOnLeavesTheIoThreadAndComesBack) {
  // One loop thread, so a worker id that differs from it proves the callable ran off the loop.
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
          // Reached only if the exception is lost; it makes the comparison fail instead of leaving
          // the future waiting.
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
  // Twice as many outer jobs as pool threads, so every thread can be stuck inside an outer job
  // while its inner jobs are still queued. With 8 threads that is 16 outer jobs and 64 leaves.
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
                             // Counted before the throw, so index 7 is included and the total is
                             // 50, not 49.
                             ran.fetch_add(1);
                             if (i == 7) throw std::runtime_error("bad stripe");
                           }),
               std::runtime_error);
  EXPECT_EQ(ran.load(), 50);  // the others still ran before it returned
}

size_t affinityOfProcess() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) std::abort();
  return static_cast<size_t>(CPU_COUNT(&set));
}

TEST(Pool, SizesAndBlockingBound) {
  EXPECT_EQ(CpuPoolSize(), affinityOfProcess());
  EXPECT_EQ(UsableCores(), affinityOfProcess());
  std::atomic<int> now{0}, most{0};
  std::vector<Job<void>> jobs;
  for (size_t i = 0; i < kBlockingThreads * 2; ++i) {
    jobs.push_back(Submit(BlockingPool(), [&] {
      int n = now.fetch_add(1) + 1;
      int m = most.load();
      // A failed exchange reloads m with the current peak, so the loop ends once n is stored or
      // another thread has recorded at least n.
      while (n > m && !most.compare_exchange_weak(m, n)) {
      }
      std::this_thread::sleep_for(20ms);
      now.fetch_sub(1);
    }));
  }
  // Give the pool time to start every thread before this one helps out.
  std::this_thread::sleep_for(10ms);
  // Get runs a job no worker has claimed on this thread, one at a time, so the peak can reach 32 +
  // 1 = 33.
  for (auto& j : jobs) j.Get();
  EXPECT_LE(most.load(), static_cast<int>(kBlockingThreads) + 1);  // the pool plus this thread
  EXPECT_GE(most.load(), static_cast<int>(kBlockingThreads) / 2);
}

// A process pinned to one core gets a pool of one thread, whatever the
// machine has: this test again in a child started on a single core.
TEST(Pool, SizedByTheAffinityAtStart) {
  // Set only for the child, which checks its sizes and returns here; without this branch each
  // child would start another.
  if (std::getenv("EKV_POOL_ONE_CORE") != nullptr) {
    EXPECT_EQ(CpuPoolSize(), 1u);
    EXPECT_EQ(UsableCores(), 1u);
    EXPECT_EQ(Submit(CpuPool(), [] { return 5; }).Get(), 5);
    return;
  }
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  // Picks the first core this process may use, since core 0 may lie outside its affinity.
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &all)) {
      CPU_SET(c, &one);
      break;
    }
  }
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=Pool.SizedByTheAffinityAtStart";
  char* argv[] = {self.data(), filter.data(), nullptr};
  std::vector<std::string> env{"EKV_POOL_ONE_CORE=1"};
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  std::vector<char*> envp;
  // envp points into the strings env owns, so env must not grow or change from here until the
  // spawn.
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The child inherits the affinity of the thread that starts it.
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data());
  // Restored before spawned is checked: a failing ASSERT leaves the test at once and would keep
  // this thread pinned for the tests after it.
  ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
  ASSERT_EQ(spawned, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's test failed";
}

}  // namespace
}  // namespace ekv::base
