#include "platform/http/http.hpp"

#include "platform/base/pool.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace ekv::http {
namespace {

using namespace std::chrono_literals;

int Listen(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, (sockaddr*)&a, sizeof a), 0);
  EXPECT_EQ(::listen(fd, 16), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, (sockaddr*)&a, &len);
  *port = ntohs(a.sin_port);
  return fd;
}

std::string ReadHead(int fd, std::string* rest) {
  std::string buf;
  char tmp[4096];
  while (buf.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) break;
    buf.append(tmp, n);
  }
  size_t end = buf.find("\r\n\r\n");
  if (end == std::string::npos) return buf;
  *rest = buf.substr(end + 4);
  return buf.substr(0, end);
}

void SendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    s.remove_prefix(n);
  }
}

// A loopback HTTP/1.1 server: each connection gets one reply from the handler, which sees
// the request head and whatever body bytes arrived with it.
class TestServer {
 public:
  using Handler = std::function<std::string(const std::string& head, const std::string& body)>;
  explicit TestServer(Handler h) : handler_(std::move(h)) {
    fd_ = Listen(&port_);
    thread_ = std::thread([this] { Loop(); });
  }
  ~TestServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }
  std::string Url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  int requests() const { return requests_; }
  std::string last_head() {
    std::lock_guard l(mu_);
    return last_head_;
  }

 private:
  void Loop() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string rest;
      std::string head = ReadHead(c, &rest);
      {
        std::lock_guard l(mu_);
        last_head_ = head;
      }
      ++requests_;
      SendAll(c, handler_(head, rest));
      ::shutdown(c, SHUT_WR);
      char drain[256];
      while (::recv(c, drain, sizeof drain, 0) > 0) {
      }
      ::close(c);
    }
  }

  Handler handler_;
  int fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::mutex mu_;
  std::string last_head_;
  std::thread thread_;
};

std::string Reply(int status, std::string_view body, std::string_view extra = "") {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n" +
         std::string(extra) + "\r\n" + std::string(body);
}

TEST(Curl, ExchangeBasics) {
  TestServer srv([](const std::string& head, const std::string& body) {
    if (head.starts_with("POST")) return Reply(201, "got:" + body);
    return Reply(200, "hello", "X-Thing: abc\r\n");
  });
  Client client({.transport = NewCurlTransport()});
  auto r = client.Get(Context(), srv.Url("/v2/x?q=1"), 1024);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(base::AsText(r->body), "hello");
  EXPECT_FALSE(r->body_truncated);
  EXPECT_EQ(r->HeaderValue("x-thing"), "abc");
  EXPECT_TRUE(srv.last_head().starts_with("GET /v2/x?q=1 HTTP/1.1\r\n"));

  Request post{.method = "POST",
               .url = srv.Url("/p"),
               .headers = {{"Content-Type", "a/b"}},
               .body = base::ToBytes("payload")};
  r = client.Do(Context(), post);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(base::AsText(r->body), "got:payload");
  EXPECT_NE(srv.last_head().find("Content-Type: a/b"), std::string::npos);

  // An empty POST sends an empty body (and never reads one from elsewhere).
  r = client.Do(Context().WithTimeout(5s), Request{.method = "POST", .url = srv.Url("/p")});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(base::AsText(r->body), "got:");
  EXPECT_NE(srv.last_head().find("Content-Length: 0"), std::string::npos);
}

TEST(Curl, EndlessHeadersAreRefused) {
  TestServer srv([](const std::string&, const std::string&) {
    std::string many;
    for (int i = 0; i < 2000; ++i)
      many += "X-Pad-" + std::to_string(i) + ": " + std::string(60, 'p') + "\r\n";
    return Reply(200, "x", many);
  });
  auto r = Client({.transport = NewCurlTransport()}).Get(Context(), srv.Url("/"), 64);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("response headers too large"), std::string::npos)
      << r.error().Message();
}

TEST(Curl, RedirectIsReturnedNotFollowed) {
  TestServer srv([](const std::string& head, const std::string&) {
    if (head.starts_with("GET /elsewhere")) return Reply(200, "followed");
    return Reply(302, "", "Location: /elsewhere\r\n");
  });
  Client client({.transport = NewCurlTransport()});
  auto r = client.Get(Context(), srv.Url("/start"), 1024);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(srv.requests(), 1);
}

