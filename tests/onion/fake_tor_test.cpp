// The process manager, participant and bridges against a stand-in tor
// (fake_tor.py) whose control port, cookie, host name and SOCKS listener are
// scripted: every rule that does not need the real onion network.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "onion/participant.hpp"
#include "onion/testing.hpp"
#include "onion/tor.hpp"
#include "platform/encoding/encoding.hpp"
#include "platform/libp2p/core/keys.hpp"

namespace ekv::onion {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Client;
using testing::Loop;
using testing::SessionFolders;

// A file that cannot be opened reads as "", so an empty result alone does not prove that the file
// exists. Binary mode and a std::string keep the NUL bytes that Args splits on.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A fresh key on each call, so no two calls name the same peer.
std::string NewPeer() { return libp2p::KeyPair::Generate()->Id().ToString(); }

// A host name from a key of 32 equal bytes, which lets a test pick distinct hosts by one number.
// 0x11 is taken by own_, the participant's own service.
std::string Host(uint8_t b) { return HostFromKey(base::Bytes(32, b)); }

class FakeTor : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = (fs::temp_directory_path() / "ekv-onion-fake-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters, hence the mutable string.
    ASSERT_NE(::mkdtemp(t.data()), nullptr);
    root_ = t;
    settings_.executable = std::string(EKV_SOURCE_DIR) + "/tests/onion/fake_tor.py";
    settings_.extra_args = {"--Marker", "extra"};
    ::setenv("FAKE_TOR_ARGS", (root_ / "args").c_str(), 1);
    ::setenv("FAKE_TOR_HOST", own_.c_str(), 1);
    ::setenv("FAKE_TOR_MODE", "ok", 1);
    ::setenv("FAKE_TOR_SOCKS", "hang", 1);
    ::setenv("FAKE_TOR_SOCKS_LOG", (root_ / "socks.log").c_str(), 1);
    ctx_.emplace();
  }
  void TearDown() override {
    // Cancels first, so that whatever a failed test left running under this context is told to
    // stop before its folder is removed.
    ctx_->Cancel();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  std::shared_ptr<Participant> Start(std::string target = "127.0.0.1:40999") {
    auto p = loop_.Run(StartParticipant(ctx_->Get(), root_.string(), target, settings_));
    EXPECT_TRUE(p) << p.error().Message();
    // A null result has already been reported as a failure; callers assert on it before they go
    // on.
    return p ? *p : nullptr;
  }
  void Close(const std::shared_ptr<Participant>& p) { loop_.Run(p->Close()); }
  // Splits the recorded command line at NUL bytes. The loop runs one step past the end to flush
  // the last piece: "a\0b" gives "a" at index 1 and "b" at index 3. An empty file gives one empty
  // string.
  std::vector<std::string> Args() {
    std::string a = ReadFile(root_ / "args");
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t i = 0; i <= a.size(); ++i) {
      if (i == a.size() || a[i] == '\0') {
        out.push_back(a.substr(start, i - start));
        start = i + 1;
      }
    }
    return out;
  }
  void ForwardSocksTo(const tcp::endpoint& ep) {
    ::setenv("FAKE_TOR_SOCKS", ("forward:" + std::to_string(ep.port())).c_str(), 1);
  }

  // Declared first and therefore destroyed last, after the context that work on the loop may still
  // refer to.
  Loop loop_;
  fs::path root_;
  std::string own_ = Host(0x11);
  TorSettings settings_;
  std::optional<CancelSource> ctx_;
};

