/*
 * Runs the join and create flows on real temporary folders, through a file system that records
 * each operation and can fail at a chosen one. The crash tests first count the changes of an
 * undisturbed run, then repeat it with a power cut or SIGKILL at a given change and accept two
 * outcomes: nothing published, or a whole selection. For the kills the test binary starts itself
 * again, with OnboardChild.Join as the child's body. Fake onion starters stand in for Tor, one
 * answering at once and one staying silent.
 */
#include "app/onboarding/onboarding.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/distribution/distribution.hpp"
#include "app/lifecycle/lifecycle.hpp"
#include "app/lifecycle/testing.hpp"
#include "ledger/genesis.hpp"
#include "localfs/fault_fs.hpp"
#include "localfs/localfs.hpp"
#include "onion/tor.hpp"
#include "platform/base/pool.hpp"
#include "platform/json/json.hpp"
#include "relayhost/relayhost.hpp"
#include "support/folder_names.hpp"
#include "support/golden_lines.hpp"
#include "support/run_on.hpp"
#include "wallet/wallet.hpp"

namespace ekv::app {
namespace {

namespace fs = std::filesystem;
using localfs::testing::FaultFs;
using localfs::testing::Op;
using support::FolderNames;

// Just long enough to be accepted, so the successful creations test the lower bound of the length
// check too.
constexpr std::string_view kPassword = "correct-pony";  // 12 bytes

std::string golden(std::string_view name) {
  return support::GoldenText(fs::path(EKV_SOURCE_DIR "/src/app/onboarding/golden") / name);
}

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison with the golden text.
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A private-test desktop of a data folder with no network chosen yet, as
// construction leaves it: its record lives in data/"desktop-network".
struct Desktop {
  // The order of the members matters: svc uses disk, which wraps faults, and all of them work
  // inside dir. Destruction runs the other way, so the service goes first and the folder last.
  localfs::testing::TempDir dir{"ekv-onboard"};
  FaultFs faults;
  testing::SparseDisk disk{faults};
  std::unique_ptr<Service> svc;
  Desktop() { svc = open(); }
  fs::path data() const { return dir.path(); }
  fs::path root() const { return data() / "desktop-network"; }
  // Each call gives a further window on the same folders and file system, with its own memory of
  // what is selected.
  std::unique_ptr<Service> open() {
    ServiceOptions o;
    o.fs = &disk;
    o.desktop_root = root().string();
    o.desktop_data_dir = data().string();
    return std::make_unique<Service>(root().string(), std::move(o));
  }
};

// The pointer may be null for tests that do not count the stops.
base::Task<void> count(std::atomic<int>* stops) {
  if (stops) ++*stops;
  co_return;
}
base::Task<void> nothing() { co_return; }

// Takes its arguments by value, so the coroutine frame owns the host name whatever happens to the
// starter that made it.
base::Task<base::Result<OnionRun>> answer(std::string host, std::atomic<int>* stops) {
  OnionRun run;
  run.hostname = std::move(host);
  run.stop = [stops] { return count(stops); };
  run.done = [] { return nothing(); };
  co_return run;
}

// An onion service that answers at once with the host of a fixed key.
OnionStarter fixedOnion(std::string host, std::atomic<int>* stops = nullptr) {
  return [host, stops](base::Context, std::string) { return answer(host, stops); };
}

// A Tor that listens to nobody: it answers only once never ends.
base::Task<base::Result<OnionRun>> silence(base::Context never) {
  // Waits on the test's own source and not on the context of the start, so cancelling the start
  // does not wake it.
  co_await base::AsyncWaitDone(never, base::kAsTuple);
  co_return base::Fail(base::ErrCanceled);
}
OnionStarter silentOnion(base::CancelSource& never) {
  // Drops the context it is handed, which leaves the deadline around the start as the only way
  // out. The source is held by reference and has to outlive the starter and its task.
  return [&never](base::Context, std::string) { return silence(never.Get()); };
}

// Gives a host name in the proper form from a key of 32 equal bytes; the same n gives the same
// name, so tests can compare it.
std::string hostOf(uint8_t n) {
  const base::Bytes key(32, n);
  return onion::HostFromKey(key);
}

// Follows one choice through its three forms: the file on disk, the state of the running service,
// and what a second service reads at its start.
TEST(JoinTestNetwork, SavesTheInvitationAndTakesOverItsNetwork) {
  Desktop d;
  base::IoThreads io;
  auto st = support::RunOn(io, JoinTestNetwork(*d.svc, {}, golden("join.json")));
  ASSERT_TRUE(st) << st.error().Message();
  // The saved file is the parsed network encoded again, not the bytes that were passed in, hence
  // two golden files.
  EXPECT_EQ(slurp(d.root() / "active" / "invitation.json"), golden("invitation.json"));
  // Only the published selection is left in the root.
  EXPECT_EQ(FolderNames(d.root()), std::vector<std::string>{"active"});
  ASSERT_TRUE(d.svc->fixed_network_);
  EXPECT_EQ(d.svc->fixed_network_->transport, "tor-relay");
  // A joined network keeps its node data in the data folder itself; only the invitation lies under
  // "active".
  EXPECT_EQ(d.svc->DataDir(), d.data().string());
  // Joining hosts no relay, so no operator folder is handed over.
  EXPECT_TRUE(d.svc->managed_relay_.empty());
  // The export gives back what was saved.
  auto invite = NetworkInvite(*d.svc);
  ASSERT_TRUE(invite);
  EXPECT_EQ(*invite, golden("invitation.json"));

  // A later start of the desktop reads the same selection.
  Construction c;
  c.fs = &d.disk;
  c.settings.embedded_shared_profile = "null";
  c.executable = (d.data() / "app" / "kestrowin").string();
  // Built from the disk alone while the first service is still open, so a match shows that the
  // choice was really written.
  auto again = newPrivateTestDesktop(d.data().string(), c);
  ASSERT_TRUE(again) << again.error().Message();
  ASSERT_TRUE((*again)->fixed_network_);
  EXPECT_EQ((*again)->fixed_network_->genesis_id, d.svc->fixed_network_->genesis_id);
  EXPECT_EQ((*again)->DataDir(), d.data().string());
}

TEST(JoinTestNetwork, RefusalsLeaveNothingPublished) {
  base::IoThreads io;
  {
    // Too large: refused before the disk is looked at.
    Desktop d;
    std::atomic<int> calls{0};
    // Counts every file operation, reads included, and returns 0 to let each one proceed.
    d.faults.hook = [&](const Op&) {
      ++calls;
      return 0;
    };
    std::string big = golden("join.json");
    // One byte over the limit. The padding is spaces after the document, so size is the only thing
    // wrong with it.
    big.resize(1'048'577, ' ');
    auto st = support::RunOn(io, JoinTestNetwork(*d.svc, {}, big));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "network invitation is too large");
    EXPECT_EQ(calls.load(), 0);
  }
  {
    // The data folder holds a node of another network.
    Desktop d;
    // Puts a configuration where the join looks for a saved one; its network differs from that of
    // the golden invitation.
    fs::copy_file(std::string(EKV_SOURCE_DIR) + "/src/app/config/golden/devnet.json",
                  d.data() / "node.json");
    auto st = support::RunOn(io, JoinTestNetwork(*d.svc, {}, golden("join.json")));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(),
              "the invitation differs from the network saved with this wallet");
    EXPECT_FALSE(fs::exists(d.root() / "active"));
    // The comparison comes before selectionStage, so not even a setup folder was made.
    EXPECT_TRUE(FolderNames(d.root()).empty());
    EXPECT_FALSE(d.svc->fixed_network_);
  }
  {
    // Not a network profile at all: the profile check's own text.
    Desktop d;
    // Well-formed JSON with a number where the ID should be, so the refusal comes from the profile
    // check and leaves nothing behind.
    auto st = support::RunOn(io, JoinTestNetwork(*d.svc, {}, "{\"genesis_id\":1}"));
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Message().starts_with("invalid Kestrowin network profile: "))
        << st.error().Message();
    EXPECT_FALSE(fs::exists(d.root() / "active"));
  }
  {
    // Another window published first; this one is told to restart.
    Desktop d;
    Desktop* other = &d;
    // Opened before the first join, so its memory still says that nothing is selected. It gets
    // past that check and is stopped by the "active" folder on disk.
    std::unique_ptr<Service> second = other->open();
    ASSERT_TRUE(support::RunOn(io, JoinTestNetwork(*d.svc, {}, golden("join.json"))));
    auto st = support::RunOn(io, JoinTestNetwork(*second, {}, golden("join.json")));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(),
              "another Kestrowin instance selected a network; restart this window");
    // And the window that chose cannot choose again.
    auto again = support::RunOn(io, JoinTestNetwork(*d.svc, {}, golden("join.json")));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().Message(), "a network has already been selected");
    EXPECT_EQ(FolderNames(d.root()), std::vector<std::string>{"active"});
  }
}

