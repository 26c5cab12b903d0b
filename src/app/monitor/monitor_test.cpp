/*
 * Exercises the monitor link of a service from end to end: importing and removing a profile,
 * saving it through crashes and kills, the figures reported in a sample, and the watcher that
 * keeps a connection up. Svc wraps a real Service whose files pass through a fault file system and
 * whose time is a fake clock, so each test sets its own failures and moments. An import moves the
 * status to "waiting", the watcher moves it on through "connecting", "online" and "retry", and
 * removal leaves "off". The sampling tests fill the service's shared event record, catalog and
 * ledger, then compare whole samples. Service fields are touched under the service's mutex, and
 * the round and shard fields of the events under their own.
 */
#include "app/monitor/monitor.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <cerrno>
#include <filesystem>
#include <future>
#include <random>
#include <thread>

#include "app/catalog/catalog.hpp"
#include "app/monitor/testing.hpp"
#include "app/service/service.hpp"
#include "ledger/testing.hpp"
#include "localfs/fault_fs.hpp"
#include "localfs/localfs.hpp"
#include "onion/tor.hpp"
#include "p2p/node.hpp"
#include "p2p/testing.hpp"
#include "platform/base/pool.hpp"
#include "support/run_on.hpp"
#include "wallet/wallet.hpp"

namespace ekv::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The profiles, the seat network and the loopback node are all built with this one value, so a
// default profile matches its network and a string of 64 'b' does not.
const std::string kGenesis(64, 'a');
const std::string kHost = onion::HostFromKey(base::Bytes(32, 5));
// A second valid hostname, from a different key. Tests that replace a profile use it to tell the
// old text from the new one.
const std::string kOtherHost = onion::HostFromKey(base::Bytes(32, 6));
const std::string kKey = "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";
// Slots last ten seconds here, so a clock at this time plus 1,000 stands in slot 100. Many
// expected times below rest on that.
constexpr int64_t kGenesisTime = 1'800'000'000;

// With its defaults this is a profile the seat network accepts, so a test spoils one argument and
// knows what caused the refusal. The extra text goes in just before the closing brace and must
// bring its own leading comma.
std::string profileText(const std::string& genesis = kGenesis, const std::string& host = kHost,
                        const std::string& key = kKey, const std::string& extra = "") {
  return "{\"kestrowin_monitor\":1,\"genesis\":\"" + genesis + "\",\"hostname\":\"" + host +
         "\",\"server_key\":\"" + key + "\"" + extra + "}";
}
base::Bytes bytesOf(const std::string& s) { return base::Bytes(s.begin(), s.end()); }
// The parsed form of a profile, for tests that set a link directly and go round import and its
// checks.
monitor::Config profileOf(const std::string& host) {
  return monitor::Config{.Version = 1, .Genesis = kGenesis, .Hostname = host, .ServerKey = kKey};
}

// Polls in real time, not on the fake clock, because the work it waits for runs on other threads.
// The condition is tried at least once, and 20 s is only the bound for a failing run.
bool eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A network that passes the seat checks as it stands. Tests copy it and change one field to see
// that field refused.
NetworkConfig seatNetwork() {
  return testing::SeatNetwork(kGenesis, "ekv-lab-public-v2-monitor", kGenesisTime);
}

// Generated once per process and then shared, so each service with a test seat has the same signer
// and a test can put the very same wallet into wallet_.
std::shared_ptr<const wallet::Wallet> kitWallet() {
  static const auto w = [] {
    auto made = wallet::Wallet::Generate();
    EXPECT_TRUE(made);
    return std::make_shared<const wallet::Wallet>(std::move(*made));
  }();
  return w;
}

// One loopback node, shared by the services of a test.
std::shared_ptr<p2p::Node> loopbackNode(base::IoThreads& io) {
  auto made =
      support::RunOn(io, p2p::Node::New({}, p2p::testing::loopback("ekv-monitor-test", kGenesis)));
  EXPECT_TRUE(made) << made.error().Message();
  return made ? *made : nullptr;
}