TEST(Curl, BodyLimit) {
  const std::string big(5000, 'z');
  TestServer srv([&](const std::string&, const std::string&) { return Reply(200, big); });
  Client client({.transport = NewCurlTransport()});
  struct Case {
    size_t limit;
    size_t want;
    bool truncated;
  } cases[] = {{2049, 2049, true}, {5000, 5000, false}, {0, 0, true}};
  for (const Case& c : cases) {
    auto r = client.Get(Context(), srv.Url("/"), c.limit);
    ASSERT_TRUE(r) << c.limit << ": " << r.error().Message();
    EXPECT_EQ(r->body.size(), c.want) << c.limit;
    EXPECT_EQ(r->body_truncated, c.truncated) << c.limit;
  }
}

// A server that holds every request until released.
struct Stall {
  std::atomic<bool> release{false};
  std::string operator()() {
    while (!release) std::this_thread::sleep_for(10ms);
    return Reply(200, "late");
  }
};

TEST(Curl, DeadlinesAndCancellation) {
  Stall stall;
  TestServer srv([&](const std::string&, const std::string&) { return stall(); });
  auto transport = NewCurlTransport();

  // The context's deadline.
  auto start = Clock::now();
  auto r = Client({.transport = transport}).Get(Context().WithTimeout(200ms), srv.Url("/"), 64);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrTimeout)) << r.error().Message();
  EXPECT_LT(Clock::now() - start, 3s);

  // The client's own time-out.
  start = Clock::now();
  r = Client({.transport = transport, .timeout = 200ms}).Get(Context(), srv.Url("/"), 64);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrTimeout)) << r.error().Message();
  EXPECT_LT(Clock::now() - start, 3s);

  // Cancellation in flight ends the request at once, not at curl's next progress call.
  base::CancelSource cancel;
  Clock::time_point cancelled_at;
  std::thread canceller([&] {
    std::this_thread::sleep_for(150ms);
    cancelled_at = Clock::now();
    cancel.Cancel();
  });
  r = Client({.transport = transport}).Get(cancel.Get(), srv.Url("/"), 64);
  auto ended = Clock::now();
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrCanceled)) << r.error().Message();
  EXPECT_LT(ended - cancelled_at, 250ms);

  // An ended context sends nothing.
  int before = srv.requests();
  r = Client({.transport = transport}).Get(cancel.Get(), srv.Url("/"), 64);
  EXPECT_FALSE(r);
  stall.release = true;
  EXPECT_EQ(srv.requests(), before);

  EXPECT_FALSE(Client({}).Get(Context(), srv.Url("/"), 64));  // no transport
}

// A listener that accepts and reads but never writes a byte.
class Silent {
 public:
  Silent() {
    fd_ = Listen(&port_);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        conns_.push_back(c);
      }
    });
  }
  ~Silent() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (int c : conns_) ::close(c);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1, port_ = 0;
  std::vector<int> conns_;
  std::thread thread_;
};

TEST(Curl, SilentPhasesHaveTheirOwnLimits) {
  Silent tls;
  Stall stall;
  TestServer headers([&](const std::string&, const std::string&) { return stall(); });
  struct Case {
    const char* name;
    std::string url;
    const base::Sentinel* want;
    Clock::duration limit;
  };
  const Case cases[] = {
      {"a handshake never answered", "https://127.0.0.1:" + std::to_string(tls.port()) + "/",
       &ErrHandshakeTimeout, 15s},
      {"a request never answered", headers.Url("/"), &ErrHeaderTimeout, 30s},
  };
  // Both at once: each limit is its own, and the context has none.
  std::vector<std::future<std::pair<Result<Response>, Clock::duration>>> runs;
  for (const Case& k : cases) {
    runs.push_back(std::async(std::launch::async, [url = k.url] {
      const auto start = Clock::now();
      auto r = Client({.transport = NewCurlTransport(), .timeout = {}}).Get(Context(), url, 64);
      return std::make_pair(std::move(r), Clock::now() - start);
    }));
  }
  for (size_t i = 0; i < runs.size(); ++i) {
    const Case& k = cases[i];
    SCOPED_TRACE(k.name);
    auto [r, took] = runs[i].get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(*k.want)) << r.error().Message();
    EXPECT_EQ(r.error().Message(), "GET " + k.url + ": " + std::string(k.want->Text()));
    EXPECT_GE(took, k.limit);
    EXPECT_LT(took, k.limit + 3s);
  }
  stall.release = true;
}