TEST(JoinTestNetwork, AnsweredSelectionSurvivesAPowerCut) {
  Desktop d;
  base::IoThreads io;
  ASSERT_TRUE(support::RunOn(io, JoinTestNetwork(*d.svc, {}, golden("join.json"))));
  // The join has been answered by now, so both the file and the rename must already be durable.
  d.faults.PowerCut();
  EXPECT_EQ(slurp(d.root() / "active" / "invitation.json"), golden("invitation.json"));
}

// A first run without faults counts the changes; the loop then cuts a fresh desktop at each of
// them in turn.
TEST(JoinTestNetwork, PowerCutAtEveryChangeLeavesNoneOrAWholeSelection) {
  int changes = 0;
  {
    Desktop d;
    base::IoThreads io;
    ASSERT_TRUE(support::RunOn(io, JoinTestNetwork(*d.svc, {}, golden("join.json"))));
    for (const Op& op : d.faults.Ops()) changes += op.Changes() ? 1 : 0;
  }
  // Guards against a loop that passes because it had next to nothing to do.
  ASSERT_GT(changes, 2);
  for (int at = 1; at <= changes; ++at) {
    SCOPED_TRACE("cut at change " + std::to_string(at));
    Desktop d;
    base::IoThreads io;
    d.faults.FailAt(at, true);
    // Even a cut at the last change must refuse the join, since the answer is given only after
    // every change has succeeded.
    EXPECT_FALSE(support::RunOn(io, JoinTestNetwork(*d.svc, {}, golden("join.json"))));
    d.faults.PowerCut();
    // Takes the fault away again, so that the window opened below can write.
    d.faults.FailAt(0, false);
    // Both outcomes are allowed, because the cut may fall before or after the rename; a folder
    // without its full file is not.
    if (fs::exists(d.root() / "active")) {
      EXPECT_EQ(slurp(d.root() / "active" / "invitation.json"), golden("invitation.json"));
    } else {
      // Nothing was published: a new window joins.
      std::unique_ptr<Service> next = d.open();
      // The cut join may have left a setup folder behind. It must not get in the way of the next
      // one, which draws its own random name.
      auto st = support::RunOn(io, JoinTestNetwork(*next, {}, golden("join.json")));
      EXPECT_TRUE(st) << st.error().Message();
    }
  }
}

