/*
 * Tests the stored usage history at three levels: the text on disk, the arithmetic of one recorded
 * sample, and the tracker that samples a service's traffic and saves it. The table tests call
 * readUsage, record and encodeUsage directly, with the time passed in by hand. The save tests cut
 * the power at one file system call after another and kill a process in mid-save. The Tracking
 * fixture runs trackUsage on other threads against a fake clock, so its tests move time first,
 * then wait for a published sample before they look at the file or the log.
 */
#include "app/usage/usage.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <sstream>
#include <thread>

#include "app/service/layout.hpp"
#include "app/service/service.hpp"
#include "localfs/fault_fs.hpp"
#include "localfs/localfs.hpp"
#include "platform/base/pool.hpp"
#include "support/eventually.hpp"
#include "support/golden_lines.hpp"

namespace ekv::app {
namespace {

using namespace std::chrono_literals;
using localfs::testing::FaultFs;
using localfs::testing::TempDir;

// Lies 2,000 s after a whole hour, so the hour that holds it starts at 1,765,998,000. The two
// values differ, and a test that mixed them up would fail. fileText repeats this number as text,
// so the two must change together.
constexpr int64_t kSince = 1'766'000'000;
constexpr int64_t kHourS = 3600;
// Nanoseconds in a second, the unit of partial_ns and of the elapsed column in month().
constexpr int64_t kS = 1'000'000'000;

base::TimePoint at(int64_t unix) { return base::TimePoint{std::chrono::seconds(unix)}; }

std::string golden(std::string_view name) {
  // EKV_SOURCE_DIR has to expand to a string literal, because it is joined to the path by literal
  // concatenation.
  return support::GoldenText(std::filesystem::path(EKV_SOURCE_DIR "/src/app/usage/golden") /
                             (std::string(name) + ".json"));
}

// n hours whose starts begin at first and move by step.
std::string hoursText(int n, int64_t first = 0, int64_t step = kHourS) {
  // A step of 0 gives equal starts and a negative one gives falling starts: (2, 7200, -3600)
  // yields 7200 and then 3600. With n = 0 the result is an empty array.
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += ",";
    out += base::Sprintf(R"({"start":%lld,"received":1,"sent":1})",
                         static_cast<long long>(first + i * step));
  }
  return out + "]";
}

// A non-empty counts takes the place of the received and sent pair, not of runningSeconds. The
// case of negative running time therefore holds that key twice, 5 and then -1, and still has to be
// refused.
std::string fileText(const std::string& hours, const std::string& counts = "") {
  return std::string(R"({"since":1766000000,"runningSeconds":5,)")
      .append(counts.empty() ? R"("received":2,"sent":3)" : counts)
      .append(R"(,"hours":)")
      .append(hours)
      .append("}");
}

// A failed ASSERT returns from this helper alone. The calling test is marked as failed but runs
// on.
void put(const std::string& path, const std::string& text) {
  ASSERT_TRUE(localfs::AtomicWrite(path, base::AsBytes(text)));
}

// ---- the file ----

TEST(UsageFile, ReadKeepsTheRulesOfTheHistory) {
  const base::Sentinel* kRead = nullptr;  // refused by the bounded read or the decoder
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
    // Null both for accepted cases and for refusals that come from neither history rule; the
    // accepted flag tells the two apart.
    const base::Sentinel* error;
  };
  // Spaces after the closing brace are valid JSON, so this text is refused or accepted for its
  // size alone. The case of 262,145 bytes adds a single space to it.
  std::string at_limit = fileText(hoursText(2));
  at_limit.append(static_cast<size_t>(kUsageFileLimit) - at_limit.size(), ' ');
  // The limits are tested from both sides: 720 hours pass and 721 do not, 262,144 bytes pass and
  // one more does not.
  const Case cases[] = {
      {"720 hours", fileText(hoursText(720)), true, nullptr},
      {"no hours, null", fileText("null"), true, nullptr},
      {"unknown keys are ignored", R"({"since":1,"extra":[1,2],"hours":[]})", true, nullptr},
      {"262,144 bytes", at_limit, true, nullptr},
      {"721 hours", fileText(hoursText(721)), false, &ErrInvalidUsage},
      {"since 0", R"({"since":0})", false, &ErrInvalidUsage},
      {"since missing", R"({"runningSeconds":5})", false, &ErrInvalidUsage},
      {"negative running time", fileText("null", R"("runningSeconds":-1)"), false,
       &ErrInvalidUsage},
      {"negative total", fileText("null", R"("received":2,"sent":-3)"), false, &ErrInvalidUsage},
      {"hour start 3599", fileText(R"([{"start":3599,"received":1,"sent":1}])"), false,
       &ErrInvalidHourlyTraffic},
      {"negative hour start", fileText(R"([{"start":-3600,"received":1,"sent":1}])"), false,
       &ErrInvalidHourlyTraffic},
      {"two equal starts", fileText(hoursText(2, 7200, 0)), false, &ErrInvalidHourlyTraffic},
      {"starts going back", fileText(hoursText(2, 7200, -kHourS)), false, &ErrInvalidHourlyTraffic},
      {"negative hour count",
       fileText(R"([{"start":3600,"received":1,"sent":1},{"start":7200,"received":-1,"sent":1}])"),
       false, &ErrInvalidHourlyTraffic},
      {"262,145 bytes", at_limit + " ", false, kRead},
      {"not JSON", "since=1", false, kRead},
      {"a text for a count", R"({"since":"1766000000"})", false, kRead},
  };
  TempDir dir("ekv-usage");
  const std::string path = dir.Path(kUsageFile);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put(path, c.text);
    base::Result<NodeUsage> u = readUsage(path, at(kSince + 99), localfs::Os());
    EXPECT_EQ(u.has_value(), c.accepted) << (u ? "" : u.error().Message());
    if (!u && c.error != nullptr) {
      // Both the sentinel and the wording are checked, since a caller may match on the first and
      // show the second.
      EXPECT_TRUE(u.error().Is(*c.error)) << u.error().Message();
      EXPECT_EQ(u.error().Message(), c.error == &ErrInvalidUsage ? "invalid local usage history"
                                                                 : "invalid local hourly traffic");
    }
    if (!u && c.error == nullptr) {
      // A text that is too long or cannot be decoded must not be reported as a history that broke
      // a rule.
      EXPECT_FALSE(u.error().Is(ErrInvalidUsage) || u.error().Is(ErrInvalidHourlyTraffic));
    }
  }
}

