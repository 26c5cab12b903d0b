// An injectable clock so that every time rule can be tested at fixed instants.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace ekv::base {

using TimePoint = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  // Seconds since the Unix epoch, rounded down.
  int64_t UnixSeconds() const {
    return std::chrono::floor<std::chrono::seconds>(Now().time_since_epoch()).count();
  }
  int64_t UnixMillis() const {
    return std::chrono::floor<std::chrono::milliseconds>(Now().time_since_epoch()).count();
  }
};

class SystemClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::system_clock::now(); }
  static const SystemClock& Instance() {
    static const SystemClock clock;
    return clock;
  }
};

// A clock that moves only when told to; safe to read from several threads.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(TimePoint start = TimePoint{}) : ns_(start.time_since_epoch().count()) {}
  static FakeClock AtUnix(int64_t seconds) {
    return FakeClock(TimePoint{std::chrono::seconds(seconds)});
  }
  TimePoint Now() const override {
    return TimePoint{TimePoint::duration(ns_.load(std::memory_order_acquire))};
  }
  void Set(TimePoint t) { ns_.store(t.time_since_epoch().count(), std::memory_order_release); }
  void Advance(std::chrono::nanoseconds d) {
    ns_.fetch_add(std::chrono::duration_cast<TimePoint::duration>(d).count(),
                  std::memory_order_acq_rel);
  }

 private:
  std::atomic<TimePoint::rep> ns_;
};

}  // namespace ekv::base