// These variables hand the child its data folder, the change to die at and the descriptor to
// answer on. Without the first one the child test skips itself.
constexpr const char* kChildData = "EKV_ONBOARD_CHILD_DATA";
constexpr const char* kChildAt = "EKV_ONBOARD_CHILD_AT";
constexpr const char* kChildFd = "EKV_ONBOARD_CHILD_FD";

// The child's half of the process tests: one window that joins the golden
// network, killed by SIGKILL at its n-th file change (none when 0). It
// writes the changes it made and 1 when the join was answered, 2 when it
// was refused.
TEST(OnboardChild, Join) {
  const char* data = std::getenv(kChildData);
  if (data == nullptr) GTEST_SKIP() << "run by the process tests";
  // spawnChild sets this together with the data folder, so it is read without a check for null.
  const int kill_at = std::atoi(std::getenv(kChildAt));
  const int ack = std::atoi(std::getenv(kChildFd));
  FaultFs faults;
  std::atomic<int> changes{0};
  faults.hook = [&](const Op& op) {
    // The counter is raised before it is compared, so its first value is 1 and a kill_at of 0
    // never matches.
    if (op.Changes() && ++changes == kill_at) ::raise(SIGKILL);
    return 0;
  };
  base::IoThreads io;
  ServiceOptions o;
  o.fs = &faults;
  o.desktop_root = (fs::path(data) / "desktop-network").string();
  o.desktop_data_dir = data;
  // Built without Desktop, because the folder belongs to the parent and must still be there after
  // this process has ended.
  Service svc(o.desktop_root, o);
  auto st = support::RunOn(io, JoinTestNetwork(svc, {}, golden("join.json")));
  const int made[2] = {changes.load(), st ? 1 : 2};
  // Sent only once the join has returned, so a child killed earlier sends nothing. _exit then
  // leaves without running destructors or the test runner's own ending.
  if (::write(ack, made, sizeof made) != sizeof made) ::_exit(4);
  ::_exit(0);
}

