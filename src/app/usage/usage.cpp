/*
 * Keeps a running record of node uptime and traffic and writes it to disk. Each sample turns the
 * growth of the node's byte totals and of a steady clock into additions to one working record. A
 * copy then goes to the service under its lock, and a snapshot is saved on the blocking pool about
 * once a minute and again at the end. The history must be read before sampling starts, because
 * every save replaces the file with the working record.
 */
#include "app/usage/usage.hpp"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include "app/scheduler/scheduler.hpp"
#include "app/service/layout.hpp"
#include "app/service/service.hpp"
#include "localfs/localfs.hpp"
#include "p2p/node.hpp"
#include "platform/base/pool.hpp"
#include "platform/json/json.hpp"

namespace ekv::app {

namespace {

constexpr int64_t kHour = 3600;
// The current hour plus the 719 before it make 720 entries, the most that parseUsage accepts.
constexpr int64_t kKeptSpan = (static_cast<int64_t>(kUsageHours) - 1) * kHour;
constexpr int64_t kSecondNs = 1'000'000'000;

// Counts read from a file may sit anywhere up to the type's end.
int64_t add(int64_t a, int64_t b) {
  int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return std::numeric_limits<int64_t>::max();
  return out;
}

}  // namespace

void NodeUsage::record(base::TimePoint now, std::chrono::nanoseconds elapsed,
                       int64_t received_bytes, int64_t sent_bytes) {
  // A gap of zero, below zero or above the limit adds no running time, but its bytes still count.
  // The remainder carries over: three gaps of 5.4 s add 5, 5 and 6 seconds and leave 0.2 s.
  if (elapsed > std::chrono::nanoseconds::zero() && elapsed <= kUsageLongestGap) {
    const int64_t ns = elapsed.count() + partial_ns;
    running_seconds = add(running_seconds, ns / kSecondNs);
    partial_ns = ns % kSecondNs;
  }
  received = add(received, received_bytes);
  sent = add(sent, sent_bytes);

  const int64_t unix = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  // The second modulo rounds down for times before 1970 too: 7,300 gives 7,200, and -1 gives
  // -3,600.
  const int64_t hour = unix - ((unix % kHour) + kHour) % kHour;
  // Entries later than the current hour, left when the clock was set back, go too, so the last
  // entry is never newer than this hour and the order stays strict. Pruning comes before the
  // return below so that idle samples also drop old hours.
  std::erase_if(hours,
                [&](const TrafficHour& h) { return h.start < hour - kKeptSpan || h.start > hour; });
  if (received_bytes == 0 && sent_bytes == 0) return;
  if (hours.empty() || hours.back().start != hour) hours.push_back({.start = hour});
  hours.back().received = add(hours.back().received, received_bytes);
  hours.back().sent = add(hours.back().sent, sent_bytes);
}

base::Result<NodeUsage> parseUsage(base::ByteView data) {
  NodeUsage u = EKV_TRY(json::Decode<NodeUsage>(data));
  if (u.since <= 0 || u.running_seconds < 0 || u.received < 0 || u.sent < 0 ||
      u.hours.size() > kUsageHours) {
    return base::Fail(ErrInvalidUsage);
  }
  for (size_t i = 0; i < u.hours.size(); ++i) {
    const TrafficHour& h = u.hours[i];
    // Strictly rising starts rule out duplicate hours; record relies on this when it looks only at
    // the last entry.
    if (h.start < 0 || h.start % kHour != 0 || h.received < 0 || h.sent < 0 ||
        (i > 0 && h.start <= u.hours[i - 1].start)) {
      return base::Fail(ErrInvalidHourlyTraffic);
    }
  }
  return u;
}

base::Result<NodeUsage> readUsage(const std::string& path, base::TimePoint now,
                                  localfs::FileSystem& fs) {
  base::Result<base::Bytes> data = localfs::Read(path, kUsageFileLimit, fs);
  if (!data) {
    // Only a missing file starts a new history; any other failure goes to the caller, so that an
    // existing file is not replaced by an empty record.
    if (!data.error().IsNotExist()) return base::Fail(data.error());
    return NodeUsage{.since =
                         std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count()};
  }
  return parseUsage(*data);
}

base::Result<std::string> encodeUsage(const NodeUsage& u) { return json::Encode(u); }

base::Status saveUsage(const std::string& path, const NodeUsage& u, localfs::FileSystem& fs) {
  const std::string text = EKV_TRY(encodeUsage(u));
  return localfs::AtomicWrite(path, base::AsBytes(text), fs);
}

namespace {

// One run of the tracker; it alone owns the working record.
struct Tracker {
  Service& s;
  const UsageSource& source;
  const std::string path;
  NodeUsage usage;
  int64_t last_received = 0;
  int64_t last_sent = 0;
  base::SteadyTime last_sample;
  base::SteadyTime last_save;
  bool save_failed = false;

