/*
 * Checks the saved route, its effect on a node and the texts shown for records, from pure tables
 * up to real nodes passing pieces through a third one. Saved content is compared with golden files
 * instead of the encoder under test, so an error shared by writing and reading still shows. Svc
 * bundles a service, a fault-injecting disk and an optional node for the tests that need them. The
 * failure tests arm that disk just before a save and then look at service, node and file together,
 * since the three must agree on "tor". The last part builds records by hand and checks their
 * routes and status lines.
 */
#include "app/route/route.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <cerrno>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "localfs/fault_fs.hpp"
#include "localfs/localfs.hpp"
#include "p2p/node.hpp"
#include "p2p/testing.hpp"
#include "p2p/testing_nodes.hpp"
#include "platform/base/pool.hpp"
#include "platform/crypto/crypto.hpp"
#include "support/golden_lines.hpp"
#include "support/run_on.hpp"

namespace ekv::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The genesis the golden files name (golden/file_transport.py).
const std::string kGenesis =
    std::string("0123456789abcdef") + "0123456789abcdef" + "0123456789abcdef" + "0123456789abcdef";
// As long as kGenesis, so content naming it has the right form and differs just in the network it
// is bound to.
const std::string kOtherGenesis(64, 'e');

// A missing or empty golden file is reported here by name, instead of surfacing later as a
// puzzling mismatch.
std::string golden(std::string_view name) {
  std::string text = support::GoldenText(fs::path(EKV_SOURCE_DIR "/src/app/route/golden") / name);
  EXPECT_FALSE(text.empty()) << name;
  return text;
}

// A service on a network of kGenesis, its files through a fault file system
// that fails nothing until told, and, when running, a loopback node.
struct Svc {
  // Members are destroyed in reverse order, so the service goes before the disk it points to and
  // before the threads that ran its work. Keep dir and disk above svc.
  localfs::testing::TempDir dir{"ekv-route"};
  localfs::testing::FaultFs disk;
  base::IoThreads io;
  std::unique_ptr<Service> svc;
  std::shared_ptr<p2p::Node> node;

  explicit Svc(bool public_net = true, bool running = true) {
    fs::create_directory(dir.Path("node"));
    ServiceOptions o;
    o.public_testnet = public_net;
    o.fs = &disk;
    svc = std::make_unique<Service>(dir.Path("node"), std::move(o));
    {
      // The route code reads the genesis under mu_, so the test writes it under mu_ too.
      std::lock_guard lk(svc->mu_);
      svc->cfg_.network.genesis_id = kGenesis;
    }
    if (running) start();
  }
  // The service lets go of the node first, under its lock, and then the node is closed on the io
  // threads, which are still running at this point. Without a node there is nothing to close.
  ~Svc() {
    if (!node) return;
    {
      std::lock_guard lk(svc->mu_);
      svc->node_.reset();
    }
    (void)support::RunOn(io, node->Close());
  }
  // A separate void method because gtest's ASSERT macros return from the function they stand in,
  // which a constructor doesn't allow.
  void start() {
    auto made =
        support::RunOn(io, p2p::Node::New({}, p2p::testing::loopback("ekv-route-test", kGenesis)));
    ASSERT_TRUE(made) << made.error().Message();
    node = *made;
    std::lock_guard lk(svc->mu_);
    svc->node_ = node;
  }
  std::string path() const { return dir.Path("node/file-transport-v1"); }
  // Writes without going through disk, so preparing a file neither uses up an armed fault nor
  // depends on one.
  void put(std::string_view content) const {
    ASSERT_TRUE(localfs::AtomicWrite(path(), base::AsBytes(content)));
  }
  // Gives nullopt for a failed read of whatever kind, which the tests take as no saved preference.
  // Its limit is 1024 bytes, wider than the 256 of the code under test.
  std::optional<std::string> saved() const {
    auto got = localfs::Read(path(), 1024);
    if (!got) return std::nullopt;
    return std::string(got->begin(), got->end());
  }
  // Both handlers of the node's file relay service are registered.
  bool relaying() const {
    // The two handlers must come and go together, so one without the other fails the test even
    // where the caller expects false.
    const std::vector<std::string> p = node->Host()->Protocols();
    const bool hop = std::ranges::find(p, node->relayHopID()) != p.end();
    const bool end = std::ranges::find(p, node->relayEndID()) != p.end();
    EXPECT_EQ(hop, end);
    return hop && end;
  }
  // Runs the whole change on the io threads and waits for its end, so a test can look at file,
  // node and service right after it.
  base::Status set(std::string route) {
    return support::RunOn(io,
                          SetFileTransport(*svc, base::Context::Background(), std::move(route)));
  }
};