using Child = app::testing::SelfChild;

// Starts this test binary again for the one child test; a kill_at of 0 lets it run to its end.
Child spawnChild(const std::string& data, int kill_at) {
  return app::testing::SpawnSelf(
      "OnboardChild.Join",
      {std::string(kChildData) + "=" + data, std::string(kChildAt) + "=" + std::to_string(kill_at)},
      kChildFd);
}

// The defaults describe a child that died before it could answer.
struct Outcome {
  int answer = 0;  // 1 joined, 2 refused, 0 killed first
  int changes = 0;
  bool killed = false;
};

Outcome wait(Child c) {
  Outcome out;
  int made[2] = {0, 0};
  // Waits until the child has answered or its end of the channel is closed by its death. Anything
  // but a full answer leaves the defaults in place.
  if (::read(c.fd, made, sizeof made) == sizeof made) {
    out.changes = made[0];
    out.answer = made[1];
  }
  ::close(c.fd);
  const int status = app::testing::Reap(c.pid);
  out.killed = app::testing::KilledBySigkill(status);
  // Only two endings are expected, SIGKILL or a clean exit. A child that could not send its answer
  // exits with 4 and fails here.
  EXPECT_TRUE(out.killed || app::testing::ExitedCleanly(status)) << status;
  return out;
}

// Several rounds, because the two processes interleave differently each time.
TEST(JoinTestNetwork, TwoProcessesRacingForActiveExactlyOneWins) {
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    localfs::testing::TempDir dir{"ekv-onboard-race"};
    // Both children are started before either is waited for, otherwise they would simply run one
    // after the other.
    Child a = spawnChild(dir.path(), 0);
    Child b = spawnChild(dir.path(), 0);
    const Outcome x = wait(a);
    const Outcome y = wait(b);
    EXPECT_EQ((x.answer == 1) + (y.answer == 1), 1) << x.answer << " " << y.answer;
    // The loser has to report a refusal, whether it met "active" at the early check or only at its
    // rename.
    EXPECT_EQ((x.answer == 2) + (y.answer == 2), 1);
    const fs::path root = fs::path(dir.path()) / "desktop-network";
    EXPECT_EQ(slurp(root / "active" / "invitation.json"), golden("invitation.json"));
    // The loser's setup folder must be gone as well.
    EXPECT_EQ(FolderNames(root), std::vector<std::string>{"active"});
  }
}

// Killed at a random file change of its join: either nothing was published
// and the next window joins, or the whole selection stands. One that
// answered has its selection.
TEST(JoinTestNetwork, KilledJoinLosesNothingAcknowledged) {
  int changes = 0;
  {
    localfs::testing::TempDir dir{"ekv-onboard-kill"};
    const Outcome whole = wait(spawnChild(dir.path(), 0));
    ASSERT_EQ(whole.answer, 1);
    changes = whole.changes;
  }
  ASSERT_GT(changes, 2);
  // Seeded differently on each run; the trace below names the chosen point, so a failure can be
  // repeated.
  std::mt19937 rng(std::random_device{}());
  // The last change is always tried, as the point closest to the answer. Four random ones from 1
  // to changes follow and may repeat.
  std::vector<int> points{changes};
  for (int i = 0; i < 4; ++i) points.push_back(std::uniform_int_distribution<int>(1, changes)(rng));
  for (int at : points) {
    SCOPED_TRACE("killed at change " + std::to_string(at) + " of " + std::to_string(changes));
    localfs::testing::TempDir dir{"ekv-onboard-kill"};
    const Outcome k = wait(spawnChild(dir.path(), at));
    // Also holds for the last change: the child dies at it and never gets to answer.
    ASSERT_TRUE(k.killed);
    const fs::path root = fs::path(dir.path()) / "desktop-network";
    if (fs::exists(root / "active")) {
      EXPECT_EQ(slurp(root / "active" / "invitation.json"), golden("invitation.json"));
    } else {
      // SIGKILL runs no destructors, so the dead child's setup folder can still be there. The next
      // join has to succeed beside it.
      const Outcome next = wait(spawnChild(dir.path(), 0));
      EXPECT_EQ(next.answer, 1);
    }
  }
}

