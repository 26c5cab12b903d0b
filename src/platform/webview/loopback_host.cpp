/*
 * Serves the front-end files and the binding table over HTTP on 127.0.0.1. Start prepares a drop
 * folder, a token and a port, then runs acceptLoop on its own thread; each connection it takes on
 * gets a detached thread in which serve reads one request, answers it and closes. The token in the
 * start URL is exchanged once at /session for a nonce, which the other POST routes require. mu_
 * guards the token, the nonce, the connection count and the quit flag. Stop waits for that count
 * to reach zero, because the detached threads use the host object.
 */
#include "platform/webview/loopback_host.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "platform/crypto/crypto.hpp"
#include "platform/encoding/encoding.hpp"

namespace ekv::webview {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxJsonBody = 1u << 20;
constexpr size_t kMaxConnections = 32;
constexpr int kReadTimeoutSeconds = 30;
constexpr std::string_view kSessionHeader = "x-kestrowin-session";
constexpr std::string_view kFileNameHeader = "x-kestrowin-filename";

bool isTchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Takes an unsigned char so that bytes from 0x80 up pass; as negative signed values they would
// fail the 0x20 test.
bool isFieldChar(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); }

// Changes ASCII letters only, so the locale has no effect and other bytes stay as they are.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error instead of a SIGPIPE, which by default ends the process.
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Up to n more bytes into out; false on end of stream, error or time-out.
bool recvSome(int fd, std::string& out, size_t n) {
  char buf[16384];
  for (;;) {
    ssize_t got = recv(fd, buf, std::min(n, sizeof buf), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out.append(buf, static_cast<size_t>(got));
    return true;
  }
}

struct SessionRequest {
  std::string token;
  template <class V>
  void Fields(V& v) {
    v("token", token);
  }
};

std::string errorJson(std::string_view text) {
  std::string out = "{\"error\":";
  json::AppendQuoted(out, text);
  return out + "}";
}

}  // namespace

// Gives null for a repeated name as well as a missing one, so two Host lines fail the Host check.
// ParseRequestHead stores names in lower case, and the comparison here is exact.
const std::string* HttpRequest::Header(std::string_view lower_name) const {
  const std::string* found = nullptr;
  for (const auto& [name, value] : headers) {
    if (name == lower_name) {
      if (found != nullptr) return nullptr;
      found = &value;
    }
  }
  return found;
}

