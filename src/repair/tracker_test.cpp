/*
 * Drives the tracker with made-up probes and checks what it answers, what it writes and what it
 * accepts back. Probes go in through Observe, and OfflineFor and Eligible are then asked at
 * instants written as offsets from kT. The file tests compare saved bytes with golden texts, feed
 * hand-written JSON to LoadTracker and convert single times with parseTime and formatTime. The
 * save tests work in real temporary folders, with refused destinations, injected faults and a
 * process killed while it saves. Peers are numbers that trackerPeer turns into IDs, so a loaded
 * record can be checked by counting.
 */
#include "repair/tracker.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "localfs/fault_fs.hpp"
#include "platform/json/json.hpp"
#include "platform/libp2p/core/peer_id.hpp"
#include "repair/internal.hpp"
#include "support/golden_lines.hpp"

namespace ekv::repair {
namespace {

using namespace std::chrono_literals;
using localfs::testing::FaultFs;
using localfs::testing::TempDir;

// The instant golden/uptime_json.py calls T.
const TimePoint kT{std::chrono::seconds(1'766'000'000)};

// Turns a number into a valid peer ID. From 256 up, the low 16 bits fill the first two key bytes,
// low byte first: 1000 is 0x03E8, so key[0] is 0xE8 and key[1] is 0x03. IDs repeat from 65,536 on;
// the largest number used here is 11,000.
std::string trackerPeer(int n) {
  base::Bytes key(32, 0);
  key[0] = static_cast<uint8_t>(n);
  key[1] = static_cast<uint8_t>(n >> 8);
  if (n < 256) key.assign(32, static_cast<uint8_t>(n));  // as the golden script makes them
  return libp2p::PeerId::FromEd25519(key).ToString();
}

// Gives an empty string when the file cannot be opened, so a lost file shows up as a failed
// comparison and not as an exception.
std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string golden(std::string_view name) {
  return support::GoldenText(std::filesystem::path(EKV_SOURCE_DIR "/src/repair/golden") / name);
}

// Truncates first, so a short text leaves no tail of a longer one written to the same path. The
// stream closes on return, before the caller loads the file.
void spit(const std::string& path, std::string_view text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

// ---- observations ----

struct Probe {
  int peer;
  bool online;
  std::chrono::nanoseconds at;  // from kT
};
// The first field is the instant of the question, counted from kT; the second is the length
// OfflineFor must give at that instant.
struct Query {
  std::chrono::nanoseconds at;
  std::chrono::nanoseconds offline;
};

// The gap is 5 minutes and its end still counts: after a last failure at 8 minutes, 13 minutes is
// inside the run and one nanosecond more is outside. Failures at 0 and 6 minutes are too far
// apart, so the run starts at 6 and is 4 minutes long at 10. A failure at 1 minute that arrives
// after one at 2 minutes moves the start to 1.
TEST(Tracker, OfflineRuns) {
  const struct {
    const char* name;
    std::vector<Probe> probes;
    std::vector<Query> queries;
    // The last case sets this to 2, a peer that was not probed.
    int queried = 1;
  } cases[] = {
      {"failures at 0, 4 and 8 minutes are one run",
       {{1, false, 0min}, {1, false, 4min}, {1, false, 8min}},
       {{8min, 8min}, {13min, 13min}, {13min + 1ns, 0ns}}},
      {"a failure 6 minutes after the last starts a new run",
       {{1, false, 0min}, {1, false, 6min}},
       {{6min, 0ns}, {10min, 4min}}},
      {"an answer ends the run",
       {{1, false, 0min}, {1, true, 1min}, {1, false, 2min}},
       {{1min + 30s, 0ns}, {3min, 1min}}},
      {"a failure before the last observation starts a new run",
       {{1, false, 2min}, {1, false, 1min}},
       {{2min, 1min}}},
      {"an instant before the last observation counts nothing", {{1, false, 0min}}, {{-1ns, 0ns}}},
      {"an unknown peer is not offline", {{1, false, 0min}}, {{0min, 0ns}}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own tracker, since they all probe peer 1 and a run left by one case
    // would change the next.
    auto t = NewTracker(kDefaultMaxGap);
    for (const Probe& p : c.probes)
      ASSERT_TRUE(t->Observe(trackerPeer(p.peer), p.online, kT + p.at));
    for (const Query& q : c.queries) {
      EXPECT_EQ(t->OfflineFor(trackerPeer(c.queried), kT + q.at), q.offline) << q.at.count();
    }
  }
}

// Covers both edges of the 48 hours, a peer without a record, and an answer that takes eligibility
// away at once.
TEST(Tracker, EligibleFromExactly48Hours) {
  auto t = NewTracker(kDefaultMaxGap);
  const std::string peer = trackerPeer(1);
  // Probed every 4 minutes, as the owner's pass does, for two days.
  for (auto at = 0min; at <= 48h; at += 4min) ASSERT_TRUE(t->Observe(peer, false, kT + at));
  EXPECT_EQ(t->OfflineFor(peer, kT + 48h), 48h);
  EXPECT_TRUE(t->Eligible(peer, kT + 48h));
  EXPECT_FALSE(t->Eligible(peer, kT + 48h - 1ns));
  EXPECT_FALSE(t->Eligible(trackerPeer(2), kT + 48h));
  ASSERT_TRUE(t->Observe(peer, true, kT + 48h + 1min));
  EXPECT_FALSE(t->Eligible(peer, kT + 48h + 1min));
}

// Zero and a negative gap must both act like 5 minutes, at the last instant inside and the first
// one outside.
TEST(Tracker, GapThatIsNotPositiveIsFiveMinutes) {
  for (auto gap : {0ns, -1ns}) {
    auto t = NewTracker(gap);
    ASSERT_TRUE(t->Observe(trackerPeer(1), false, kT));
    EXPECT_EQ(t->OfflineFor(trackerPeer(1), kT + 5min), 5min);
    EXPECT_EQ(t->OfflineFor(trackerPeer(1), kT + 5min + 1ns), 0ns);
  }
  // A positive gap is kept as given: two failures 59 minutes apart are one run here, where the
  // default gap would have started a new one.
  auto wide = NewTracker(1h);
  ASSERT_TRUE(wide->Observe(trackerPeer(1), false, kT));
  ASSERT_TRUE(wide->Observe(trackerPeer(1), false, kT + 59min));
  EXPECT_EQ(wide->OfflineFor(trackerPeer(1), kT + 59min), 59min);
}

// Checks the refusals for a bad peer, a zero time and a full tracker. The order matters: the
// refused probes come first, so the filling loop also shows that they took up no place.
TEST(Tracker, ObserveRefusals) {
  auto t = NewTracker(kDefaultMaxGap);
  const struct {
    std::string peer;
    TimePoint at;
    const base::Sentinel& want;
  } cases[] = {
      {"", kT, ErrInvalidObservationPeer},
      {"not-a-peer-id", kT, ErrInvalidObservationPeer},
      {trackerPeer(1), TimePoint{}, ErrInvalidObservationTime},
  };
  for (const auto& c : cases) {
    base::Status st = t->Observe(c.peer, false, c.at);
    ASSERT_FALSE(st) << c.peer;
    EXPECT_TRUE(st.error().Is(c.want));
    EXPECT_EQ(st.error().Message(), c.want.Text());
  }

  // Exactly kMaxTrackedPeers new peers must fit. Even offsets are online and odd ones offline, so
  // the limit counts both kinds.
  for (int i = 0; i < static_cast<int>(kMaxTrackedPeers); ++i) {
    ASSERT_TRUE(t->Observe(trackerPeer(1000 + i), i % 2 == 0, kT)) << i;
  }
  // One peer past the limit is refused, even though the probe itself is valid.
  base::Status full = t->Observe(trackerPeer(1000 + static_cast<int>(kMaxTrackedPeers)), true, kT);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().Message(), "too many tracked peers");
  // Peers already tracked are still observed.
  EXPECT_TRUE(t->Observe(trackerPeer(1001), false, kT + 1s));
  // Peer 1001 was filled in as offline at kT, so the second failure continues that run and makes
  // it one second long.
  EXPECT_EQ(t->OfflineFor(trackerPeer(1001), kT + 1s), 1s);
}

// Probing tasks on several threads and a save beside them share one tracker.
TEST(Tracker, ObserversAndASaveShareTheTracker) {
  TempDir dir("ekv-repair");
  auto t = NewTracker(kDefaultMaxGap);
  constexpr int kThreads = 4, kEach = 200;
  std::vector<std::thread> threads;
  for (int w = 0; w < kThreads; ++w) {
    // The worker number is captured by value because the loop goes on changing it while the
    // threads start.
    threads.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        // Each worker has 200 peers to itself, for example 1400 to 1599 for worker 2. No other
        // thread can alter those runs, so the answer of one second is certain whatever the timing.
        const std::string peer = trackerPeer(1000 + w * kEach + i);
        EXPECT_TRUE(t->Observe(peer, false, kT));
        EXPECT_EQ(t->OfflineFor(peer, kT + 1s), 1s);
      }
    });
  }
  // These saves overlap the probes and may catch any number of peers, so only their success is
  // checked, not their content.
  threads.emplace_back([&] {
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(t->Save(dir.Path("uptime.json")));
  });
  for (auto& th : threads) th.join();
  // Saved once more after the joins, when all 800 peers are in; the loaded copy must hold every
  // one of them.
  ASSERT_TRUE(t->Save(dir.Path("uptime.json")));
  auto back = LoadTracker(dir.Path("uptime.json"), kDefaultMaxGap);
  ASSERT_TRUE(back) << back.error().Message();
  for (int n = 0; n < kThreads * kEach; ++n) {
    EXPECT_EQ((*back)->OfflineFor(trackerPeer(1000 + n), kT + 1s), 1s) << n;
  }
}

// ---- the file ----

void observeGoldenProbes(Tracker& t) {
  const TimePoint t0 = kT;
  // These must give the record in golden/uptime.json. Peer 2 keeps its start at kT through three
  // failures, peer 3 starts again at 6 minutes, peer 4 loses its first failure by answering, and
  // peer 7 steps back 10 ns and so starts again at kT.
  const std::vector<Probe> probes = {
      {1, true, 500ms},  {2, false, 0ns},  {2, false, 4min},  {2, false, 8min + 123456789ns},
      {3, false, 0ns},   {3, false, 6min}, {4, false, 100ms}, {4, true, 1s},
      {6, false, 100ns}, {7, false, 10ns}, {7, false, 0ns},
  };
  // A failed ASSERT returns from this helper alone; the calling test goes on with a partly filled
  // tracker.
  for (const Probe& p : probes) ASSERT_TRUE(t.Observe(trackerPeer(p.peer), p.online, t0 + p.at));
  // Before the Unix epoch: the script's only negative instant.
  ASSERT_TRUE(t.Observe(trackerPeer(5), false, TimePoint{} - 500ms));
}

TEST(TrackerFile, BytesEqualTheIndependentEncoder) {
  TempDir dir("ekv-repair");
  const std::string path = dir.Path("uptime.json");
  auto t = NewTracker(kDefaultMaxGap);
  // A tracker without peers must also save to a definite text.
  ASSERT_TRUE(t->Save(path));
  EXPECT_EQ(slurp(path), golden("empty.json"));

  observeGoldenProbes(*t);
  ASSERT_TRUE(t->Save(path));
  EXPECT_EQ(slurp(path), golden("uptime.json"));

  // Loaded and saved again, the record is unchanged to the byte.
  auto back = LoadTracker(path, kDefaultMaxGap);
  ASSERT_TRUE(back) << back.error().Message();
  const std::string again = dir.Path("again.json");
  ASSERT_TRUE((*back)->Save(again));
  EXPECT_EQ(slurp(again), golden("uptime.json"));
  // Peer 2 last failed a little after 8 minutes, so 9 minutes is inside the gap. The answer
  // reaches back to kT only if the first failure survived the file.
  EXPECT_EQ((*back)->OfflineFor(trackerPeer(2), kT + 9min), 9min);
}

// The zero TimePoint stands for year 1 in text, although 500 ms before it is written as a moment
// in 1969. Offsets are turned into UTC: 17:03:20-02:30 becomes 19:33:20Z. The range ends where
// nanoseconds since the epoch fill an int64_t, so the last digit 7 is accepted and 8 refused, and
// 1600 lies below the lower end. Nine fraction digits are the most accepted.
TEST(TrackerFile, Times) {
  const struct {
    const char* text;
    std::optional<TimePoint> want;  // none: refused
    // The text formatTime must give back. It can differ from the input, since it is in UTC and
    // drops trailing zeros: .100 becomes .1.
    const char* written;
  } cases[] = {
      {"0001-01-01T00:00:00Z", TimePoint{}, "0001-01-01T00:00:00Z"},
      {"2025-12-17T19:33:20Z", kT, "2025-12-17T19:33:20Z"},
      {"2025-12-17T19:33:20.100Z", kT + 100ms, "2025-12-17T19:33:20.1Z"},
      {"2025-12-17T21:33:20.000000001+02:00", kT + 1ns, "2025-12-17T19:33:20.000000001Z"},
      {"2025-12-17T17:03:20-02:30", kT, "2025-12-17T19:33:20Z"},
      {"1969-12-31T23:59:59.5Z", TimePoint{} - 500ms, "1969-12-31T23:59:59.5Z"},
      {"2262-04-11T23:47:16.854775807Z", TimePoint::max(), "2262-04-11T23:47:16.854775807Z"},
      {"2262-04-11T23:47:16.854775808Z", std::nullopt, nullptr},
      {"1600-01-01T00:00:00Z", std::nullopt, nullptr},
      {"2025-12-17T19:33:20.1234567891Z", std::nullopt, nullptr},
      {"2025-12-17T19:33:20.Z", std::nullopt, nullptr},
      {"2025-12-17T19:33:20", std::nullopt, nullptr},
      {"2025-12-17 19:33:20Z", std::nullopt, nullptr},
      {"2025-02-29T00:00:00Z", std::nullopt, nullptr},
      {"2025-12-17T24:00:00Z", std::nullopt, nullptr},
      {"2025-12-17T23:59:60Z", std::nullopt, nullptr},
      {"2025-12-17T19:33:20+2:00", std::nullopt, nullptr},
      {"2025-12-17T19:33:20Zjunk", std::nullopt, nullptr},
      {"+025-12-17T19:33:20Z", std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Result<TimePoint> t = parseTime(c.text);
    // Must be an ASSERT: the lines below read the expected value, which is empty for a refused
    // text.
    ASSERT_EQ(t.has_value(), c.want.has_value());
    if (!t) continue;
    EXPECT_EQ(*t, *c.want);
    EXPECT_EQ(formatTime(*t), c.written);
  }
}

// Wraps one observation in a version 1 file, under peer 1 unless another ID is given. Both strings
// go in unescaped and unchecked, so a case can put in a broken ID or extra keys.
std::string fileWith(std::string_view observation, std::string_view peer = {}) {
  const std::string id = peer.empty() ? trackerPeer(1) : std::string(peer);
  return std::string(R"({"version":1,"peers":{")")
      .append(id)
      .append(R"(":)")
      .append(observation)
      .append("}}");
}

// A valid observation of a run 5 minutes long, reused wherever a case breaks something else.
constexpr std::string_view kOffline =
    R"({"first_failure":"2025-12-17T19:33:20Z","last_observation":"2025-12-17T19:38:20Z","online":false})";

TEST(TrackerFile, LoadTable) {
  TempDir dir("ekv-repair");
  std::string many = R"({"version":1,"peers":{)";
  // Runs up to and including the limit, so it writes 10,001 peers. The text is about 1.5 MB, well
  // under kMaxTrackerFile, so it is refused for its count and not for its size.
  for (int i = 0; i <= static_cast<int>(kMaxTrackedPeers); ++i) {
    if (i > 0) many += ',';
    many.append("\"").append(trackerPeer(1000 + i)).append("\":").append(kOffline);
  }
  many += "}}";
  std::string padded = fileWith(kOffline);
  // Spaces after the value are allowed, so this text loads at exactly the size limit, and one more
  // space is refused for size alone.
  padded.resize(static_cast<size_t>(kMaxTrackerFile), ' ');

  const struct {
    const char* name;
    std::string text;
    const base::Sentinel* want;  // null: loads
  } cases[] = {
      {"offline peer", fileWith(kOffline), nullptr},
      {"online peer",
       fileWith(
           R"({"first_failure":"0001-01-01T00:00:00Z","last_observation":"2025-12-17T19:38:20Z","online":true})"),
       nullptr},
      {"no peers", R"({"version":1,"peers":null})", nullptr},
      {"white space after the value", fileWith(kOffline) + " \n\t", nullptr},
      {"exactly 4,194,304 bytes", padded, nullptr},
      {"an extra key", R"({"version":1,"peers":{},"extra":true})", &json::ErrUnknownField},
      {"an extra key in an observation",
       fileWith(
           R"({"first_failure":"2025-12-17T19:33:20Z","last_observation":"2025-12-17T19:38:20Z","online":false,"x":1})"),
       &json::ErrUnknownField},
      {"a second value", fileWith(kOffline) + "{}", &ErrTrailingTrackerData},
      {"version 2", R"({"version":2,"peers":{}})", &ErrInvalidTrackerState},
      {"no version", R"({"peers":{}})", &ErrInvalidTrackerState},
      {"10,001 peers", many, &ErrInvalidTrackerState},
      {"a peer ID that does not decode", fileWith(kOffline, "peer"), &ErrInvalidTrackedPeer},
      {"an online peer with a first failure",
       fileWith(
           R"({"first_failure":"2025-12-17T19:33:20Z","last_observation":"2025-12-17T19:38:20Z","online":true})"),
       &ErrInvalidTrackedTimes},
      {"an offline peer without a first failure",
       fileWith(
           R"({"first_failure":"0001-01-01T00:00:00Z","last_observation":"2025-12-17T19:38:20Z","online":false})"),
       &ErrInvalidTrackedTimes},
      {"a first failure after the last observation",
       fileWith(
           R"({"first_failure":"2025-12-17T19:38:20.000000001Z","last_observation":"2025-12-17T19:38:20Z","online":false})"),
       &ErrInvalidTrackedTimes},
      {"no last observation", fileWith(R"({"first_failure":"0001-01-01T00:00:00Z","online":true})"),
       &ErrInvalidTrackedTimes},
      {"4,194,305 bytes", padded + " ", &ErrInvalidTrackerFile},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Path("uptime.json");
    spit(path, c.text);
    auto t = LoadTracker(path, kDefaultMaxGap);
    if (c.want == nullptr) {
      EXPECT_TRUE(t) << t.error().Message();
      continue;
    }
    ASSERT_FALSE(t);
    EXPECT_TRUE(t.error().Is(*c.want)) << t.error().Message();
    // For the JSON library's error the kind is enough; the tracker's own errors must come back
    // with exactly their own text.
    if (c.want != &json::ErrUnknownField) {
      EXPECT_EQ(t.error().Message(), c.want->Text());
    }
  }

  // Decoding failures of the JSON itself come back as they are.
  for (std::string_view bad : {"", "{", R"({"version":"1","peers":{}})",
                               R"({"version":1,"peers":{"x":{"last_observation":5}}})"}) {
    spit(dir.Path("uptime.json"), bad);
    EXPECT_FALSE(LoadTracker(dir.Path("uptime.json"), kDefaultMaxGap)) << bad;
  }
}

TEST(TrackerFile, LoadRefusesWhatIsNotARegularFile) {
  TempDir dir("ekv-repair");
  auto missing = LoadTracker(dir.Path("uptime.json"), kDefaultMaxGap);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotExist());

  spit(dir.Path("real.json"), fileWith(kOffline));
  // The link leads to a record that would load, so a refusal can only be due to the link itself.
  ASSERT_EQ(::symlink("real.json", dir.Path("link.json").c_str()), 0);
  ASSERT_EQ(::mkdir(dir.Path("folder.json").c_str(), 0700), 0);
  for (const char* name : {"link.json", "folder.json"}) {
    auto t = LoadTracker(dir.Path(name), kDefaultMaxGap);
    ASSERT_FALSE(t) << name;
    EXPECT_EQ(t.error().Message(), "invalid tracker file");
  }
}

// Tells whether a save left its temporary file behind in this folder. Folders below it are not
// searched.
bool hasTemp(const std::string& dir) {
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(".uptime-")) return true;
  }
  return false;
}

