/*
 * Finds Tor's control port and cookie on disk, connects, authenticates and runs commands. Waiting
 * for the port polls two files until both parse. On a connection, each command writes one line and
 * then feeds buffered input line by line to a parser until a reply is complete; typed calls
 * interpret that reply with the quoted-string and key-value helpers. Bytes left after a reply stay
 * in the connection's buffer for the next call, so commands must not overlap. Copies of the cookie
 * and of values derived from it are wiped after use.
 */
#include "platform/tor/control.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/connect.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <charconv>

#include "platform/crypto/crypto.hpp"
#include "platform/tor/process.hpp"

namespace ekv::tor {

using asio::ip::tcp;
using base::Error;
using base::Fail;
using base::Result;
using base::Status;

namespace {

// Keys of the safe-cookie exchange, fixed by Tor's control protocol.
constexpr std::string_view kServerToController =
    "Tor safe cookie authentication server-to-controller hash";
constexpr std::string_view kControllerToServer =
    "Tor safe cookie authentication controller-to-server hash";

std::string_view trim(std::string_view s) {
  while (!s.empty() &&
         (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) {
    s.remove_prefix(1);
  }
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Wipes a string that held a secret before it is released.
void wipe(std::string& s) {
  crypto::Cleanse(s.data(), s.size());
  s.clear();
}

// Splits host and port, then converts both. "[::1]:9050" gives host "::1" and port "9050"; an
// unbracketed text is split at its last colon. The host must be a numeric address, since no name
// lookup is done.
Result<tcp::endpoint> parseEndpoint(std::string_view text) {
  std::string_view host, port;
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find("]:");
    if (close == std::string_view::npos)
      return Fail(Error("invalid endpoint: " + std::string(text)));
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos)
      return Fail(Error("invalid endpoint: " + std::string(text)));
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars stops at the first non-digit without an error, so "90x" is caught only by comparing
  // the end pointer. An empty port fails with an error code.
  if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
    return Fail(Error("invalid endpoint port: " + std::string(text)));
  }
  std::error_code aec;
  auto address = asio::ip::make_address(std::string(host), aec);
  if (aec) return Fail(Error("invalid endpoint address: " + std::string(text)));
  return tcp::endpoint(address, static_cast<uint16_t>(value));
}

Result<base::Bytes> hexDecode(std::string_view hex) {
  if (hex.size() % 2 != 0) return Fail(ErrProtocol.With("odd hexadecimal length"));
  base::Bytes out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    unsigned v = 0;
    auto [end, ec] = std::from_chars(hex.data() + i, hex.data() + i + 2, v, 16);
    // A pair such as "1g" parses as 1 and stops early; the end check turns that into a failure
    // instead of a wrong byte.
    if (ec != std::errc() || end != hex.data() + i + 2) {
      return Fail(ErrProtocol.With("invalid hexadecimal"));
    }
    out.push_back(static_cast<uint8_t>(v));
  }
  return out;
}

}  // namespace

std::string Hex(base::ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// ---- Cookie and the control-port file ----

Result<Cookie> Cookie::FromBytes(base::ByteView bytes) {
  if (bytes.size() != kCookieSize) {
    return Fail(ErrNotReady.With(base::Sprintf("cookie holds %zu bytes", bytes.size())));
  }
  Cookie c;
  std::copy(bytes.begin(), bytes.end(), c.bytes_.begin());
  return c;
}

Cookie::~Cookie() { crypto::Cleanse(bytes_.data(), bytes_.size()); }

Result<Cookie> ReadCookieFile(const std::string& path) {
  // O_NOFOLLOW refuses a symbolic link as the last path component, and O_NONBLOCK keeps the open
  // from hanging on a FIFO that has no writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return base::FailErrno("open " + path);
  struct stat st {};
  // The check is made on the open descriptor, so it describes the very file that is read below,
  // even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(Error("cookie is not a regular file: " + path));
  }
  // One byte more than a cookie, so a longer file shows up as 33 bytes and is refused by FromBytes
  // rather than cut to fit.
  std::array<uint8_t, kCookieSize + 1> buf{};
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may change errno, so it is saved first.
      int err = errno;
      ::close(fd);
      crypto::Cleanse(buf.data(), buf.size());
      return base::FailErrno("read " + path, err);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  auto cookie = Cookie::FromBytes(base::ByteView(buf.data(), got));
  // The cookie now has its own copy; this one is wiped whether or not the size was right.
  crypto::Cleanse(buf.data(), buf.size());
  return cookie;
}

