// Hostile frame bodies of 1 and 8 MiB (deep nesting, wide arrays of long
// strings, 5,000-digit numbers): what the serving side spends on one before
// it answers or resets (the structural walk, then the strict decode of a
// request and of a response), against
// the same run's plain scan of the same bytes (std::count). The time should
// grow with the size alone, and a child process's peak memory should stay
// near the body's own size.
// Run by hand from a release build: build/release/bench/chainnet/ekv_chainnet_bench [rounds]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "chainnet/wire/frame.hpp"
#include "chainnet/wire/messages.hpp"

namespace {

using namespace ekv;
using Clock = std::chrono::steady_clock;

std::string fill(size_t size, const std::string& open, const std::string& unit,
                 const std::string& close) {
  std::string out = open;
  while (out.size() + unit.size() + 1 + close.size() <= size) {
    if (out.size() > open.size()) out += ',';
    out += unit;
  }
  return out + close;
}

std::string deep(size_t size) {
  return fill(size, "[", std::string(24, '[') + std::string(24, ']'), "]");
}
// At most 16,384 strings, so the walk passes and the answer decodes whole.
std::string wide(size_t size) {
  return fill(size, R"({"unattributed":[)", '"' + std::string(size / 16'384, 'w') + '"', "]}");
}
std::string digits(size_t size) { return fill(size, "[", std::string(5000, '7'), "]"); }

double handleSeconds(const std::string& body, int rounds) {
  double best = 1e9;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    chainnet::request req;
    chainnet::response resp;
    (void)chainnet::decodeBody(body, req);
    (void)chainnet::decodeBody(body, resp);
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

double scanSeconds(const std::string& body, int rounds) {
  double best = 1e9;
  volatile size_t sink = 0;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    sink = sink + static_cast<size_t>(std::count(body.begin(), body.end(), ','));
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

// Peak resident memory of a child that builds the body and handles it, less
// that of one that only builds it, in units of the body's size.
double extraMemory(std::string (*make)(size_t), size_t size) {
  auto peak = [&](bool handle) {
    pid_t pid = fork();
    if (pid == 0) {
      std::string body = make(size);
      if (handle) {
        chainnet::request req;
        chainnet::response resp;
        (void)chainnet::decodeBody(body, req);
        (void)chainnet::decodeBody(body, resp);
      }
      _exit(0);
    }
    int status = 0;
    struct rusage ru {};
    wait4(pid, &status, 0, &ru);
    return static_cast<double>(ru.ru_maxrss) * 1024.0;
  };
  return (peak(true) - peak(false)) / static_cast<double>(size);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  struct Shape {
    const char* name;
    std::string (*make)(size_t);
  };
  const Shape shapes[] = {{"deep", deep}, {"wide", wide}, {"digits", digits}};
  std::printf("%-8s %10s %10s %12s %12s %14s\n", "shape", "1MiB ms", "8MiB ms", "8M/1M per B",
              "vs scan 8M", "extra mem 8M");
  for (const auto& s : shapes) {
    const std::string small = s.make(1 << 20), big = s.make(chainnet::kMaxFrameBody);
    const double t1 = handleSeconds(small, rounds), t8 = handleSeconds(big, rounds);
    const double anchor = scanSeconds(big, rounds);
    auto walked = chainnet::boundedJSON(big);
    std::printf("%-8s %10.2f %10.2f %12.2f %12.1f %13.2fx  (%s)\n", s.name, t1 * 1e3, t8 * 1e3,
                (t8 / static_cast<double>(big.size())) / (t1 / static_cast<double>(small.size())),
                t8 / anchor, extraMemory(s.make, chainnet::kMaxFrameBody),
                walked ? "walk passes" : walked.error().what());
  }
  return 0;
}