TEST(CreateTestNetwork, RefusalsBeforeAnyStage) {
  base::IoThreads io;
  {
    Desktop d;
    // No wallet was generated here, and that is checked before the password and the allocation.
    auto st = support::RunOn(io, CreateTestNetwork(*d.svc, {}, std::string(kPassword), 5));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(),
              "generate or restore your wallet and confirm the recovery phrase first");
  }
  struct Case {
    std::string password;
    int64_t gigabytes;
    std::string_view text;
  };
  // Each case breaks a single rule by the smallest step: 11 bytes where 12 are needed, 4 GB below
  // the minimum of 5, and 16,001 GB above the maximum of 16,000.
  const Case cases[] = {
      {"eleven-char", 5, "choose a local wallet password of at least 12 characters"},
      {std::string(kPassword), 4, "allocation must be 5 through 16000 decimal GB"},
      {std::string(kPassword), 16'001, "allocation must be 5 through 16000 decimal GB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.gigabytes) + " " + c.password);
    Desktop d;
    ASSERT_TRUE(support::RunOn(io, GenerateWallet(*d.svc, {})));
    auto st = support::RunOn(io, CreateTestNetwork(*d.svc, {}, c.password, c.gigabytes,
                                                   {.onion = fixedOnion(hostOf(21))}));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.text);
    // selectionStage creates the root, so its absence shows that the refusal came earlier.
    EXPECT_FALSE(fs::exists(d.root()));
  }
  {
    // A network chosen in this window: a create is refused.
    Desktop d;
    ASSERT_TRUE(support::RunOn(io, GenerateWallet(*d.svc, {})));
    ASSERT_TRUE(support::RunOn(io, JoinTestNetwork(*d.svc, {}, golden("join.json"))));
    // Makes sure that a wallet is pending after the join, so the creation gets as far as the check
    // for an existing selection.
    ASSERT_TRUE(support::RunOn(io, GenerateWallet(*d.svc, {})));
    auto st = support::RunOn(io, CreateTestNetwork(*d.svc, {}, std::string(kPassword), 5,
                                                   {.onion = fixedOnion(hostOf(21))}));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "a network has already been selected");
    EXPECT_EQ(FolderNames(d.root()), std::vector<std::string>{"active"});
  }
}

// A Tor that never publishes the onion service: creation fails at the
// readiness limit, removes its stage and lets op go.
TEST(CreateTestNetwork, ATorThatNeverAnswersEndsAtItsDeadline) {
  Desktop d;
  base::IoThreads io;
  ASSERT_TRUE(support::RunOn(io, GenerateWallet(*d.svc, {})));
  base::CancelSource never;
  OnionStarter silent = silentOnion(never);
  const auto began = std::chrono::steady_clock::now();
  auto st = support::RunOn(
      io, CreateTestNetwork(*d.svc, {}, std::string(kPassword), 5,
                            {.onion = silent, .tor_limit = std::chrono::milliseconds(300)}));
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::ErrTimeout)) << st.error().Message();
  // A loose bound for slow machines, yet well below the default limit of 30 seconds, so it also
  // shows that the 300 milliseconds given were used.
  EXPECT_LT(took, std::chrono::seconds(10));
  // The relay identity had already been written into the stage when the wait ended, so the cleanup
  // had files to remove here.
  EXPECT_TRUE(FolderNames(d.root()).empty());
  // op is free again: a join goes through at once.
  auto joined = support::RunOn(io, JoinTestNetwork(*d.svc, {}, golden("join.json")));
  EXPECT_TRUE(joined) << joined.error().Message();
  // Lets a silent start that is still waiting come to its end before the source goes away.
  never.Cancel();
}

