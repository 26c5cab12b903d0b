// The monitor client against a real TLS 1.3 server on loopback.
#include <gtest/gtest.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "monitor/internal.hpp"
#include "monitor/monitor.hpp"
#include "monitor/server.hpp"  // tests/monitor
#include "onion/participant.hpp"
#include "onion/testing.hpp"  // tests/onion

namespace ekv::monitor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using onion::testing::Loop;
using testing::Server;
using testing::ServerOptions;
using testing::Session;

// Checks the monitor client at three depths: one TLS session over a plain loopback socket, the
// reconnect loop with a scripted dial and back-off, and the whole client through a participant
// with a fake tor. The tests compare what the client reports with what the server recorded. Where
// a session would go on by itself, the test waits for the server to see enough, cancels the
// client, collects its result and only then checks the details.
const std::string kGenesis(64, 'c');
// ClientCertificate derives the public key it expects from this same seed.
const Seed kSeed{1, 2, 3};

// oneSession connects by port, so the host does not decide where it goes; it matters to the tests
// that dial by name.
Config config(const Server& server, std::string host = onion::HostFromKey(base::Bytes(32, 4))) {
  return Config{1, kGenesis, std::move(host), server.KeyHex()};
}

// Builds the value unsigned, so the shifts are well defined for negative numbers too: eight 0xff
// bytes give -1.
int64_t be64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return static_cast<int64_t>(v);
}

// Counter i holds 100 * (i + 1), negated for odd i.
Sample numbered() {
  Sample s;
  struct Fill {
    int i = 0;
    void operator()(std::string_view, int64_t& v) {
      // Gives 100, -200, 300, -400 and so on. No two counters are equal, so a swapped or skipped
      // one shows, and the odd ones test the sign.
      v = 100 * (i + 1) * (i % 2 ? -1 : 1);
      ++i;
    }
  } fill;
  s.Fields(fill);
  return s;
}

// Ignores its context: cancelling does not interrupt this connect.
Task<Result<tcp::socket>> dialPort(Context, uint16_t port) {
  tcp::socket s(co_await asio::this_coro::executor);
  auto [ec] = co_await s.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                       base::kAsTuple);
  if (ec) co_return base::Fail(base::Error::FromCode(ec, "dial"));
  co_return std::move(s);
}

// A failure before the session starts, in the TLS setup or the dial, also lands in status, with
// online still false.
struct Outcome {
  Status status;
  bool online = false;
};

// Takes the config by value because the coroutine can outlive the caller's temporary.
Task<Outcome> oneSession(Context ctx, uint16_t port, Config cfg) {
  auto tls = clientTLS(cfg, kSeed);
  if (!tls) co_return Outcome{base::Fail(tls.error())};
  auto conn = co_await dialPort(ctx, port);
  if (!conn) co_return Outcome{base::Fail(conn.error())};
  SampleFunc sample = numbered;
  Outcome out;
  // Capturing out by reference works because it lives in the coroutine frame, which lasts until
  // clientSession has returned.
  std::function<void()> online = [&out] { out.online = true; };
  out.status = co_await clientSession(ctx, std::move(*conn), **tls, sample, std::move(online));
  co_return out;
}

// False while no connection has come in, so it can be polled from the start.
bool framesAtLeast(const std::vector<Session>& s, size_t n) {
  return !s.empty() && s.back().frames.size() >= n;
}