Result<tcp::endpoint> ParseControlPortFile(std::string_view text) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = trim(text.substr(0, nl));
    // Without a newline the rest of the text was the last line, and an empty view ends the loop.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.starts_with("PORT=")) continue;
    auto ep = parseEndpoint(line.substr(5));
    // A line that does not parse or names a non-loopback address is passed over, and the search
    // goes on.
    if (ep && ep->address().is_loopback()) return *ep;
  }
  return Fail(ErrNotReady.With("no loopback control port in the control-port file"));
}

Result<tcp::endpoint> ReadControlPortFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return base::FailErrno("open " + path);
  // At most 4096 bytes are looked at; the string is cut to the bytes read before parsing.
  std::string text(4096, '\0');
  size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  text.resize(got);
  return ParseControlPortFile(text);
}

asio::awaitable<Result<ControlPort>> WaitForControlPort(std::string control_file,
                                                        std::string cookie_file, Context ctx,
                                                        Process* process) {
  auto executor = co_await asio::this_coro::executor;
  // The latest reason for not being ready, kept so that a timeout can say what was still lacking.
  Error last = ErrNotReady();
  for (;;) {
    auto endpoint = ReadControlPortFile(control_file);
    if (endpoint) {
      auto cookie = ReadCookieFile(cookie_file);
      // Success is tested before the process and the context, so files that are complete are used
      // even when either has just ended.
      if (cookie) co_return ControlPort{*endpoint, *cookie};
      last = cookie.error();
    } else {
      last = endpoint.error();
    }
    if (process != nullptr && !process->Running()) co_return Fail(ErrExited());
    if (auto done = ctx.Err(); !done) {
      // The message names both causes, but the wrapped error is the context's, so callers can
      // still tell a timeout from a cancellation.
      co_return Fail(Error::Wrapped(
          "waiting for the control port: " + last.Message() + ": " + done.error().Message(),
          done.error()));
    }
    // The result of the wait is dropped: if ctx ends during it, the next pass tries the files once
    // more and then returns the context's failure.
    asio::steady_timer tick(executor, std::chrono::milliseconds(50));
    (void)co_await base::WithDeadline(ctx, tick.async_wait(kAsTuple));
  }
}

// ---- Replies ----

std::string Reply::Summary() const {
  if (lines.empty()) return {};
  return base::Sprintf("%03d %s", lines.back().status, lines.back().text.c_str());
}

Result<bool> ReplyParser::Feed(std::string_view line) {
  // The two extra bytes stand for the line ending the caller removed. The sum runs over the whole
  // reply, data blocks included, until Take resets it.
  size_ += line.size() + 2;
  if (size_ > kMaxReply) return Fail(ErrProtocol.With("reply too long"));
  if (in_data_) {
    // A lone dot closes the data block but not the reply, which still needs its final line.
    if (line == ".") {
      in_data_ = false;
      return false;
    }
    // A data line that starts with a dot is sent with another in front, so "..x" becomes ".x".
    if (line.starts_with('.')) line.remove_prefix(1);
    std::string& data = reply_.lines.back().data;
    // Newlines go between data lines, not after the last. A flag is used because an empty first
    // line leaves data empty, yet still needs a newline before the second.
    if (!data_first_) data.push_back('\n');
    data_first_ = false;
    data.append(line);
    return false;
  }
  // Three digits and a separator are the minimum; the text after them may be empty.
  // "250-version=1" gives status 250, separator '-' and text "version=1".
  if (line.size() < 4) return Fail(ErrProtocol.With("short line"));
  int status = 0;
  for (int i = 0; i < 3; ++i) {
    char c = line[static_cast<size_t>(i)];
    if (c < '0' || c > '9') return Fail(ErrProtocol.With("status is not three digits"));
    status = status * 10 + (c - '0');
  }
  char sep = line[3];
  if (sep != ' ' && sep != '-' && sep != '+') return Fail(ErrProtocol.With("bad separator"));
  reply_.lines.push_back(ReplyLine{status, sep, std::string(line.substr(4)), {}});
  if (sep == '+') in_data_ = data_first_ = true;
  if (sep != ' ') return false;
  // Only the final line sets the reply's status; the earlier lines keep their own.
  reply_.status = status;
  return true;
}

