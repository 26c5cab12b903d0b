/*
 * Exercises the control-port code from its text parsers up to whole client sessions. The parser
 * tests feed literal text, and the file tests write into a TempDir that is removed afterwards. The
 * client tests run ControlClient against FakeControlPort on one io_context, so both ends advance
 * only while RunSync drives it, and the lines the fake recorded can be read afterwards without
 * locking. Failures are mostly matched by sentinel, because callers must be able to tell a
 * timeout, a protocol error and a file that is not ready apart.
 */
#include "platform/tor/control.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/write.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/crypto/crypto.hpp"
#include "platform/tor/testing.hpp"

namespace ekv::tor {
namespace {

using asio::ip::tcp;
using ::testing::HasSubstr;
using testing::RunSync;

TEST(ReplyParser, AssemblesEachReplyShape) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    int status;
    // Separator and text expected for each reply line, in order; the status digits are not part of
    // the text.
    std::vector<std::pair<char, std::string>> texts;
    std::vector<std::string> data;  // per line
  };
  const Case cases[] = {
      {"single", {"250 OK"}, 250, {{' ', "OK"}}, {""}},
      {"multi",
       {"250-version=0.4.9", "250-config-file=/x", "250 OK"},
       250,
       {{'-', "version=0.4.9"}, {'-', "config-file=/x"}, {' ', "OK"}},
       {"", "", ""}},
      {"data with dot escaping and an empty line",
       {"250+config-text=", "SocksPort 0", "", "..leading dot", ".", "250 OK"},
       250,
       {{'+', "config-text="}, {' ', "OK"}},
       {"SocksPort 0\n\n.leading dot", ""}},
      {"error", {"552 Unrecognized key \"x\""}, 552, {{' ', "Unrecognized key \"x\""}}, {""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReplyParser p;
    for (size_t i = 0; i < c.lines.size(); ++i) {
      auto done = p.Feed(c.lines[i]);
      ASSERT_TRUE(done) << done.error().Message();
      // Completion must be reported on the last line and on none before it: '-' lines, data lines
      // and the lone "." all leave the reply open.
      EXPECT_EQ(*done, i + 1 == c.lines.size());
    }
    Reply r = p.Take();
    EXPECT_EQ(r.status, c.status);
    ASSERT_EQ(r.lines.size(), c.texts.size());
    for (size_t i = 0; i < r.lines.size(); ++i) {
      EXPECT_EQ(r.lines[i].separator, c.texts[i].first);
      EXPECT_EQ(r.lines[i].text, c.texts[i].second);
      // Data lines are joined with '\n' and get no trailing one. An empty line is kept and one
      // escaping dot is removed, so "..leading dot" comes back as ".leading dot", while the
      // closing "." is not stored.
      EXPECT_EQ(r.lines[i].data, c.data[i]);
    }
  }
}

TEST(ReplyParser, RefusesMalformedLines) {
  // In turn: too short for a status, a letter inside the status, an unknown separator, no
  // separator at all, and no digits.
  for (std::string bad : {"25", "2x0 OK", "250*OK", "250", "abc OK"}) {
    ReplyParser p;
    auto r = p.Feed(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().Is(ErrProtocol));
  }
  ReplyParser p;
  std::string huge(8192, 'x');
  // This is a success holding false, so the loop below starts; its condition tests for an error,
  // not the bool inside.
  base::Result<bool> r = false;
  // Each line is well formed by itself, so only the limit on the whole reply can refuse one. If
  // none is refused, the loop still ends once more than kMaxReply bytes of text have been fed, and
  // the assertion after it fails.
  for (size_t total = 0; r && total <= kMaxReply; total += huge.size()) r = p.Feed("250-" + huge);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrProtocol));
}

