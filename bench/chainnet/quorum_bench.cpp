// Register latency of the storage quorum against validators on loopback,
// against the same run's slowest member answer (the time from the call's
// start until the last member that answers has answered). With every
// member answering the grace adds nothing, so the ratio should stay near
// 1.0; with one member silent it is the second acceptance plus the grace.
// Run by hand from a release build:
//   build/release/bench/chainnet/ekv_chainnet_quorum_bench [rounds]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <asio/steady_timer.hpp>

#include "chainnet/service/testing.hpp"

namespace {

using namespace ekv;
using namespace ekv::chainnet;
using Steady = std::chrono::steady_clock;

struct Answers {
  std::mutex mu;
  Steady::time_point last{};
};

// A silent member (seen null) answers too late to count, and is not timed.
base::Task<response> answer(asio::any_io_executor ex, int delay_ms, Answers* seen) {
  if (delay_ms > 0) {
    asio::steady_timer t(ex);
    t.expires_after(std::chrono::milliseconds(delay_ms));
    co_await t.async_wait(base::kAsTuple);
  }
  if (seen != nullptr) {
    std::lock_guard lk(seen->mu);
    seen->last = std::max(seen->last, Steady::now());
  }
  response out;
  out.Accepted = "ack";
  co_return out;
}

struct Row {
  const char* name;
  std::vector<int> delays;  // per member; negative: answers only after the grace
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 30;
  const Row rows[] = {
      {"two seats, both at once", {0, 0}},
      {"two seats, one 20 ms late", {0, 20}},
      {"three members, all at once", {0, 0, 0}},
      {"three members, one silent", {0, 0, -1}},
  };
  std::printf("%-30s %12s %12s %8s\n", "case", "latency ms", "slowest ms", "ratio");
  for (const auto& row : rows) {
    chainnet::testing::Cluster cl(
        {.members = row.delays.size() + 1, .config = ekv::ledger::testing::Keys()});
    Answers seen;
    std::vector<member> members;
    for (size_t i = 0; i < row.delays.size(); ++i) {
      const int d = row.delays[i] < 0 ? 600 : row.delays[i];  // well past the grace
      Answers* timed = row.delays[i] < 0 ? nullptr : &seen;
      ServiceTestAccess::SetRouter(
          *cl[i + 1].service,
          [ex = cl[i + 1].node->Executor(), d, p = timed](base::Context, std::string, request) {
            return answer(ex, d, p);
          });
      members.push_back(member{{}, static_cast<uint16_t>(i), cl[i + 1].id()});
    }
    std::vector<double> latency, slowest;
    for (int r = 0; r < rounds + 1; ++r) {
      {
        std::lock_guard lk(seen.mu);
        seen.last = {};
      }
      request req;
      req.Method = "register";
      const auto t0 = Steady::now();
      auto st = cl.loop().Run(
          cl[0].service->storageQuorumWithMembers(base::Context{}, "ack", members, req));
      const auto t1 = Steady::now();
      if (!st) {
        std::fprintf(stderr, "%s: %s\n", row.name, st.error().Message().c_str());
        return 1;
      }
      if (r == 0) continue;  // connections are set up in the first round
      std::lock_guard lk(seen.mu);
      latency.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      slowest.push_back(std::chrono::duration<double, std::milli>(seen.last - t0).count());
    }
    std::sort(latency.begin(), latency.end());
    std::sort(slowest.begin(), slowest.end());
    const double l = latency[latency.size() / 2], s = slowest[slowest.size() / 2];
    std::printf("%-30s %12.2f %12.2f %8.2f\n", row.name, l, s, l / s);
  }
  return 0;
}