TEST(FileRoute, SavedContentTable) {
  // No node is started: reading the file needs just a directory, a genesis and a file system.
  Svc s(true, false);
  // The near misses each change one thing about valid content, such as a capital, a line break or
  // the genesis, and must give "tor". Parsing compares whole texts, so being close counts for
  // nothing.
  const struct {
    const char* name;
    std::optional<std::string> content;  // none: no file
    const char* want;
  } cases[] = {
      {"no file", std::nullopt, "tor"},
      {"tor", golden("tor"), "tor"},
      {"auto", golden("auto"), "auto"},
      {"relay", golden("relay"), "relay"},
      {"the older auto-direct", golden("auto-direct"), "auto"},
      {"the older direct", golden("direct"), "tor"},
      {"another genesis", "v2:relay:" + kOtherGenesis, "tor"},
      {"a trailing line break", golden("relay") + "\n", "tor"},
      {"tor with a line break", "tor\n", "tor"},
      {"capitals", "v2:Relay:" + kGenesis, "tor"},
      {"no version", "relay:" + kGenesis, "tor"},
      {"no genesis", "v2:relay:", "tor"},
      {"empty", "", "tor"},
      {"over the limit", golden("relay") + std::string(256, ' '), "tor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The error code form doesn't throw when there is no file to remove, as in the first case.
    std::error_code ec;
    fs::remove(s.path(), ec);
    if (c.content) s.put(*c.content);
    EXPECT_EQ(readFileTransport(s.dir.Path("node"), kGenesis, s.disk), c.want);
  }
  // A directory in the file's place makes the read itself fail, where the table above mostly tests
  // content that reads well but doesn't match.
  fs::remove(s.path());
  fs::create_directory(s.path());
  EXPECT_EQ(readFileTransport(s.dir.Path("node"), kGenesis, s.disk), "tor") << "a folder";

  // What a save writes, against the independent encoder.
  localfs::testing::TempDir out("ekv-route-save");
  for (const char* route : {"tor", "auto", "relay"}) {
    ASSERT_TRUE(saveFileTransport(out.path(), route, kGenesis, localfs::Os()));
    auto bytes = localfs::Read(out.Path("file-transport-v1"), 1024);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), golden(route)) << route;
  }
}