// Resets the parser along with handing the reply over, so the next Feed starts a new reply with a
// fresh size budget.
Reply ReplyParser::Take() {
  Reply r = std::move(reply_);
  reply_ = Reply{};
  in_data_ = false;
  size_ = 0;
  return r;
}

Result<std::string> Unquote(std::string_view q) {
  // The size test comes first because a single quote character would otherwise count as both the
  // opening and the closing one.
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') {
    return Fail(ErrProtocol.With("expected a quoted string"));
  }
  q = q.substr(1, q.size() - 2);
  std::string out;
  for (size_t i = 0; i < q.size(); ++i) {
    char c = q[i];
    if (c == '"') return Fail(ErrProtocol.With("unescaped quote"));
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    // Steps onto the escaped character. An input of quote, backslash, quote ends here: its last
    // quote was stripped as the closing one, leaving the backslash with nothing to escape.
    if (++i == q.size()) return Fail(ErrProtocol.With("dangling escape"));
    c = q[i];
    switch (c) {
      case 'n':
        out.push_back('\n');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'r':
        out.push_back('\r');
        break;
      default:
        if (c >= '0' && c <= '7') {
          int v = 0, n = 0;
          // Takes one to three octal digits: "\101" is 1*64 + 0*8 + 1 = 65, the letter A.
          while (n < 3 && i < q.size() && q[i] >= '0' && q[i] <= '7') {
            v = v * 8 + (q[i] - '0');
            ++i;
            ++n;
          }
          // The digit loop stopped one past the last digit, and the for loop will advance again.
          --i;
          // Three octal digits reach 511, more than a byte holds.
          if (v > 255) return Fail(ErrProtocol.With("octal escape out of range"));
          out.push_back(static_cast<char>(v));
        } else {
          // Any other escaped character stands for itself, which covers the quote and the
          // backslash.
          out.push_back(c);
        }
    }
  }
  return out;
}

// Scans left to right, one pair at a time. A word without '=' becomes a key with an empty value,
// and a repeated key keeps its last value. An unquoted value runs to the next space, so a value
// containing spaces has to be quoted.
Result<std::map<std::string, std::string>> ParseKeyValues(std::string_view text) {
  std::map<std::string, std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    size_t key_end = i;
    while (key_end < text.size() && text[key_end] != '=' && text[key_end] != ' ') ++key_end;
    std::string key(text.substr(i, key_end - i));
    i = key_end;
    std::string value;
    if (i < text.size() && text[i] == '=') {
      ++i;
      if (i < text.size() && text[i] == '"') {
        // Looks for the closing quote and steps over a backslash together with the character after
        // it, so an escaped quote does not end the value.
        size_t j = i + 1;
        while (j < text.size() && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
        // A backslash as the last character moves j one past the end, hence >= and not ==.
        if (j >= text.size()) return Fail(ErrProtocol.With("unterminated quoted value"));
        // The slice includes both quotes, as Unquote requires.
        value = EKV_TRY(Unquote(text.substr(i, j + 1 - i)));
        i = j + 1;
      } else {
        size_t j = i;
        while (j < text.size() && text[j] != ' ') ++j;
        value = std::string(text.substr(i, j - i));
        i = j;
      }
    }
    out[std::move(key)] = std::move(value);
  }
  return out;
}