TEST_F(FakeTor, ParticipantStartsWithItsCommandLineAndLeavesOnlyItsDataFolder) {
  auto p = Start();
  ASSERT_TRUE(p);
  fs::path data = root_ / "tor-participant";
  EXPECT_EQ(p->Hostname(), own_);
  EXPECT_TRUE(loopbackEndpoint(p->Process()->Socks())) << p->Process()->Socks();
  fs::path run = p->Process()->RunDir();
  EXPECT_EQ(run.parent_path(), data);
  EXPECT_TRUE(run.filename().string().starts_with("session-"));
  // An empty file and a missing one read alike; the stat below tells them apart.
  EXPECT_EQ(ReadFile(run / "torrc"), "");
  struct stat st {};
  ASSERT_EQ(::stat((run / "torrc").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((data / "service").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The expected list comes from torArguments itself, so this checks the values passed in and that
  // the extra arguments come last, not the spelling of each flag.
  CommandLine cl{
      settings_.executable,         data.string(), run.string(), "127.0.0.1:40999", true, false,
      static_cast<long>(::getpid())};
  auto want = torArguments(cl);
  want.push_back("--Marker");
  want.push_back("extra");
  EXPECT_EQ(Args(), want);

  // Copied now so that the process can still be looked up after Close.
  long pid = p->Process()->Pid();
  EXPECT_TRUE(testing::Alive(pid));
  Close(p);
  Close(p);  // the second call returns at once
  EXPECT_TRUE(p->Ended());
  // Waiting on a participant that has already ended must return instead of hanging.
  loop_.Run(p->Done());
  EXPECT_FALSE(testing::Alive(pid));
  EXPECT_FALSE(fs::exists(run));
  // Only the session folder goes; the service folder, with its host name, stays in the data
  // folder.
  EXPECT_TRUE(fs::exists(data / "service" / "hostname"));

  auto after = p->Bridge(NewPeer(), Host(0x22));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Message(), "context canceled");
  EXPECT_FALSE(loop_.Run(p->ProbeOwnService(ctx_->Get())));
}

TEST_F(FakeTor, OperatorServiceAndBridgeClientRoles) {
  auto service = loop_.Run(StartService(ctx_->Get(), root_.string(), settings_));
  ASSERT_TRUE(service) << service.error().Message();
  EXPECT_EQ(service->hostname, own_);
  // The operator role only offers a service, so it has no SOCKS address to report.
  EXPECT_EQ(service->process->Socks(), "");
  auto args = Args();
  // Index 5 holds the data folder, which differs by role: tor-operator here, tor-client below.
  EXPECT_EQ(args[5], (root_ / "tor-operator").string());
  auto port = std::find(args.begin(), args.end(), "--HiddenServicePort");
  ASSERT_NE(port, args.end());
  EXPECT_EQ(*(port + 1), "31080 127.0.0.1:31081");
  loop_.Run(service->process->Close());

  auto client = loop_.Run(start(ctx_->Get(), (root_ / "tor-client").string(), false, settings_));
  ASSERT_TRUE(client) << client.error().Message();
  EXPECT_TRUE(loopbackEndpoint(client->second)) << client->second;
  EXPECT_EQ(client->second, client->first->Socks());
  // Read again because the client's start has recorded a new command line.
  args = Args();
  EXPECT_EQ(std::find(args.begin(), args.end(), "--HiddenServiceDir"), args.end());
  loop_.Run(client->first->Close());
  EXPECT_EQ(SessionFolders(root_ / "tor-client"), 0);
}

TEST_F(FakeTor, StartFailures) {
  struct Case {
    const char* mode;
    std::chrono::milliseconds limit;
    bool cancel;
    std::string error;
  } cases[] = {
      {"exit", 30s, false,
       "Tor exited during startup; check the expert bundle and that this network is not running "
       "twice"},
      {"badcontrol", 1500ms, false,
       "Tor failed to initialize its local listener: context deadline exceeded"},
      {"shortcookie", 1500ms, false,
       "Tor failed to initialize its local listener: context deadline exceeded"},
      {"badcontrol", 30s, true, "Tor failed to initialize its local listener: context canceled"},
  };
  for (const auto& c : cases) {
    ::setenv("FAKE_TOR_MODE", c.mode, 1);
    // The two modes that never become ready get 1.5 s, so the limit itself ends them; the others
    // get 30 s and must end for a different reason.
    settings_.startup_limit = c.limit;
    CancelSource ctx(ctx_->Get());
    std::thread canceller;
    if (c.cancel) {
      canceller = std::thread([ctx] {
        // Far below this case's 30 s limit, so the expected "context canceled" can only come from
        // the cancellation.
        std::this_thread::sleep_for(700ms);
        ctx.Cancel();
      });
    }
    auto t0 = std::chrono::steady_clock::now();
    auto r = loop_.Run(StartParticipant(ctx.Get(), root_.string(), "127.0.0.1:40999", settings_));
    auto took = std::chrono::steady_clock::now() - t0;
    // Joined before the assertion: a failed ASSERT returns from the test, and destroying a
    // joinable thread terminates the program.
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(r) << c.mode;
    EXPECT_EQ(r.error().Message(), c.error) << c.mode;
    // For the cases with a 30 s limit this also shows that the start did not wait the limit out.
    EXPECT_LT(took, 10s) << c.mode;
    EXPECT_EQ(SessionFolders(root_ / "tor-participant"), 0) << c.mode;
  }
}

TEST_F(FakeTor, KillingTorEndsTheParticipant) {
  auto p = Start();
  ASSERT_TRUE(p);
  // Opened before the kill so that the test can see it stop accepting afterwards.
  auto addr = p->Bridge(NewPeer(), Host(0x22));
  ASSERT_TRUE(addr);
  fs::path run = p->Process()->RunDir();
  ASSERT_EQ(::kill(static_cast<pid_t>(p->Process()->Pid()), SIGKILL), 0);
  auto t0 = std::chrono::steady_clock::now();
  loop_.Run(p->Done());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  // The watcher's Close runs on: bridges stop and the run folder goes.
  for (int i = 0; i < 100 && fs::exists(run); ++i) std::this_thread::sleep_for(50ms);
  // The wait above lasts at most 100 times 50 ms, or 5 s.
  EXPECT_FALSE(fs::exists(run));
  EXPECT_FALSE(Client::Connect(*addr)) << "the bridge outlived tor";
  EXPECT_FALSE(p->Bridge(NewPeer(), Host(0x23)));
  // An explicit Close must still return when the participant has already ended by itself.
  Close(p);
}

TEST_F(FakeTor, BridgeChecksContactsAndKeepsItsLimits) {
  auto p = Start();
  ASSERT_TRUE(p);
  std::string peer = NewPeer();
  auto id = *libp2p::PeerId::Parse(peer);
  // Version and key codec of a libp2p CID; the peer's multihash follows, and the "b" below is the
  // multibase prefix for lower-case base32.
  base::Bytes cid = {0x01, 0x72};
  base::Append(cid, id.Multihash());
  std::string cid_text = std::string("b").append(encoding::Base32Encode(cid));
  ASSERT_TRUE(libp2p::PeerId::Parse(cid_text)) << "the CID form names the same peer";
  // Each pair differs from an acceptable contact in one respect: the participant's own host, a
  // peer ID in CID form although it parses, a host with an upper-case letter, text that is no peer
  // ID, and a host that is no onion name.
  struct Bad {
    std::string peer, host;
  } bad[] = {
      {peer, own_},
      {cid_text, Host(0x22)},
      {peer,
       [] {
         std::string h = Host(0x22);
         h[3] = static_cast<char>(std::toupper(h[3]));
         return h;
       }()},
      {"not-a-peer", Host(0x22)},
      {peer, "example.com"},
  };
  for (const auto& b : bad) {
    auto r = p->Bridge(b.peer, b.host);
    ASSERT_FALSE(r) << b.peer << " " << b.host;
    EXPECT_EQ(r.error().Message(), "invalid Tor peer contact");
  }

  auto first = p->Bridge(peer, Host(0x22));
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_TRUE(loopbackEndpoint(*first));
  // Asking again with the same peer and host gives back the existing address and opens no second
  // bridge.
  EXPECT_EQ(p->Bridge(peer, Host(0x22)).value(), *first);
  // A new host for a known peer replaces its bridge: the address changes and the old listener
  // closes.
  auto moved = p->Bridge(peer, Host(0x23));
  ASSERT_TRUE(moved);
  EXPECT_NE(*moved, *first);
  EXPECT_FALSE(Client::Connect(*first)) << "the replaced bridge still accepts";
  EXPECT_TRUE(Client::Connect(*moved));

  // The first peer already holds one bridge, so the 31 rounds below bring the total to 32.
  std::vector<std::string> peers = {peer};
  for (int i = 1; i < 32; ++i) {
    peers.push_back(NewPeer());
    ASSERT_TRUE(p->Bridge(peers.back(), Host(static_cast<uint8_t>(0x30 + i)))) << i;
  }
  std::string late = NewPeer();
  // The 33rd peer is refused, while moving a known peer afterwards works because it replaces a
  // bridge instead of adding one.
  auto full = p->Bridge(late, Host(0x70));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().Message(), "participant bridge limit reached");
  EXPECT_TRUE(p->Bridge(peers[5], Host(0x71))) << "a known peer may still move";
  // Frees one place, which the refused peer can then take.
  p->Forget(peers[7]);
  p->Forget(NewPeer());  // unknown: nothing happens
  EXPECT_TRUE(p->Bridge(late, Host(0x70)));
  Close(p);
}

TEST_F(FakeTor, BridgeCarriesStreamsToPort31080AndServes24AtOnce) {
  auto echo = testing::StartEcho(loop_);
  // The echo server answers whichever onion name is asked for; the SOCKS log is what shows the
  // requested destination.
  ForwardSocksTo(echo->local_endpoint());
  auto p = Start();
  ASSERT_TRUE(p);
  std::string other = Host(0x22);
  auto addr = p->Bridge(NewPeer(), other);
  ASSERT_TRUE(addr);
  std::vector<Client> open;
  for (int i = 0; i < kBridgeConnections; ++i) {
    auto c = Client::Connect(*addr);
    ASSERT_TRUE(c) << i;
    // A completed echo proves that the stream holds its slot before the next one is opened.
    ASSERT_TRUE(c->Echo(1000 + i)) << i;
    open.push_back(std::move(*c));
  }
  auto extra = Client::Connect(*addr);
  // Connecting still works when all slots are taken; the refusal shows as the bridge closing the
  // stream.
  ASSERT_TRUE(extra);
  EXPECT_TRUE(extra->ClosedWithin(2s)) << "the 25th stream was served";
  for (auto& c : open) EXPECT_TRUE(c.Echo(70000));
  // A freed slot serves the next stream.
  open.pop_back();
  bool served = false;
  // The bridge notices the closed client on its own time, so the test tries up to 50 times, with
  // 500 ms for each echo.
  for (int i = 0; i < 50 && !served; ++i) {
    auto again = Client::Connect(*addr);
    served = again && again->Echo(10, 500ms);
  }
  EXPECT_TRUE(served);
  std::string log = ReadFile(root_ / "socks.log");
  EXPECT_NE(log.find(other + ":31080\n"), std::string::npos) << log;
  // 31081 is the local end of the operator's service and must never be requested through the
  // network.
  EXPECT_EQ(log.find(":31081"), std::string::npos);

  // DialMonitor and the own-service probe go the same way.
  auto monitor = loop_.Run(p->DialMonitor(ctx_->Get(), Host(0x24)));
  ASSERT_TRUE(monitor) << monitor.error().Message();
  for (std::string bad : {own_, std::string("example.onion")}) {
    auto r = loop_.Run(p->DialMonitor(ctx_->Get(), bad));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "invalid monitor destination");
  }
  EXPECT_TRUE(loop_.Run(p->ProbeOwnService(ctx_->Get())));
  log = ReadFile(root_ / "socks.log");
  // The probe dials the participant's own host name through SOCKS, the one place where that name
  // is allowed as a destination.
  EXPECT_NE(log.find(own_ + ":31080\n"), std::string::npos) << log;
  // The socket is closed on its loop. It is passed as a parameter because a coroutine keeps its
  // parameters in its frame, while captures would die with the temporary lambda.
  loop_.Run([](tcp::socket s) -> asio::awaitable<void> {
    s.close();
    co_return;
  }(std::move(*monitor)));
  Close(p);
  EXPECT_TRUE(open.front().ClosedWithin(2s)) << "Close left a bridged stream open";
}