TEST(MonitorSession, ProtocolChoosesTheFrameLength) {
  for (char pick : {'1', '2'}) {
    SCOPED_TRACE(pick);
    Server server(ServerOptions{.pick = pick});
    Loop loop;
    base::CancelSource ctx;
    auto running = loop.Start(oneSession(ctx.Get(), server.Port(), config(server)));
    // Two frames are needed to measure the interval between them.
    ASSERT_TRUE(server.WaitFor([](auto& s) { return framesAtLeast(s, 2); }));
    // The server would keep answering, so the cancel is what ends this session.
    ctx.Cancel();
    Outcome out = running.get();
    EXPECT_TRUE(out.online);
    // The server notices the client's departure on its own thread, later than the client's result.
    // back() is valid here because frames have already arrived.
    ASSERT_TRUE(server.WaitFor([](auto& s) { return s.back().finished; }));
    Session s = server.Sessions().back();
    EXPECT_EQ(s.offered, protocols(kGenesis));
    EXPECT_EQ(s.picked, std::string("kestr-monitor/") + pick + "/" + kGenesis);
    size_t len = pick == '2' ? 272 : 208;
    for (const auto& f : s.frames) ASSERT_EQ(f.size(), len);
    // Elapsed: the first frame leaves at once, then one a second.
    int64_t first = be64(s.frames[0].data()), second = be64(s.frames[1].data());
    EXPECT_GE(first, 0);
    // Elapsed time is in nanoseconds, so this is half a second. The bounds around the one-second
    // interval are wide to allow for a slow machine.
    EXPECT_LT(first, int64_t{500'000'000});
    EXPECT_GT(second - first, int64_t{800'000'000});
    EXPECT_LT(second - first, int64_t{3'000'000'000});
    // The same interval by the server's clock, which shows that the frames were really spaced out
    // and not just stamped so.
    auto gap = s.frame_times[1] - s.frame_times[0];
    EXPECT_GT(gap, 800ms);
    // 33 counters for 272 bytes, 25 for 208. Counter 0 starts at byte 8, after the elapsed time,
    // and both lengths must hold the same values in the same order.
    for (size_t i = 0; i < (len - 8) / 8; ++i) {
      int64_t want = 100 * static_cast<int64_t>(i + 1) * (i % 2 ? -1 : 1);
      EXPECT_EQ(be64(s.frames[0].data() + 8 + 8 * i), want) << "counter " << i;
    }
  }
}

TEST(MonitorSession, ClientCertificate) {
  Server server;
  Loop loop;
  base::CancelSource ctx;
  auto running = loop.Start(oneSession(ctx.Get(), server.Port(), config(server)));
  // The server stores the certificate before it reads any frame, so one frame is proof that it is
  // there.
  ASSERT_TRUE(server.WaitFor([](auto& s) { return framesAtLeast(s, 1); }));
  ctx.Cancel();
  running.get();
  std::vector<uint8_t> der = server.Sessions().back().client_cert;
  // d2i_X509 advances the pointer it is given, so it works on a copy.
  const uint8_t* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  ASSERT_NE(x, nullptr);
  // Borrowed from x, so it is not freed; want is owned and is.
  EVP_PKEY* pub = X509_get0_pubkey(x);
  EVP_PKEY* want = testing::ed25519(kSeed);
  EXPECT_EQ(testing::publicHex(pub), testing::publicHex(want));
  EXPECT_EQ(X509_verify(x, pub), 1);  // self-signed
  EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(x)), 1);
  EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(x)), 0);
  EXPECT_EQ(X509_NAME_entry_count(X509_get_issuer_name(x)), 0);
  // An exact match, so any further usage bit fails. Without the extension OpenSSL returns all bits
  // set, which fails too.
  EXPECT_EQ(X509_get_key_usage(x), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE));
  std::tm before{}, after{};
  ASN1_TIME_to_tm(X509_get0_notBefore(x), &before);
  ASN1_TIME_to_tm(X509_get0_notAfter(x), &after);
  // tm_year counts from 1900 and tm_yday from 0, so the validity runs from 1 January 1970 to 1
  // January 2100, at midnight.
  EXPECT_EQ(before.tm_year, 70);
  EXPECT_EQ(before.tm_yday, 0);
  EXPECT_EQ(after.tm_year, 200);
  EXPECT_EQ(after.tm_yday, 0);
  EXPECT_EQ(after.tm_hour + after.tm_min + after.tm_sec, 0);
  EVP_PKEY_free(want);
  X509_free(x);
}

// Each case spoils one thing and leaves the rest valid. The first three must fail with
// ErrUnexpectedKey; a wrong acceptance byte must fail with some other error. In no case may the
// client report online or send a frame.
TEST(MonitorSession, RefusedServers) {
  struct Case {
    const char* name;
    ServerOptions server;
    // Makes the client expect a key the server does not have.
    bool other_key;
    bool unexpected_key;
  };
  const Case cases[] = {
      {"two certificates", ServerOptions{.two_certificates = true}, false, true},
      {"another key", ServerOptions{}, true, true},
      {"no protocol agreed", ServerOptions{.pick = 0}, false, true},
      {"acceptance byte 2", ServerOptions{.accept = 2}, false, false},
  };
  for (const Case& c : cases) {
    Server server(c.server);
    Loop loop;
    Config cfg = config(server);
    // Still 64 hex digits, so the key is well formed and only its value is wrong.
    if (c.other_key) cfg.ServerKey = std::string(63, '1') + "2";
    // Nothing cancels this context, so the client has to end the session by itself.
    Outcome out = loop.Run(oneSession(Context{}, server.Port(), cfg));
    ASSERT_FALSE(out.status.has_value()) << c.name;
    EXPECT_EQ(out.status.error().Is(ErrUnexpectedKey), c.unexpected_key)
        << c.name << ": " << out.status.error().Message();
    EXPECT_FALSE(out.online) << c.name;
    // Waiting for the end makes the empty frame list final, not just early.
    ASSERT_TRUE(server.WaitFor([](auto& s) { return !s.empty() && s.back().finished; }));
    EXPECT_TRUE(server.Sessions().back().frames.empty()) << c.name;
  }
}