// Items are separated by spaces and may be quoted or bare. One malformed item fails the whole
// list, while an empty value gives an empty list.
Result<std::vector<tcp::endpoint>> ParseListeners(std::string_view value) {
  std::vector<tcp::endpoint> out;
  size_t i = 0;
  while (i < value.size()) {
    if (value[i] == ' ') {
      ++i;
      continue;
    }
    std::string item;
    if (value[i] == '"') {
      size_t j = i + 1;
      while (j < value.size() && value[j] != '"') j += value[j] == '\\' ? 2 : 1;
      if (j >= value.size()) return Fail(ErrProtocol.With("unterminated listener"));
      item = EKV_TRY(Unquote(value.substr(i, j + 1 - i)));
      i = j + 1;
    } else {
      size_t j = value.find(' ', i);
      if (j == std::string_view::npos) j = value.size();
      item = std::string(value.substr(i, j - i));
      i = j;
    }
    if (item.starts_with("unix:")) continue;  // not reachable over TCP
    auto ep = parseEndpoint(item);
    if (!ep) return Fail(Error::Wrap(ErrProtocol.Text(), ep.error()));
    out.push_back(*ep);
  }
  return out;
}

// ---- Client ----

asio::awaitable<Result<ControlClient>> ControlClient::Connect(tcp::endpoint endpoint, Context ctx) {
  tcp::socket socket(co_await asio::this_coro::executor);
  // Two failures are possible: r itself fails when the wait ends through ctx, and the tuple inside
  // carries the socket's own error.
  auto r = co_await base::WithDeadline(ctx, socket.async_connect(endpoint, kAsTuple));
  if (!r) co_return Fail(Error::Wrap("connecting to the control port", r.error()));
  if (auto [ec] = *r; ec) co_return Fail(Error::FromCode(ec, "connect to the control port"));
  co_return ControlClient(std::move(socket));
}