base::Result<HttpRequest> ParseRequestHead(std::string_view head, uint64_t max_body) {
  if (head.size() > kMaxRequestHead) return base::Fail(ErrBadRequest.With("head too large"));
  if (head.size() < 4 || head.substr(head.size() - 4) != "\r\n\r\n") {
    return base::Fail(ErrBadRequest.With("head not terminated"));
  }
  HttpRequest req;
  // Only the blank line's CRLF is dropped, so rest becomes empty exactly after the last header
  // line.
  std::string_view rest = head.substr(0, head.size() - 2);  // each line keeps its CRLF
  auto nextLine = [&](std::string_view& line) -> bool {
    size_t end = rest.find("\r\n");
    if (end == std::string_view::npos) return false;
    line = rest.substr(0, end);
    rest.remove_prefix(end + 2);
    // A bare CR or LF inside a line is how requests are smuggled past proxies.
    return line.find_first_of("\r\n") == std::string_view::npos;
  };

  std::string_view line;
  if (!nextLine(line)) return base::Fail(ErrBadRequest.With("request line"));
  size_t sp1 = line.find(' ');
  // A missing first space carries npos into sp2, so the next test catches lines with no space, one
  // space or more than two.
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    return base::Fail(ErrBadRequest.With("request line"));
  }
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (method.empty() || method.size() > 16) return base::Fail(ErrBadRequest.With("method"));
  for (char c : method) {
    if (c < 'A' || c > 'Z') return base::Fail(ErrBadRequest.With("method"));
  }
  // Only a path is accepted: "*" and absolute URLs fail on their first character.
  if (target.empty() || target.front() != '/' || target.size() > 2048) {
    return base::Fail(ErrBadRequest.With("target"));
  }
  for (unsigned char c : target) {
    if (c <= 0x20 || c >= 0x7f) return base::Fail(ErrBadRequest.With("target"));
  }
  if (version != "HTTP/1.1" && version != "HTTP/1.0") {
    return base::Fail(ErrBadRequest.With("version"));
  }
  req.method = std::string(method);
  req.target = std::string(target);

  bool have_length = false;
  while (!rest.empty()) {
    if (!nextLine(line) || line.empty()) return base::Fail(ErrBadRequest.With("header line"));
    if (req.headers.size() == kMaxHeaders)
      return base::Fail(ErrBadRequest.With("too many headers"));
    size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) {
      return base::Fail(ErrBadRequest.With("header line"));  // also refuses folded lines
    }
    std::string_view name = line.substr(0, colon);
    for (char c : name) {
      if (!isTchar(c)) return base::Fail(ErrBadRequest.With("header name"));
    }
    std::string_view value = trimOws(line.substr(colon + 1));
    for (unsigned char c : value) {
      if (!isFieldChar(c)) return base::Fail(ErrBadRequest.With("header value"));
    }
    std::string lname = lower(name);
    // Body framing rests on Content-Length alone, so a chunked body could not be delimited. serve
    // maps this error to 501.
    if (lname == "transfer-encoding") return base::Fail(ErrUnsupportedEncoding);
    if (lname == "content-length") {
      if (have_length) return base::Fail(ErrBadRequest.With("repeated Content-Length"));
      have_length = true;
      // The largest 19-digit number, 9999999999999999999, still fits in a uint64_t, so the
      // conversion cannot overflow.
      if (value.empty() || value.size() > 19)
        return base::Fail(ErrBadRequest.With("Content-Length"));
      uint64_t n = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      // from_chars stops at the first non-digit without an error, so "12x" is caught only by
      // comparing the end pointer.
      if (ec != std::errc() || end != value.data() + value.size()) {
        return base::Fail(ErrBadRequest.With("Content-Length"));
      }
      if (n > max_body) return base::Fail(ErrBodyTooLarge);
      req.content_length = n;
    }
    req.headers.emplace_back(std::move(lname), std::string(value));
  }
  // An HTTP/1.0 request may pass here without a Host line, but handle still refuses it.
  if (version == "HTTP/1.1" && req.Header("host") == nullptr) {
    return base::Fail(ErrBadRequest.With("Host"));
  }
  return req;
}

base::Result<std::string> PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must exist: in "a%4" the sign is at 1 and 1 + 2 reaches the size 3, so it fails,
    // while "a%41" has size 4 and decodes to "aA".
    if (i + 2 >= text.size()) {
      return base::Fail(ErrBadRequest.With("percent escape"));
    }
    auto hex = encoding::HexDecode(lower(text.substr(i + 1, 2)));
    if (!hex || hex->size() != 1) return base::Fail(ErrBadRequest.With("percent escape"));
    out.push_back(static_cast<char>((*hex)[0]));
    i += 2;
  }
  return out;
}

// With head_only set, serve still announces the body's length but does not send the body, as HEAD
// requires.
struct LoopbackHost::Response {
  int status = 200;
  std::string type;
  std::string body;
  bool head_only = false;
};

LoopbackHost::LoopbackHost(LoopbackOptions options) : options_(std::move(options)) {}

// A failure at any step destroys host, whose destructor closes the socket and removes the drop
// folder, so the early returns need no cleanup of their own.
base::Result<std::unique_ptr<LoopbackHost>> LoopbackHost::Start(LoopbackOptions options) {
  if (options.bindings == nullptr) return base::Fail("loopback host needs a binding table");
  std::unique_ptr<LoopbackHost> host(new LoopbackHost(std::move(options)));

  std::string tmpl = (host->options_.drop_parent / "ekv-drop-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) return base::FailErrno("mkdtemp " + tmpl);
  // Set only after mkdtemp succeeds and has filled in the name; the destructor skips the removal
  // while this is empty.
  host->drop_dir_ = tmpl;

  host->token_ = encoding::HexEncode(EKV_TRY(crypto::RandomBytes(32)));

  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::FailErrno("socket");
  // Stored at once so that the destructor closes it if a later step fails.
  host->listen_fd_ = fd;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname then reads back for port_.
  addr.sin_port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return base::FailErrno("bind");
  if (listen(fd, 64) != 0) return base::FailErrno("listen");
  socklen_t len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return base::FailErrno("getsockname");
  }
  host->port_ = ntohs(addr.sin_port);
  // Started last, when the port, token and socket are set. The raw pointer stays valid when the
  // unique_ptr is moved, since the object itself does not move.
  host->acceptor_ = std::thread([h = host.get()] { h->acceptLoop(); });
  return host;
}