  base::Task<void> sample(base::TimePoint now, base::SteadyTime at, bool final) {
    const auto [received, sent] = source.traffic();
    // The last totals start at zero, so the first sample takes in all the bytes the source already
    // reports.
    usage.record(now, at - last_sample, received - last_received, sent - last_sent);
    last_sample = at;
    last_received = received;
    last_sent = sent;
    auto copy = std::make_shared<const NodeUsage>(usage);
    {
      std::lock_guard lk(s.mu_);
      s.usage_ = std::move(copy);
    }
    // The final sample is saved however recent the last save was.
    if (!final && at - last_save < kUsageSave) co_return;
    auto save = [this, snapshot = usage] { return saveUsage(path, snapshot, s.fs()); };
    auto job = base::RunOn(base::BlockingPool(), std::move(save));
    const base::Status saved = co_await std::move(job);
    // Logged once per row of failures; a successful save arms it again.
    if (!saved && !save_failed) s.log(kUsageUnsavedLine);
    save_failed = !saved;
    // Set after a failure too, so the next try waits the full interval instead of coming with the
    // next sample.
    last_save = at;
  }

  // The first sample of a run is taken at the time the file was read.
  std::optional<base::TimePoint> first;
  base::Task<void> tick() {
    // Passing last_sample back makes the elapsed time zero, so this sample counts bytes but no
    // running time.
    if (first) return sample(*std::exchange(first, std::nullopt), last_sample, false);
    return sample(s.clock().Now(), source.steady(), false);
  }
};

}  // namespace

base::Task<void> trackUsage(Service& s, base::Context ctx, std::string folder,
                            std::shared_ptr<p2p::Node> node) {
  // Started by a caller that holds mu_, maybe on this very thread.
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
  UsageSource source;
  // Stop waits for this task before it closes the node: the tracker keeps
  // no share of it.
  source.traffic = [weak = std::weak_ptr<p2p::Node>(node)] {
    std::shared_ptr<p2p::Node> n = weak.lock();
    return n ? n->Traffic() : std::pair<int64_t, int64_t>(0, 0);
  };
  // The parameter lives as long as this coroutine, so without the reset it would hold the node for
  // the whole run.
  node.reset();
  co_await trackUsage(s, std::move(ctx), std::move(folder), std::move(source));
}

base::Task<void> trackUsage(Service& s, base::Context ctx, std::string folder, UsageSource source) {
  const std::string path = (std::filesystem::path(folder) / kUsageFile).string();
  const base::TimePoint now = s.clock().Now();
  auto read = [&path, now, &s] { return readUsage(path, now, s.fs()); };
  auto read_job = base::RunOn(base::BlockingPool(), std::move(read));
  base::Result<NodeUsage> usage = co_await std::move(read_job);
  // Ending here leaves the unreadable file as it is; no sample is taken or saved in this run.
  if (!usage) {
    s.log(kUsageUnreadableLine);
    co_return;
  }
  // Taken after the read, so time spent loading the file is not counted as running time.
  const base::SteadyTime started = source.steady();
  Tracker t{.s = s,
            .source = source,
            .path = path,
            .usage = std::move(*usage),
            .last_sample = started,
            .last_save = started,
            .first = now};
  const std::function<base::Task<void>()> tick = [&t] { return t.tick(); };
  co_await runPeriodic(ctx, s.clock(), kUsageSample, tick, source.recheck);
  co_await t.sample(s.clock().Now(), source.steady(), true);
}

}  // namespace ekv::app