TEST(FileRoute, LoadingOnARunningNode) {
  // relay is the state after loading. Since the service is switched on before each load, false
  // proves that loading turned it off, and true on the private network proves that loading
  // returned before touching the node.
  const struct {
    const char* name;
    bool public_net;
    std::optional<std::string> content;
    const char* want;
    bool relay;  // the relay service afterwards; it was on before
    const char* shown;
  } cases[] = {
      {"auto-direct turns the relay on", true, golden("auto-direct"), "auto", true, "auto"},
      {"relay", true, golden("relay"), "relay", true, "relay"},
      {"direct goes by Tor", true, golden("direct"), "tor", false, "tor"},
      {"another network's relay", true, "v2:relay:" + kOtherGenesis, "tor", false, "tor"},
      {"no file", true, std::nullopt, "tor", false, "tor"},
      {"a private network leaves the relay alone", false, golden("relay"), "tor", true,
       "unsupported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Svc s(c.public_net);
    if (c.content) s.put(*c.content);
    // Must come before the load, or a route that leaves the relay off would look the same as one
    // that turns it off.
    s.node->SetRelayFiles(true);
    EXPECT_EQ(loadFileTransport(*s.svc), c.want);
    EXPECT_EQ(currentFileRoute(*s.svc), c.want);
    EXPECT_EQ(s.relaying(), c.relay);
    EXPECT_EQ(GetFileTransport(*s.svc), c.shown);
    // On a private network the node's default is never set by loading, so it isn't compared there.
    if (c.public_net) {
      EXPECT_EQ(s.node->FileRoute(), c.want) << "the lanes' default";
    }
  }
  // The network is public here, so "unsupported" can come just from the absent node.
  Svc stopped(true, false);
  EXPECT_EQ(GetFileTransport(*stopped.svc), "unsupported");
}

TEST(FileRoute, ChangingTheRoute) {
  Svc s;
  const struct {
    const char* route;
    const char* saved;
    bool relay;
  } steps[] = {{"relay", "relay", true}, {"tor", "tor", false}, {"auto", "auto", true}};
  for (const auto& c : steps) {
    SCOPED_TRACE(c.route);
    auto st = s.set(c.route);
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(s.saved(), golden(c.saved));
    EXPECT_EQ(s.relaying(), c.relay);
    EXPECT_EQ(GetFileTransport(*s.svc), c.route);
    EXPECT_EQ(s.node->FileRoute(), c.route);
    const std::vector<std::string> log = s.svc->logLines();
    ASSERT_FALSE(log.empty());
    // Skips the ten characters that stand before the message in a log line.
    EXPECT_EQ(log.back().substr(10), std::string("My Files mode: ") + c.route +
                                         ". Wallet and consensus remain on the private mesh.");
    // Loading resets the route to "tor" before reading the file, so getting the same route back
    // shows that it came from disk and not from memory.
    EXPECT_EQ(loadFileTransport(*s.svc), c.route) << "read back as saved";
  }

  // Refusals change nothing.
  Svc priv(false);
  Svc stopped(true, false);
  // The cases also fix the order of the checks. "Relay" on a stopped service gives the error about
  // the name and not the one about starting the node, so names are checked first.
  const struct {
    const char* name;
    Svc* at;
    const char* route;
    const char* want;
  } refused[] = {
      {"a capital", &s, "Relay", "choose Tor, Auto or Relay only"},
      {"an old marker", &s, "direct", "choose Tor, Auto or Relay only"},
      {"empty", &s, "", "choose Tor, Auto or Relay only"},
      {"a capital, not running", &stopped, "Relay", "choose Tor, Auto or Relay only"},
      {"not running", &stopped, "relay", "unlock and start the node first"},
      {"a private network", &priv, "relay",
       "file route selection requires a public test network profile"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto st = c.at->set(c.route);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.want);
    // s keeps "auto" from its last step. The other two never had a route set, and an empty route
    // reads as "tor".
    EXPECT_EQ(currentFileRoute(*c.at->svc), c.at == &s ? "auto" : "tor");
  }
  EXPECT_EQ(s.saved(), golden("auto"));
  EXPECT_FALSE(priv.saved());
}

TEST(FileRoute, AFailedSaveFallsBackToTor) {
  {
    SCOPED_TRACE("the write fails");
    Svc s;
    s.put(golden("auto"));
    // Calls() counts what the disk has done so far, so one more is the first operation of the
    // coming save. The fault hits once, so removing the old file afterwards works.
    s.disk.FailAt(s.disk.Calls() + 1, false);
    auto st = s.set("relay");
    ASSERT_FALSE(st);
    // The original error must stay recognisable inside the wrapped one, while its message starts
    // with the text meant for the user.
    EXPECT_TRUE(st.error().Is(localfs::testing::ErrInjected)) << st.error().Message();
    EXPECT_TRUE(st.error().Message().starts_with("Tor active. Could not save file mode: "))
        << st.error().Message();
    EXPECT_EQ(currentFileRoute(*s.svc), "tor");
    EXPECT_FALSE(s.relaying());
    EXPECT_EQ(s.node->FileRoute(), "tor");
    // The old "auto" has to be gone, not just unused. Otherwise the load below would bring it back
    // although the user was told that Tor is active.
    EXPECT_FALSE(s.saved()) << "no saved preference is left";
    EXPECT_EQ(loadFileTransport(*s.svc), "tor");
  }
  {
    SCOPED_TRACE("the old file cannot be removed either");
    Svc s;
    s.put(golden("auto"));
    // Matches removal of the preference file alone, by kind and name, so other disk operations
    // aren't refused by it. Together with the fault armed below, both the save and the cleanup
    // fail.
    s.disk.hook = [](const localfs::testing::Op& op) {
      return op.kind == localfs::testing::Op::kRemove && op.path.filename() == "file-transport-v1"
                 ? EACCES
                 : 0;
    };
    s.disk.FailAt(s.disk.Calls() + 1, false);
    auto st = s.set("relay");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(),
              "Tor active now. Previous file preference could not be cleared. Check settings on "
              "restart.");
    EXPECT_EQ(currentFileRoute(*s.svc), "tor");
    EXPECT_FALSE(s.relaying());
    // Service and node are on "tor" while the disk still says "auto". That gap is why the message
    // asks the user to check the settings on restart.
    EXPECT_EQ(s.saved(), golden("auto"));
    s.disk.hook = nullptr;
    EXPECT_EQ(loadFileTransport(*s.svc), "auto") << "read again at the next start";
  }
}