LoopbackHost::~LoopbackHost() {
  // Must precede the removal, because a connection still being served could be writing into the
  // drop folder.
  Stop();
  if (!drop_dir_.empty()) {
    std::error_code ec;
    fs::remove_all(drop_dir_, ec);
  }
}

// Browsers keep the fragment out of their requests, so the token does not travel with the page
// load. Once /session has used the token, the URL ends in a bare "#".
std::string LoopbackHost::StartUrl() const {
  std::lock_guard lock(mu_);
  return base::Sprintf("http://127.0.0.1:%u/index.html#%s", port_, token_.c_str());
}

void LoopbackHost::Stop() {
  if (stopping_.exchange(true)) {
    if (acceptor_.joinable()) acceptor_.join();
    return;
  }
  // shutdown wakes a blocked accept4. The descriptor is closed only after the join, so acceptLoop
  // cannot touch a number that has been reused.
  if (listen_fd_ >= 0) shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  if (listen_fd_ >= 0) close(listen_fd_);
  listen_fd_ = -1;
  std::unique_lock lock(mu_);
  // The detached threads cannot be joined, so the count stands in for them.
  idle_.wait(lock, [&] { return active_ == 0; });
}

void LoopbackHost::acceptLoop() {
  while (!stopping_) {
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // These two concern a single attempt, so the loop goes on. The shutdown in Stop makes
      // accept4 fail with another error, which ends it.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    if (stopping_) {
      close(fd);
      return;
    }
    timeval tv{kReadTimeoutSeconds, 0};
    // When a limit expires the blocked call fails with EAGAIN, which recvSome and sendAll report
    // as false, so a stalled peer gives its slot back.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    {
      std::lock_guard lock(mu_);
      // With 32 connections in service the next one gets a 503 and never reaches a thread.
      if (active_ == kMaxConnections) {
        sendAll(
            fd,
            "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        close(fd);
        continue;
      }
      // Counted before the thread starts, so once Stop has joined the acceptor no connection can
      // be missing from the count.
      ++active_;
    }
    // A call may last as long as the method does; each connection is a
    // worker of its own, bounded above.
    std::thread([this, fd] {
      serve(fd);
      close(fd);
      std::lock_guard lock(mu_);
      // Notified with mu_ held: Stop cannot return, and the host cannot be destroyed, until this
      // thread lets go of the lock.
      if (--active_ == 0) idle_.notify_all();
    }).detach();
  }
}

bool LoopbackHost::sessionValid(const HttpRequest& request) {
  const std::string* given = request.Header(kSessionHeader);
  std::lock_guard lock(mu_);
  // Before /session succeeds nonce_ is empty, and without this test an empty header would match
  // it.
  if (given == nullptr || nonce_.empty()) return false;
  return crypto::ConstantTimeEqual(base::AsBytes(*given), base::AsBytes(nonce_));
}

