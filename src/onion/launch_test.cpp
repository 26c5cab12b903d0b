/*
 * Checks the rules that confine launch traffic to one stamp host and a few beacon hosts, first at
 * the transport and then through a running client. The LaunchTransport tests put a function in
 * place of the network and look at what gets through to it: destination, cancellation, header size
 * and concurrency. The LaunchClientTest tests start a scripted tor whose SOCKS side forwards to
 * RedirectServer on loopback, so a request crosses the whole path and the server can count
 * connections. The fixture passes its settings to that script through environment variables, which
 * therefore have to be set before a client starts.
 */
#include "onion/launch.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include "onion/testing.hpp"  // tests/onion

namespace ekv::onion {
namespace {

namespace fs = std::filesystem;
using testing::Loop;

// The .test names are reserved and never resolve in public DNS, so a request that slipped past the
// inner transport could not reach a real host.
const LaunchHosts kHosts{"stamp.test", {"b1.test", "b2.test", "b3.test"}};

http::Request req(std::string method, std::string url, std::vector<http::Header> headers = {}) {
  return http::Request{
      .method = std::move(method), .url = std::move(url), .headers = std::move(headers)};
}

// Stands in for the network and counts the requests that get through. The returned transport
// captures this object by pointer, so the Counting has to outlive it; the tests declare it before
// the transport that uses it.
struct Counting {
  std::atomic<int> calls{0};
  std::shared_ptr<http::Transport> Transport() {
    return http::NewFuncTransport([this](const Context&, const http::Request&, size_t) {
      ++calls;
      return Result<http::Response>(http::Response{.status = 200});
    });
  }
};

// Each case is asked twice, once of the bare predicate and once through RoundTrip, so the two
// cannot drift apart. Method, scheme, host and port are judged together: POST goes with http and
// the stamp host, GET with https and a beacon host, and an explicit port passes only when it is
// the scheme's default.
TEST(LaunchTransport, AdmitsOnlyTheTwoServices) {
  struct Case {
    const char* name;
    http::Request r;
    bool pass;
  };
  const Case cases[] = {
      {"stamp post", req("POST", "http://stamp.test/"), true},
      {"stamp post port 80", req("POST", "http://stamp.test:80/"), true},
      {"beacon get", req("GET", "https://b2.test/v2/chains/x/rounds/1"), true},
      {"beacon get port 443", req("GET", "https://b3.test:443/x?y=1"), true},
      {"host header same", req("GET", "https://b1.test/", {{"Host", "b1.test"}}), true},
      {"host header empty", req("POST", "http://stamp.test/", {{"host", ""}}), true},
      {"get over http", req("GET", "http://stamp.test/"), false},
      {"beacon over http", req("GET", "http://b1.test/"), false},
      {"post over https", req("POST", "https://stamp.test/"), false},
      {"beacon post", req("POST", "https://b1.test/"), false},
      {"put stamp", req("PUT", "http://stamp.test/"), false},
      {"put beacon", req("PUT", "https://b1.test/"), false},
      {"lower-case method", req("post", "http://stamp.test/"), false},
      {"userinfo", req("POST", "http://u@stamp.test/"), false},
      {"userinfo password", req("GET", "https://u:p@b1.test/"), false},
      {"foreign host header", req("GET", "https://b1.test/", {{"Host", "evil.test"}}), false},
      {"host header other port", req("GET", "https://b1.test/", {{"HOST", "b1.test:8443"}}), false},
      {"beacon port 8443", req("GET", "https://b1.test:8443/"), false},
      {"stamp port 443", req("POST", "http://stamp.test:443/"), false},
      {"beacon port 80", req("GET", "https://b1.test:80/"), false},
      {"other host", req("GET", "https://b1.test.evil.test/"), false},
      {"upper-case host", req("GET", "https://B1.test/"), false},
      {"upper-case scheme", req("POST", "HTTP://stamp.test/"), false},
      {"opaque", req("POST", "http:stamp.test"), false},
      {"relative", req("POST", "/stamp"), false},
      {"escaped host", req("POST", "http://stamp%2etest/"), false},
      {"backslash", req("POST", "http://stamp.test\\@evil.test/"), false},
      {"query before path", req("POST", "http://stamp.test?x@evil.test/"), false},
      {"empty port", req("POST", "http://stamp.test:/"), false},
      {"ip literal", req("POST", "http://127.0.0.1:80/"), false},
  };
  for (const Case& c : cases) {
    // A fresh counter per case makes the expected count exactly 1 or 0. A refused request must not
    // only return an error but also leave the inner transport untouched.
    Counting inner;
    launchTransport t(Context{}, kHosts, inner.Transport());
    EXPECT_EQ(launchRequestAllowed(kHosts, c.r), c.pass) << c.name;
    auto r = t.RoundTrip(Context{}, c.r, 1 << 16);
    if (c.pass) {
      EXPECT_TRUE(r.has_value()) << c.name;
      EXPECT_EQ(inner.calls, 1) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_TRUE(r.error().Is(ErrLaunchDestination)) << c.name << ": " << r.error().Message();
      EXPECT_EQ(inner.calls, 0) << c.name << " reached the transport";
    }
  }
}

// The dial check sees only a network and an address, so it ties each host to its own port:
// stamp.test passes with 80 and fails with 443, b1.test the other way round. The port must be
// present, and "tcp4" is refused although "tcp" passes.
TEST(LaunchTransport, DialRule) {
  struct Case {
    const char *network, *address;
    bool pass;
  };
  const Case cases[] = {
      {"tcp", "stamp.test:80", true},  {"tcp", "b1.test:443", true},
      {"tcp", "b3.test:443", true},    {"tcp4", "b1.test:443", false},
      {"udp", "stamp.test:80", false}, {"tcp", "stamp.test:443", false},
      {"tcp", "b1.test:80", false},    {"tcp", "b1.test:8443", false},
      {"tcp", "b1.test", false},       {"tcp", "evil.test:443", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(launchDialAllowed(kHosts, c.network, c.address), c.pass)
        << c.network << " " << c.address;
  }
}

TEST(LaunchTransport, EndedLaunchContextFailsEveryRequest) {
  CancelSource launch;
  Counting inner;
  // The first argument after the context is the local SOCKS address. Nothing has to listen on it
  // here, because requests go to the counting transport instead.
  auto client = launchClient(launch.Get(), "127.0.0.1:9", kHosts, inner.Transport());
  ASSERT_TRUE(client.has_value());
  EXPECT_TRUE(client->Do(Context{}, req("POST", "http://stamp.test/")).has_value());
  launch.Cancel();
  // The second URL would be refused for its host while the launch is alive. Expecting ErrCanceled
  // for it as well pins the order: the ended launch is reported before the destination is judged.
  for (const char* url : {"http://stamp.test/", "http://evil.test/"}) {
    auto r = client->Do(Context{}, req("POST", url));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(base::ErrCanceled)) << r.error().Message();
  }
  // Still the one request made before the cancel; neither later one got through.
  EXPECT_EQ(inner.calls, 1);
  // A SOCKS address off loopback is refused when the client is built, before any request exists.
  EXPECT_FALSE(launchClient(Context{}, "10.0.0.1:9050", kHosts).has_value());
}

// The transport a request runs on ends with the launch context even while
// the exchange is under way.
TEST(LaunchTransport, LaunchEndStopsARequestInFlight) {
  CancelSource launch;
  std::promise<void> entered;
  auto inner = http::NewFuncTransport(
      [&](const Context& ctx, const http::Request&, size_t) -> Result<http::Response> {
        entered.set_value();
        // The wait ends early when the context does. The 20 seconds are a ceiling: if cancellation
        // did not arrive, the function would go on to answer 200 and the test would fail instead
        // of hanging.
        ctx.WaitUntil(base::SteadyClock::now() + std::chrono::seconds(20));
        EKV_CHECK(ctx.Err());
        return Result<http::Response>(http::Response{.status = 200});
      });
  launchTransport t(launch.Get(), kHosts, inner);
  auto running = std::async(std::launch::async, [&] {
    // The request brings an empty context of its own, so only the launch context can stop it.
    return t.RoundTrip(Context{}, req("POST", "http://stamp.test/"), 1024);
  });
  // Cancelling before the inner function has started would only exercise the refusal of a new
  // request, so the test waits until the exchange is known to be running.
  entered.get_future().wait();
  auto t0 = base::SteadyClock::now();
  launch.Cancel();
  auto r = running.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(base::ErrCanceled));
  EXPECT_LT(base::SteadyClock::now() - t0, std::chrono::seconds(5));
}

TEST(LaunchTransport, LargeResponseHeadersFail) {
  // The two sizes lie on either side of 16384. With the five letters of the name, 16000 makes
  // 16005 and still fits, while 16400 is over by its value alone. The 1024 given to RoundTrip is
  // not what refuses it, since the 16000-byte header passes under the same figure.
  for (size_t value : {size_t{16000}, size_t{16400}}) {
    auto inner = http::NewFuncTransport([value](const Context&, const http::Request&, size_t) {
      http::Response r{.status = 200};
      r.headers.push_back({"X-Pad", std::string(value, 'p')});
      return Result<http::Response>(std::move(r));
    });
    launchTransport t(Context{}, kHosts, inner);
    auto r = t.RoundTrip(Context{}, req("POST", "http://stamp.test/"), 1024);
    EXPECT_EQ(r.has_value(), value < 16384) << value;
  }
}

TEST(LaunchTransport, OneRequestPerHostAtATime) {
  std::mutex mu;
  std::map<std::string, int> running;
  // Highest number of exchanges seen at once for each URL. Both maps are touched from several
  // threads and are guarded by mu.
  std::map<std::string, int> most;
  auto inner = http::NewFuncTransport(
      [&](const Context&, const http::Request& r, size_t) -> Result<http::Response> {
        {
          std::lock_guard lock(mu);
          int n = ++running[r.url];
          most[r.url] = std::max(most[r.url], n);
        }
        // Holding the exchange open for 50 ms, with the lock released, gives the other two
        // requests for the same host time to overlap if nothing held them back.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::lock_guard lock(mu);
        --running[r.url];
        return http::Response{.status = 200};
      });
  launchTransport t(Context{}, kHosts, inner);
  std::vector<std::future<Result<http::Response>>> all;
  for (int i = 0; i < 3; ++i) {
    for (const char* url : {"https://b1.test/", "https://b2.test/"}) {
      all.push_back(std::async(
          std::launch::async, [&t, url] { return t.RoundTrip(Context{}, req("GET", url), 1024); }));
    }
  }
  for (auto& f : all) EXPECT_TRUE(f.get().has_value());
  // A 1 shows both that the host was reached and that its three requests never overlapped. Whether
  // the two hosts ran side by side is not asserted.
  EXPECT_EQ(most["https://b1.test/"], 1);
  EXPECT_EQ(most["https://b2.test/"], 1);
}

// A loopback HTTP server that answers every request with a redirect.
class RedirectServer {
 public:
  // The zeroed address leaves the port at 0, so the kernel picks a free one and getsockname reads
  // it back. The socket listens before the thread starts, so a client may connect as soon as the
  // constructor returns.
  RedirectServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The thread is joined before the descriptor is closed, so serve() never polls a number that has
  // been closed or given to something else.
  ~RedirectServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int Port() const { return port_; }
  int Connections() const { return connections_; }
  std::string FirstRequest() {
    std::lock_guard lock(mu_);
    return first_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms limit lets the loop look at stop_ again, which bounds how long the destructor
      // waits on an idle server.
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      ++connections_;
      std::string got;
      char buf[4096];
      // Reads up to the blank line that ends the headers, searching the whole buffer each time so
      // that a terminator split between two reads is still found. A body may remain unread.
      while (got.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, n);
      }
      {
        std::lock_guard lock(mu_);
        // Keeps the first request that carried bytes; a connection closed without sending does not
        // take its place.
        if (first_.empty()) first_ = got;
      }
      const char reply[] =
          "HTTP/1.1 302 Found\r\nLocation: http://stamp.test/elsewhere\r\n"
          "Content-Length: 5\r\nConnection: close\r\n\r\nmoved";
      (void)!::send(c, reply, sizeof reply - 1, MSG_NOSIGNAL);
      ::shutdown(c, SHUT_WR);
      // Drains what the client still sends, such as a body, until it closes. Closing a TCP socket
      // with unread input can send a reset, which may destroy the reply before the client has read
      // it.
      while (::recv(c, buf, sizeof buf, 0) > 0) {
      }
      ::close(c);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::mutex mu_;
  std::string first_;
  std::thread thread_;
};

// Takes the pointer by value so that the coroutine frame keeps the client alive across both
// suspensions.
asio::awaitable<bool> closeClient(std::shared_ptr<LaunchClient> c) {
  co_await c->Close();
  co_await c->Close();  // a second call does nothing more
  co_return true;
}

// The whole client against the scripted stand-in for tor, whose SOCKS
// listener carries every CONNECT to the loopback redirect server.
class LaunchClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running at the same time apart. Tests within one process
    // share the path, hence the removal before and after each.
    root_ = fs::temp_directory_path() / ("ekv-launch-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    settings_.executable = std::string(EKV_SOURCE_DIR) + "/tests/onion/fake_tor.py";
    ::setenv("FAKE_TOR_SOCKS", ("forward:" + std::to_string(server_.Port())).c_str(), 1);
    ::setenv("FAKE_TOR_SOCKS_LOG", (root_ / "socks.log").c_str(), 1);
    ::setenv("FAKE_TOR_ARGS", (root_ / "args").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("FAKE_TOR_SOCKS");
    ::unsetenv("FAKE_TOR_SOCKS_LOG");
    ::unsetenv("FAKE_TOR_ARGS");
    fs::remove_all(root_);
  }
  std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  // Members are built in this order and destroyed in reverse, so the server is listening before
  // SetUp asks for its port and outlasts the loop.
  RedirectServer server_;
  fs::path root_;
  TorSettings settings_;
  Loop loop_;
};

TEST_F(LaunchClientTest, RedirectComesBackAsItIsAndCloseEndsRequests) {
  auto c = loop_.Run(StartLaunchClient(Context{}, root_.string(), settings_));
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  std::string args = slurp(root_ / "args");
  EXPECT_NE(args.find("127.0.0.1:auto NoOnionTraffic IsolateDestAddr IsolateDestPort"),
            std::string::npos);
  // The arguments are recorded with a zero byte between them. The literal is split because "\01"
  // would be read as a single octal escape, and the length is given because a plain C string would
  // stop at the zero: 11 letters and dashes, the zero and the "1" make 13.
  EXPECT_NE(args.find(std::string("--SafeSocks\0"
                                  "1",
                                  13)),
            std::string::npos);
  EXPECT_NE(args.find((root_ / kLaunchFolder).string()), std::string::npos);

  const std::string stamp = launchHosts().stamp;
  http::Request post = req("POST", "http://" + stamp + "/");
  post.body = base::Bytes{1, 2, 3};
  auto r = (*c)->Client().Do(Context{}, post);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->HeaderValue("Location"), "http://stamp.test/elsewhere");
  // One connection means the redirect was handed back and not followed.
  EXPECT_EQ(server_.Connections(), 1);
  EXPECT_EQ(server_.FirstRequest().rfind("POST / HTTP/1.1\r\n", 0), 0u);
  // Tor is handed the name, never an address resolved here.
  EXPECT_EQ(slurp(root_ / "socks.log"), stamp + ":80\n");