// The destination is checked even when it is a link to a regular file. The target must keep its
// text, and the refused save must leave no temporary file.
TEST(TrackerSave, RefusesToReplaceWhatIsNotARegularFile) {
  TempDir dir("ekv-repair");
  auto t = NewTracker(kDefaultMaxGap);
  ASSERT_TRUE(t->Observe(trackerPeer(1), false, kT));
  ASSERT_EQ(::mkdir(dir.Path("uptime.json").c_str(), 0700), 0);
  spit(dir.Path("real.json"), "kept");
  ASSERT_EQ(::symlink("real.json", dir.Path("link.json").c_str()), 0);
  for (const char* name : {"uptime.json", "link.json"}) {
    base::Status st = t->Save(dir.Path(name));
    ASSERT_FALSE(st) << name;
    EXPECT_TRUE(st.error().Is(ErrTrackerDestination));
    EXPECT_EQ(st.error().Message(), "tracker destination is not a regular file");
  }
  EXPECT_EQ(slurp(dir.Path("real.json")), "kept");
  EXPECT_FALSE(hasTemp(dir.path()));
}

TEST(TrackerSave, MakesAPrivateFolderAndFile) {
  TempDir dir("ekv-repair");
  const std::string path = dir.Path("service/uptime.json");
  auto t = NewTracker(kDefaultMaxGap);
  ASSERT_TRUE(t->Observe(trackerPeer(1), true, kT));
  ASSERT_TRUE(t->Save(path));
  struct stat folder, file;
  ASSERT_EQ(::stat(dir.Path("service").c_str(), &folder), 0);
  ASSERT_EQ(::stat(path.c_str(), &file), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  EXPECT_FALSE(hasTemp(dir.Path("service")));
  // The last step, the folder's flush, decides the outcome.
  FaultFs fs;
  // Operations other than the folder flush get 0, which injects no error, so the save can fail at
  // that flush alone.
  fs.hook = [](const localfs::testing::Op& op) { return op.kind == op.kSyncDir ? EIO : 0; };
  EXPECT_FALSE(t->Save(path, fs));
}

// Every failing call of a save, with and without a crash after it, and a power
// cut: the old record or the new one, never a torn one, and a failure that came
// before the new name took its place leaves the old one.
TEST(TrackerSave, PowerCutLeavesTheOldOrTheNewRecord) {
  TempDir dir("ekv-repair");
  const std::string path = dir.Path("uptime.json");
  auto old_tracker = NewTracker(kDefaultMaxGap);
  ASSERT_TRUE(old_tracker->Observe(trackerPeer(1), false, kT));
  auto new_tracker = NewTracker(kDefaultMaxGap);
  observeGoldenProbes(*new_tracker);
  ASSERT_TRUE(old_tracker->Save(path));
  const std::string old_bytes = slurp(path);
  const std::string new_bytes = golden("uptime.json");

  for (bool crash : {false, true}) {
    bool fired = true;
    // Fails call 1, then call 2, and so on. The first number beyond the calls a save makes fires
    // nothing; that save succeeds and ends the loop. With seven calls, round 8 would be the last.
    for (int at = 1; fired; ++at) {
      SCOPED_TRACE(testing::Message() << "call " << at << (crash ? " crash" : ""));
      // Puts the old record back through the real file system, since the round before may have
      // left the new one.
      ASSERT_TRUE(old_tracker->Save(path));
      FaultFs fs;
      fs.FailAt(at, crash);
      base::Status st = new_tracker->Save(path, fs);
      fired = fs.Fired();
      // An injected failure must be reported, and a save without one must succeed.
      EXPECT_EQ(st.has_value(), !fired);
      // Whether the rename went through marks the point from which the new record may be in place,
      // even if a later call failed.
      const bool renamed = [&] {
        for (const auto& op : fs.Ops()) {
          if (op.kind == op.kRename && !op.failed) return true;
        }
        return false;
      }();
      if (!st && !renamed) {
        EXPECT_EQ(slurp(path), old_bytes);
      }
      // After a simulated crash no cleanup can run, so a leftover temporary file is accepted in
      // that mode.
      if (!crash) {
        EXPECT_FALSE(hasTemp(dir.path()));
      }
      fs.PowerCut();
      const std::string now = slurp(path);
      EXPECT_TRUE(now == old_bytes || now == new_bytes) << now;
      EXPECT_TRUE(LoadTracker(path, kDefaultMaxGap));
      // Stops the test if the fault keeps firing and the loop would not end.
      ASSERT_LT(at, 100);
    }
  }
}

TEST(TrackerSave, KilledDuringSavesNeverLosesAnAcknowledgedOne) {
  TempDir dir("ekv-repair");
  const std::string path = dir.Path("uptime.json");
  // A fixed seed gives the same random sequence on each run.
  std::mt19937_64 rng(180);
  int kills = 0;
  for (int trial = 0; trial < 20; ++trial) {
    SCOPED_TRACE(trial);
    localfs::testing::Killed k = localfs::testing::RunAndKill(
        [&](const std::function<void(uint64_t)>& ack) {
          auto t = NewTracker(kDefaultMaxGap);
          for (uint64_t n = 1; n <= 400; ++n) {
            // Runs in the process to be killed, so it reports through its exit code: 1 for a
            // refused probe, 2 for a failed save.
            if (!t->Observe(trackerPeer(1000 + static_cast<int>(n)), false, kT)) ::_exit(1);
            if (!t->Save(path)) ::_exit(2);
            // Acknowledged only after Save returned, so a number that arrives stands for a save
            // reported as done.
            ack(n);
          }
        },
        std::chrono::microseconds(40000), rng);
    ASSERT_EQ(k.exit_code, 0);
    kills += k.finished ? 0 : 1;
    const uint64_t acked = k.acked.empty() ? 0 : k.acked.back();
    // Nothing was promised in this trial, and the path may still hold the record of an earlier
    // one.
    if (acked == 0) continue;
    auto t = LoadTracker(path, kDefaultMaxGap);
    ASSERT_TRUE(t) << "torn record: " << t.error().Message();
    // Save n holds peers 1 to n, and a later save holds more. If 37 was the last number
    // acknowledged, peers 1 to 37 must be there, whether the file is from save 37 or a later one.
    for (uint64_t n = 1; n <= acked; ++n) {
      ASSERT_EQ((*t)->OfflineFor(trackerPeer(1000 + static_cast<int>(n)), kT + 1min), 1min)
          << "acknowledged save " << n << " was lost";
    }
  }
  // A trial that finished before the kill proves little, so at least six of the twenty must have
  // been cut short.
  EXPECT_GT(kills, 5);
}

}  // namespace
}  // namespace ekv::repair