TEST(FileRoute, SaveSurvivesPowerCutsAndSigkill) {
  localfs::testing::TempDir root("ekv-route-cut");
  for (bool keep : {false, true}) {
    // n moves the crash one disk operation further each time, so the save is cut at every step it
    // takes. The loop ends at the first n beyond its last operation, where no fault fires.
    for (int n = 1;; ++n) {
      SCOPED_TRACE(base::Sprintf("keep %d, crash at %d", keep, n));
      const std::string dir = root.Path(base::Sprintf("cut-%d-%d", keep, n));
      // Each round starts from a fully saved "auto" in its own directory, so a cut round can't
      // affect the next and "auto" is the one old value allowed afterwards.
      ASSERT_TRUE(saveFileTransport(dir, "auto", kGenesis, localfs::Os()));
      localfs::testing::FaultFs disk;
      disk.FailAt(n, true);
      const bool acked = saveFileTransport(dir, "relay", kGenesis, disk).has_value();
      const bool crashed = disk.Fired();
      // Gives the same answer for all pending changes, so the outer loop covers both extremes:
      // with keep false none is kept, with keep true all are.
      disk.PowerCut([&](size_t, const localfs::testing::Pending&) { return keep; });
      const std::string got = readFileTransport(dir, kGenesis, localfs::Os());
      // A save that reported success without a crash must survive the power cut. In the other
      // rounds the old or the new route may be there, but not "tor", which is what a torn or
      // missing file would read as.
      if (acked && !crashed) {
        EXPECT_EQ(got, "relay") << "an acknowledged route was lost";
      } else {
        EXPECT_TRUE(got == "auto" || got == "relay") << got;
      }
      if (!crashed) break;
    }
  }

  // Killed while saving route after route: the file always holds the last
  // acknowledged route or the one after it, whole.
  static const char* const kCycle[] = {"tor", "auto", "relay"};
  // A fixed seed gives the same random sequence in each run of the test.
  std::mt19937_64 rng(57);
  const std::string dir = root.Path("killed");
  ASSERT_TRUE(saveFileTransport(dir, "tor", kGenesis, localfs::Os()));
  // The number of the save known to be on disk. Save i writes kCycle[i % 3], so 0 stands for the
  // "tor" written just above.
  uint64_t floor = 0;
  int kills = 0;
  for (int trial = 0; trial < 30; ++trial) {
    const uint64_t first = floor + 1;
    localfs::testing::Killed k = localfs::testing::RunAndKill(
        [&](const std::function<void(uint64_t)>& ack) {
          for (uint64_t i = first; i < first + 1000; ++i) {
            // A failed save leaves the child with code 1, which the exit code check below tells
            // apart from a kill.
            if (!saveFileTransport(dir, kCycle[i % 3], kGenesis, localfs::Os())) ::_exit(1);
            ack(i);
          }
        },
        std::chrono::microseconds(20000), rng);
    ASSERT_EQ(k.exit_code, 0);
    kills += k.finished ? 0 : 1;
    // A child killed before its first acknowledgement leaves the number from the trial before.
    const uint64_t acked = k.acked.empty() ? floor : k.acked.back();
    auto bytes = localfs::Read(dir + "/file-transport-v1", 1024);
    ASSERT_TRUE(bytes) << "trial " << trial;
    const std::string text(bytes->begin(), bytes->end());
    // A kill can fall between a finished save and its acknowledgement, so one route further is
    // allowed. With 4 acknowledged the file holds "auto", or "relay" if save 5 got through.
    // Neighbours in the cycle differ, so the text tells which, and the next trial starts after it.
    const std::string last = golden(kCycle[acked % 3]), next = golden(kCycle[(acked + 1) % 3]);
    ASSERT_TRUE(text == last || text == next) << "trial " << trial << ": " << text;
    floor = text == last ? acked : acked + 1;
  }
  // Trials that finish before the kill prove little, so more than 20 of the 30 must really have
  // been cut short.
  EXPECT_GT(kills, 20);
}