TEST_F(FakeTor, DialThatNeverAnswersFreesItsSlot) {
  // The fixture's SOCKS side hangs by default, so every dial in this test runs into this limit.
  settings_.bridge_dial_limit = 1000ms;
  auto p = Start();
  ASSERT_TRUE(p);
  auto addr = p->Bridge(NewPeer(), Host(0x22));
  ASSERT_TRUE(addr);
  std::vector<Client> waiting;
  for (int i = 0; i < kBridgeConnections; ++i) waiting.push_back(*Client::Connect(*addr));
  auto extra = Client::Connect(*addr);
  // All slots are held by dials still waiting, so one more client is turned away.
  EXPECT_TRUE(extra->ClosedWithin(1s));
  for (auto& c : waiting) EXPECT_TRUE(c.ClosedWithin(3s)) << "a dial outlived its limit";
  auto next = Client::Connect(*addr);
  ASSERT_TRUE(next);
  // A client without a slot is closed at once, whereas one with a slot stays open while its own
  // dial waits. 300 ms is well inside the 1000 ms dial limit, so staying open shows that it got a
  // slot.
  EXPECT_FALSE(next->ClosedWithin(300ms)) << "slots were not given back";
  Close(p);
}

TEST_F(FakeTor, FixedBridgesLiveUntilTheirContextEnds) {
  auto echo = testing::StartEcho(loop_);
  ForwardSocksTo(echo->local_endpoint());
  std::vector<std::string> hosts = {Host(0x41), Host(0x42)};
  // A context below the fixture's, so the test can end the bridges alone and watch what follows.
  CancelSource ctx(ctx_->Get());
  auto b = loop_.Run(StartPrivateBridges(ctx.Get(), root_.string(), hosts, settings_));
  ASSERT_TRUE(b) << b.error().Message();
  ASSERT_EQ(b->addresses.size(), 2u);
  for (const auto& a : b->addresses) {
    auto c = Client::Connect(a);
    ASSERT_TRUE(c) << a;
    EXPECT_TRUE(c->Echo(5000)) << a;
  }
  std::string log = ReadFile(root_ / "socks.log");
  // The exact match shows two things: addresses come in the order of the hosts, and nothing was
  // dialled beyond the one stream sent through each bridge.
  EXPECT_EQ(log, hosts[0] + ":31080\n" + hosts[1] + ":31080\n");
  auto args = Args();
  EXPECT_EQ(args[5], (root_ / "tor-client").string());
  EXPECT_EQ(args.back(), "extra");
  EXPECT_EQ(*(std::find(args.begin(), args.end(), "--SocksPort") + 1),
            "127.0.0.1:auto OnionTrafficOnly");

  ctx.Cancel();
  // Cancel only asks for the end; the listeners and the session folder are checked once the stop
  // has completed.
  loop_.Run(WhenEnded(b->stopped));
  for (const auto& a : b->addresses) EXPECT_FALSE(Client::Connect(a)) << a;
  EXPECT_EQ(SessionFolders(root_ / "tor-client"), 0);
}

}  // namespace
}  // namespace ekv::onion
