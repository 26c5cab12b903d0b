// What an honest peer saw while others attacked, and what the victim held.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/async.hpp"
#include "platform/base/bytes.hpp"
#include "platform/libp2p/host/host.hpp"

namespace ekv::hostile {

using namespace std::chrono_literals;
using Millis = std::chrono::duration<double, std::milli>;

// The attack's length: long enough to outlast every deadline it plays on.
inline constexpr auto kAttack = 30s;
// The whole process's growth over an attack: attackers and victim share it,
// and the sanitizers' quarantine alone keeps up to 256 MiB of freed memory.
inline constexpr size_t kProcessGrowth = size_t{512} << 20;
// Loopback latencies are a few milliseconds, where a timer tick or a busy
// neighbour doubles them; below this a slowdown is not the attack's doing.
inline constexpr Millis kLatencyFloor{20};

// Requests of one honest peer: how long each served one took.
class Tally {
 public:
  void Served(Millis took) {
    std::lock_guard lock(mu_);
    ++asked_;
    took_.push_back(took);
  }
  void Failed() {
    std::lock_guard lock(mu_);
    ++asked_;
  }
  size_t Asked() const {
    std::lock_guard lock(mu_);
    return asked_;
  }
  double ServedShare() const {
    std::lock_guard lock(mu_);
    return asked_ == 0 ? 0 : double(took_.size()) / double(asked_);
  }
  Millis P50() const {
    std::lock_guard lock(mu_);
    if (took_.empty()) return Millis::max();
    auto v = took_;
    std::nth_element(v.begin(), v.begin() + long(v.size() / 2), v.end());
    return v[v.size() / 2];
  }

 private:
  mutable std::mutex mu_;
  size_t asked_ = 0;
  std::vector<Millis> took_;
};

// At least 90 % served, at no more than twice the unloaded median.
inline void ExpectHonestServed(const char* what, const Tally& quiet, const Tally& loaded) {
  const Millis bound = std::max(2 * quiet.P50(), kLatencyFloor);
  std::printf(
      "[%s] unloaded: %zu asked, p50 %.1f ms; attacked: %zu asked, %.0f %% served, "
      "p50 %.1f ms (bound %.1f ms)\n",
      what, quiet.Asked(), quiet.P50().count(), loaded.Asked(), 100 * loaded.ServedShare(),
      loaded.P50().count(), bound.count());
  EXPECT_GE(quiet.ServedShare(), 0.9) << what << ": the unloaded peer is not served";
  EXPECT_GE(loaded.Asked(), 10u) << what;
  EXPECT_GE(loaded.ServedShare(), 0.9) << what;
  EXPECT_LE(loaded.P50().count(), bound.count()) << what;
}

inline size_t OpenDescriptors() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n - 2;  // "." and ".."
}

inline size_t ResidentBytes() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return size_t(resident) * size_t(sysconf(_SC_PAGESIZE));
}

inline base::Task<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(base::kAsTuple);
}

// The attackers' shared state: told to stop, counting those still running.
struct Attack {
  std::atomic<bool> stop{false};
  std::atomic<int> running{0};
  std::atomic<uint64_t> streams{0};
};

// A request's `head` a byte a second, then spaces, on one stream after
// another: each stream the victim ends is opened again at once.
inline base::Task<void> trickle(Attack& a, std::shared_ptr<libp2p::Host> h, libp2p::PeerId victim,
                                std::string protocol, base::Bytes head) {
  while (!a.stop) {
    auto within = base::Context().WithTimeout(5s);
    std::vector<std::string> protocols{protocol};
    auto s = co_await h->NewStream(victim, protocols, within);
    ++a.streams;
    if (!s) {
      co_await pause(200ms);
      continue;
    }
    for (size_t i = 0; !a.stop; ++i) {
      uint8_t b = i < head.size() ? head[i] : uint8_t(' ');
      auto st = co_await (*s)->Write(base::ByteView(&b, 1));
      if (!st) break;
      co_await pause(1000ms);
    }
    (*s)->Reset();
  }
  --a.running;
}

// The highest values seen of what the victim holds.
struct Peak {
  size_t value = 0;
  void See(size_t v) { value = std::max(value, v); }
};

}  // namespace ekv::hostile