// Errors are ignored because the peer may have disconnected already, which makes shutdown fail.
void ControlClient::Close() {
  std::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

// Each call starts a new parser but continues with buffer_, which may already hold input that
// arrived behind the previous reply.
asio::awaitable<Result<Reply>> ControlClient::readReply(Context ctx) {
  ReplyParser parser;
  std::array<char, 4096> chunk;
  // Bytes before this offset are known to hold no newline, so a long line arriving in pieces is
  // not searched from its start each time.
  size_t scanned = 0;
  for (;;) {
    size_t nl = buffer_.find('\n', scanned);
    if (nl == std::string::npos) {
      // Checked before reading more, so a peer that never sends a newline cannot grow the buffer
      // without bound.
      if (buffer_.size() > line_limit_) co_return Fail(ErrProtocol.With("line too long"));
      scanned = buffer_.size();
      auto r =
          co_await base::WithDeadline(ctx, socket_.async_read_some(asio::buffer(chunk), kAsTuple));
      if (!r) co_return Fail(Error::Wrap("waiting for a tor control reply", r.error()));
      auto [ec, n] = *r;
      if (ec == asio::error::eof) co_return Fail(Error("tor closed the control connection"));
      if (ec) co_return Fail(Error::FromCode(ec, "read from the control port"));
      buffer_.append(chunk.data(), n);
      continue;
    }
    // The same limit for a line whose newline has already arrived, as the check above sees only
    // unfinished ones.
    if (nl > line_limit_) co_return Fail(ErrProtocol.With("line too long"));
    std::string_view line(buffer_.data(), nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The line is a view into buffer_, so it must be parsed before the erase below.
    auto done = parser.Feed(line);
    buffer_.erase(0, nl + 1);
    scanned = 0;
    if (!done) co_return Fail(done.error());
    if (!*done) continue;
    Reply reply = parser.Take();
    // Events have statuses 600 to 699. Skipping them here keeps one from being taken for the
    // answer to the pending command.
    if (reply.status / 100 == 6) continue;  // an event we never asked for
    co_return reply;
  }
}

asio::awaitable<Result<Reply>> ControlClient::Command(std::string_view line, Context ctx) {
  // A line break would smuggle a second command past the caller.
  if (line.find_first_of("\r\n") != std::string_view::npos) {
    co_return Fail(Error("control command contains a line break"));
  }
  std::string out(line);
  out += "\r\n";
  auto w =
      co_await base::WithDeadline(ctx, asio::async_write(socket_, asio::buffer(out), kAsTuple));
  // The line may carry an authentication secret, so it is wiped once the write has ended and
  // before either error can return.
  wipe(out);
  if (!w) co_return Fail(Error::Wrap("sending a tor control command", w.error()));
  if (auto [ec, n] = *w; ec) co_return Fail(Error::FromCode(ec, "write to the control port"));
  co_return co_await readReply(ctx);
}

asio::awaitable<Result<ProtocolInfo>> ControlClient::GetProtocolInfo(Context ctx) {
  auto reply_r = co_await Command("PROTOCOLINFO 1", ctx);
  if (!reply_r) co_return Fail(reply_r.error());
  auto reply = std::move(*reply_r);
  // Command returns a reply whatever its status, so each typed call has to check for 250 itself.
  if (reply.status != 250) co_return Fail(ErrCommandFailed.With(reply.Summary()));
  ProtocolInfo info;
  for (const auto& l : reply.lines) {
    std::string_view text = l.text;
    if (text.starts_with("AUTH ")) {
      auto kv = EKV_CO_TRY(ParseKeyValues(text.substr(5)));
      // A view into kv, which stays alive for the whole loop. "COOKIE,SAFECOOKIE" yields two
      // methods; a missing METHODS key yields none.
      std::string_view methods = kv["METHODS"];
      while (!methods.empty()) {
        size_t comma = methods.find(',');
        info.methods.emplace_back(methods.substr(0, comma));
        if (comma == std::string_view::npos) break;
        methods.remove_prefix(comma + 1);
      }
      info.cookie_file = kv["COOKIEFILE"];
    } else if (text.starts_with("VERSION ")) {
      auto kv = EKV_CO_TRY(ParseKeyValues(text.substr(8)));
      info.version = kv["Tor"];
    }
  }
  co_return info;
}

// The last step of both authentication ways: hex is either the cookie itself or the answer to a
// challenge. The caller wipes its own copy; the command line built here is wiped before the reply
// is examined.
asio::awaitable<Status> ControlClient::authenticateWith(std::string_view hex, Context ctx) {
  std::string line = "AUTHENTICATE ";
  line += hex;
  auto reply = co_await Command(line, ctx);
  wipe(line);
  if (!reply) co_return Fail(reply.error());
  if (reply->status != 250) co_return Fail(ErrAuthRejected.With(reply->Summary()));
  co_return base::Ok();
}

asio::awaitable<Status> ControlClient::Authenticate(const Cookie& cookie, Context ctx) {
  std::string hex = Hex(cookie.View());
  auto st = co_await authenticateWith(hex, ctx);
  wipe(hex);
  co_return st;
}

// Sends a random nonce, receives Tor's nonce and hash, and checks that hash against the cookie.
// Only then does it authenticate, with a second hash over the same data, so the cookie itself is
// never sent.
asio::awaitable<Status> ControlClient::AuthenticateSafeCookie(const Cookie& cookie, Context ctx) {
  std::array<uint8_t, 32> client_nonce{};
  EKV_CO_CHECK(crypto::RandomBytes(client_nonce));
  auto reply_r = co_await Command("AUTHCHALLENGE SAFECOOKIE " + Hex(client_nonce), ctx);
  if (!reply_r) co_return Fail(reply_r.error());
  auto reply = std::move(*reply_r);
  if (reply.status != 250) co_return Fail(ErrAuthRejected.With(reply.Summary()));
  // A completed reply has at least its final line, so back() is valid.
  std::string_view text = reply.lines.back().text;
  if (!text.starts_with("AUTHCHALLENGE ")) co_return Fail(ErrProtocol.With(reply.Summary()));
  auto kv = EKV_CO_TRY(ParseKeyValues(text.substr(14)));
  // A missing key reads as an empty string, which decodes to zero bytes and is refused by the size
  // check below.
  auto server_hash = EKV_CO_TRY(hexDecode(kv["SERVERHASH"]));
  auto server_nonce = EKV_CO_TRY(hexDecode(kv["SERVERNONCE"]));
  if (server_hash.size() != 32 || server_nonce.size() != 32) {
    co_return Fail(ErrProtocol.With("challenge values must be 32 bytes"));
  }
  // Both hashes cover the cookie, the client nonce and the server nonce in this order, 96 bytes in
  // all. They differ only in their key, so Tor's hash cannot be sent back as the answer.
  base::Bytes message;
  base::Append(message, cookie.View());
  base::Append(message, client_nonce);
  base::Append(message, server_nonce);
  auto expected = crypto::HmacSha256(base::AsBytes(kServerToController), message);
  auto answer = crypto::HmacSha256(base::AsBytes(kControllerToServer), message);
  crypto::Cleanse(message.data(), message.size());
  // The comparison takes the same time wherever the hashes differ, so timing does not reveal how
  // many leading bytes matched.
  bool proven = crypto::ConstantTimeEqual(expected, server_hash);
  crypto::Cleanse(expected.data(), expected.size());
  if (!proven) {
    crypto::Cleanse(answer.data(), answer.size());
    co_return Fail(ErrServerProof);
  }
  std::string hex = Hex(answer);
  crypto::Cleanse(answer.data(), answer.size());
  auto st = co_await authenticateWith(hex, ctx);
  wipe(hex);
  co_return st;
}

asio::awaitable<Result<std::map<std::string, std::string>>> ControlClient::GetInfo(
    std::span<const std::string> keys, Context ctx) {
  if (keys.empty()) co_return Fail(Error("GETINFO needs at least one key"));
  std::string line = "GETINFO";
  for (const auto& k : keys) {
    // A space would split one key into two, and a line break would end the command.
    if (k.empty() || k.find_first_of(" \r\n") != std::string::npos) {
      co_return Fail(Error("invalid GETINFO key: " + k));
    }
    line += ' ';
    line += k;
  }
  auto reply_r = co_await Command(line, ctx);
  if (!reply_r) co_return Fail(reply_r.error());
  auto reply = std::move(*reply_r);
  if (reply.status != 250) co_return Fail(ErrCommandFailed.With(reply.Summary()));
  std::map<std::string, std::string> out;
  // The final line carries the closing status, not a value, and is left out. Writing i + 1 avoids
  // the wrap-around that size() - 1 would give for an empty list.
  for (size_t i = 0; i + 1 < reply.lines.size(); ++i) {
    const auto& l = reply.lines[i];
    // Splits at the first '=', so the value may contain more of them.
    size_t eq = l.text.find('=');
    if (eq == std::string::npos) co_return Fail(ErrProtocol.With(l.text));
    std::string key = l.text.substr(0, eq);
    // A '+' line has nothing useful after its '='; its value is the data block that followed.
    out[key] = l.separator == '+' ? l.data : l.text.substr(eq + 1);
  }
  co_return out;
}

asio::awaitable<Result<std::vector<tcp::endpoint>>> ControlClient::SocksListeners(Context ctx) {
  static const std::string kKey = "net/listeners/socks";
  auto info_r = co_await GetInfo(std::span(&kKey, 1), ctx);
  if (!info_r) co_return Fail(info_r.error());
  auto info = std::move(*info_r);
  // If the key is absent from the answer, the lookup gives an empty string and the result is an
  // empty list, not an error.
  co_return ParseListeners(info[kKey]);
}

}  // namespace ekv::tor