  auto refused = (*c)->Client().Do(Context{}, req("GET", "http://" + stamp + "/"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(ErrLaunchDestination));
  EXPECT_EQ(server_.Connections(), 1);

  EXPECT_TRUE(loop_.Run(closeClient(*c)));
  EXPECT_TRUE((*c)->Process()->Exited());
  // The same request that succeeded above now fails, so the cause is the closed client and not the
  // destination.
  auto after = (*c)->Client().Do(Context{}, post);
  ASSERT_FALSE(after.has_value());
  EXPECT_TRUE(after.error().Is(base::ErrCanceled));
  EXPECT_EQ(server_.Connections(), 1);
}

// Waits for the process to end, then polls Closed() up to 100 times at 20 ms, about two seconds,
// because closing may begin slightly after the exit.
asio::awaitable<bool> waitClosed(std::shared_ptr<LaunchClient> c) {
  co_await c->Process()->Done();
  for (int i = 0; i < 100 && !c->Closed(); ++i) {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
    co_await t.async_wait(asio::use_awaitable);
  }
  // Read before the Close below, which would itself make the answer true and hide a client that
  // had not closed on its own.
  const bool closed = c->Closed();
  // Closed() turns true when closing begins; a second Close waits for the
  // first, which removes the session folder, before the fixture removes its own.
  co_await c->Close();
  co_return closed;
}

// The test does not call Close before the state is sampled; cancelling the caller's context alone
// has to bring the client down.
TEST_F(LaunchClientTest, ClosesItselfWhenTheCallerEnds) {
  CancelSource caller;
  auto c = loop_.Run(StartLaunchClient(caller.Get(), root_.string(), settings_));
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  caller.Cancel();
  EXPECT_TRUE(loop_.Run(waitClosed(*c)));
  auto r = (*c)->Client().Do(Context{}, req("POST", "http://" + launchHosts().stamp + "/"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(base::ErrCanceled));
}

TEST_F(LaunchClientTest, StartFailures) {
  auto none = loop_.Run(StartLaunchClient(Context{}, "", settings_));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "missing launch state directory");
  ::setenv("FAKE_TOR_MODE", "exit", 1);
  // Only failure is asserted here, not its wording. The mode variable is set around this one
  // start, so it cannot leak into another test.
  auto dead = loop_.Run(StartLaunchClient(Context{}, root_.string(), settings_));
  ::unsetenv("FAKE_TOR_MODE");
  EXPECT_FALSE(dead.has_value());
}

}  // namespace
}  // namespace ekv::onion