// The server answers the first frame with 2 and then only waits, so the client has to hang up. It
// has been online by then, as the acceptance byte was 1.
TEST(MonitorSession, KeepAliveOtherThanOneEndsTheConnection) {
  Server server(ServerOptions{.keepalive = 2});
  Loop loop;
  Outcome out = loop.Run(oneSession(Context{}, server.Port(), config(server)));
  EXPECT_TRUE(out.online);
  ASSERT_FALSE(out.status.has_value());
  ASSERT_TRUE(server.WaitFor([](auto& s) { return !s.empty() && s.back().finished; }));
  Session s = server.Sessions().back();
  EXPECT_EQ(s.frames.size(), 1u);
  EXPECT_LT(s.ended - s.keepalive_sent, 700ms);  // before the next frame was due
}

// The reconnect loop with a scripted dial and a recorded back-off.
class Script {
 public:
  explicit Script(uint16_t port) : port_(port) {}
  Task<Result<tcp::socket>> dial(Context, std::string host) {
    std::lock_guard lock(mu_);
    hosts_.push_back(host);
    ++dials_;
    // dials_ is raised first, so online_at and stop_at count from 1. Only dial 8 reaches the
    // server; dial 10 cancels the client and then fails like the others.
    if (dials_ == online_at) {
      co_return co_await dialPort(Context{}, port_);
    }
    if (dials_ == stop_at) stop.Cancel();
    co_return base::Fail("no route");
  }
  Task<bool> wait(Context ctx, std::chrono::milliseconds d) {
    // Records the delay in whole seconds without sleeping, so the test need not sit through the
    // back-off.
    waits.push_back(d.count() / 1000);
    co_return !ctx.Done();
  }
  int online_at = 8;
  int stop_at = 10;
  base::CancelSource stop;
  std::vector<long> waits;
  std::vector<std::string> statuses;
  std::vector<std::string> hosts_;

 private:
  uint16_t port_;
  std::mutex mu_;
  int dials_ = 0;
};

TEST(MonitorClient, BackoffDoublesToThirtyAndResetsOnline) {
  // The server accepts and closes at once, so the client gets online and then loses the session.
  Server server(ServerOptions{.close_after_accept = true});
  Loop loop;
  Script script(server.Port());
  Link link;
  link.dial = [&script](Context c, std::string h) {
    return script.dial(std::move(c), std::move(h));
  };
  link.wait = [&script](Context c, std::chrono::milliseconds d) { return script.wait(c, d); };
  StatusFunc status = [&script](std::string_view s) { script.statuses.emplace_back(s); };
  Config cfg = config(server);
  loop.Run(runClient(script.stop.Get(), link, numbered, status, kSeed, cfg));
  // Dials 1 to 7 fail: the wait doubles from 1 to 16, and 32 is cut to 30. Dial 8 gets online, so
  // the next wait is 1 again, and dial 9 fails and makes it 2. Dial 10 cancels, so no wait
  // follows.
  EXPECT_EQ(script.waits, (std::vector<long>{1, 2, 4, 8, 16, 30, 30, 1, 2}));
  std::vector<std::string> want;
  for (int i = 0; i < 7; ++i) want.insert(want.end(), {"connecting", "retry"});
  // Dials 8, 9 and 10; the last one leaves no "retry" because the client was cancelled.
  want.insert(want.end(), {"connecting", "online", "retry", "connecting", "retry", "connecting"});
  EXPECT_EQ(script.statuses, want);
  for (const auto& h : script.hosts_) EXPECT_EQ(h, cfg.Hostname);
}