void LoopbackHost::serve(int fd) {
  std::string data;
  size_t end = std::string::npos;
  while ((end = data.find("\r\n\r\n")) == std::string::npos) {
    // Asks for at most one byte above the limit, so the requested size is never zero and an
    // overlong head shows as a size above kMaxRequestHead. A peer that closes without sending
    // anything gets no reply.
    if (data.size() > kMaxRequestHead || !recvSome(fd, data, kMaxRequestHead + 1 - data.size())) {
      if (!data.empty()) {
        sendAll(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      }
      return;
    }
  }
  // recv may have read past the head; these bytes are the start of the body and must be used
  // before reading more.
  std::string leftover = data.substr(end + 4);
  // The parser's own body limit is switched off because the limit depends on the path: handle
  // applies 1 MiB, handleDrop applies max_drop_bytes.
  auto request = ParseRequestHead(std::string_view(data).substr(0, end + 4), UINT64_MAX);
  Response res;
  if (!request) {
    res.status = request.error().Is(ErrUnsupportedEncoding) ? 501 : 400;
    res.type = "application/json";
    res.body = errorJson(request.error().Message());
  } else {
    res = handle(fd, *request, leftover);
  }
  const char* reason = "OK";
  switch (res.status) {
    case 204:
      reason = "No Content";
      break;
    case 400:
      reason = "Bad Request";
      break;
    case 401:
      reason = "Unauthorized";
      break;
    case 403:
      reason = "Forbidden";
      break;
    case 404:
      reason = "Not Found";
      break;
    case 405:
      reason = "Method Not Allowed";
      break;
    case 413:
      reason = "Content Too Large";
      break;
    case 500:
      reason = "Internal Server Error";
      break;
    case 501:
      reason = "Not Implemented";
      break;
    default:
      break;
  }
  std::string out = base::Sprintf("HTTP/1.1 %d %s\r\n", res.status, reason);
  if (!res.type.empty()) out += "Content-Type: " + res.type + "\r\n";
  // HTTP does not allow a Content-Length on a 204.
  if (res.status != 204) out += base::Sprintf("Content-Length: %zu\r\n", res.body.size());
  out +=
      "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n"
      "Referrer-Policy: no-referrer\r\nCross-Origin-Resource-Policy: same-origin\r\n"
      "Connection: close\r\n\r\n";
  if (!res.head_only && res.status != 204) out += res.body;
  bool sent = sendAll(fd, out);
  // Acts only after the reply has been sent, so the page gets its answer before shutdown begins.
  // The 204 shows that handle accepted the session.
  if (sent && request && request->method == "POST" && request->target == "/quit" &&
      res.status == 204) {
    std::function<void()> quit;
    {
      std::lock_guard lock(mu_);
      // Copied under the lock but called outside it, so the callback may use methods that take
      // mu_. A second /quit still gets its 204 but calls nothing.
      if (!quit_called_) quit = options_.on_quit;
      quit_called_ = true;
    }
    // Runs on the connection's own thread, which active_ still counts. A callback that called Stop
    // here would wait for itself forever.
    if (quit) quit();
  }
}

LoopbackHost::Response LoopbackHost::handle(int fd, const HttpRequest& request,
                                            std::string& leftover) {
  auto json = [](int status, std::string body) {
    return Response{status, "application/json", std::move(body), false};
  };
  // Another host name is how a rebinding page elsewhere would reach us.
  const std::string self = base::Sprintf("127.0.0.1:%u", port_);
  const std::string* host = request.Header("host");
  // An exact text match: with port 40123, "localhost:40123" is refused although it leads to the
  // same socket.
  if (host == nullptr || *host != self) return json(403, errorJson("wrong host"));
  const std::string* origin = request.Header("origin");
  // A missing Origin passes, since browsers leave it out of ordinary page loads.
  if (origin != nullptr && *origin != "http://" + self) return json(403, errorJson("wrong origin"));
  const std::string* site = request.Header("sec-fetch-site");
  if (site != nullptr && *site == "cross-site") return json(403, errorJson("cross-site request"));

  std::string path = request.target.substr(0, request.target.find('?'));
  if (request.method == "GET" || request.method == "HEAD") {
    if (request.content_length != 0) return json(400, errorJson("body on a read"));
    const Asset* asset = options_.assets.Find(path);
    if (asset == nullptr) return json(404, errorJson("not found"));
    return Response{200, asset->type, asset->body, request.method == "HEAD"};
  }
  if (request.method != "POST") return json(405, errorJson("method not allowed"));
  // The transport's requests are never simple cross-origin requests: they
  // either carry the session header or JSON.
  if (path == "/drop") {
    if (!sessionValid(request)) return json(401, errorJson("no session"));
    return handleDrop(fd, request, leftover);
  }
  if (request.content_length > kMaxJsonBody) return json(413, errorJson("request too large"));
  std::string body = std::move(leftover);
  while (body.size() < request.content_length) {
    if (!recvSome(fd, body, request.content_length - body.size())) {
      return json(400, errorJson("body cut short"));
    }
  }
  // Cuts off bytes beyond the declared length that arrived together with the head.
  body.resize(request.content_length);

  // Handled before the session check, as no nonce exists until this succeeds.
  if (path == "/session") {
    json::DecodeOptions opts = json::kStrict;
    opts.exact_names = true;
    auto parsed = json::Decode<SessionRequest>(body, opts);
    // Held from the comparison until the nonce is stored, so two simultaneous requests cannot both
    // redeem the token.
    std::lock_guard lock(mu_);
    // After use token_ is empty, and without the empty test a request with an empty token would
    // match it.
    if (!parsed || token_.empty() || parsed->token.size() != token_.size() ||
        !crypto::ConstantTimeEqual(base::AsBytes(parsed->token), base::AsBytes(token_))) {
      return json(403, errorJson("invalid session token"));
    }
    token_.clear();  // single use
    auto nonce = crypto::RandomBytes(32);
    if (!nonce) return json(500, errorJson(nonce.error().Message()));
    nonce_ = encoding::HexEncode(*nonce);
    return json(200, std::string("{\"nonce\":\"").append(nonce_).append("\"}"));
  }
  if (!sessionValid(request)) return json(401, errorJson("no session"));
  // Both only need the session check here; serve recognises /quit again once the reply is out.
  if (path == "/heartbeat" || path == "/quit") return Response{204, "", "", false};
  if (path == "/rpc") {
    auto call = ParseCall(body);
    if (!call) return json(400, errorJson(call.error().Message()));
    auto outcome = options_.bindings->Invoke(call->method, call->args);
    // A method that returns an empty Raw succeeded without a value, which becomes a 204 instead of
    // an empty JSON object.
    if (outcome && outcome->text.empty()) return Response{204, "", "", false};
    return json(outcome ? 200 : 500, EncodeOutcome(outcome, std::nullopt));
  }
  return json(404, errorJson("not found"));
}

// Streams the body into a new folder under drop_dir_ and replies with the file's path. The file
// stays there until the host is destroyed.
LoopbackHost::Response LoopbackHost::handleDrop(int fd, const HttpRequest& request,
                                                std::string& leftover) {
  auto json = [](int status, std::string body) {
    return Response{status, "application/json", std::move(body), false};
  };
  if (request.content_length > options_.max_drop_bytes) {
    return json(413, errorJson("dropped file too large"));
  }
  const std::string* encoded = request.Header(kFileNameHeader);
  if (encoded == nullptr) return json(400, errorJson("no file name"));
  auto decoded = PercentDecode(*encoded);
  if (!decoded) return json(400, errorJson(decoded.error().Message()));
  // The browser sends a bare name; anything that could climb out of the
  // staging folder is cut down to its last element.
  std::string name = *decoded;
  size_t slash = name.find_last_of('/');
  // "../../a.txt" becomes "a.txt", while "dir/" becomes empty and is refused below.
  if (slash != std::string::npos) name = name.substr(slash + 1);
  // A NUL byte would end the path early in the c_str() calls below.
  if (name.empty() || name == "." || name == ".." || name.size() > 255 ||
      name.find('\0') != std::string::npos) {
    return json(400, errorJson("invalid file name"));
  }
  auto id = crypto::RandomBytes(8);
  if (!id) return json(500, errorJson(id.error().Message()));
  // A random folder for each drop lets two files of the same name coexist and keeps the original
  // name in the path.
  fs::path dir = drop_dir_ / encoding::HexEncode(*id);
  if (mkdir(dir.c_str(), 0700) != 0) return json(500, errorJson("cannot stage the file"));
  fs::path path = dir / name;
  // O_EXCL makes the call fail if the name already exists, so nothing is overwritten.
  int out = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) return json(500, errorJson("cannot stage the file"));
  uint64_t remaining = request.content_length;
  std::string chunk = std::move(leftover);
  bool ok = true;
  // Writes first, then reads, so the leftover goes out before anything new. With a length of 10
  // and 4 bytes left over, it writes 4 and then asks for at most 6. A length of 0 leaves an empty
  // file.
  for (;;) {
    // Keeps surplus bytes out of the file and the subtraction below from wrapping around.
    if (chunk.size() > remaining) chunk.resize(remaining);
    const char* p = chunk.data();
    size_t left = chunk.size();
    while (left > 0) {
      ssize_t w = write(out, p, left);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ok = false;
        break;
      }
      p += w;
      left -= static_cast<size_t>(w);
    }
    remaining -= chunk.size();
    if (!ok || remaining == 0) break;
    chunk.clear();
    if (!recvSome(fd, chunk, static_cast<size_t>(std::min<uint64_t>(remaining, 1u << 20)))) {
      ok = false;
      break;
    }
  }
  // Brings out delayed write errors before the path is handed to the page.
  if (ok && fsync(out) != 0) ok = false;
  close(out);
  if (!ok) {
    std::error_code ec;
    // A partial file is removed together with its folder, so only complete drops remain.
    fs::remove_all(dir, ec);
    return json(400, errorJson("dropped file cut short"));
  }
  std::string body = "{\"value\":";
  json::AppendQuoted(body, path.string());
  return json(200, body + "}");
}

}  // namespace ekv::webview