// The same, ended by the caller (a window closing) before the limit.
TEST(CreateTestNetwork, ACallerThatEndsStopsThePreparation) {
  Desktop d;
  base::IoThreads io;
  ASSERT_TRUE(support::RunOn(io, GenerateWallet(*d.svc, {})));
  base::CancelSource never;
  OnionStarter silent = silentOnion(never);
  base::CancelSource window;
  // Cancels from a second thread, because RunOn blocks this one. With a limit of one hour, only
  // this cancel can end the creation in time.
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    window.Cancel();
  });
  auto st =
      support::RunOn(io, CreateTestNetwork(*d.svc, window.Get(), std::string(kPassword), 5,
                                           {.onion = silent, .tor_limit = std::chrono::hours(1)}));
  closer.join();
  ASSERT_FALSE(st);
  // A cancel must stay distinct from a timeout, though both end the same wait.
  EXPECT_TRUE(st.error().Is(base::ErrCanceled)) << st.error().Message();
  EXPECT_TRUE(FolderNames(d.root()).empty());
  never.Cancel();
}

TEST(PrepareHostedProfile, CreatedNetworkHasOneLocalRelayAndTheUsersIdentity) {
  localfs::testing::TempDir dir{"ekv-hosted"};
  testing::SparseDisk disk;
  base::IoThreads io;
  auto w = wallet::Wallet::Generate();
  ASSERT_TRUE(w);
  // prepareHostedProfile works in a stage that its caller has made, so the test plays that part.
  const std::string stage = dir.Path(".setup-1");
  ASSERT_TRUE(localfs::PrivateDir(stage));
  std::atomic<int> stops{0};
  const base::SystemClock& clock = base::SystemClock::Instance();
  // Read before the call to give a lower bound for the genesis time.
  const int64_t before = clock.UnixSeconds();
  auto profile = support::RunOn(
      io, prepareHostedProfile({}, stage, *w, std::string(kPassword), 5 * kBytesPerGB, "ekv-lab-",
                               disk, clock, fixedOnion(hostOf(21), &stops)));
  ASSERT_TRUE(profile) << profile.error().Message();
  EXPECT_EQ(stops.load(), 1);  // started only to learn the host name

  auto net = validatedSharedNetwork(base::AsBytes(*profile));
  ASSERT_TRUE(net) << net.error().Message();
  // Reads the identity that the preparation left in the operator folder; the relay address in the
  // profile must carry the peer ID of that very key.
  auto seed = relayhost::Identity(stage + "/operator", false);
  ASSERT_TRUE(seed);
  const std::string relay = "/ip4/127.0.0.1/tcp/31082/p2p/" + relayhost::PeerID(*seed)->ToString();
  EXPECT_EQ(net->transport, "tor-relay");
  EXPECT_EQ(net->onion_host, hostOf(21));
  EXPECT_EQ(net->bootstrap, std::vector<std::string>{relay});
  EXPECT_EQ(net->relays, std::vector<std::string>{relay});
  auto identity = w->DeriveKey(wallet::kContextP2PIdentity, {});
  ASSERT_TRUE(identity);
  // The authority is the user's own wallet identity, not the relay's key.
  EXPECT_EQ(net->authority_peer_id, relayhost::PeerID(identity->view())->ToString());
  EXPECT_EQ(net->version, 6);
  const ledger::Config& g = net->ledger;
  EXPECT_TRUE(g.ChainID.starts_with("ekv-lab-"));
  // The prefix has 8 characters and the random part 32.
  EXPECT_EQ(g.ChainID.size(), 8u + 32u);
  EXPECT_EQ(g.GenesisTime % 10, 0);
  // Both sides are rounded down to ten seconds. Compared with the unrounded time, a correct value
  // could look too early: 1000 against 1007.
  EXPECT_GE(g.GenesisTime, before / 10 * 10);
  EXPECT_TRUE(g.CommitteeAddresses.empty());
  EXPECT_TRUE(g.TestStarter.empty());
  EXPECT_EQ(g.EconomyVersion, 0);
  const crypto::Ed25519PublicKey key = w->PublicKey();
  EXPECT_EQ(g.ValidatorPublicKey, base::Bytes(key.begin(), key.end()));
  // Computed afresh from the profile's ledger, which would expose a field changed after the ID had
  // been set.
  EXPECT_EQ(net->genesis_id, ledger::GenesisID(g));

  // The signer's folder is complete, its configuration bound to the profile.
  const fs::path signer = fs::path(stage) / "signer";
  // The exact list also shows that no temporary name was left in the finished folder.
  EXPECT_EQ(FolderNames(signer),
            (std::vector<std::string>{"ledger.json", "node.json", "vault.dat", "wallet.enc"}));
  EXPECT_EQ(FolderNames(stage), (std::vector<std::string>{"operator", "signer"}));
  LocalConfig cfg;
  ASSERT_TRUE(decodeConfig(base::AsBytes(slurp(signer / "node.json")), cfg));
  EXPECT_EQ(cfg.version, 2);
  EXPECT_EQ(cfg.allocation, 5 * kBytesPerGB);
  EXPECT_TRUE(cfg.allow_private);
  // The fixed port of the provisional configuration must have been replaced. Port 0 lets the
  // system choose a free one.
  EXPECT_EQ(cfg.listen, (std::vector<std::string>{"/ip4/0.0.0.0/tcp/0", "/ip6/::/tcp/0"}));
  EXPECT_EQ(*json::Encode(cfg.network), *json::Encode(*net));
  // The wallet must open with the password given at creation, since CreateTestNetwork opens it
  // again right after publishing.
  auto loaded = wallet::Load((signer / "wallet.enc").string(), kPassword);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->Address(), w->Address());

  // The same folder again: the lab data there stays.
  auto second = prepareWalletNetwork(*w, kPassword, 5 * kBytesPerGB, signer.string(), {}, {relay},
                                     {relay}, hostOf(21), "ekv-lab-", disk, clock);
  // Refused at the first look at the target, before a temporary folder is made beside it.
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "refusing to replace existing lab data");
}

