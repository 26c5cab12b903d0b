/*
 * Checks the request-head parser on its own, then a running LoopbackHost over real sockets, with
 * requests written out as raw text so that malformed ones can be sent too. The fixture starts a
 * fresh host for each test, with one bound method, a small drop limit and a counter for quit
 * calls. A test first trades the token from the start address for a nonce through session(), then
 * sends that nonce in the X-Kestrowin-Session header. The token works once per host, so the nonce
 * has to be kept for the rest of the test.
 */
#include "platform/webview/loopback_host.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>

namespace ekv::webview {
namespace {

namespace fs = std::filesystem;

// The body limit passed is 1024, so a length of 1025 must give ErrBodyTooLarge while 5 parses. A
// case must fail with its own sentinel; failing for another reason counts as a test failure.
TEST(RequestHead, RefusesWhatCouldBeReadTwoWays) {
  struct Case {
    const char* name;
    std::string head;
    const base::Sentinel* want;  // null: parses
  };
  const std::string ok = "POST /rpc HTTP/1.1\r\nHost: 127.0.0.1:9\r\nContent-Length: 5\r\n\r\n";
  const Case cases[] = {
      {"plain", ok, nullptr},
      {"HTTP/1.0 without Host", "GET / HTTP/1.0\r\n\r\n", nullptr},
      {"OWS around value", "GET / HTTP/1.1\r\nHost:  \t127.0.0.1:9 \r\n\r\n", nullptr},
      {"bare LF line end", "GET / HTTP/1.1\nHost: a\r\n\r\n", &ErrBadRequest},
      {"LF inside a value", "GET / HTTP/1.1\r\nHost: a\nX: b\r\n\r\n", &ErrBadRequest},
      {"folded header", "GET / HTTP/1.1\r\nHost: a\r\n b\r\n\r\n", &ErrBadRequest},
      {"space before colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n", &ErrBadRequest},
      {"two lengths",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\ncontent-length: 5\r\n\r\n",
       &ErrBadRequest},
      {"signed length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: +5\r\n\r\n", &ErrBadRequest},
      {"list length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5, 5\r\n\r\n", &ErrBadRequest},
      {"huge length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 99999999999999999999\r\n\r\n",
       &ErrBadRequest},
      {"over the limit", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1025\r\n\r\n",
       &ErrBodyTooLarge},
      {"chunked", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n",
       &ErrUnsupportedEncoding},
      {"missing Host", "GET / HTTP/1.1\r\n\r\n", &ErrBadRequest},
      {"lower-case method", "get / HTTP/1.1\r\nHost: a\r\n\r\n", &ErrBadRequest},
      {"absolute target", "GET http://x/ HTTP/1.1\r\nHost: a\r\n\r\n", &ErrBadRequest},
      {"HTTP/2 line", "GET / HTTP/2\r\nHost: a\r\n\r\n", &ErrBadRequest},
      {"control in value", std::string("GET / HTTP/1.1\r\nHost: a\x01\r\n\r\n"), &ErrBadRequest},
      {"unterminated", "GET / HTTP/1.1\r\nHost: a\r\n", &ErrBadRequest},
  };
  for (const Case& c : cases) {
    auto r = ParseRequestHead(c.head, 1024);
    if (c.want == nullptr) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().Message();
    } else {
      // A head that wrongly parsed holds no error to look at, so the test stops before the next
      // line reads one.
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(r.error().Is(*c.want)) << c.name << ": " << r.error().Message();
    }
  }
  auto r = ParseRequestHead(ok, 1024).value();
  EXPECT_EQ(r.content_length, 5u);
  EXPECT_EQ(*r.Header("host"), "127.0.0.1:9");
}

struct Reply {
  // Stays 0 when the connection fails or the answer is too short, which matches none of the codes
  // the tests expect.
  int status = 0;
  std::string body;
  Result<json::Value> Json() const { return json::Parse(body); }
};

// Uses one connection per request and reads until end of stream, so it depends on the host closing
// the connection after its answer.
Reply exchange(uint16_t port, const std::string& raw) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  Reply reply;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return reply;
  (void)!write(fd, raw.data(), raw.size());
  std::string all;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
  close(fd);
  // In "HTTP/1.1 200 OK" the first nine characters are the version and a space, so offsets 9 to 11
  // hold the code.
  if (all.size() > 12) reply.status = std::stoi(all.substr(9, 3));
  size_t body = all.find("\r\n\r\n");
  if (body != std::string::npos) reply.body = all.substr(body + 4);
  return reply;
}

class LoopbackHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Answers with its first argument encoded again, so a call with "hi" must come back as the
    // JSON string "hi".
    ASSERT_TRUE(bindings_.Add("Echo", [](const Args& a) -> Result<json::Raw> {
      return json::Raw{json::Encode(a.at(0)).value()};
    }));
    LoopbackOptions o;
    o.assets.Add("index.html", "<!doctype html>");
    o.bindings = &bindings_;
    o.max_drop_bytes = 64;
    // The hook may run on one of the host's threads while the test reads the counter, hence the
    // atomic.
    o.on_quit = [this] { quits_++; };
    host_ = LoopbackHost::Start(std::move(o)).value();
    self_ = "127.0.0.1:" + std::to_string(host_->Port());
    std::string url = host_->StartUrl();
    token_ = url.substr(url.find('#') + 1);
  }

  // The extra text must be whole header lines, each with its own CRLF. Content-Length is counted
  // from the body, so the two agree.
  std::string post(const std::string& path, const std::string& body,
                   const std::string& extra = "") {
    return "POST " + path + " HTTP/1.1\r\nHost: " + self_ + "\r\n" + extra +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  // Spends the token: a second call in the same test would get 403 and fail the status check.
  std::string session() {
    Reply r = exchange(host_->Port(), post("/session", "{\"token\":\"" + token_ + "\"}"));
    EXPECT_EQ(r.status, 200) << r.body;
    auto v = r.Json();
    return v && v->Find("nonce") ? v->Find("nonce")->text() : "";
  }

  // Declared before host_, so the host, which was given a pointer to it, is destroyed first.
  Bindings bindings_;
  std::unique_ptr<LoopbackHost> host_;
  std::string self_, token_;
  std::atomic<int> quits_{0};
};