// The service's node S, a hop H and an end E with a vault; S and E each
// connected to H only, and both others relay files.
class RelayRoute : public p2p::testing::NodeFixture {
 protected:
  void SetUp() override {
    // Taken before any node starts, so the time limit in straight() errs on the early side.
    started_ = std::chrono::steady_clock::now();
    src_ = start(p2p::testing::lan(1));
    hop_ = start(p2p::testing::lan(2));
    p2p::NodeConfig cfg = p2p::testing::lan(3);
    cfg.Deroz = vault(26);
    ASSERT_TRUE(cfg.Deroz);
    end_ = start(cfg);
    // Names S by its own ID and not H's, although the pieces reach E by way of H.
    ASSERT_TRUE(end_->SetWriteAllowlist({src_->ID()}));
    // S and E are deliberately not connected to each other. A direct link made here would make
    // straight() true from the start.
    ASSERT_TRUE(connect(src_, hop_));
    ASSERT_TRUE(connect(end_, hop_));
    hop_->SetRelayFiles(true);
    end_->SetRelayFiles(true);
    fs::create_directory(dir_.Path("node"));
    ServiceOptions o;
    o.public_testnet = true;
    svc_ = std::make_unique<Service>(dir_.Path("node"), std::move(o));
    // Held to the end of SetUp, covering both the genesis and the node that the service reads
    // under it.
    std::lock_guard lk(svc_->mu_);
    svc_->cfg_.network.genesis_id = kGenesis;
    svc_->node_ = src_;
  }
  void TearDown() override {
    // The service gives up its reference, while src_ still holds the node for the fixture to deal
    // with.
    std::lock_guard lk(svc_->mu_);
    svc_->node_.reset();
  }
  // A connection from S to E means a piece went straight, but only until the
  // peer exchange dials known peers itself, 30 s after the nodes start.
  bool straight() const {
    // After 25 s this gives false without looking at the connection, five seconds ahead of the
    // point where a direct link proves nothing.
    return std::chrono::steady_clock::now() < started_ + 25s && src_->connected(end_->Host()->Id());
  }
  std::chrono::steady_clock::time_point started_;
  std::unique_ptr<Service> svc_;
  std::shared_ptr<p2p::Node> src_, hop_, end_;
};

TEST_F(RelayRoute, OneHundredMebibytesOfPiecesGoThroughTheThirdNode) {
  ASSERT_TRUE(loop_.Run(SetFileTransport(*svc_, {}, "relay")));
  // Taken after the route is set, since the context keeps the route of the moment it is made. The
  // 600 s cover all puts and the fetch together.
  const p2p::TransferContext ctx = withFileTransport(*svc_, base::WithTimeout(600s));
  base::Bytes piece(p2p::kMaxShard);
  std::vector<std::string> hashes;
  for (int i = 0; i < 25; ++i) {
    // New random bytes each time give each piece its own hash, so E can't answer for one piece
    // with another it already has.
    ASSERT_TRUE(crypto::RandomBytes(piece));
    auto put = loop_.Run(src_->Put(ctx, end_->ID(), piece));
    ASSERT_TRUE(put) << "piece " << i << ": " << put.error().Message();
    ASSERT_FALSE(straight()) << "piece " << i << " went straight to E";
    hashes.push_back(p2p::hashData(piece));
  }
  // Fetches the last piece because the buffer still holds its bytes to compare with. The replica
  // names E as the source, so the way back is tested too.
  auto got = loop_.Run(src_->FetchProgress(ctx, hashes.back(), {p2p::Replica{end_->ID(), {}}}, {}));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, piece);
  EXPECT_FALSE(straight()) << "the fetch went straight to E";
}