// A crash at any change of the lab folder's preparation leaves no folder
// or a whole one under the target's name.
TEST(PrepareWalletNetwork, PowerCutLeavesNoTargetOrAWholeOne) {
  auto w = wallet::Wallet::Generate();
  ASSERT_TRUE(w);
  const std::string relay =
      "/ip4/127.0.0.1/tcp/31082/p2p/12D3KooWBEfNkTMvcAWFLnm5nsbdtBHrcfTsB2VhhAMoby6UawVn";
  const base::SystemClock& clock = base::SystemClock::Instance();
  // The call is synchronous, so it needs no I/O threads. The wallet is shared by all rounds, while
  // each round brings its own folder and disk.
  auto prepare = [&](localfs::FileSystem& disk, const std::string& target) {
    return prepareWalletNetwork(*w, kPassword, 5 * kBytesPerGB, target, {}, {relay}, {relay},
                                hostOf(21), "ekv-lab-", disk, clock);
  };
  int changes = 0;
  {
    localfs::testing::TempDir dir{"ekv-lab"};
    FaultFs faults;
    testing::SparseDisk disk{faults};
    // The parent "lab" does not exist yet, so the changes counted here include making it.
    ASSERT_TRUE(prepare(disk, dir.Path("lab/signer")));
    for (const Op& op : faults.Ops()) changes += op.Changes() ? 1 : 0;
  }
  ASSERT_GT(changes, 4);
  for (int at = 1; at <= changes; ++at) {
    SCOPED_TRACE("cut at change " + std::to_string(at));
    localfs::testing::TempDir dir{"ekv-lab"};
    FaultFs faults;
    testing::SparseDisk disk{faults};
    faults.FailAt(at, true);
    EXPECT_FALSE(prepare(disk, dir.Path("lab/signer")));
    faults.PowerCut();
    const fs::path target = dir.Path("lab/signer");
    // There is no else branch: a missing target is the other permitted outcome, and what a cut
    // leaves under a temporary name is not examined.
    if (fs::exists(target)) {
      EXPECT_EQ(FolderNames(target),
                (std::vector<std::string>{"ledger.json", "node.json", "vault.dat", "wallet.enc"}));
      LocalConfig cfg;
      // A full list of names is not enough: the configuration must decode and the wallet must open
      // with its password.
      EXPECT_TRUE(decodeConfig(base::AsBytes(slurp(target / "node.json")), cfg));
      EXPECT_TRUE(wallet::Load((target / "wallet.enc").string(), kPassword));
    }
  }
}

}  // namespace
}  // namespace ekv::app