// A service on the seat network, its files through a fault file system.
struct Svc {
  // The service keeps pointers to disk and clock. Members are destroyed in reverse order, so svc
  // must stay declared after both.
  localfs::testing::TempDir dir{"ekv-monitor"};
  localfs::testing::FaultFs disk;
  base::FakeClock clock = base::FakeClock::AtUnix(kGenesisTime + 1'000);
  std::unique_ptr<Service> svc;

  // Node, seat and network are separate arguments so that a test can take away one condition at a
  // time. Without kit no signer is set and the service has no test seat.
  explicit Svc(std::shared_ptr<p2p::Node> node, bool kit = true,
               NetworkConfig net = seatNetwork()) {
    ServiceOptions o;
    o.fs = &disk;
    o.clock = &clock;
    if (kit) o.test_kit_signer = kitWallet();
    svc = std::make_unique<Service>(dir.path(), std::move(o));
    LocalConfig cfg;
    cfg.network = std::move(net);
    svc->setConfig(std::move(cfg));
    std::lock_guard lk(svc->mu_);
    // The node is put in place directly instead of being started by the service, which lets many
    // services of one test share a single loopback node.
    svc->node_ = std::move(node);
  }
  // Gives up the shared node, which the fixture closes later. The lock ends with this body, before
  // svc and the mutex inside it are destroyed.
  ~Svc() {
    std::lock_guard lk(svc->mu_);
    svc->node_.reset();
  }
  std::string path() const { return dir.Path(std::string(kMonitorLinkFile)); }
  // Reads the directory without going through disk, so an injected fault can't hide the real
  // contents. The 4,096 bytes leave room above the 2,048 a profile may have, and a read that fails
  // for whatever reason gives nullopt.
  std::optional<std::string> saved() const {
    auto got = localfs::Read(path(), 4096);
    if (!got) return std::nullopt;
    return std::string(got->begin(), got->end());
  }
  base::Status import(base::IoThreads& io, const std::string& text) {
    return support::RunOn(io, ImportMonitor(*svc, {}, bytesOf(text)));
  }
  base::Status remove(base::IoThreads& io) { return support::RunOn(io, RemoveMonitor(*svc, {})); }
  std::vector<std::string> logs() {
    std::vector<std::string> out;
    // Cuts the ten characters in front of each message so that tests compare the text alone. A
    // line shorter than ten characters would make substr throw.
    for (const std::string& line : svc->logLines()) out.push_back(line.substr(10));
    return out;
  }
};

// Holds the io threads and the node for tests that need a running seat. Services are locals of the
// test body, so they have dropped their node references by the time TearDown closes the node.
class MonitorService : public ::testing::Test {
 protected:
  void SetUp() override { node_ = loopbackNode(io_); }
  void TearDown() override {
    // SetUp leaves a null node when creation failed, and the test still reaches this point.
    if (node_) (void)support::RunOn(io_, node_->Close());
  }
  base::IoThreads io_;
  std::shared_ptr<p2p::Node> node_;
};

TEST_F(MonitorService, ImportTakesOnlyAProfileOfThisNetwork) {
  Svc s(node_);
  std::string upper = kKey;
  // Only one of the 64 hex digits is upper case and the length is unchanged, so a check of length
  // alone would let this key through.
  upper[0] = 'D';
  std::string over = profileText();
  // JSON allows spaces after the opening brace, so the padded text still parses as a good profile.
  // Its length of 2,049 bytes, one above the limit, is the only reason to refuse it.
  over.insert(1, std::string(2049 - over.size(), ' '));
  const struct {
    const char* name;
    std::string text;
    const char* want;
  } refused[] = {
      {"empty", "", "select a valid monitor profile"},
      {"2,049 bytes", over, "select a valid monitor profile"},
      {"another genesis", profileText(std::string(64, 'b')),
       "invalid monitor profile for this network"},
      {"an upper-case key", profileText(kGenesis, kHost, upper),
       "invalid monitor profile for this network"},
      {"an all-zero key", profileText(kGenesis, kHost, std::string(64, '0')),
       "invalid monitor profile for this network"},
      {"an extra key", profileText(kGenesis, kHost, kKey, ",\"note\":1"),
       "invalid monitor profile for this network"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    base::Status st = s.import(io_, c.text);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.want);
    // "unsupported" is the status a service starts with. A refused import must leave it, and the
    // directory, as they were.
    EXPECT_EQ(MonitorStatus(*s.svc), "unsupported") << "nothing changed";
    EXPECT_FALSE(s.saved());
  }
  // The file holds the profile exactly as imported, at the limit too.
  std::string at_limit = profileText();
  // Padding to exactly 2,048 bytes shows that the limit itself is allowed. The saved file must
  // keep the spaces, so the raw bytes are stored and not a rewritten form.
  at_limit.insert(1, std::string(2048 - at_limit.size(), ' '));
  // The second import goes to the same service, so it also shows one profile replacing another.
  for (const std::string& text : {profileText(), at_limit}) {
    ASSERT_TRUE(s.import(io_, text));
    EXPECT_EQ(s.saved(), text);
    EXPECT_EQ(MonitorStatus(*s.svc), "waiting");
    ASSERT_TRUE(monitorOf(*s.svc).link.profile());
    EXPECT_EQ(monitorOf(*s.svc).link.profile()->Hostname, kHost);
  }
}

// Each case takes away a single condition from a seat that would otherwise be accepted. Import and
// removal must both refuse, each with its own message.
TEST_F(MonitorService, OnlyARunningSeatMayImportOrRemove) {
  NetworkConfig two_seeds = seatNetwork();
  two_seeds.onion_seeds.pop_back();
  NetworkConfig relay = seatNetwork();
  relay.transport = "tor-relay";
  NetworkConfig other_chain = seatNetwork();
  other_chain.ledger.ChainID = "ekv-lab-community-monitor";
  NetworkConfig two_addresses = seatNetwork();
  two_addresses.ledger.CommitteeAddresses.pop_back();
  const struct {
    const char* name;
    bool node;
    bool kit;
    NetworkConfig net;
  } cases[] = {
      {"no node", false, true, seatNetwork()},
      {"no test seat", true, false, seatNetwork()},
      {"two meeting points", true, true, two_seeds},
      {"another transport", true, true, relay},
      {"another chain family", true, true, other_chain},
      {"two committee addresses", true, true, two_addresses},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Svc s(c.node ? node_ : nullptr, c.kit, c.net);
    // monitorAllowed judges the network and the seat but not the node, so it holds only in the
    // first case. There it is the missing node alone that makes import and removal fail.
    EXPECT_EQ(monitorAllowed(*s.svc), !c.node) << "a seat's network, stopped";
    base::Status st = s.import(io_, profileText());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "unlock a private test seat to enable monitoring");
    st = s.remove(io_);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "unlock a private test seat to disconnect monitoring");
    EXPECT_FALSE(s.saved());
  }
  // The counterpart of the cases: with nothing taken away, the same setup is allowed.
  Svc s(node_);
  EXPECT_TRUE(monitorAllowed(*s.svc));
}