FileRecord placedUnder(std::string file_mode) {
  FileRecord r;
  // Compared before the next line moves file_mode away; the other order would read a moved-from
  // string.
  r.DirectFiles = file_mode == "direct";
  r.FileMode = std::move(file_mode);
  return r;
}

TEST(FileRoute, TheRouteOfARecordsTransfer) {
  // route is where the pieces go now and paused whether they must wait. Among these, just "relay"
  // under "tor" waits: "auto" falls back to Tor, while "direct" and an empty mode go by Tor
  // whatever the current route.
  const struct {
    const char* placed;  // FileMode
    const char* current;
    const char* route;
    bool paused;
  } cases[] = {
      {"auto", "tor", "tor", false},
      {"auto", "auto", "auto", false},
      {"auto", "relay", "auto", false},
      {"auto-direct", "tor", "tor", false},
      {"auto-direct", "relay", "auto", false},
      {"relay", "tor", "relay", true},
      {"relay", "auto", "relay", false},
      {"relay", "relay", "relay", false},
      {"tor", "relay", "tor", false},
      {"direct", "auto", "tor", false},
      {"", "relay", "tor", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Sprintf("placed under %s, now %s", c.placed, c.current));
    const FileRecord r = placedUnder(c.placed);
    EXPECT_EQ(activeUploadMode(r, c.current), c.route);
    EXPECT_EQ(fileRoutePaused(r, c.current), c.paused);
  }

  // A transfer keeps the route of its making.
  Svc s;
  // The first context is made under "relay" and read after the change to "tor". It still says
  // "relay", so a transfer in progress doesn't switch routes midway, while a new context gets
  // "tor".
  ASSERT_TRUE(s.set("relay"));
  const p2p::TransferContext relayed = withFileTransport(*s.svc, base::Context::Background());
  ASSERT_TRUE(s.set("tor"));
  EXPECT_EQ(p2p::FileRoute(relayed), "relay");
  EXPECT_EQ(p2p::FileRoute(withFileTransport(*s.svc, {})), "tor");
  EXPECT_TRUE(fileRoutePaused(*s.svc, placedUnder("relay")));
  EXPECT_EQ(activeUploadMode(*s.svc, placedUnder("auto")), "tor");
}

// A puzzle record placed under mode, one piece of 1,000 bytes on each of
// hosts, each in its own placement.
FileRecord puzzle(std::string mode, const std::vector<std::string>& hosts) {
  FileRecord r = placedUnder(std::move(mode));
  r.Puzzle = true;
  for (size_t i = 0; i < hosts.size(); ++i) {
    rewards::Assignment a;
    // The last character numbers the piece, so two pieces on the same host still have different
    // hashes. It stays a digit for up to ten entries.
    a.Hash = std::string(63, 'a') + static_cast<char>('0' + i);
    a.Size = 1000;
    a.PeerID = hosts[i];
    r.Lease.Assignments.push_back(a);
    r.Placements.push_back(Placement{a.Hash, 1, {p2p::Replica{hosts[i], {}}}});
  }
  return r;
}