TEST(UsageFile, AMissingFileBeginsAHistoryNow) {
  TempDir dir("ekv-usage");
  // The extra 700 ms must vanish: a history begins at a whole second, and no fraction is carried
  // into partial_ns.
  base::Result<NodeUsage> u = readUsage(dir.Path(kUsageFile), at(kSince) + 700ms, localfs::Os());
  ASSERT_TRUE(u) << u.error().Message();
  EXPECT_EQ(*u, NodeUsage{.since = kSince});
}

// ---- one sample ----

TEST(UsageRecord, RunningTimeAndTheHoursKept) {
  // Start of the hour that holds kSince. Hours are keyed by such multiples of 3600, which is why a
  // start of 3599 is refused when read.
  const int64_t h0 = kSince - kSince % kHourS;
  struct Case {
    const char* name;
    NodeUsage before;
    base::TimePoint now;
    std::chrono::nanoseconds elapsed;
    int64_t received, sent;
    NodeUsage want;
  };
  // Shared by the cases about keeping an hour: whether it stays depends on now alone, from 719
  // hours later, when it is kept, to 721 hours later, when it is gone.
  const NodeUsage one_hour{.since = 1, .hours = {{.start = h0, .received = 4, .sent = 4}}};
  // An interval of 15 s counts as running time while one of 20 s adds its traffic but no time.
  // Fractions are carried in partial_ns: 0.6 s held over plus 5.5 s makes 6.1 s, so six seconds
  // are counted and 0.1 s stays. In the last case now is one second before h0, so the stored hour
  // lies in the future and is replaced by the hour before it.
  const Case cases[] = {
      {"20 s adds traffic but no time",
       {.since = 1, .partial_ns = 9},
       at(h0),
       20s,
       3,
       4,
       {.since = 1,
        .received = 3,
        .sent = 4,
        .hours = {{.start = h0, .received = 3, .sent = 4}},
        .partial_ns = 9}},
      {"15 s counts",
       {.since = 1, .partial_ns = kS / 2},
       at(h0),
       15s,
       0,
       0,
       {.since = 1, .running_seconds = 15, .partial_ns = kS / 2}},
      {"parts of a second add up",
       {.since = 1, .partial_ns = 6 * kS / 10},
       at(h0),
       5s + 500ms,
       0,
       0,
       {.since = 1, .running_seconds = 6, .partial_ns = kS / 10}},
      {"no interval counts no time", {.since = 1}, at(h0), 0s, 0, 0, {.since = 1}},
      {"a negative interval counts no time", {.since = 1}, at(h0), -1s, 0, 0, {.since = 1}},
      {"traffic in the same hour adds to it",
       one_hour,
       at(h0 + 3599),
       5s,
       1,
       0,
       {.since = 1,
        .running_seconds = 5,
        .received = 1,
        .hours = {{.start = h0, .received = 5, .sent = 4}}}},
      {"719 hours on, the hour stays",
       one_hour,
       at(h0 + 719 * kHourS),
       5s,
       0,
       0,
       {.since = 1, .running_seconds = 5, .hours = one_hour.hours}},
      {"721 hours on, a sample without traffic drops it",
       one_hour,
       at(h0 + 721 * kHourS),
       5s,
       0,
       0,
       {.since = 1, .running_seconds = 5}},
      {"an hour ahead of the clock goes",
       one_hour,
       at(h0 - 1),
       0s,
       0,
       2,
       {.since = 1, .sent = 2, .hours = {{.start = h0 - kHourS, .received = 0, .sent = 2}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // record changes its object in place, so each case works on a copy of its starting state.
    NodeUsage u = c.before;
    u.record(c.now, c.elapsed, c.received, c.sent);
    EXPECT_EQ(u, c.want);
  }
}

// The samples of golden/usage_json.py's scenario "month".
NodeUsage month() {
  const int64_t h0 = kSince - kSince % kHourS;
  const struct {
    // now is in Unix seconds, but elapsed is in nanoseconds. The two are independent inputs, so a
    // sample can claim an interval that does not match the distance between the times.
    int64_t now, elapsed, received, sent;
  } samples[] = {
      {kSince, 0, 1000, 2000},
      {kSince + 5, 5 * kS + kS / 2, 10, 0},
      {kSince + 10, 4 * kS + 6 * kS / 10, 0, 0},
      {kSince + 25, 15 * kS, 0, 0},
      {kSince + 45, 20 * kS, 7, 7},
      {kSince + 3600, 15 * kS + 1, 0, 300},
      {kSince + 3605, 5 * kS, 1, 1},
      {h0 + 720 * kHourS, 5 * kS, 0, 0},
      {h0 + 720 * kHourS + 1, kS, 9'223'372'036'854'775'000, 5},
  };
  // The samples visit the edges in turn: 5.5 s and 4.6 s leave a fraction of 0.1 s, and 15 s is
  // later followed by 15 s and one nanosecond. The last sample adds 9,223,372,036,854,775,000 to a
  // received total of 1,018, which passes the int64_t maximum of 9,223,372,036,854,775,807. The
  // golden file holds the expected outcome.
  NodeUsage u{.since = kSince};
  for (const auto& s : samples) {
    u.record(at(s.now), std::chrono::nanoseconds(s.elapsed), s.received, s.sent);
  }
  return u;
}

TEST(UsageFile, BytesAreTheIndependentEncoders) {
  const struct {
    const char* name;
    NodeUsage usage;
  } cases[] = {{"fresh", NodeUsage{.since = kSince}}, {"month", month()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string want = golden(c.name);
    ASSERT_FALSE(want.empty());
    base::Result<std::string> text = encodeUsage(c.usage);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, want);
    // Decodes the golden text and not the encoder's own output, so that an error shared by both
    // directions cannot hide.
    base::Result<NodeUsage> back = parseUsage(base::AsBytes(want));
    ASSERT_TRUE(back) << back.error().Message();
    NodeUsage stored = c.usage;
    // The fraction of a second is not part of the file, so a history read back has 0 there.
    stored.partial_ns = 0;
    EXPECT_EQ(*back, stored);
  }
}

// ---- durability of the save ----

TEST(SaveUsage, APowerCutLeavesTheOldOrTheNewHistory) {
  const NodeUsage old_usage{.since = kSince, .running_seconds = 1};
  const NodeUsage new_usage = month();
  NodeUsage new_stored = new_usage;
  // The in-memory value carries a fraction that the file drops, so the disk is compared with this
  // copy.
  new_stored.partial_ns = 0;
  for (bool keep : {false, true}) {
    // Each round lets the save get one file system call further before the crash. The loop has no
    // fixed end: it stops at the first n beyond the save's last call, when the fault no longer
    // fires, and so adapts if the save gains or loses a step.
    for (int n = 1;; ++n) {
      SCOPED_TRACE(base::Sprintf("keep %d, crash at %d", keep, n));
      TempDir dir("ekv-usage");
      const std::string path = dir.Path(kUsageFile);
      FaultFs fs;
      ASSERT_TRUE(saveUsage(path, old_usage, fs));
      // Settles the old history before the fault is armed, so that the later cut decides about the
      // new save alone.
      fs.PowerCut();
      // Counted from the calls already made, because saving the old history has used up some.
      fs.FailAt(fs.Calls() + n, true);
      const bool acked = saveUsage(path, new_usage, fs).has_value();
      const bool crashed = fs.Fired();
      // Gives the same answer for each pending operation: one pass loses what was not yet synced,
      // the other keeps it.
      fs.PowerCut([&](size_t, const localfs::testing::Pending&) { return keep; });
      // Reads through the real file system, since fs has just been made to fail.
      base::Result<NodeUsage> disk = readUsage(path, at(kSince), localfs::Os());
      ASSERT_TRUE(disk) << "torn history: " << disk.error().Message();
      // With no crash the new history is required. After a crash either one is right, because the
      // fault may strike before or after the new file takes its name, but a mixture or an
      // unreadable file is not.
      if (acked && !crashed) {
        EXPECT_EQ(*disk, new_stored) << "an acknowledged save was lost";
      } else {
        EXPECT_TRUE(*disk == old_usage || *disk == new_stored);
      }
      if (!crashed) break;
    }
  }
}

TEST(SaveUsage, KilledDuringSavesNeverLosesAnAcknowledgedOne) {
  TempDir dir("ekv-usage");
  const std::string path = dir.Path(kUsageFile);
  std::mt19937_64 rng(65);
  // The highest count known to be on disk or acknowledged so far; no later trial may find less.
  int64_t floor = 0;
  int kills = 0;
  for (int trial = 0; trial < 30; ++trial) {
    SCOPED_TRACE(trial);
    // Counts go on from the last trial, so they rise over the whole test and an older file can be
    // told by its smaller number.
    const int64_t first = floor + 1;
    localfs::testing::Killed k = localfs::testing::RunAndKill(
        [&](const std::function<void(uint64_t)>& ack) {
          NodeUsage u{.since = kSince};
          for (int64_t v = first; v < first + 1000; ++v) {
            u.running_seconds = v;
            u.hours = {{.start = 3600 * v, .received = v, .sent = v}};
            // Leaves at once without running destructors or exit handlers copied from the test
            // process. The non-zero code then fails the check on exit_code.
            if (!saveUsage(path, u, localfs::Os())) ::_exit(1);
            ack(static_cast<uint64_t>(v));
          }
        },
        std::chrono::microseconds(30000), rng);
    ASSERT_EQ(k.exit_code, 0);
    // A trial that got through its 1,000 saves before the kill was not interrupted and does not
    // count.
    kills += k.finished ? 0 : 1;
    base::Result<NodeUsage> disk = readUsage(path, at(kSince), localfs::Os());
    ASSERT_TRUE(disk) << "torn history: " << disk.error().Message();
    // When the kill came before any acknowledgement, the result of earlier trials still has to
    // hold.
    const int64_t acked = k.acked.empty() ? floor : static_cast<int64_t>(k.acked.back());
    // More than the acknowledged count is allowed: a save may have landed just before the kill cut
    // off its acknowledgement.
    EXPECT_GE(disk->running_seconds, acked) << "an acknowledged save was lost";
    floor = std::max(disk->running_seconds, acked);
  }
  // Guards the test itself: if most trials finished undisturbed, it would show little about
  // interrupted saves.
  EXPECT_GT(kills, 10);
}

// ---- the tracker ----

bool eventually(const std::function<bool()>& done) { return support::Eventually(done, 20s, 1ms); }

// A service on a fake clock whose node's traffic the test sets.
class Tracking : public ::testing::Test {
 protected:
  // The service gets plain pointers to the clock and the file system, so both have to outlive it.
  Tracking() {
    ServiceOptions options;
    options.clock = &clock_;
    options.fs = &fs_;
    svc_ = std::make_unique<Service>(dir_.path(), std::move(options));
  }
  // The tracker refers to the service and, through its traffic callback, to this fixture, so it
  // must have ended before the members are destroyed.
  ~Tracking() override { stop(); }

  // Starts the tracker and, unless told otherwise, waits for its first sample.
  void start(bool wait = true) {
    UsageSource source;
    // Called from the tracker's threads while the test changes the numbers, hence the atomics.
    source.traffic = [this] { return std::pair<int64_t, int64_t>(received_.load(), sent_.load()); };
    base::FakeClock* clock = &clock_;
    // Steady time is derived from the same fake clock as wall time, so one Advance(5s) moves both
    // the hour and the measured interval.
    source.steady = [clock] {
      return base::SteadyTime(
          std::chrono::duration_cast<base::SteadyClock::duration>(clock->Now().time_since_epoch()));
    };
    source.recheck = 1ms;
    // Takes its token from the present cancel_. After a stop a test has to assign a new
    // CancelSource before it starts again, or the new run would begin cancelled.
    done_ = asio::co_spawn(io_.Executor(),
                           trackUsage(*svc_, cancel_.Get(), dir_.path(), std::move(source)),
                           asio::use_future);
    if (wait) {
      ASSERT_TRUE(eventually([&] { return published() != nullptr; }));
    }
  }
  void stop() {
    cancel_.Cancel();
    // get() leaves the future invalid, so a second stop, such as the destructor's after a test's
    // own, does nothing more. get() also rethrows what the tracker threw.
    if (done_.valid()) {
      ASSERT_EQ(done_.wait_for(20s), std::future_status::ready);
      done_.get();
    }
  }
  // Copies the pointer under the service's mutex. The history behind it is const and kept alive by
  // the copy, so it can be read after the lock is gone.
  std::shared_ptr<const NodeUsage> published() {
    std::lock_guard lk(svc_->mu_);
    return svc_->usage_;
  }
  // Moves the clock on by 5 s with one more byte each way, and waits for
  // the sample that counts it.
  void step(int64_t bytes = 1) {
    // The bytes go in before the clock moves, so the sample that the new time brings about finds
    // them. The step of 5 s stays well inside the interval that counts as running time.
    received_ += bytes;
    sent_ += bytes;
    clock_.Advance(5s);
    const int64_t want = received_.load();
    ASSERT_TRUE(eventually([&] {
      std::shared_ptr<const NodeUsage> u = published();
      // Waits for both the traffic and the time, as either one alone could come from a sample
      // taken between the changes above.
      return u && u->received == want && u->running_seconds >= seconds_ + 5;
    })) << (published() ? published()->running_seconds : -1)
        << " after " << seconds_;
    seconds_ += 5;
  }
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    // Cuts off the ten characters in front of each message. substr throws if a line is shorter
    // than that.
    for (const std::string& line : svc_->logLines()) out.push_back(line.substr(10));
    return out;
  }
  // No value means that there is no file, which is different from an empty one.
  std::optional<std::string> file() {
    std::ifstream f(dir_.Path(kUsageFile));
    if (!f) return std::nullopt;
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  int saves() {
    int n = 0;
    // Counts renames onto the usage file, the step by which a save puts its new content in place.
    // Writes to other names are left out.
    for (const localfs::testing::Op& op : fs_.Ops()) {
      if (op.kind == localfs::testing::Op::kRename && op.to.filename() == kUsageFile) ++n;
    }
    return n;
  }

  // Members are destroyed in reverse order: the threads go before the counters and the service
  // they use, and the service goes before its clock and file system.
  TempDir dir_{"ekv-usage"};
  base::FakeClock clock_ = base::FakeClock::AtUnix(kSince);
  FaultFs fs_;
  std::unique_ptr<Service> svc_;
  std::atomic<int64_t> received_{0}, sent_{0};
  int64_t seconds_ = 0;
  std::atomic<bool> failing_{false};
  base::IoThreads io_{2};
  base::CancelSource cancel_;
  std::future<void> done_;
};

TEST_F(Tracking, NoTrafficAndAStopWriteAFreshHistoryWithNullHours) {
  start();
  EXPECT_EQ(*published(), NodeUsage{.since = kSince});
  // The first sample is published but not yet written; the file comes with the stop.
  EXPECT_FALSE(file());
  stop();
  EXPECT_EQ(file(), golden("fresh"));
  EXPECT_EQ(saves(), 1);
  EXPECT_TRUE(messages().empty());
}

TEST_F(Tracking, SavesEveryMinuteAndOnceMoreAtStop) {
  received_ = 40;  // counted by the node before the tracker began
  start();
  ASSERT_TRUE(eventually([&] { return published() && published()->received == 40; }));
  // Eleven steps are 55 s; the twelfth reaches the minute.
  for (int i = 0; i < 11; ++i) step();
  EXPECT_EQ(saves(), 0) << "saved before a minute passed";
  step();
  // A rename is logged as it begins: the save has landed once its file is there.
  ASSERT_TRUE(eventually([&] { return saves() == 1 && file().has_value(); }));
  base::Result<NodeUsage> saved = parseUsage(base::AsBytes(*file()));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->running_seconds, 60);
  // The 40 bytes from before the start plus twelve steps of one byte each. sent began at 0, so it
  // stands at 13 after the next step.
  EXPECT_EQ(saved->received, 52);
  step();
  stop();
  EXPECT_EQ(saves(), 2);
  saved = parseUsage(base::AsBytes(*file()));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->running_seconds, 65);
  EXPECT_EQ(saved->sent, 13);
  ASSERT_EQ(saved->hours.size(), 1u);
  EXPECT_EQ(saved->hours[0],
            (TrafficHour{.start = kSince - kSince % kHourS, .received = 53, .sent = 13}));

  // The next run goes on from the file: the first sample adds no time.
  cancel_ = base::CancelSource();
  // An hour passes with no tracker running. It must not show up in running_seconds, which stays at
  // 65.
  clock_.Advance(1h);
  // Starts the node's counters from zero again, as for a new run; the totals in the file must not
  // shrink with them.
  received_ = 0;
  sent_ = 0;
  start();
  ASSERT_TRUE(eventually([&] {
    return published() != nullptr && published()->running_seconds == 65 &&
           published()->hours.size() == 1;
  }));
  stop();
  EXPECT_EQ(saves(), 3);
}

TEST_F(Tracking, AnUnreadableHistoryTracksNothingAndIsLeftAlone) {
  std::string oversized = fileText("null");
  oversized.append(static_cast<size_t>(kUsageFileLimit) + 1 - oversized.size(), ' ');
  const std::string cases[] = {fileText(hoursText(721)), oversized,
                               fileText(R"([{"start":3599,"received":1,"sent":1}])")};
  for (const std::string& text : cases) {
    cancel_ = base::CancelSource();
    put(dir_.Path(kUsageFile), text);
    // put does not go through fs_, so an unchanged count means that the tracker itself made no
    // counted call.
    const int calls = fs_.Calls();
    // Nothing is ever published for these files, so waiting for a first sample would time out.
    start(false);
    stop();
    EXPECT_EQ(published(), nullptr);
    EXPECT_EQ(file(), text);
    EXPECT_EQ(fs_.Calls(), calls) << "the file was touched";
    EXPECT_EQ(messages().back(), "Local usage history could not be read.");
  }
  // One line for each of the three runs: the refusal is logged once per start and not once per
  // sample.
  EXPECT_EQ(messages().size(), 3u);
}

TEST_F(Tracking, AFailingSaveIsLoggedOnceUntilOneSucceeds) {
  failing_ = true;
  // A returned errno makes the operation fail, and 0 lets it through. Failing the rename alone
  // stops the save at its last step, with the old state still in place.
  fs_.hook = [this](const localfs::testing::Op& op) {
    return failing_ && op.kind == localfs::testing::Op::kRename ? EIO : 0;
  };
  start();
  for (int i = 0; i < 12; ++i) step();
  ASSERT_TRUE(eventually([&] { return !messages().empty(); }));
  // A second minute of failure, which must not add another line.
  for (int i = 0; i < 12; ++i) step();
  // Each save point passed once the next sample is counted.
  step();
  EXPECT_EQ(messages(), std::vector<std::string>{"Local usage history could not be saved."});
  failing_ = false;
  // Another minute with a working disk, so that a save succeeds and the next failure counts as a
  // new one.
  for (int i = 0; i < 12; ++i) step();
  ASSERT_TRUE(eventually([&] { return file().has_value(); }));
  failing_ = true;
  // One step more than a minute, so that the failing save is behind us before the stop. The stop's
  // own save fails as well, but follows a failure already logged, so two lines remain.
  for (int i = 0; i < 13; ++i) step();
  stop();
  EXPECT_EQ(messages(), std::vector<std::string>(2, "Local usage history could not be saved."));
}

}  // namespace
}  // namespace ekv::app