TEST_F(MonitorService, RemovalSetsOffWithOrWithoutAFile) {
  Svc s(node_);
  ASSERT_TRUE(s.remove(io_)) << "no file is no failure";
  EXPECT_EQ(MonitorStatus(*s.svc), "off");

  ASSERT_TRUE(s.import(io_, profileText()));
  ASSERT_TRUE(s.remove(io_));
  EXPECT_EQ(MonitorStatus(*s.svc), "off");
  EXPECT_FALSE(s.saved());
  EXPECT_FALSE(monitorOf(*s.svc).link.profile());

  ASSERT_TRUE(s.import(io_, profileText()));
  // Only the removal of a file fails with EACCES. Other operations get 0 and go ahead, so the
  // profile imported just before stays on disk.
  s.disk.hook = [](const localfs::testing::Op& op) {
    return op.kind == localfs::testing::Op::kRemove ? EACCES : 0;
  };
  base::Status st = s.remove(io_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "monitor stopped for this session, but the saved profile could not be removed");
  EXPECT_EQ(MonitorStatus(*s.svc), "off") << "stopped all the same";
  // The file outlives the failed removal, which is why the message speaks of this session only: a
  // later loadMonitor would find a valid profile again.
  EXPECT_EQ(s.saved(), profileText());
}

TEST_F(MonitorService, AFailedSaveChangesNothing) {
  Svc s(node_);
  // FailAt takes an absolute call number, so Calls() + 1 names the next operation, the first one
  // of the import.
  s.disk.FailAt(s.disk.Calls() + 1, false);
  base::Status st = s.import(io_, profileText());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "could not save the monitor profile");
  // Link and status may change only after the save has succeeded. Setting them earlier would leave
  // a link in use that has no file behind it.
  EXPECT_EQ(MonitorStatus(*s.svc), "unsupported");
  EXPECT_FALSE(monitorOf(*s.svc).link.profile());
}