TEST(FileRoute, PuzzleStatusLine) {
  const std::string S = "Stored · payment confirmed";
  // Entries are parts and letters are hosts: one is 2 parts on 1 host, two is 2 parts on 2 hosts,
  // and three below is 6 parts on 3.
  const std::vector<std::string> one{"A", "A"}, two{"A", "B"};
  const std::vector<std::string> three{"A", "B", "C", "A", "B", "C"};
  // Takes the record by value and gives back the edited copy, so a case can be written as one
  // expression in the table.
  auto with = [](FileRecord r, const std::function<void(FileRecord&)>& edit) {
    edit(r);
    return r;
  };
  // The rates rest on 2,000 bytes in each record. 2,000,000 ns is exactly 1e6 bytes per second and
  // shown in MB/s, while 2,000,002 ns is about 999,999, so it stays in kB/s and rounds up to
  // "1000.0". With three hosts and recovery hosts the count is 3 - 1 = 2; with two it is 0.
  const struct {
    const char* name;
    FileRecord r;
    const char* current;
    std::string want;
  } cases[] = {
      {"not a puzzle", with(puzzle("tor", one), [](FileRecord& r) { r.Puzzle = false; }), "tor", S},
      {"being deleted",
       with(puzzle("tor", one), [](FileRecord& r) { r.Deletion = FileDeletion{}; }), "tor", S},
      {"needs a quote", with(puzzle("tor", one), [](FileRecord& r) { r.NeedsQuote = true; }), "tor",
       S},
      {"queued under relay while on Tor",
       with(puzzle("relay", two), [](FileRecord& r) { r.QueuedUpload = true; }), "tor",
       "Upload pending · Relay only paused · enable this route to resume"},
      {"queued under relay while on Auto",
       with(puzzle("relay", two), [](FileRecord& r) { r.QueuedUpload = true; }), "auto",
       S + " · Relay only"},
      {"a signed payment under auto",
       with(puzzle("auto", two), [](FileRecord& r) { r.PendingUpload = ledger::Transaction{}; }),
       "tor", S + " · Auto"},
      {"queued under an older marker keeps its route's label",
       with(puzzle("auto-direct", two), [](FileRecord& r) { r.QueuedUpload = true; }), "auto",
       S + " · Auto"},
      {"3 hosts with recovery hosts",
       with(puzzle("tor", three), [](FileRecord& r) { r.Lease.RecoveryHosts = 1; }), "tor",
       S + " · Tor · 6 parts across 3 hosts · recover from any 2"},
      {"2 hosts with recovery hosts",
       with(puzzle("tor", two), [](FileRecord& r) { r.Lease.RecoveryHosts = 1; }), "tor",
       S + " · Tor · 2 parts across 2 hosts · recover from any 0"},
      {"one host with a local backup",
       with(puzzle("relay", one), [](FileRecord& r) { r.KeepEncrypted = true; }), "tor",
       S + " · Relay only · 2 parts across 1 host · encrypted backup on upload device"},
      {"two hosts with a local backup",
       with(puzzle("tor", two), [](FileRecord& r) { r.KeepEncrypted = true; }), "tor",
       S + " · Tor · 2 parts across 2 hosts · encrypted backup on upload device"},
      {"one host", puzzle("tor", one), "tor",
       S + " · Tor · 1 host holds all encrypted parts · no redundancy"},
      {"two hosts", puzzle("auto", two), "tor",
       S + " · Auto · 2 parts across 2 hosts · all parts required"},
      {"placed by the older direct path", puzzle("direct", two), "relay",
       S + " · Previous upload · 2 parts across 2 hosts · all parts required"},
      {"placed under auto-direct", puzzle("auto-direct", two), "relay",
       S + " · Previous upload · 2 parts across 2 hosts · all parts required"},
      {"saved at MB/s, with automatic copies",
       with(puzzle("auto", two),
            [](FileRecord& r) {
              r.SavedNanos = 1'000;  // 2,000 bytes in 1 µs
              r.Lease.SpreadRoute = "auto";
            }),
       "auto",
       S + " · Auto · 2000.00 MB/s saved · automatic copies enabled (up to 8 hosts) · initial "
           "placement · 2 parts across 2 hosts · all parts required"},
      {"saved at kB/s",
       with(puzzle("tor", one), [](FileRecord& r) { r.SavedNanos = 2'000'000'000; }), "tor",
       S + " · Tor · 1.0 kB/s saved · 1 host holds all encrypted parts · no redundancy"},
      {"just under 1 MB/s",
       with(puzzle("tor", one), [](FileRecord& r) { r.SavedNanos = 2'000'002; }), "tor",
       S + " · Tor · 1000.0 kB/s saved · 1 host holds all encrypted parts · no redundancy"},
      {"exactly 1 MB/s", with(puzzle("tor", one), [](FileRecord& r) { r.SavedNanos = 2'000'000; }),
       "tor", S + " · Tor · 1.00 MB/s saved · 1 host holds all encrypted parts · no redundancy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(puzzleStatus(c.r, S, c.current), c.want);
  }
}

}  // namespace
}  // namespace ekv::app