TEST(ControlText, QuotedStringsKeyValuesAndListeners) {
  // Besides the escaped quote, backslash and newline, this covers an octal escape: \101 is 65, the
  // letter A.
  EXPECT_EQ(Unquote(R"("a\"b\\c\n\101")").value(), "a\"b\\c\nA");
  EXPECT_FALSE(Unquote("\"open"));
  EXPECT_FALSE(Unquote("\"a\"b\""));
  // The space inside the quotes must not end the value, and a word without '=' is still recorded
  // as a key.
  auto kv = ParseKeyValues(R"(METHODS=COOKIE,SAFECOOKIE COOKIEFILE="/tmp/a b/cookie" FLAG)");
  ASSERT_TRUE(kv);
  EXPECT_EQ((*kv)["METHODS"], "COOKIE,SAFECOOKIE");
  EXPECT_EQ((*kv)["COOKIEFILE"], "/tmp/a b/cookie");
  EXPECT_TRUE(kv->contains("FLAG"));
  EXPECT_FALSE(ParseKeyValues(R"(A="unterminated)"));

  auto ls = ParseListeners(R"("127.0.0.1:9050" "[::1]:9150" "unix:/run/tor/socks")");
  ASSERT_TRUE(ls) << ls.error().Message();
  // Three entries go in and two come out: the unix: listener has no TCP endpoint, so it is left
  // out without failing the list.
  ASSERT_EQ(ls->size(), 2u);
  EXPECT_EQ((*ls)[0], tcp::endpoint(asio::ip::make_address("127.0.0.1"), 9050));
  EXPECT_EQ((*ls)[1], tcp::endpoint(asio::ip::make_address("::1"), 9150));
  // No listeners is a valid answer and gives an empty list, whereas port 0 or a host name in place
  // of an address fails the call.
  EXPECT_TRUE(ParseListeners("")->empty());
  EXPECT_FALSE(ParseListeners(R"("127.0.0.1:0")"));
  EXPECT_FALSE(ParseListeners(R"("localhost:9050")"));
}

TEST(ControlPortFile, TakesTheFirstLoopbackPort) {
  struct Case {
    const char* text;
    const char* want;  // nullptr: refused
  };
  const Case cases[] = {
      {"PORT=127.0.0.1:9151\n", "127.0.0.1:9151"},
      {"  PORT=127.0.0.1:9151  \r\n", "127.0.0.1:9151"},
      {"UNIX_PORT=/run/c\nPORT=[::1]:9151\n", "[::1]:9151"},
      {"PORT=192.0.2.1:9151\nPORT=127.0.0.1:9152\n", "127.0.0.1:9152"},
      {"PORT=127.0.0.1:0\n", nullptr},
      {"PORT=localhost:9151\n", nullptr},
      {"PORT=", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto ep = ParseControlPortFile(c.text);
    if (c.want == nullptr) {
      EXPECT_FALSE(ep) << c.text;
      continue;
    }
    ASSERT_TRUE(ep) << c.text;
    std::ostringstream s;
    // Streaming an endpoint puts an IPv6 address in brackets, which matches the form used in the
    // file.
    s << *ep;
    EXPECT_EQ(s.str(), c.want);
  }
}

class TempDir {
 public:
  TempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "ekv-tor-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so it needs the writable buffer of t rather than a
    // constant string.
    path_ = ::mkdtemp(t.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void writeFile(const std::string& path, const std::string& bytes) {
  // The temporary stream is closed at the end of this statement, so a reader called next finds all
  // the bytes.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

TEST(CookieFile, OnlyExactly32BytesFromARegularFile) {
  TempDir dir;
  // An empty file and one byte either side of 32. A wrong size is reported as not ready rather
  // than as a final failure, which lets a waiter try again while the file is still being written.
  for (size_t n : {0, 31, 33}) {
    writeFile(dir / "cookie", std::string(n, 'c'));
    auto c = ReadCookieFile(dir / "cookie");
    ASSERT_FALSE(c) << n;
    EXPECT_TRUE(c.error().Is(ErrNotReady)) << c.error().Message();
  }
  writeFile(dir / "cookie", std::string(32, 'c'));
  auto c = ReadCookieFile(dir / "cookie");
  ASSERT_TRUE(c);
  EXPECT_EQ(base::AsText(c->View()), std::string(32, 'c'));

  // The link points at the valid cookie written above, so its contents cannot be the reason for
  // the refusal.
  ASSERT_EQ(::symlink((dir / "cookie").c_str(), (dir / "link").c_str()), 0);
  EXPECT_FALSE(ReadCookieFile(dir / "link"));
  EXPECT_TRUE(ReadCookieFile(dir / "missing").error().IsNotExist());
}

TEST(WaitForControlPort, WaitsForCompleteFilesThenTimesOut) {
  asio::io_context io;
  TempDir dir;
  writeFile(dir / "cookie", std::string(31, 'c'));  // still being written
  // The timer shares io with the wait, so it fires while RunSync is running. Until then the
  // control file does not exist and the cookie is one byte short, so the wait cannot succeed on
  // its first look.
  asio::steady_timer later(io, std::chrono::milliseconds(150));
  later.async_wait([&](std::error_code) {
    writeFile(dir / "control", "PORT=127.0.0.1:9151\n");
    writeFile(dir / "cookie", std::string(32, 'c'));
  });
  auto got = RunSync(io, WaitForControlPort(dir / "control", dir / "cookie",
                                            base::WithTimeout(std::chrono::seconds(5))));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->endpoint.port(), 9151);

  // The control file is still valid, so only the cookie holds up this second wait. Nothing
  // corrects its size, and the timeout message must name what was still wrong.
  writeFile(dir / "cookie", std::string(33, 'c'));
  auto start = std::chrono::steady_clock::now();
  got = RunSync(io, WaitForControlPort(dir / "control", dir / "cookie",
                                       base::WithTimeout(std::chrono::milliseconds(300))));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrTimeout));
  EXPECT_THAT(got.error().Message(), HasSubstr("cookie holds 33 bytes"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

// A scripted control port: answers each received line through a callback;
// an empty answer sends nothing (the peer stays silent).
class FakeControlPort {
 public:
  using Script = std::function<std::string(const std::string& line)>;
  // Port 0 lets the system choose a free port, which Endpoint() then reports. The acceptor is
  // already listening when the constructor returns, so a client may connect before serve() has
  // run.
  FakeControlPort(asio::io_context& io, Script script)
      : acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        script_(std::move(script)) {
    // The coroutine uses this object's members, so io must not be run once the object is gone.
    asio::co_spawn(io, serve(), [](std::exception_ptr) {});
  }
  tcp::endpoint Endpoint() const { return acceptor_.local_endpoint(); }
  const std::vector<std::string>& Received() const { return received_; }

 private:
  // Serves a single connection and handles its lines one after another, recording each before the
  // script answers it.
  asio::awaitable<void> serve() {
    auto [ec, s] = co_await acceptor_.async_accept(kAsTuple);
    if (ec) co_return;
    std::string buf;
    for (;;) {
      auto [rec, n] =
          co_await asio::async_read_until(s, asio::dynamic_buffer(buf), "\r\n", kAsTuple);
      if (rec) co_return;
      // n counts up to and including "\r\n", so n - 2 drops the terminator. Bytes after n belong
      // to the next line and stay in buf.
      std::string line = buf.substr(0, n - 2);
      buf.erase(0, n);
      received_.push_back(line);
      std::string answer = script_(line);
      // Returning destroys the socket, which the client sees as a hang-up.
      if (answer == "close") co_return;
      if (!answer.empty()) co_await asio::async_write(s, asio::buffer(answer), kAsTuple);
    }
  }
  tcp::acceptor acceptor_;
  Script script_;
  std::vector<std::string> received_;
};

TEST(ControlClient, SkipsEventsAndRefusesInjectedLines) {
  asio::io_context io;
  // Every command gets the same answer, led by an asynchronous 650 event that the client must skip
  // to reach the 250 reply.
  FakeControlPort fake(io, [](const std::string&) {
    return std::string(
        "650 CIRC 1 BUILT\r\n250-net/listeners/socks=\"127.0.0.1:9050\"\r\n250 OK\r\n");
  });
  auto listeners = RunSync(io, [&]() -> asio::awaitable<base::Result<std::vector<tcp::endpoint>>> {
    auto c = co_await ControlClient::Connect(fake.Endpoint(),
                                             base::WithTimeout(std::chrono::seconds(5)));
    if (!c) co_return base::Fail(c.error());
    // The embedded line break would make this two commands on the wire. It has to be refused
    // before anything is written, which the list of received lines at the end confirms.
    auto bad =
        co_await c->Command("GETINFO x\r\nSIGNAL HALT", base::WithTimeout(std::chrono::seconds(5)));
    EXPECT_FALSE(bad);
    co_return co_await c->SocksListeners(base::WithTimeout(std::chrono::seconds(5)));
  }());
  ASSERT_TRUE(listeners) << listeners.error().Message();
  ASSERT_EQ(listeners->size(), 1u);
  EXPECT_EQ(listeners->front().port(), 9050);
  EXPECT_THAT(fake.Received(), ::testing::ElementsAre("GETINFO net/listeners/socks"));
}

TEST(ControlClient, FailsOnSilenceOverlongLinesAndHangUps) {
  struct Case {
    const char* name;
    std::string answer;
    const base::Sentinel* want;  // nullptr: any failure
    size_t line_limit = kMaxLine;
  };
  // The overlong line has no terminator, so it must be refused for its size; waiting for the line
  // end would give ErrTimeout instead. The complete line is 4 + 1100 = 1104 characters, over the
  // 1024 set for that case.
  const Case cases[] = {
      {"silent", "", &ErrTimeout},
      {"partial line", "250 O", &ErrTimeout},
      {"overlong line", std::string(kMaxLine + 10, 'x'), &ErrProtocol},
      {"complete line over a set limit", "250 " + std::string(1100, 'x') + "\r\n", &ErrProtocol,
       1024},
      {"hang-up", "close", nullptr},
      {"garbage", "hello\r\n", &ErrProtocol},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    FakeControlPort fake(io, [&](const std::string&) { return c.answer; });
    auto start = std::chrono::steady_clock::now();
    auto r = RunSync(io, [&]() -> asio::awaitable<base::Result<Reply>> {
      auto client = co_await ControlClient::Connect(fake.Endpoint(),
                                                    base::WithTimeout(std::chrono::seconds(5)));
      if (!client) co_return base::Fail(client.error());
      // The limit has to be in place before Command reads the reply.
      client->SetLineLimit(c.line_limit);
      auto reply = co_await client->Command("GETINFO version",
                                            base::WithTimeout(std::chrono::milliseconds(300)));
      client->Close();
      co_return reply;
    }());
    ASSERT_FALSE(r);
    if (c.want != nullptr) {
      EXPECT_TRUE(r.error().Is(*c.want)) << r.error().Message();
    }
    // The bound is below the 5 seconds allowed for connecting, so it shows that the 300 ms command
    // limit is what ended the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  }
}

std::string hmacHex(std::string_view key, const std::string& message) {
  return Hex(crypto::HmacSha256(base::AsBytes(key), base::AsBytes(message)));
}

// Reads two digits per byte, so "0709" gives the bytes 7 and 9; a single digit left at the end is
// ignored.
std::string unhex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

// The controller must not answer a challenge from a port that does not know
// the cookie: a port that merely wants the cookie-derived answer gets nothing.
TEST(ControlClient, SafeCookieChecksTheServerFirst) {
  const std::string cookie_bytes(32, '\x07');
  const std::string server_nonce(32, '\x09');
  for (bool server_knows : {true, false}) {
    SCOPED_TRACE(server_knows);
    asio::io_context io;
    std::string expected_answer;
    FakeControlPort fake(io, [&](const std::string& line) -> std::string {
      if (line.starts_with("AUTHCHALLENGE SAFECOOKIE ")) {
        // The prefix is 25 characters long, counting its trailing space, so the rest of the line
        // is the client's nonce in hex.
        std::string client_nonce = unhex(line.substr(25));
        // A port without the cookie computes its hash from other bytes, so its proof cannot match
        // the client's own calculation.
        std::string key = server_knows ? cookie_bytes : std::string(32, '\x08');
        std::string msg = key + client_nonce + server_nonce;
        // Both directions hash the same message under different HMAC keys, so the server's proof
        // cannot be sent back as the controller's answer. The value is kept for the AUTHENTICATE
        // line that follows.
        expected_answer = hmacHex("Tor safe cookie authentication controller-to-server hash", msg);
        std::string server_hash =
            hmacHex("Tor safe cookie authentication server-to-controller hash", msg);
        // Upper-case digits check that the client compares the hash by value and not by letter
        // case.
        for (auto& ch : server_hash) ch = static_cast<char>(std::toupper(ch));
        return "250 AUTHCHALLENGE SERVERHASH=" + server_hash +
               " SERVERNONCE=" + Hex(base::AsBytes(server_nonce)) + "\r\n";
      }
      if (line == "AUTHENTICATE " + expected_answer) return "250 OK\r\n";
      return "515 Authentication failed\r\n";
    });
    auto st = RunSync(io, [&]() -> asio::awaitable<base::Status> {
      auto client = co_await ControlClient::Connect(fake.Endpoint(),
                                                    base::WithTimeout(std::chrono::seconds(5)));
      if (!client) co_return base::Fail(client.error());
      auto cookie = Cookie::FromBytes(base::AsBytes(cookie_bytes));
      auto r = co_await client->AuthenticateSafeCookie(*cookie,
                                                       base::WithTimeout(std::chrono::seconds(5)));
      client->Close();
      co_return r;
    }());
    if (server_knows) {
      EXPECT_TRUE(st) << st.error().Message();
      // One AUTHCHALLENGE and one AUTHENTICATE.
      EXPECT_EQ(fake.Received().size(), 2u);
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().Is(ErrServerProof));
      EXPECT_EQ(fake.Received().size(), 1u);  // no AUTHENTICATE was sent
    }
  }
}

}  // namespace
}  // namespace ekv::tor