// The order matters: the wrong token is tried before session(), which shows that a failed attempt
// does not use up the real one.
TEST_F(LoopbackHostTest, OnlyTheTabWithTheSessionReachesTheMethods) {
  const std::string rpc = R"({"method":"Echo","args":["hi"]})";
  EXPECT_EQ(exchange(host_->Port(), post("/rpc", rpc)).status, 401) << "no session yet";
  EXPECT_EQ(exchange(host_->Port(), post("/session", R"({"token":"00"})")).status, 403);
  const std::string nonce = session();
  ASSERT_EQ(nonce.size(), 64u);
  EXPECT_EQ(exchange(host_->Port(), post("/session", "{\"token\":\"" + token_ + "\"}")).status, 403)
      << "the token is single-use";

  const std::string with = "X-Kestrowin-Session: " + nonce + "\r\n";
  struct Case {
    const char* name;
    std::string raw;
    int status;
  };
  // Changes one character and keeps the length; the choice between 'a' and 'b' makes sure the
  // result differs from the real nonce.
  std::string wrong_nonce = nonce;
  wrong_nonce[0] = wrong_nonce[0] == 'a' ? 'b' : 'a';
  // The foreign host, origin and cross-site cases carry the valid nonce, so their 403 cannot come
  // from a missing session. The page case sends no nonce and still gets 200.
  const Case cases[] = {
      {"rpc", post("/rpc", rpc, with), 200},
      {"wrong nonce", post("/rpc", rpc, "X-Kestrowin-Session: " + wrong_nonce + "\r\n"), 401},
      {"other host",
       "POST /rpc HTTP/1.1\r\nHost: evil.example:80\r\n" + with +
           "Content-Length: " + std::to_string(rpc.size()) + "\r\n\r\n" + rpc,
       403},
      {"other origin", post("/rpc", rpc, with + "Origin: http://evil.example\r\n"), 403},
      {"cross-site", post("/rpc", rpc, with + "Sec-Fetch-Site: cross-site\r\n"), 403},
      {"unknown method", post("/rpc", R"({"method":"Nope","args":[]})", with), 500},
      {"bad envelope", post("/rpc", R"({"method":"Echo","args":[],"x":1})", with), 400},
      {"heartbeat", post("/heartbeat", "", with), 204},
      {"page", "GET / HTTP/1.1\r\nHost: " + self_ + "\r\n\r\n", 200},
      {"missing file", "GET /../../etc/passwd HTTP/1.1\r\nHost: " + self_ + "\r\n\r\n", 404},
      {"chunked", "POST /rpc HTTP/1.1\r\nHost: " + self_ + "\r\nTransfer-Encoding: chunked\r\n\r\n",
       501},
      {"garbage", "\x16\x03\x01 hello\r\n\r\n", 400},
  };
  for (const Case& c : cases) {
    Reply r = exchange(host_->Port(), c.raw);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
  }
  Reply echo = exchange(host_->Port(), post("/rpc", rpc, with));
  EXPECT_EQ(echo.body, R"({"value":"hi"})");

  // The fixture's hook only counts, so the host keeps running and can answer the second request
  // too.
  EXPECT_EQ(exchange(host_->Port(), post("/quit", "", with)).status, 204);
  EXPECT_EQ(exchange(host_->Port(), post("/quit", "", with)).status, 204);
  EXPECT_EQ(quits_.load(), 1) << "quit is acted on once";
}

TEST_F(LoopbackHostTest, DroppedFilesStayInsideTheStagingFolder) {
  const std::string with = "X-Kestrowin-Session: " + session() + "\r\n";
  struct Case {
    const char* name;
    std::string header;  // X-Kestrowin-Filename as sent
    std::string want;    // staged file name; empty when refused
  };
  // The climbing name decodes to "../../etc/passwd", of which only the last part is kept. "a%2F"
  // decodes to "a/", whose last part is empty, so it is refused.
  const Case cases[] = {
      {"plain", "report.pdf", "report.pdf"},
      {"encoded", "r%C3%A9sum%C3%A9%20final.txt", "r\xC3\xA9sum\xC3\xA9 final.txt"},
      {"climbing", "..%2F..%2Fetc%2Fpasswd", "passwd"},
      {"dot-dot", "..", ""},
      {"trailing slash", "a%2F", ""},
      {"bad escape", "a%2", ""},
      {"NUL", "a%00b", ""},
  };
  for (const Case& c : cases) {
    Reply r = exchange(host_->Port(), post("/drop", "file bytes",
                                           with + "X-Kestrowin-Filename: " + c.header + "\r\n"));
    if (c.want.empty()) {
      EXPECT_EQ(r.status, 400) << c.name << ": " << r.body;
      continue;
    }
    ASSERT_EQ(r.status, 200) << c.name << ": " << r.body;
    fs::path staged = r.Json().value().Find("value")->text();
    EXPECT_EQ(staged.filename().string(), c.want) << c.name;
    // One folder lies between the drop folder and the file, hence the parent of the parent.
    EXPECT_EQ(staged.parent_path().parent_path(), host_->DropFolder()) << c.name;
    std::ifstream in(staged, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "file bytes") << c.name;
  }
  // One byte more than the 64 the fixture allows.
  Reply big = exchange(host_->Port(),
                       post("/drop", std::string(65, 'x'), with + "X-Kestrowin-Filename: big\r\n"));
  EXPECT_EQ(big.status, 413);
  // Without the session header even a small, well-named drop is refused.
  EXPECT_EQ(exchange(host_->Port(), post("/drop", "x", "X-Kestrowin-Filename: a\r\n")).status, 401);
}

}  // namespace
}  // namespace ekv::webview
