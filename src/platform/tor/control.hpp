// Tor's control protocol: the control-port file, the authentication cookie,
// and a client for commands and their replies.
#pragma once

#include <array>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/async.hpp"
#include "platform/base/bytes.hpp"
#include "platform/base/error.hpp"

namespace ekv::tor {

using base::Context;
using base::ErrCanceled;
using base::ErrTimeout;
using base::kAsTuple;

class Process;

inline const base::Sentinel ErrNotReady{"tor control port not ready"};
inline const base::Sentinel ErrExited{"tor exited before its control port was ready"};
inline const base::Sentinel ErrAuthRejected{"tor refused authentication"};
inline const base::Sentinel ErrServerProof{
    "tor control port did not prove knowledge of the cookie"};
inline const base::Sentinel ErrProtocol{"malformed tor control reply"};
inline const base::Sentinel ErrCommandFailed{"tor command failed"};

inline constexpr size_t kCookieSize = 32;
// Longest reply line and whole reply accepted from the control port.
inline constexpr size_t kMaxLine = 64 * 1024;
inline constexpr size_t kMaxReply = 4 * 1024 * 1024;

// The control-port authentication secret; zeroed when released.
class Cookie {
 public:
  Cookie() = default;
  // Fails unless bytes holds exactly kCookieSize bytes.
  static base::Result<Cookie> FromBytes(base::ByteView bytes);
  Cookie(const Cookie& o) = default;
  Cookie& operator=(const Cookie& o) = default;
  ~Cookie();
  base::ByteView View() const { return bytes_; }

 private:
  std::array<uint8_t, kCookieSize> bytes_{};
};

// Reads a cookie file: a regular file (links are not followed) of exactly
// 32 bytes; a shorter or longer file gives ErrNotReady.
base::Result<Cookie> ReadCookieFile(const std::string& path);

// Parses the file that ControlPortWriteToFile writes ("PORT=127.0.0.1:9051"
// lines); the first TCP port that is on a loopback address wins.
base::Result<asio::ip::tcp::endpoint> ParseControlPortFile(std::string_view text);
base::Result<asio::ip::tcp::endpoint> ReadControlPortFile(const std::string& path);

struct ControlPort {
  asio::ip::tcp::endpoint endpoint;
  Cookie cookie;
};

// Polls for both files until they are complete, ctx ends (ErrTimeout or
// ErrCanceled) or the process, when given, exits (ErrExited).
asio::awaitable<base::Result<ControlPort>> WaitForControlPort(std::string control_file,
                                                              std::string cookie_file, Context ctx,
                                                              Process* process = nullptr);

struct ReplyLine {
  int status = 0;
  char separator = ' ';  // '-' mid-reply, '+' with data, ' ' on the last line
  std::string text;
  std::string data;  // for '+': the data block, lines joined by "\n", dots unescaped
};

struct Reply {
  int status = 0;  // of the final line
  std::vector<ReplyLine> lines;

  bool Ok() const { return status >= 200 && status < 300; }
  // The final line as Tor sent it, e.g. "515 Authentication failed: ...".
  std::string Summary() const;
};

// Assembles replies from lines given without their CRLF.
class ReplyParser {
 public:
  // True once the line completed a reply; take it with Take.
  base::Result<bool> Feed(std::string_view line);
  Reply Take();

 private:
  Reply reply_;
  bool in_data_ = false;
  bool data_first_ = false;
  size_t size_ = 0;
};

// Unquotes a control-protocol QuotedString ("\"...\"" with backslash escapes).
base::Result<std::string> Unquote(std::string_view quoted);
// "KEY=VALUE KEY2=\"quoted value\"" into a map, values unquoted.
base::Result<std::map<std::string, std::string>> ParseKeyValues(std::string_view text);

struct ProtocolInfo {
  std::vector<std::string> methods;  // e.g. COOKIE, SAFECOOKIE
  std::string cookie_file;
  std::string version;
};

// One control connection. Calls run one at a time; after a failed call the
// stream may hold half a reply, so close it rather than go on. Each call ends
// at once, with ctx's failure, when its ctx ends.
class ControlClient {
 public:
  static asio::awaitable<base::Result<ControlClient>> Connect(asio::ip::tcp::endpoint endpoint,
                                                              Context ctx);
  ControlClient(ControlClient&&) = default;
  ControlClient& operator=(ControlClient&&) = default;

  // Sends one command line (without CRLF) and returns Tor's reply, whatever
  // its status; asynchronous event replies (6xx) are skipped.
  asio::awaitable<base::Result<Reply>> Command(std::string_view line, Context ctx);

  asio::awaitable<base::Result<ProtocolInfo>> GetProtocolInfo(Context ctx);
  // AUTHENTICATE with the cookie in hexadecimal.
  asio::awaitable<base::Status> Authenticate(const Cookie& cookie, Context ctx);
  // AUTHCHALLENGE SAFECOOKIE: Tor proves it knows the cookie before the
  // cookie-derived answer is sent.
  asio::awaitable<base::Status> AuthenticateSafeCookie(const Cookie& cookie, Context ctx);
  // GETINFO for the keys; a non-250 reply fails with ErrCommandFailed.
  asio::awaitable<base::Result<std::map<std::string, std::string>>> GetInfo(
      std::span<const std::string> keys, Context ctx);
  // The SOCKS listeners that Tor has bound ("GETINFO net/listeners/socks").
  asio::awaitable<base::Result<std::vector<asio::ip::tcp::endpoint>>> SocksListeners(Context ctx);

  // Longest reply line accepted (kMaxLine unless set); a longer one fails
  // the read with ErrProtocol.
  void SetLineLimit(size_t limit) { line_limit_ = limit; }
  void Close();

 private:
  explicit ControlClient(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}
  asio::awaitable<base::Result<Reply>> readReply(Context ctx);
  asio::awaitable<base::Status> authenticateWith(std::string_view hex, Context ctx);

  asio::ip::tcp::socket socket_;
  std::string buffer_;
  size_t line_limit_ = kMaxLine;
};

// "\"127.0.0.1:9050\" \"[::1]:9050\"" into endpoints.
base::Result<std::vector<asio::ip::tcp::endpoint>> ParseListeners(std::string_view value);

// Lower-case hexadecimal, as the control port wants secrets.
std::string Hex(base::ByteView bytes);

}  // namespace ekv::tor