TEST(Curl, TransportFailureNamesTheRequest) {
  int port = 0;
  int fd = Listen(&port);
  ::close(fd);  // nothing listens there now
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  auto r = Client({.transport = NewCurlTransport()}).Get(Context(), url, 64);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("GET " + url + ": ")) << r.error().Message();
}

TEST(Curl, EnvironmentProxyIsIgnored) {
  TestServer srv([](const std::string&, const std::string&) { return Reply(200, "direct"); });
  const char* vars[] = {"http_proxy", "HTTP_PROXY", "ALL_PROXY", "all_proxy"};
  for (const char* v : vars) ::setenv(v, "http://127.0.0.1:1", 1);
  auto r = Client({.transport = NewCurlTransport()}).Get(Context(), srv.Url("/"), 64);
  for (const char* v : vars) ::unsetenv(v);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(base::AsText(r->body), "direct");
}

// A SOCKS5 proxy on loopback that records the requested destination and connects every
// request to `target_port` instead.
class TestSocks {
 public:
  explicit TestSocks(int target_port) : target_(target_port) {
    fd_ = Listen(&port_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~TestSocks() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }
  std::string destination;

 private:
  static bool ReadN(int fd, uint8_t* p, size_t n) {
    while (n) {
      ssize_t k = ::recv(fd, p, n, 0);
      if (k <= 0) return false;
      p += k;
      n -= k;
    }
    return true;
  }
  void Serve() {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    uint8_t b[512];
    if (!ReadN(c, b, 2) || !ReadN(c, b + 2, b[1])) return (void)::close(c);
    SendAll(c, std::string("\x05\x00", 2));
    if (!ReadN(c, b, 5) || b[3] != 3) return (void)::close(c);  // expect a name
    size_t len = b[4];
    if (!ReadN(c, b + 5, len + 2)) return (void)::close(c);
    destination =
        std::string((char*)b + 5, len) + ":" + std::to_string((b[5 + len] << 8) | b[6 + len]);
    SendAll(c, std::string("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10));
    int up = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(target_);
    ::connect(up, (sockaddr*)&a, sizeof a);
    std::thread back([&] {
      char t[4096];
      ssize_t n;
      while ((n = ::recv(up, t, sizeof t, 0)) > 0) SendAll(c, std::string_view(t, n));
      ::shutdown(c, SHUT_WR);
    });
    char t[4096];
    ssize_t n;
    while ((n = ::recv(c, t, sizeof t, 0)) > 0) SendAll(up, std::string_view(t, n));
    ::shutdown(up, SHUT_WR);
    back.join();
    ::close(up);
    ::close(c);
  }
  int target_, fd_ = -1, port_ = 0;
  std::thread thread_;
};

TEST(Curl, SocksProxyResolvesNames) {
  TestServer srv([](const std::string& head, const std::string&) {
    return Reply(200, head.find("Host: beacon.invalid") != std::string::npos ? "ok" : "bad");
  });
  TestSocks socks(srv.port());
  auto transport =
      NewCurlTransport({.proxy = "socks5h://127.0.0.1:" + std::to_string(socks.port())});
  auto r = Client({.transport = transport}).Get(Context(), "http://beacon.invalid/r/1", 64);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(base::AsText(r->body), "ok");
  EXPECT_EQ(socks.destination, "beacon.invalid:80");
}

// A configured proxy (Tor) must carry every request: a no_proxy variable in the
// environment would otherwise send matching hosts out directly.
TEST(Curl, EnvironmentCannotBypassTheProxy) {
  TestServer srv([](const std::string&, const std::string&) { return Reply(200, "ok"); });
  TestSocks socks(srv.port());
  auto transport =
      NewCurlTransport({.proxy = "socks5h://127.0.0.1:" + std::to_string(socks.port())});
  const char* vars[] = {"no_proxy", "NO_PROXY"};
  for (const char* v : vars) ::setenv(v, "*", 1);
  // localhost resolves without a name server, so a bypass would still reach srv directly.
  auto r = Client({.transport = transport, .timeout = 5s})
               .Get(Context(), "http://localhost:" + std::to_string(srv.port()) + "/", 64);
  for (const char* v : vars) ::unsetenv(v);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(socks.destination, "localhost:" + std::to_string(srv.port()));
}

TEST(Filter, OnlyAllowedDestinationsPass) {
  std::vector<std::string> seen;
  auto inner = NewFuncTransport([&](const Context&, const Request& req, size_t) {
    seen.push_back(req.url);
    return Result<Response>(Response{.status = 204});
  });
  auto filter = NewFilterTransport(inner, {"api.example:443", "127.0.0.1:8080", "[::1]:9000"});
  struct Case {
    const char* url;
    bool pass;
  } cases[] = {
      {"https://api.example/v2/x", true},
      {"https://API.Example:443/v2/x", true},
      {"http://127.0.0.1:8080/", true},
      {"http://[::1]:9000/", true},
      {"http://api.example/v2/x", false},  // port 80
      {"https://api.example:8443/", false},
      {"https://evil.example/", false},
      {"https://api.example.evil.example/", false},
      {"ftp://api.example:443/", false},
      {"not a url", false},
      // Spellings that must not smuggle another destination past the list, or that name
      // the same one differently (the connection goes where the filter looked).
      {"https://api.example:443@evil.example/", false},
      {"https://api.example:443\\@evil.example/", false},
      {"http://evil.example#@127.0.0.1:8080/", false},
      {"https://user:pw@api.example/", true},
      {"HTTPS://API.EXAMPLE/", true},
      {"https://api.example:0443/", true},
      {"https://api.example.:443/", false},
      {"http://[0:0:0:0:0:0:0:1]:9000/", true},
      {"http://[::1]:8080/", false},
      {"http://[::ffff:127.0.0.1]:8080/", false},
      {"http://2130706433:8080/", true},
  };
  for (const Case& c : cases) {
    seen.clear();
    auto r = filter->RoundTrip(Context(), Request{.url = c.url}, 64);
    EXPECT_EQ((bool)r, c.pass) << c.url;
    EXPECT_EQ(seen.size(), c.pass ? 1u : 0u) << c.url;
    if (!c.pass && !r) {
      EXPECT_TRUE(r.error().Is(ErrDestinationRefused)) << c.url;
    }
  }
}

TEST(Client, DoAsyncRunsOnTheBlockingPool) {
  base::IoThreads loop(1);
  std::atomic<bool> on_blocking_pool{false}, on_io{true};
  Client client({.transport = NewFuncTransport([&](const Context&, const Request&, size_t) {
                   on_blocking_pool = base::BlockingPool().get_executor().running_in_this_thread();
                   on_io = loop.Io().get_executor().running_in_this_thread();
                   return Result<Response>(Response{.status = 204});
                 })});
  std::promise<Result<Response>> got;
  asio::co_spawn(
      loop.Executor(),
      [&]() -> base::Task<void> {
        Request req{.url = "http://x/"};  // a braced temporary here is miscompiled by g++ 12
        got.set_value(co_await client.DoAsync(Context(), std::move(req)));
      },
      asio::detached);
  auto r = got.get_future().get();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 204);
  EXPECT_TRUE(on_blocking_pool);
  EXPECT_FALSE(on_io);
}

TEST(Context, EarliestDeadlineWins) {
  Context outer = Context().WithTimeout(1h);
  Context inner = outer.WithTimeout(-1s);
  EXPECT_TRUE(outer.Err());
  ASSERT_FALSE(inner.Err());
  EXPECT_TRUE(inner.Err().error().Is(base::ErrTimeout));
  EXPECT_EQ(inner.WithTimeout(1h).Deadline(), inner.Deadline());
}

}  // namespace
}  // namespace ekv::http
