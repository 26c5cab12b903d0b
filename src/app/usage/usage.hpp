// The usage tracker: how long the node has run and how many bytes its
// network node moved, in total and per hour for the last 720 hours, kept in
// "node-usage.json" across restarts.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "localfs/fs.hpp"
#include "platform/base/async.hpp"
#include "platform/base/bytes.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"

namespace ekv::p2p {
class Node;
}

namespace ekv::app {

class Service;

inline const base::Sentinel ErrInvalidUsage{"invalid local usage history"};
inline const base::Sentinel ErrInvalidHourlyTraffic{"invalid local hourly traffic"};
inline constexpr std::string_view kUsageUnreadableLine = "Local usage history could not be read.";
inline constexpr std::string_view kUsageUnsavedLine = "Local usage history could not be saved.";

inline constexpr size_t kUsageHours = 720;
inline constexpr int64_t kUsageFileLimit = 262'144;
inline constexpr std::chrono::seconds kUsageSample{5};
inline constexpr std::chrono::seconds kUsageSave{60};
// Longer gaps between samples (a suspended machine) count no running time.
inline constexpr std::chrono::seconds kUsageLongestGap{15};

struct TrafficHour {
  int64_t start = 0;  // Unix seconds, a multiple of 3600
  int64_t received = 0;
  int64_t sent = 0;

  bool operator==(const TrafficHour&) const = default;

  template <class V>
  void Fields(V& v) {
    v("start", start);
    v("received", received);
    v("sent", sent);
  }
};

struct NodeUsage {
  int64_t since = 0;  // Unix seconds
  int64_t running_seconds = 0;
  int64_t received = 0;
  int64_t sent = 0;
  std::vector<TrafficHour> hours;  // oldest first; empty is written null
  // Running time below a second not yet counted; never stored.
  int64_t partial_ns = 0;

  bool operator==(const NodeUsage&) const = default;

  // Adds one sample taken at now, elapsed after the one before.
  void record(base::TimePoint now, std::chrono::nanoseconds elapsed, int64_t received_bytes,
              int64_t sent_bytes);

  template <class V>
  void Fields(V& v) {
    v("since", since);
    v("runningSeconds", running_seconds);
    v("received", received);
    v("sent", sent);
    v("hours", hours);
  }
};

// The record a file holds, with its invariants checked.
base::Result<NodeUsage> parseUsage(base::ByteView data);
// The file at path; a missing one gives a new history that begins at now.
base::Result<NodeUsage> readUsage(const std::string& path, base::TimePoint now,
                                  localfs::FileSystem& fs);
// Compact JSON, no line end.
base::Result<std::string> encodeUsage(const NodeUsage& u);
base::Status saveUsage(const std::string& path, const NodeUsage& u, localfs::FileSystem& fs);

// Where the tracker's samples come from.
struct UsageSource {
  // The node's running totals of bytes received and sent.
  std::function<std::pair<int64_t, int64_t>()> traffic;
  // The monotonic clock that elapsed time is measured on.
  std::function<base::SteadyTime()> steady = [] { return base::SteadyClock::now(); };
  std::chrono::milliseconds recheck{1'000};
};

// Runs until ctx ends, then saves once more; publishes a copy of the record
// in the service after every sample.
base::Task<void> trackUsage(Service& s, base::Context ctx, std::string folder,
                            std::shared_ptr<p2p::Node> node);
base::Task<void> trackUsage(Service& s, base::Context ctx, std::string folder, UsageSource source);

}  // namespace ekv::app