TEST_F(MonitorService, LoadReadsTheSavedProfileAndResetsTheFigures) {
  // A missing file is the normal "off" and logs nothing, while a file that can't be used is also
  // "off" but logs one line. Without a seat even a valid file gives "unsupported", and silently.
  const struct {
    const char* name;
    bool kit;
    std::optional<std::string> file;
    const char* want;
    bool logged;
  } cases[] = {
      {"no seat", false, profileText(), "unsupported", false},
      {"no file", true, std::nullopt, "off", false},
      {"a valid profile", true, profileText(), "waiting", false},
      {"another genesis", true, profileText(std::string(64, 'b')), "off", true},
      {"an empty file", true, "", "off", true},
      {"over the limit", true, profileText() + std::string(2048, ' '), "off", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Svc s(node_, c.kit);
    if (c.file) {
      // Written past the fault file system, as if an earlier run had left it.
      ASSERT_TRUE(localfs::AtomicWrite(s.path(), base::AsBytes(*c.file)));
    }
    MonitorEvents& e = monitorOf(*s.svc).events;
    // Non-zero figures go in first. Otherwise the zeros expected after the load would prove
    // nothing.
    e.queue.store(7);
    e.observeRound(5, 3ms, base::Ok());
    EXPECT_EQ(loadMonitor(*s.svc), c.want);
    EXPECT_EQ(MonitorStatus(*s.svc), c.want);
    // The link holds a profile exactly when the status is "waiting". A rejected file must not
    // leave a parsed profile behind.
    EXPECT_EQ(monitorOf(*s.svc).link.profile().has_value(), std::string(c.want) == "waiting");
    const std::vector<std::string> lines = s.logs();
    EXPECT_EQ(lines.size(), c.logged ? 1u : 0u);
    if (c.logged && !lines.empty()) {
      EXPECT_EQ(lines[0],
                "Monitor link unavailable. Import your server profile again in Network settings.");
    }
    EXPECT_EQ(e.queue.load(), 0);
    std::lock_guard lk(e.mu);
    EXPECT_EQ(e.round_status, kRoundNone);
    EXPECT_EQ(e.round_millis, 0);
  }
}

TEST_F(MonitorService, ImportSurvivesAPowerCut) {
  const std::string before = profileText(kGenesis, kOtherHost);
  const std::string after = profileText();
  // The two extremes of a power cut: operations still pending are either all lost or all kept.
  for (bool keep : {false, true}) {
    // Crashes the import at its first file operation, then at its second, and so on. The loop ends
    // with the first n beyond the last operation, so no step of the save is left untried, and that
    // final run checks an undisturbed import.
    for (int n = 1;; ++n) {
      SCOPED_TRACE(base::Sprintf("keep %d, crash at %d", keep, n));
      Svc s(node_);
      // The old profile is written without the fault file system, so it is not among the pending
      // operations and the power cut can't take it away.
      ASSERT_TRUE(localfs::AtomicWrite(s.path(), base::AsBytes(before)));
      // Counting from the calls already made keeps n = 1 at the import's first operation, whatever
      // setup did before.
      s.disk.FailAt(s.disk.Calls() + n, true);
      const bool acked = s.import(io_, after).has_value();
      const bool crashed = s.disk.Fired();
      s.disk.PowerCut([&](size_t, const localfs::testing::Pending&) { return keep; });
      const std::optional<std::string> got = s.saved();
      ASSERT_TRUE(got) << "the old profile or the new one, never none";
      if (acked) {
        // Success may be reported only once the new profile would survive a power cut, even when
        // the pending operations are dropped.
        EXPECT_EQ(*got, after) << "an acknowledged profile was lost";
      } else {
        // A failed import may still have put the new file in place, so both texts are right here.
        // A mixture, or a cut-off text, is not.
        EXPECT_TRUE(*got == before || *got == after) << *got;
        EXPECT_EQ(MonitorStatus(*s.svc), "unsupported") << "a failed import changes no link";
      }
      if (!crashed) break;
    }
  }
}

TEST(MonitorProfileFile, KilledWhileSavingKeepsAWholeProfile) {
  localfs::testing::TempDir root("ekv-monitor-kill");
  const std::string hosts[] = {kHost, kOtherHost};
  // Even numbers give the first host and odd ones the second, so neighbouring saves always differ
  // and the file shows which of two came last.
  auto text = [&](uint64_t i) { return profileText(kGenesis, hosts[i % 2]); };
  ASSERT_TRUE(saveMonitorProfile(root.path(), base::AsBytes(text(0)), localfs::Os()));
  // A fixed seed gives the same sequence of random numbers in each run.
  std::mt19937_64 rng(164);
  uint64_t floor = 0;
  int kills = 0;
  for (int trial = 0; trial < 30; ++trial) {
    const uint64_t first = floor + 1;
    localfs::testing::Killed k = localfs::testing::RunAndKill(
        [&](const std::function<void(uint64_t)>& ack) {
          // The number is acknowledged only after its save has returned. A kill can fall between
          // the two, so the file may be one save ahead of the last acknowledged number.
          for (uint64_t i = first; i < first + 1000; ++i) {
            if (!saveMonitorProfile(root.path(), base::AsBytes(text(i)), localfs::Os())) {
              ::_exit(1);
            }
            ack(i);
          }
        },
        std::chrono::microseconds(20000), rng);
    // A child whose save failed would have left with 1, so this separates a failed save from a
    // kill.
    ASSERT_EQ(k.exit_code, 0);
    kills += k.finished ? 0 : 1;
    // A child killed before its first acknowledgement reports nothing, and the count reached by
    // the previous trial stands.
    const uint64_t acked = k.acked.empty() ? floor : k.acked.back();
    auto bytes = localfs::Read(root.Path(std::string(kMonitorLinkFile)), 4096);
    ASSERT_TRUE(bytes) << "trial " << trial;
    const std::string got(bytes->begin(), bytes->end());
    ASSERT_TRUE(got == text(acked) || got == text(acked + 1)) << "trial " << trial << ": " << got;
    // The same two texts alternate: the count moves on by what the file shows.
    floor = got == text(acked) ? acked : acked + 1;
  }
  // More than 20 of the 30 children must die before their 1,000 saves are done. Otherwise the
  // trials would say little about interrupted saves.
  EXPECT_GT(kills, 20);
}

// --- the figures ---

TEST(MonitorRounds, StatusCodesAndDurations) {
  // Durations are cut to whole milliseconds but never fall below 1: 2.7 ms gives 2, while 0.4 ms
  // and 0 both give 1. The two quorum messages are matched in full, so one with more text behind
  // it counts as a plain failure.
  const struct {
    const char* name;
    base::Status failure;
    std::chrono::nanoseconds took;
    int64_t status;
    int64_t millis;
    bool quorum;
  } cases[] = {
      {"success", base::Ok(), 2'700us, kRoundOK, 2, false},
      {"capacity quorum", base::Fail("waiting for capacity report quorum"), 400us, kRoundQuorum, 1,
       true},
      {"storage quorum", base::Fail("waiting for storage validator quorum"), 40s, kRoundQuorum,
       40'000, true},
      {"a longer quorum text", base::Fail("waiting for capacity report quorum: 1 of 3"), 1ms,
       kRoundFailed, 1, false},
      {"deadline", base::Fail(base::ErrTimeout), 40s, kRoundDeadline, 40'000, false},
      {"cancelled", base::Fail(base::ErrCanceled), 0ns, kRoundFailed, 1, false},
      {"another failure", base::Fail("committee member unreachable"), 5ms, kRoundFailed, 5, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MonitorEvents e;
    e.observeRound(1234, c.took, c.failure);
    // A quorum wait stores the time of the round. For other outcomes the field stays at the 0 of a
    // fresh record.
    EXPECT_EQ(e.quorum.load(), c.quorum ? 1234 : 0);
    std::lock_guard lk(e.mu);
    EXPECT_EQ(e.round_status, c.status);
    EXPECT_EQ(e.round_millis, c.millis);
    EXPECT_EQ(e.round_unix, 1234);
  }
}

TEST(MonitorShards, TargetIsTheMeetingPointsPosition) {
  NetworkConfig net = seatNetwork();
  // The network already has three meeting points, so this one is fourth. Targets are positions
  // from 1 to 3, and the fourth reports 0 just as an unknown peer does.
  net.onion_seeds.push_back({.PeerID = "peer4", .Hostname = kOtherHost});
  Svc s(nullptr, true, net);
  const struct {
    const char* peer;
    int64_t target;
  } cases[] = {{"peer1", 1}, {"peer2", 2}, {"peer3", 3}, {"peer4", 0}, {"stranger", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer);
    recordShard(*s.svc, c.peer, 100, {}, base::Ok());
    monitor::Sample last;
    {
      MonitorEvents& e = monitorOf(*s.svc).events;
      std::lock_guard lk(e.mu);
      // Copied under the lock, so the checks below read a settled sample without holding it.
      last = e.last;
    }
    EXPECT_EQ(last.Target, c.target);
    EXPECT_EQ(last.ShardBytes, 100);
    EXPECT_EQ(last.ShardUnix, kGenesisTime + 1'000);
  }
}

TEST(MonitorShards, TimingsRoundToMillisecondsAndFailuresKeepTheAck) {
  // Stage times round up, unlike round durations: 0.4 ms becomes 1. The acknowledgement time adds
  // the exact stages first, so four times 0.4 ms is 1.6 ms and gives 2, not the 4 that adding
  // rounded values would give.
  MonitorEvents e;
  const p2p::ShardTiming tenths{
      .Open = 400us, .Admission = 400us, .Write = 400us, .Receipt = 400us, .FailureStage = 0};
  e.recordShard(10, 3, 4096, tenths, base::Ok());
  {
    std::lock_guard lk(e.mu);
    EXPECT_EQ(e.last.OpenMillis, 1);
    EXPECT_EQ(e.last.AdmitMillis, 1);
    EXPECT_EQ(e.last.WriteMillis, 1);
    EXPECT_EQ(e.last.ReceiptMillis, 1);
    EXPECT_EQ(e.last.AckMillis, 2) << "1.6 ms in all";
    EXPECT_EQ(e.last.Target, 3);
  }
  // A stage of zero or negative length reports 0, and 1.5 ms rounds up to 2.
  const p2p::ShardTiming failed{
      .Open = 1'500us, .Admission = 0ns, .Write = -3ms, .Receipt = 0ns, .FailureStage = 2};
  e.recordShard(20, 0, 512, failed,
                base::Fail("host rejected upload: storage_lease_not_authorized"));
  {
    std::lock_guard lk(e.mu);
    EXPECT_EQ(e.last.OpenMillis, 2);
    EXPECT_EQ(e.last.AdmitMillis, 0);
    EXPECT_EQ(e.last.WriteMillis, 0);
    EXPECT_EQ(e.last.FailureStage, 2);
    EXPECT_EQ(e.last.AckMillis, 2) << "the previous piece's";
    EXPECT_EQ(e.last.ShardUnix, 20);
    EXPECT_EQ(e.last.ShardBytes, 512);
  }
  // The refusal is stamped with the time of the upload, 20, not counted.
  EXPECT_EQ(e.rejected.load(), 20);
  e.recordShard(30, 0, 1, {}, base::Fail("host rejected upload: storage_lease_not_authorized!"));
  EXPECT_EQ(e.rejected.load(), 20) << "only the exact text";
  // A success always writes the acknowledgement time, even when it is 0. Only failures leave the
  // earlier value alone.
  e.recordShard(40, 0, 1, {}, base::Ok());
  std::lock_guard lk(e.mu);
  EXPECT_EQ(e.last.AckMillis, 0) << "nothing took any time";
}

TEST(MonitorSample, WithoutPeersTheRoundShowsNoPeer) {
  Svc s(nullptr);
  // The event record holds a quorum status for this round. The sample replaces it with "no peer"
  // but still passes on the duration and the time of the quorum wait.
  observeRound(*s.svc, 2ms, base::Fail("waiting for capacity report quorum"));
  RewardWindow w;
  monitor::Sample got = monitorSample(*s.svc, w);
  EXPECT_EQ(got.RoundStatus, kRoundNoPeer);
  EXPECT_EQ(got.RoundMillis, 2);
  EXPECT_EQ(got.RoundUnix, kGenesisTime + 1'000);
  EXPECT_EQ(got.QuorumWaitUnix, kGenesisTime + 1'000);
}

TEST_F(MonitorService, TheSampleOfARunningNode) {
  Svc s(node_);
  auto made = ledger::Ledger::New(ledger::testing::Devnet());
  ASSERT_TRUE(made) << made.error().Message();
  std::shared_ptr<ledger::Ledger> l = std::move(*made);
  // The clock stands in slot 100 of the seat network.
  FileRecord awaiting_block;
  // Its lease ends in slot 101, one after the current slot, so the record still counts. The one
  // below ends in slot 100 itself and is left out, although it is queued.
  awaiting_block.ID = "paid";
  awaiting_block.PaymentNonce = 1;
  awaiting_block.Lease.EndSlot = 101;
  FileRecord ended;
  ended.ID = "ended";
  ended.QueuedUpload = true;
  ended.Lease.EndSlot = 100;
  {
    std::lock_guard lk(s.svc->mu_);
    s.svc->ledger_ = l;
    s.svc->wallet_ = kitWallet();
    s.svc->files_ = std::make_shared<Catalog>();
    s.svc->files_->Files = {{"paid", awaiting_block}, {"ended", ended}};
  }
  // Only the opening took time, so the same 3 ms appear both as the open time and as the whole
  // acknowledgement time.
  recordShard(*s.svc, "peer2", 777, {.Open = 3ms}, base::Ok());
  observeRound(*s.svc, 12ms, base::Ok());
  monitorOf(*s.svc).events.queue.store(1500);
  monitorOf(*s.svc).events.confirmed.store(2500);
  RewardWindow w;
  const monitor::Sample got = monitorSample(*s.svc, w);
  EXPECT_EQ(got.Target, 2);
  EXPECT_EQ(got.ShardBytes, 777);
  EXPECT_EQ(got.OpenMillis, 3);
  EXPECT_EQ(got.AckMillis, 3);
  EXPECT_EQ(got.QueueMillis, 1500);
  EXPECT_EQ(got.ProofMillis, 2500);
  EXPECT_EQ(got.RoundMillis, 12);
  EXPECT_EQ(got.RoundStatus, kRoundNoPeer) << "the node has no peer";
  EXPECT_EQ(got.Peers, 0);
  EXPECT_EQ(got.Height, 0);
  EXPECT_EQ(got.LastBlockUnix, 0) << "no tip block";
  EXPECT_EQ(got.WaitBlock, 1) << "nonce 1 above the account's 0";
  EXPECT_EQ(got.WaitPayment, 0) << "its lease ends in the current slot";
  EXPECT_EQ(got.RewardSinceUnix, 0) << "the account is not welcomed";
  // The window doesn't start while the account is not welcomed, so a later sample can still open
  // it.
  EXPECT_FALSE(w.initialised);
}

// --- the reward window ---

class FakeHistory final : public RewardHistory {
 public:
  // Blocks and payouts are separate maps so that a test can store a block whose payouts can't be
  // read.
  std::map<uint64_t, ledger::Block> blocks;
  std::map<uint64_t, ledger::PayoutMap> payouts;
  std::pair<ledger::Block, bool> BlockAt(uint64_t h) const override {
    auto it = blocks.find(h);
    if (it == blocks.end()) return {ledger::Block{}, false};
    return {it->second, true};
  }
  std::pair<ledger::PayoutMap, bool> PayoutsAt(uint64_t h) const override {
    auto it = payouts.find(h);
    // The false flag tells a height that can't be read from one that is there but paid nobody.
    if (it == payouts.end()) return {ledger::PayoutMap{}, false};
    return {it->second, true};
  }
  // Block h at slot, listing hosts, paying each of paid one unit.
  void add(uint64_t h, uint64_t slot, std::vector<std::string> hosts,
           std::vector<std::string> paid) {
    ledger::Block b;
    b.Height = h;
    b.Slot = slot;
    for (auto& a : hosts) b.VerifiedHosts.push_back({.Address = a, .Bytes = 1});
    blocks[h] = b;
    ledger::PayoutMap p;
    for (auto& a : paid) p[a] = 1;
    payouts[h] = p;
  }
};

ledger::Config labChain() {
  ledger::Config g;
  g.ChainID = "ekv-lab-public-v2-monitor";
  g.EconomyVersion = 3;
  g.GenesisTime = kGenesisTime;
  return g;
}

TEST(RewardWindow, CountsCreditsMissesAndGaps) {
  const ledger::Config g = labChain();
  // The next slot expected starts at 100 and moves past each counted block. Block 4 doesn't move
  // it, so block 5 in slot 103 leaves a gap of slots 101 and 102. Block 7 moves it to 105, and
  // block 8 in slot 107 adds 105 and 106, four in all.
  FakeHistory h;
  // The window starts at height 2, slot 100.
  h.add(3, 100, {"me"}, {"me"});              // credit
  h.add(4, 101, {}, {});                      // no verified hosts: not counted
  h.add(5, 103, {"me", "other"}, {"other"});  // listed, paid nothing: missed; gap of 2
  h.add(6, 103, {"me"}, {"me"});              // slot already passed: not counted
  h.add(7, 104, {"other"}, {"other"});        // not listed: missed
  h.add(8, 107, {"me"}, {"me"});              // credit after a gap of 2
  RewardWindow w;
  monitor::Sample out;
  // The first sample only opens the window at its slot and height. Blocks up to height 2 are never
  // examined.
  w.sample(out, h, "me", 100, 2, g);
  EXPECT_EQ(out.RewardSinceUnix, kGenesisTime + 1'000);
  EXPECT_EQ(out.RewardCredits, 0);
  w.sample(out, h, "me", 108, 8, g);
  EXPECT_EQ(out.RewardSinceUnix, kGenesisTime + 1'000);
  EXPECT_EQ(out.RewardCredits, 2);
  EXPECT_EQ(out.RewardMissed, 2);
  EXPECT_EQ(out.RewardGaps, 4);
  // The credit comes from block 8 in slot 107 and is dated 1,080 s after genesis, where that slot
  // ends.
  EXPECT_EQ(out.LastCreditUnix, kGenesisTime + 1'080);
  EXPECT_EQ(w.cursor, 8u);
}

TEST(RewardWindow, ThirtyTwoBlocksPerSampleAndAShorterLedgerRestarts) {
  const ledger::Config g = labChain();
  FakeHistory h;
  // Heights 1 to 70 fall in slots 11 to 80 without a break. With the window opened at slot 11, no
  // gaps may appear.
  for (uint64_t i = 1; i <= 70; ++i) h.add(i, 10 + i, {"me"}, {"me"});
  RewardWindow w;
  monitor::Sample out;
  w.sample(out, h, "me", 11, 0, g);
  // One sample examines at most 32 blocks, so 70 blocks take three: 32, 32 and the remaining 6.
  // The fourth finds nothing new and must not count a block twice.
  const struct {
    uint64_t height;
    int64_t credits;
    uint64_t cursor;
  } steps[] = {{70, 32, 32}, {70, 64, 64}, {70, 70, 70}, {70, 70, 70}};
  for (const auto& st : steps) {
    w.sample(out, h, "me", 81, st.height, g);
    EXPECT_EQ(out.RewardCredits, st.credits);
    EXPECT_EQ(w.cursor, st.cursor);
  }
  EXPECT_EQ(out.RewardGaps, 0);

  // A replaced ledger, shorter than what was examined.
  w.sample(out, h, "me", 90, 40, g);
  EXPECT_EQ(out.RewardSinceUnix, kGenesisTime + 900);
  EXPECT_EQ(out.RewardCredits, 0);
  EXPECT_EQ(out.RewardMissed, 0);
  EXPECT_EQ(out.LastCreditUnix, 0);
  EXPECT_EQ(w.cursor, 40u);
  EXPECT_EQ(w.next_slot, 90u);

  // An unreadable block stops the sample there.
  FakeHistory holes;
  holes.add(41, 95, {"me"}, {"me"});
  // Stored in the block map alone, so height 42 has a block but no payouts.
  holes.blocks[42] = holes.blocks[41];
  holes.blocks[42].Slot = 96;
  w.sample(out, holes, "me", 97, 45, g);
  EXPECT_EQ(out.RewardCredits, 1);
  // The cursor stays on the last block examined in full, so the next sample takes up height 42
  // again and doesn't pass over it.
  EXPECT_EQ(w.cursor, 41u) << "block 42 has no payouts";
}

// --- the upload queue ---

TEST(MonitorQueue, CountsTheRecordsByTheirStep) {
  Svc s(nullptr);
  const uint64_t slot = 50;
  ledger::Transaction payment;
  auto record = [&](auto edit) {
    FileRecord r;
    // A lease ten slots ahead keeps expiry out of the picture, except in the case that sets the
    // end itself.
    r.Lease.EndSlot = slot + 10;
    edit(r);
    return r;
  };
  const struct {
    const char* name;
    FileRecord r;
    monitor::Sample want;  // the counts only
  } cases[] = {
      {"queued, not reserved",
       record([](FileRecord& r) { r.QueuedUpload = true; }),
       {.WaitPayment = 1}},
      {"reserved, flow uploading",
       record([](FileRecord& r) {
         // The ID links the record to the upload flow below, whose 30 acknowledged and 70 sent
         // bytes go into the totals.
         r.ID = "flowing";
         r.ReservedUpload = true;
       }),
       {.Uploading = 1, .AckBytes = 30, .SentBytes = 70}},
      {"pending payment, a download flow",
       record([&](FileRecord& r) {
         // This flow runs in the download direction, so it neither marks the record as uploading
         // nor adds its bytes. The pending payment is left waiting for a retry.
         r.ID = "downloading";
         r.PendingUpload = payment;
       }),
       {.Retry = 1}},
      {"reserved, every placement uploaded",
       record([](FileRecord& r) {
         r.ReservedUpload = true;
         r.Placements.resize(2);
         // Both placements are done, so what the record still waits for is its payment.
         r.UploadedShards = 2;
       }),
       {.WaitPayment = 1}},
      {"reserved, one piece left, step active",
       record([](FileRecord& r) {
         // There is no flow with this ID. The upload counts as running only because upload_active
         // answers true for it.
         r.ID = "active";
         r.ReservedUpload = true;
         r.Placements.resize(2);
         r.UploadedShards = 1;
       }),
       {.Uploading = 1}},
      {"reserved, nothing placed, idle",
       record([](FileRecord& r) { r.ReservedUpload = true; }),
       {.Retry = 1}},
      {"paid, nonce above the account's",
       record([](FileRecord& r) { r.PaymentNonce = 8; }),
       {.WaitBlock = 1}},
      {"paid, nonce confirmed", record([](FileRecord& r) { r.PaymentNonce = 7; }), {}},
      {"needs a quote",
       record([](FileRecord& r) {
         r.QueuedUpload = true;
         // Without this flag the record would equal the first case and wait for payment. The
         // deletion and lease cases below likewise spoil a queued record by one field.
         r.NeedsQuote = true;
       }),
       {}},
      {"being deleted",
       record([](FileRecord& r) {
         r.QueuedUpload = true;
         r.Deletion = FileDeletion{};
       }),
       {}},
      {"lease ending now",
       record([&](FileRecord& r) {
         r.QueuedUpload = true;
         r.Lease.EndSlot = slot;
       }),
       {}},
  };
  std::map<std::string, TransferSnapshot> flows;
  flows["flowing"] = {.acknowledged = 30, .direction = "upload", .bytes = 70};
  flows["downloading"] = {.acknowledged = 5, .direction = "download", .bytes = 9};
  monitorOf(*s.svc).setSources(MonitorSources{
      .snapshots = [&] { return std::optional(flows); },
      .upload_active = [](const std::string& id) { return id == "active"; },
  });
  auto counts = [](const monitor::Sample& m) {
    return std::vector<int64_t>{m.Uploading, m.WaitPayment, m.WaitBlock,
                                m.Retry,     m.SentBytes,   m.AckBytes};
  };
  monitor::Sample all;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileRecord r = c.r;
    // Records without an ID take the name of their case, which keeps the keys distinct when the
    // whole catalog is loaded at the end.
    if (r.ID.empty()) r.ID = c.name;
    {
      std::lock_guard lk(s.svc->mu_);
      s.svc->files_ = std::make_shared<Catalog>();
      s.svc->files_->Files[r.ID] = r;
    }
    monitor::Sample got;
    // The account's nonce is 7: a payment with nonce 8 still waits for a block, and one with 7 is
    // already confirmed.
    monitorQueue(*s.svc, got, 7, slot);
    EXPECT_EQ(counts(got), counts(c.want));
    all.Uploading += c.want.Uploading;
    all.WaitPayment += c.want.WaitPayment;
    all.WaitBlock += c.want.WaitBlock;
    all.Retry += c.want.Retry;
    all.SentBytes += c.want.SentBytes;
    all.AckBytes += c.want.AckBytes;
  }
  {
    // Loads the records together, so a count that one record overwrote instead of adding to would
    // show. The sums are 2 uploading, 2 waiting for payment, 1 for a block and 2 to retry.
    std::lock_guard lk(s.svc->mu_);
    s.svc->files_ = std::make_shared<Catalog>();
    for (const auto& c : cases) {
      FileRecord r = c.r;
      if (r.ID.empty()) r.ID = c.name;
      s.svc->files_->Files[r.ID] = r;
    }
  }
  monitor::Sample got;
  monitorQueue(*s.svc, got, 7, slot);
  EXPECT_EQ(counts(got), counts(all)) << "the whole catalog at once";
}

// --- the watcher ---

// A monitor server that takes every connection and holds it until the
// connection ends or the test lets it go.
class FakeServer {
 public:
  // The returned function keeps a pointer to this server, so the server must outlive the watcher
  // that calls it.
  MonitorConnect connect() {
    return [this](base::Context ctx, monitor::Config profile, monitor::StatusFunc status) {
      return serve(std::move(ctx), std::move(profile), std::move(status));
    };
  }
  size_t count() {
    std::lock_guard lk(mu_);
    return conns_.size();
  }
  std::string host(size_t i) {
    std::lock_guard lk(mu_);
    return conns_.at(i).host;
  }
  bool ended(size_t i) {
    std::lock_guard lk(mu_);
    // Looks at the context handed in by the watcher, not at the server's own cancel source, so it
    // tells whether the watcher has closed the connection.
    return conns_.at(i).ctx.Done();
  }
  void report(size_t i, std::string_view st) {
    monitor::StatusFunc f;
    {
      std::lock_guard lk(mu_);
      // The callback is copied out and called without the lock, so it can't deadlock by reaching
      // back into the server.
      f = conns_.at(i).status;
    }
    f(st);
  }
  // The client gives up while its context still runs.
  void giveUp(size_t i) {
    std::lock_guard lk(mu_);
    conns_.at(i).quit->Cancel();
  }

 private:
  struct Conn {
    std::string host;
    base::Context ctx;
    monitor::StatusFunc status;
    std::shared_ptr<base::CancelSource> quit;
  };
  base::Task<void> serve(base::Context ctx, monitor::Config profile, monitor::StatusFunc status) {
    // A source derived from the watcher's context ends the wait below in two ways: when the
    // watcher cancels, or when giveUp cancels this source alone.
    auto quit = std::make_shared<base::CancelSource>(ctx);
    {
      // The lock is confined to this block because the coroutine may resume on another thread, and
      // a mutex must be released by the thread that took it.
      std::lock_guard lk(mu_);
      conns_.push_back({profile.Hostname, ctx, std::move(status), quit});
    }
    co_await base::AsyncWaitDone(quit->Get(), base::kAsTuple);
  }
  std::mutex mu_;
  std::vector<Conn> conns_;
};

struct Watching {
  base::IoThreads io;
  base::FakeClock clock = base::FakeClock::AtUnix(kGenesisTime);
  MonitorLink link;
  FakeServer server;
  base::CancelSource stop;
  std::future<void> done;

  Watching() {
    // The 5 s back-off is measured on the fake clock, so a test passes it with Advance and not by
    // waiting.
    done = asio::co_spawn(io.Executor(), link.watch(stop.Get(), clock, server.connect(), 5s, 2ms),
                          asio::use_future);
  }
  ~Watching() {
    stop.Cancel();
    // The watcher uses the link, clock and server, so it must finish before they are destroyed. A
    // test that has already called get() leaves the future invalid, and waiting on it again is not
    // allowed.
    if (done.valid()) done.wait();
  }
  bool statusIs(std::string_view want) {
    return eventually([&] { return link.status() == want; });
  }
};

TEST(MonitorWatch, ConnectsRetriesAfterFiveSecondsAndFollowsChanges) {
  Watching w;
  w.link.set(std::nullopt, "off");
  // Real time, to give the watcher threads a chance to make a connection that should not happen.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(w.server.count(), 0u) << "no profile, no connection";

  w.link.set(profileOf(kHost), "waiting");
  ASSERT_TRUE(eventually([&] { return w.server.count() == 1; }));
  EXPECT_TRUE(w.statusIs("connecting"));
  EXPECT_EQ(w.server.host(0), kHost);
  w.server.report(0, "online");
  EXPECT_TRUE(w.statusIs("online"));

  // The client gives up: "retry", and the next connection only 5 s later.
  w.server.giveUp(0);
  ASSERT_TRUE(w.statusIs("retry"));
  EXPECT_TRUE(eventually([&] { return w.server.ended(0); }));
  // Stops 0.1 s short of the 5 s back-off. The further 100 ms below reach it exactly, and the
  // second connection must then come.
  w.clock.Advance(4'900ms);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(w.server.count(), 1u) << "within the back-off";
  w.clock.Advance(100ms);
  ASSERT_TRUE(eventually([&] { return w.server.count() == 2; }));
  EXPECT_TRUE(w.statusIs("connecting"));

  // A change ends the running connection at once and connects to the new
  // profile without waiting; the old connection's reports are not heard.
  w.link.set(profileOf(kOtherHost), "waiting");
  ASSERT_TRUE(eventually([&] { return w.server.ended(1); }));
  ASSERT_TRUE(eventually([&] { return w.server.count() == 3; }));
  EXPECT_EQ(w.server.host(2), kOtherHost);
  EXPECT_TRUE(w.statusIs("connecting"));
  // Connection 1 belongs to the profile just replaced. If its late report were heard, the link
  // would show "online" for a server that has not yet answered.
  w.server.report(1, "online");
  EXPECT_EQ(w.link.status(), "connecting");
  w.server.report(2, "online");
  EXPECT_TRUE(w.statusIs("online"));

  // A change during the back-off ends it at once too.
  w.server.giveUp(2);
  ASSERT_TRUE(w.statusIs("retry"));
  w.link.set(profileOf(kHost), "waiting");
  ASSERT_TRUE(eventually([&] { return w.server.count() == 4; }));

  // Removal: the connection ends and none follows.
  w.link.set(std::nullopt, "off");
  ASSERT_TRUE(eventually([&] { return w.server.ended(3); }));
  // Twice the back-off, so a retry left over from the removed profile would have come by now.
  w.clock.Advance(10s);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(w.server.count(), 4u);
  EXPECT_EQ(w.link.status(), "off");
}

TEST(MonitorWatch, TheEndOfTheNodeLeavesWaiting) {
  {
    Watching w;
    w.link.set(profileOf(kHost), "waiting");
    ASSERT_TRUE(eventually([&] { return w.server.count() == 1; }));
    w.server.report(0, "online");
    ASSERT_TRUE(w.statusIs("online"));
    w.stop.Cancel();
    // Waits for the watcher to return and rethrows what it may have thrown. The status is final
    // after this, so the check below needs no polling.
    w.done.get();
    EXPECT_TRUE(w.server.ended(0));
    EXPECT_EQ(w.link.status(), "waiting");
    // Stop then unlinks it.
    w.link.set(std::nullopt, "unsupported");
    EXPECT_EQ(w.link.status(), "unsupported");
  }
  {
    SCOPED_TRACE("during the back-off");
    Watching w;
    w.link.set(profileOf(kHost), "waiting");
    ASSERT_TRUE(eventually([&] { return w.server.count() == 1; }));
    w.server.giveUp(0);
    ASSERT_TRUE(w.statusIs("retry"));
    // Cancelling must also wake a watcher that sits in its back-off. The clock is never advanced
    // here, so otherwise get() would not return.
    w.stop.Cancel();
    w.done.get();
    EXPECT_EQ(w.link.status(), "waiting");
  }
}

}  // namespace
}  // namespace ekv::app