TEST(MonitorClient, NoParticipantIsUnsupported) {
  Loop loop;
  std::vector<std::string> seen;
  StatusFunc status = [&seen](std::string_view s) { seen.emplace_back(s); };
  Server server;
  // The context is never cancelled, so the client must return by itself when the participant is
  // null. The server only supplies a key for the config.
  loop.Run(RunClient(Context{}, nullptr, numbered, status, kSeed, config(server)));
  EXPECT_EQ(seen, std::vector<std::string>{"unsupported"});
}

// Through a participant whose tor is the scripted stand-in: its SOCKS
// listener carries the stream to the loopback monitor server.
class MonitorThroughParticipant : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time apart.
    root_ = fs::temp_directory_path() / ("ekv-monitor-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    settings_.executable = std::string(EKV_SOURCE_DIR) + "/tests/onion/fake_tor.py";
    ::setenv("FAKE_TOR_SOCKS", ("forward:" + std::to_string(server_.Port())).c_str(), 1);
    ::setenv("FAKE_TOR_HOST", own_.c_str(), 1);
    ::setenv("FAKE_TOR_SOCKS_LOG", (root_ / "socks.log").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("FAKE_TOR_SOCKS");
    ::unsetenv("FAKE_TOR_HOST");
    ::unsetenv("FAKE_TOR_SOCKS_LOG");
    fs::remove_all(root_);
  }
  // Locked because the status callback runs on the loop's thread while the test polls from its
  // own.
  struct Seen {
    std::mutex mu;
    std::vector<std::string> list;
    void add(std::string_view s) {
      std::lock_guard lock(mu);
      list.emplace_back(s);
    }
    size_t count(std::string_view s) {
      std::lock_guard lock(mu);
      return std::count(list.begin(), list.end(), s);
    }
  };
  // Runs the client until the condition holds or about ten seconds pass. A timeout is not reported
  // here, so the caller has to check what was seen.
  void run(const std::string& host, const std::function<bool(Seen&)>& until, Seen& seen) {
    // Held open for the whole run so that the participant has a valid local address to point at;
    // nothing accepts on it.
    asio::ip::tcp::acceptor target(probe_, {asio::ip::address_v4::loopback(), 0});
    std::string addr = "127.0.0.1:" + std::to_string(target.local_endpoint().port());
    base::CancelSource ctx;
    auto p = loop_.Run(onion::StartParticipant(ctx.Get(), root_.string(), addr, settings_));
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    StatusFunc status = [&seen](std::string_view s) { seen.add(s); };
    auto running =
        loop_.Start(RunClient(ctx.Get(), *p, numbered, status, kSeed, config(server_, host)));
    for (int i = 0; i < 200 && !until(seen); ++i) std::this_thread::sleep_for(50ms);
    ctx.Cancel();
    // The client uses the participant and writes to seen, so it must have finished before the
    // participant closes and this method returns.
    running.get();
    loop_.Run((*p)->Close());
  }

  asio::io_context probe_;
  Server server_;
  std::string own_ = onion::HostFromKey(base::Bytes(32, 8));
  fs::path root_;
  onion::TorSettings settings_;
  // Declared last, so it is destroyed first, while the server and settings still exist.
  Loop loop_;
};

TEST_F(MonitorThroughParticipant, ReachesTheServerOnPort31080) {
  Seen seen;
  std::string host = onion::HostFromKey(base::Bytes(32, 4));
  run(
      host,
      [this](Seen& s) { return s.count("online") > 0 && framesAtLeast(server_.Sessions(), 1); },
      seen);
  EXPECT_EQ(seen.count("online"), 1u);
  EXPECT_GE(server_.Sessions().size(), 1u);
  std::ifstream log(root_ / "socks.log");
  std::string line;
  // The first request on the SOCKS listener must carry the onion name and port unresolved.
  std::getline(log, line);
  EXPECT_EQ(line, host + ":31080");
}

TEST_F(MonitorThroughParticipant, OwnHostIsNeverDialled) {
  Seen seen;
  run(
      own_, [](Seen& s) { return s.count("retry") >= 2; }, seen);
  EXPECT_EQ(seen.count("online"), 0u);
  EXPECT_GE(seen.count("connecting"), 2u);
  EXPECT_TRUE(server_.Sessions().empty());
}

}  // namespace
}  // namespace ekv::monitor
