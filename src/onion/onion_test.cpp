/*
 * Tests how the program names onion services, finds and starts tor, and talks to its control port,
 * mostly without a real tor. Expected names, key files and malformed hosts come from golden data,
 * and command lines are compared word for word. Tests that need files take a private folder from
 * TempDir. Tests of starting tor point at an executable that does not exist, so a configuration
 * that passes its checks stops at ErrNotExecutable while a bad one stops earlier with its own
 * message. The control exchange runs against a scripted peer on loopback.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/read_until.hpp>
#include <asio/write.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <thread>

#include "localfs/fault_fs.hpp"
#include "onion/golden.hpp"  // tests/onion
#include "onion/participant.hpp"
#include "onion/tor.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/encoding/encoding.hpp"
#include "platform/tor/testing.hpp"

namespace ekv::onion {
namespace {

namespace fs = std::filesystem;
using onion::testing::Golden;
using namespace std::chrono_literals;
using tor::testing::RunSync;

// The decoded value is taken without a check, so the argument must be valid hex.
base::Bytes Unhex(const std::string& h) { return *encoding::HexDecode(h); }

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The mask keeps the permission bits together with setuid, setgid and sticky, and drops the file
// type. Comparing with 0700 therefore also rules out those three extra bits.
unsigned Mode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = (fs::temp_directory_path() / "ekv-onion-XXXXXX").string();
    // mkdtemp replaces the six X's in place, so it needs the string's own writable buffer, and the
    // result is copied to root_ only afterwards.
    ASSERT_NE(::mkdtemp(t.data()), nullptr);
    root_ = t;
  }
  void TearDown() override {
    std::error_code ec;
    // Tests change permissions, and entries cannot be removed from a folder its owner may not
    // write, so the owner's bits are restored on the root first. The error codes keep a failed
    // cleanup from throwing.
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root_, ec);
  }
  // The stream is a temporary and closes at the end of its statement. The mode is then set
  // explicitly, because a newly created file has no execute bit and its other bits depend on the
  // umask.
  void Exe(const fs::path& p, unsigned mode = 0755) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\n";
    ::chmod(p.c_str(), mode);
  }
  fs::path root_;
};

TEST(OnionHost, GoldenNamesAndRefusals) {
  auto g = Golden();
  ASSERT_FALSE(g.empty()) << "tests/onion/golden.txt missing";
  // The names on the left select the matching "host." entries in the golden data. The seeds cover
  // both extremes, the bytes 1 to 32, and a hash.
  const std::map<std::string, base::Bytes> seeds = {
      {"zero", base::Bytes(32, 0)},
      {"ones", base::Bytes(32, 0xff)},
      {"count",
       [] {
         base::Bytes b;
         for (int i = 1; i <= 32; ++i) b.push_back(static_cast<uint8_t>(i));
         return b;
       }()},
      {"hashed", [] {
         auto h = crypto::Sha256(base::AsBytes("kestrowin onion seed"));
         return base::Bytes(h.begin(), h.end());
       }()}};
  for (const auto& [name, seed] : seeds) {
    auto host = ParticipantHostname(seed);
    ASSERT_TRUE(host) << name;
    EXPECT_EQ(*host, g["host." + name]) << name;
    EXPECT_TRUE(ValidHost(*host)) << name;
  }
  for (const char* bad : {"upper", "short", "long", "version2", "checksum_bit"}) {
    std::string host = g[std::string("bad_host.") + bad];
    // An empty string would be refused too, so without this check a missing golden entry would
    // pass for the wrong reason.
    ASSERT_FALSE(host.empty()) << bad;
    EXPECT_FALSE(ValidHost(host)) << bad << " " << host;
  }
  std::string good = g["host.count"];
  // Each variant spoils one thing in a good name, which is 56 characters and ".onion": the
  // suffix's case, its dot, a digit that base32 does not use (its digits are 2 to 7), or the
  // length by one trailing newline.
  for (std::string bad :
       {std::string(), good.substr(0, 56) + ".onioN", good.substr(0, 56) + "xonion",
        good.substr(0, 55) + "1.onion", good.substr(0, 56) + ".onion\n"}) {
    EXPECT_FALSE(ValidHost(bad)) << bad;
  }
  // Any 32 bytes make a name, whether or not they are a curve point.
  for (int i = 0; i < 64; ++i) {
    auto key = *crypto::RandomBytes(32);
    EXPECT_TRUE(ValidHost(HostFromKey(key)));
  }
  // A seed one byte short gives no name at all, not a padded one.
  EXPECT_FALSE(ParticipantHostname(base::Bytes(31, 1)));
}

TEST(OnionHost, LoopbackEndpoints) {
  for (const char* ok : {"127.0.0.1:9151", "127.0.0.1:1", "127.0.0.1:65535"}) {
    EXPECT_TRUE(loopbackEndpoint(ok)) << ok;
  }
  for (const char* bad :
       {"127.0.0.1:0", "localhost:9151", "[::1]:9151", "127.0.0.2:9151", "127.0.0.1",
        "127.0.0.1:", "127.0.0.1:65536", "127.0.0.1:+80", "127.0.0.1:80 ", " 127.0.0.1:80",
        "[::ffff:127.0.0.1]:80", "127.0.0.1%lo:80", "0.0.0.0:80"}) {
    EXPECT_FALSE(loopbackEndpoint(bad)) << bad;
  }
}

TEST(OnionHost, ControlPortFileText) {
  // The "PORT=" prefix is optional and blanks and line ends around the text are trimmed, so all
  // three inputs give the same endpoint.
  for (auto [text, want] :
       {std::pair<std::string, std::string>{"PORT=127.0.0.1:9151\n", "127.0.0.1:9151"},
        {" PORT=127.0.0.1:9151 \r\n", "127.0.0.1:9151"},
        {"127.0.0.1:9151", "127.0.0.1:9151"}}) {
    // A refusal turns into "none" and shows up as a plain mismatch, with no empty optional
    // dereferenced.
    EXPECT_EQ(controlEndpoint(text).value_or("none"), want) << text;
  }
  // What follows the prefix must still be a loopback endpoint. Two PORT lines are refused rather
  // than the first one chosen, and the prefix is case-sensitive.
  for (const char* bad :
       {"PORT=localhost:9151\n", "PORT=[::1]:9151\n", "PORT=127.0.0.1:0\n", "PORT=", "",
        "PORT=127.0.0.1:9151\nPORT=127.0.0.1:9152\n", "port=127.0.0.1:9151"}) {
    EXPECT_FALSE(controlEndpoint(bad)) << bad;
  }
}

// Candidates are added from the lowest rank to the highest, and each addition must win at once:
// fallback, PATH, the tor folder beside the application, then the tor-bundle folder there. The
// permission steps then knock them out from the top down, so the order of the steps matters and
// each relies on the changes made before it.
TEST_F(TempDir, TorBinarySearchOrder) {
  fs::path app = root_ / "app";
  fs::path path_dir = root_ / "bin";
  fs::path fallback = root_ / "sbin" / "tor";
  std::string path_env = "relative:" + path_dir.string();
  fs::create_directories(app);

  auto none = torBinaryFrom(app.string(), path_env, "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(),
            "install the Tor Expert Bundle for this operating system and place its tor folder "
            "beside Kestrowin, or install the tor executable on PATH");

  Exe(fallback);
  EXPECT_EQ(torBinaryFrom(app.string(), path_env, fallback.string()).value(), fallback.string());
  Exe(path_dir / "tor");
  EXPECT_EQ(torBinaryFrom(app.string(), path_env, fallback.string()).value(),
            (path_dir / "tor").string());
  Exe(app / "tor" / "tor");
  EXPECT_EQ(torBinaryFrom(app.string(), path_env, "").value(), (app / "tor" / "tor").string());
  Exe(app / "tor-bundle" / "tor" / "tor");
  EXPECT_EQ(torBinaryFrom(app.string(), path_env, "").value(),
            (app / "tor-bundle" / "tor" / "tor").string());

  // Anyone could plant or replace these: they are passed over.
  ::chmod((app / "tor-bundle" / "tor").c_str(), 0777);
  // The binary itself is unchanged; it loses its place because its folder is writable by everyone.
  // The next step opens a file instead of a folder, with the same effect.
  EXPECT_EQ(torBinaryFrom(app.string(), path_env, "").value(), (app / "tor" / "tor").string());
  ::chmod((app / "tor" / "tor").c_str(), 0757);
  EXPECT_EQ(torBinaryFrom(app.string(), path_env, "").value(), (path_dir / "tor").string());
  ::chmod(path_dir.c_str(), 0777);
  EXPECT_EQ(torBinaryFrom(app.string(), path_env, fallback.string()).value(), fallback.string());
  // A link from a safe folder into an open one is judged by where it leads.
  fs::create_directories(root_ / "open");
  ::chmod((root_ / "open").c_str(), 01777);
  // The sticky bit on the folder (01777) does not excuse it: being writable by everyone is enough
  // for the link's target to be passed over.
  Exe(root_ / "open" / "tor");
  fs::create_directories(root_ / "linked");
  fs::create_symlink(root_ / "open" / "tor", root_ / "linked" / "tor");
  EXPECT_EQ(torBinaryFrom("", (root_ / "linked").string(), fallback.string()).value(),
            fallback.string());
  // Not executable.
  Exe(root_ / "plain" / "tor", 0644);
  EXPECT_FALSE(torBinaryFrom("", (root_ / "plain").string(), ""));

  // An application bundle: its Resources, then the folder holding it.
  fs::path macos = root_ / "mac" / "Kestrowin.app" / "Contents" / "MacOS";
  fs::create_directories(macos);
  Exe(root_ / "mac" / "tor" / "tor");
  // With PATH and fallback empty, the only candidate lies beside the .app, three levels above the
  // MacOS folder passed in. The Resources copy added next outranks it, and one directly beside the
  // executable outranks both.
  EXPECT_EQ(torBinaryFrom(macos.string(), "", "").value(),
            (root_ / "mac" / "tor" / "tor").string());
  fs::path resources = root_ / "mac" / "Kestrowin.app" / "Contents" / "Resources";
  Exe(resources / "tor-bundle" / "tor" / "tor");
  EXPECT_EQ(torBinaryFrom(macos.string(), "", "").value(),
            (resources / "tor-bundle" / "tor" / "tor").string());
  Exe(macos / "tor" / "tor");
  EXPECT_EQ(torBinaryFrom(macos.string(), "", "").value(), (macos / "tor" / "tor").string());
}

TEST(TorCommandLine, GoldenPerRole) {
  const std::string run = "/d/F/session-abc";
  // Twenty words shared by every role, in the order they must appear. The next test skips the same
  // number to reach what follows the owner's process id.
  const std::vector<std::string> common = {"--defaults-torrc",
                                           run + "/torrc",
                                           "-f",
                                           run + "/torrc",
                                           "--DataDirectory",
                                           "/d/F",
                                           "--ControlPort",
                                           "127.0.0.1:auto",
                                           "--ControlPortWriteToFile",
                                           run + "/control",
                                           "--CookieAuthentication",
                                           "1",
                                           "--CookieAuthFile",
                                           run + "/cookie",
                                           "--ClientOnly",
                                           "1",
                                           "--Log",
                                           "warn stderr",
                                           "--__OwningControllerProcess",
                                           "4242"};
  auto with = [&](std::vector<std::string> tail) {
    auto v = common;
    v.insert(v.end(), tail.begin(), tail.end());
    return v;
  };
  // A non-empty target is what brings the hidden service options. The two flags choose the SOCKS
  // line: none gives port 0, socks alone admits only onion traffic, and launch refuses onion
  // traffic and isolates streams by destination.
  struct Case {
    const char* role;
    std::string target;
    bool socks, launch;
    std::vector<std::string> want;
  } cases[] = {
      {"operator relay", "127.0.0.1:31081", false, false,
       with({"--HiddenServiceDir", "/d/F/service", "--HiddenServiceVersion", "3",
             "--HiddenServicePort", "31080 127.0.0.1:31081", "--SocksPort", "0"})},
      {"bridge client", "", true, false, with({"--SocksPort", "127.0.0.1:auto OnionTrafficOnly"})},
      {"participant", "127.0.0.1:40123", true, false,
       with({"--HiddenServiceDir", "/d/F/service", "--HiddenServiceVersion", "3",
             "--HiddenServicePort", "31080 127.0.0.1:40123", "--SocksPort",
             "127.0.0.1:auto OnionTrafficOnly"})},
      {"launch client", "", true, true,
       with({"--SocksPort", "127.0.0.1:auto NoOnionTraffic IsolateDestAddr IsolateDestPort",
             "--SafeSocks", "1"})},
  };
  for (const auto& c : cases) {
    // The executable's path does not exist, so no GeoIP files are found beside it and no such
    // options enter the expected lists.
    CommandLine cl{"/no/such/tor/tor", "/d/F", run, c.target, c.socks, c.launch, 4242};
    EXPECT_EQ(torArguments(cl), c.want) << c.role;
  }
}

TEST_F(TempDir, TorCommandLineNamesGeoIpFilesThatExist) {
  Exe(root_ / "bundle" / "tor" / "tor");
  // A folder under the expected name must not count, so the first command line names only the IPv4
  // file.
  fs::create_directories(root_ / "bundle" / "data" / "geoip6");  // a folder, not a file
  std::ofstream(root_ / "bundle" / "data" / "geoip") << "x";
  CommandLine cl{
      (root_ / "bundle" / "tor" / "tor").string(), "/d/F", "/d/F/session-x", "", true, false, 1};
  auto args = torArguments(cl);
  // Index 20 is the first word after the twenty common ones.
  std::vector<std::string> after_owner(args.begin() + 20, args.end());
  EXPECT_EQ(after_owner,
            (std::vector<std::string>{"--GeoIPFile", (root_ / "bundle" / "data" / "geoip").string(),
                                      "--SocksPort", "127.0.0.1:auto OnionTrafficOnly"}));
  fs::remove(root_ / "bundle" / "data" / "geoip6");
  std::ofstream(root_ / "bundle" / "data" / "geoip6") << "y";
  args = torArguments(cl);
  // With both files present, words 20 and 21 name the IPv4 file and 22 and 23 the IPv6 one.
  EXPECT_EQ(
      std::vector<std::string>(args.begin() + 22, args.begin() + 24),
      (std::vector<std::string>{"--GeoIPv6File", (root_ / "bundle" / "data" / "geoip6").string()}));
}

TEST_F(TempDir, ConfigurationIsCheckedBeforeAnythingIsCreated) {
  asio::io_context io;
  Context ctx;
  TorSettings never;
  // Nothing exists at this path, so if a bad configuration got past the checks the start would
  // fail with a different error and the message comparison would notice.
  never.executable = "/no/such/tor";
  // The launch role accepts no service target and requires SOCKS. The other roles need a valid
  // loopback target when one is given, and without SOCKS they must have one.
  struct Case {
    std::string target;
    bool socks, launch;
    const char* error;
  } cases[] = {
      {"127.0.0.1:8080", true, true, "launch transport cannot host a participant service"},
      {"", false, true, "launch transport cannot host a participant service"},
      {"127.0.0.2:8080", true, false, "invalid local Tor service configuration"},
      {"127.0.0.1:0", false, false, "invalid local Tor service configuration"},
      {"localhost:8080", false, false, "invalid local Tor service configuration"},
      {"", false, false, "invalid local Tor service configuration"},
  };
  fs::path folder = root_ / "F";
  for (const auto& c : cases) {
    auto r = RunSync(io, startTorProcess(ctx, folder.string(), c.target, c.socks, c.launch, never));
    ASSERT_FALSE(r) << c.target;
    EXPECT_EQ(r.error().Message(), c.error) << c.target;
    // Looked at after each refusal, so a check that moved behind the creation of the data folder
    // would be caught.
    EXPECT_FALSE(fs::exists(folder)) << c.target;
  }
  // The reserved local ports of the other roles, and non-loopback targets.
  for (const char* target :
       {"127.0.0.1:31081", "127.0.0.1:31082", "127.0.0.1:31083", "127.0.0.1:31085",
        "127.0.0.1:31089", "127.0.0.1:0", "10.0.0.1:4000", "[::1]:4000"}) {
    auto r = RunSync(io, StartParticipant(ctx, folder.string(), target, never));
    ASSERT_FALSE(r) << target;
    EXPECT_EQ(r.error().Message(),
              "participant service requires an independent IPv4 loopback listener")
        << target;
    EXPECT_FALSE(fs::exists(folder)) << target;
  }
  // Neighbouring ports are the caller's to use: these get as far as tor.
  for (const char* target : {"127.0.0.1:31080", "127.0.0.1:31090"}) {
    // 31080 and 31090 lie just outside the lowest and highest reserved numbers tried above.
    // Failing with ErrNotExecutable proves that they passed the port check.
    auto r = RunSync(io, StartParticipant(ctx, folder.string(), target, never));
    ASSERT_FALSE(r) << target;
    EXPECT_TRUE(r.error().Is(tor::ErrNotExecutable)) << r.error().Message();
    // The failed start leaves the data folder but no run folder.
    for (const auto& e : fs::directory_iterator(folder / "tor-participant")) {
      EXPECT_FALSE(e.path().filename().string().starts_with("session-")) << e.path();
    }
  }
}

TEST_F(TempDir, InstallParticipantIdentityWritesTorKeyFilesOnce) {
  auto g = Golden();
  base::Bytes count;
  for (int i = 1; i <= 32; ++i) count.push_back(static_cast<uint8_t>(i));
  fs::path service = root_ / "tor-participant" / "service";
  // The second round installs over a finished result and must succeed with the same bytes, so
  // repeating an install is harmless.
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(InstallParticipantIdentity(root_.string(), count)) << round;
    EXPECT_EQ(base::ToBytes(ReadFile(service / "hs_ed25519_secret_key")),
              Unhex(g["secret_file.count"]));
    EXPECT_EQ(base::ToBytes(ReadFile(service / "hs_ed25519_public_key")),
              Unhex(g["public_file.count"]));
    EXPECT_EQ(ReadFile(service / "hostname"), g["host.count"] + "\n");
  }
  EXPECT_EQ(Mode(service), 0700u);
  EXPECT_EQ(Mode(root_ / "tor-participant"), 0700u);
  for (const char* f : {"hs_ed25519_secret_key", "hs_ed25519_public_key", "hostname"}) {
    EXPECT_EQ(Mode(service / f), 0600u) << f;
  }

  // Another identity over it is refused and nothing changes; a missing
  // file of the same identity is put back.
  auto before = ReadFile(service / "hs_ed25519_secret_key");
  // The refusal happens before any write: the secret key and the host name are compared with their
  // earlier contents.
  auto refused = InstallParticipantIdentity(root_.string(), base::Bytes(32, 0));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "existing Tor service differs from this test kit");
  EXPECT_EQ(ReadFile(service / "hs_ed25519_secret_key"), before);
  EXPECT_EQ(ReadFile(service / "hostname"), g["host.count"] + "\n");
  fs::remove(service / "hostname");
  ASSERT_TRUE(InstallParticipantIdentity(root_.string(), count));
  EXPECT_EQ(ReadFile(service / "hostname"), g["host.count"] + "\n");
  // A stray host name alone is enough to refuse.
  std::ofstream(service / "hostname", std::ios::trunc) << g["host.zero"] << "\n";
  EXPECT_FALSE(InstallParticipantIdentity(root_.string(), count));
}

// A crash at any call of the install, then a power cut that drops, keeps or
// keeps only the newest unflushed change, and the SIGKILLed installer: the
// next install of the same seed always completes byte-exact, never stuck on
// "differs" over a half-written file.
TEST_F(TempDir, InterruptedIdentityInstallCompletesNextTime) {
  auto g = Golden();
  base::Bytes count;
  for (int i = 1; i <= 32; ++i) count.push_back(static_cast<uint8_t>(i));
  // Installs again with the same seed and the real file system, starting from whatever the
  // interruption left on disk, and compares all three files byte for byte.
  auto check = [&](const fs::path& folder) {
    ASSERT_TRUE(InstallParticipantIdentity(folder.string(), count));
    fs::path service = folder / "tor-participant" / "service";
    EXPECT_EQ(base::ToBytes(ReadFile(service / "hs_ed25519_secret_key")),
              Unhex(g["secret_file.count"]));
    EXPECT_EQ(base::ToBytes(ReadFile(service / "hs_ed25519_public_key")),
              Unhex(g["public_file.count"]));
    EXPECT_EQ(ReadFile(service / "hostname"), g["host.count"] + "\n");
  };
  enum Policy { kDropAll, kKeepAll, kKeepNewest };
  int run = 0;
  for (Policy policy : {kDropAll, kKeepAll, kKeepNewest}) {
    // The crash point moves forward one file-system call per pass, with a fresh folder each time.
    // Once n exceeds the number of calls an install makes, nothing fires; that last pass still
    // goes through the power cut and the check, and then the loop ends.
    for (int n = 1;; ++n) {
      SCOPED_TRACE(base::Sprintf("policy %d, crash at call %d", policy, n));
      fs::path folder = root_ / base::Sprintf("run%d", ++run);
      ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
      localfs::testing::FaultFs ffs;
      ffs.FailAt(n, true);
      (void)InstallParticipantIdentity(folder.string(), count, ffs);
      // Both values are taken before the power cut, whose callback needs the number of pending
      // changes to recognise the newest: with 4 pending, only index 3 is kept under kKeepNewest.
      bool crashed = ffs.Fired();
      size_t pending = ffs.PendingChanges().size();
      ffs.PowerCut([&](size_t i, const localfs::testing::Pending&) {
        return policy == kKeepAll || (policy == kKeepNewest && i + 1 == pending);
      });
      check(folder);
      if (!crashed) break;
    }
  }
  // The fixed seed repeats the same random draws on every run, though where the kill lands in the
  // child's work still depends on scheduling.
  std::mt19937_64 rng(5);
  for (int trial = 0; trial < 10; ++trial) {
    fs::path folder = root_ / base::Sprintf("killed%d", trial);
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    auto k = localfs::testing::RunAndKill(
        [&](const std::function<void(uint64_t)>& ack) {
          // A failed install ends the child with status 1, which the check on exit_code reports.
          // _exit skips the exit handlers and buffered output that the child inherited from the
          // test program.
          if (!InstallParticipantIdentity(folder.string(), count)) ::_exit(1);
          ack(1);
        },
        std::chrono::microseconds(3000), rng);
    ASSERT_EQ(k.exit_code, 0);
    check(folder);
  }
}

// A control port that answers with scripted lines and records what it got.
struct FakeController {
  // The reply to the first line received. Unless it begins with "250 OK", the connection ends
  // there and after_getinfo is not sent.
  std::string after_auth;
  std::string after_getinfo;
  std::string received;
  // Reads the first line and then says nothing, to exercise the caller's time limit.
  bool silent = false;
};

// Serves a single connection. The acceptor and the script are held by reference, so both must stay
// alive until the coroutine ends.
asio::awaitable<void> serveOnce(tcp::acceptor& a, FakeController& f) {
  auto [ec, s] = co_await a.async_accept(kAsTuple);
  if (ec) co_return;
  std::string buf;
  // A read may bring in more than one line. n counts up to and including the newline, so only that
  // much is recorded and removed, and the rest stays in buf for the second read.
  auto [rec, n] = co_await asio::async_read_until(s, asio::dynamic_buffer(buf), '\n', kAsTuple);
  if (rec) co_return;
  f.received = buf.substr(0, n);
  buf.erase(0, n);
  if (f.silent) {
    // Longer than the time the caller allows, so the caller has to give up first, yet finite so
    // that the coroutine ends by itself.
    asio::steady_timer t(a.get_executor(), 3s);
    co_await t.async_wait(kAsTuple);
    co_return;
  }
  co_await asio::async_write(s, asio::buffer(f.after_auth), kAsTuple);
  if (!f.after_auth.starts_with("250 OK")) co_return;
  auto [rec2, n2] = co_await asio::async_read_until(s, asio::dynamic_buffer(buf), '\n', kAsTuple);
  if (rec2) co_return;
  f.received += buf.substr(0, n2);
  co_await asio::async_write(s, asio::buffer(f.after_getinfo), kAsTuple);
}

TEST(TorControl, ListenerExchangeAgainstAFakeController) {
  base::Bytes cookie;
  for (int i = 0; i < 32; ++i) cookie.push_back(static_cast<uint8_t>(0xa0 + i));
  const std::string auth =
      "AUTHENTICATE a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf\r\n";
  const std::string ok = "250 OK\r\n";
  // An empty want_error means success, even with an empty want_value: tor reporting no SOCKS
  // listener is a valid answer and not a failure.
  struct Case {
    const char* name;
    std::string after_auth, after_getinfo;
    std::string want_value;  // when want_error is empty
    std::string want_error;
  } cases[] = {
      {"reported", ok, "250-net/listeners/socks=\"127.0.0.1:9050\"\r\n250 OK\r\n", "127.0.0.1:9050",
       ""},
      {"spaces and quotes", ok, "250-net/listeners/socks= \"127.0.0.1:9050\" \r\n250 OK\r\n",
       "127.0.0.1:9050", ""},
      {"no SOCKS", ok, "250-net/listeners/socks=\r\n250 OK\r\n", "", ""},
      {"bad cookie", "515 Authentication failed: Authentication cookie did not match\r\n", "", "",
       "Tor controller authentication failed"},
      {"auth without CR", "250 OK\n", "", "", "Tor controller authentication failed"},
      {"unknown key", ok, "552 Unrecognized key \"net/listeners/socks\"\r\n", "",
       "unexpected Tor control listener response"},
      {"no final line", ok, "250-net/listeners/socks=\"127.0.0.1:9050\"\r\n250-OK\r\n", "",
       "incomplete Tor control response"},
      {"all interfaces", ok, "250-net/listeners/socks=\"0.0.0.0:9050\"\r\n250 OK\r\n", "",
       "Tor SOCKS is not bound to the expected loopback address"},
      {"two listeners", ok,
       "250-net/listeners/socks=\"127.0.0.1:9050\" \"127.0.0.1:9052\"\r\n250 OK\r\n", "",
       "Tor SOCKS is not bound to the expected loopback address"},
  };
  asio::io_context io;
  Context ctx;
  for (const auto& c : cases) {
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    FakeController f{c.after_auth, c.after_getinfo};
    // The peer is queued first and runs on the same io_context as the exchange, so no second
    // thread is needed and f can be read without a lock afterwards.
    asio::co_spawn(io, serveOnce(a, f), asio::detached);
    std::string control = "127.0.0.1:" + std::to_string(a.local_endpoint().port());
    auto r = RunSync(io, listeners(ctx, control, cookie));
    // Holds for the failing cases too: the cookie goes out first, as lower-case hex. The bytes
    // 0xa0 to 0xbf make the text easy to check by eye.
    EXPECT_EQ(f.received.substr(0, auth.size()), auth) << c.name;
    if (c.want_error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want_value) << c.name;
      // Equality over everything received shows that nothing beyond the two commands was sent.
      EXPECT_EQ(f.received, auth + "GETINFO net/listeners/socks\r\n") << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Message(), c.want_error) << c.name;
    }
  }

  // A reply line longer than 1024 bytes is a read failure, not a value.
  {
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    FakeController f{ok,
                     "250-net/listeners/socks=\"" + std::string(1100, '1') + "\"\r\n250 OK\r\n"};
    asio::co_spawn(io, serveOnce(a, f), asio::detached);
    auto r = RunSync(
        io, listeners(ctx, "127.0.0.1:" + std::to_string(a.local_endpoint().port()), cookie));
    ASSERT_FALSE(r);
    // That message would mean the long line had been read whole and then judged by its form; the
    // failure has to come from the read itself.
    EXPECT_NE(r.error().Message(), "unexpected Tor control listener response");
  }
  // The exchange has one second after connecting.
  {
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    FakeController f;
    f.silent = true;
    asio::co_spawn(io, serveOnce(a, f), asio::detached);
    std::optional<Result<std::string>> r;
    std::chrono::steady_clock::duration took{};
    // The lambda object lives only until the end of this statement. That suffices because RunSync
    // returns after the coroutine has finished with its captures.
    RunSync(io, [&]() -> asio::awaitable<void> {
      auto t0 = std::chrono::steady_clock::now();
      r = co_await listeners(ctx, "127.0.0.1:" + std::to_string(a.local_endpoint().port()), cookie);
      took = std::chrono::steady_clock::now() - t0;
    }());
    ASSERT_FALSE(*r);
    EXPECT_TRUE(r->error().Is(ErrTimeout)) << r->error().Message();
    // The lower bound leaves a little slack under one second. The upper one stays below the peer's
    // 3 s silence, so the caller's own limit must have ended the exchange and not the peer's
    // closing.
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 2900ms);
  }
  // The first two rows fail on the address and the last two on the cookie, one byte short and one
  // byte over 32. All share one message, so the test cannot tell which check refused.
  for (auto [control, size] : {std::pair<std::string, size_t>{"localhost:9051", 32},
                               {"[::1]:9051", 32},
                               {"127.0.0.1:9051", 31},
                               {"127.0.0.1:9051", 33}}) {
    auto r = RunSync(io, listeners(ctx, control, base::Bytes(size, 1)));
    ASSERT_FALSE(r) << control;
    EXPECT_EQ(r.error().Message(), "invalid Tor control endpoint") << control << " " << size;
  }
}

// Binds 127.0.0.1:port, or says why not.
std::optional<tcp::acceptor> Take(asio::io_context& io, uint16_t port) {
  tcp::acceptor a(io);
  std::error_code ec;
  a.open(tcp::v4(), ec);
  if (!ec) a.bind(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), ec);
  if (!ec) a.listen(16, ec);
  if (ec) return std::nullopt;
  return a;
}

TEST_F(TempDir, FixedBridgesCheckHostsAndPortsBeforeTor) {
  auto g = Golden();
  asio::io_context io;
  Context ctx;
  TorSettings never;
  never.executable = "/no/such/tor";
  std::vector<std::string> nine;
  for (int i = 0; i < 9; ++i) {
    // Nine different valid names, one more than allowed, so the count is the only thing wrong with
    // the full list.
    nine.push_back(HostFromKey(base::Bytes(32, static_cast<uint8_t>(i))));
  }
  struct Case {
    std::vector<std::string> hosts;
    const char* error;
  } cases[] = {
      {{}, "the network profile requires one through eight onion services"},
      {nine, "the network profile requires one through eight onion services"},
      {{nine[0], nine[1], nine[0]},
       "invalid or duplicate v3 onion service in the shared network profile"},
      {{nine[0], g["bad_host.upper"]},
       "invalid or duplicate v3 onion service in the shared network profile"},
  };
  for (const auto& c : cases) {
    auto r = RunSync(io, StartBridges(ctx, root_.string(), c.hosts, never));
    ASSERT_FALSE(r) << c.hosts.size();
    EXPECT_EQ(r.error().Message(), c.error);
  }

  // The acceptor in held keeps 31083 busy for the rest of the test, while the one for 31082 is a
  // temporary and frees its port when the condition ends. The bridges can then bind the first port
  // and fail on the second.
  auto held = Take(io, 31083);
  if (!held || !Take(io, 31082)) GTEST_SKIP() << "ports 31082-31083 are in use on this machine";
  auto r = RunSync(io, StartBridges(ctx, root_.string(), {nine[0], nine[1], nine[2]}, never));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with(
      "cannot bind local onion bridge 127.0.0.1:31083; close the other Kestrowin instance before "
      "retrying"))
      << r.error().Message();
  EXPECT_TRUE(Take(io, 31082)) << "the first bridge's listener was left open";
  // With system-chosen ports the same hosts bind and fail only at tor.
  r = RunSync(io, StartPrivateBridges(ctx, root_.string(), {nine[0], nine[1], nine[2]}, never));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(tor::ErrNotExecutable)) << r.error().Message();
}

}  // namespace
}  // namespace ekv::onion
