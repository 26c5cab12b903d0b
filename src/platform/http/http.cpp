/*
 * Carries out HTTP requests through interchangeable transports: one drives libcurl, one passes on
 * only requests to listed destinations, and one calls a supplied function. Client::Do applies the
 * client's time limit and hands the request to its transport; Get and DoAsync both end in Do. For
 * libcurl, an Exchange on RoundTrip's stack is the shared state: curl's callbacks fill it while
 * perform runs, stalled reads it to judge the phase limits, and RoundTrip then turns it into a
 * response or an error. Curl holds raw pointers to that Exchange, so the easy handle is cleaned up
 * before RoundTrip returns.
 */
#include "platform/http/http.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "platform/base/pool.hpp"

namespace ekv::http {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast matters: tolower is undefined for a negative char, which bytes above 127 can be.
  for (char& c : out) c = (char)std::tolower((unsigned char)c);
  return out;
}

// Compares without making lowered copies. The size check comes first because the loop indexes both
// views by a's length.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower((unsigned char)a[i]) != std::tolower((unsigned char)b[i])) return false;
  }
  return true;
}

// Also drops CR and LF at the back, since curl hands over header lines with their line ending. The
// result points into the caller's text and owns nothing.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

// The first match wins when a name is repeated. A missing header and one with an empty value both
// give an empty view, and a non-empty result points into this response.
std::string_view Response::HeaderValue(std::string_view name) const {
  for (const Header& h : headers) {
    if (EqualFold(h.name, name)) return h.value;
  }
  return {};
}

Result<Url> ParseUrl(std::string_view text) {
  CURLU* u = curl_url();
  if (!u) return base::Fail("http: out of memory");
  std::string s(text);
  Url out;
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, s.c_str(), 0);
  char* part = nullptr;
  // Does nothing once rc holds a failure, so the calls below can follow one another unchecked and
  // the first error is the one reported. Curl allocates each part, hence the free after copying.
  auto get = [&](CURLUPart which, std::string* dst, unsigned flags) {
    if (rc != CURLUE_OK) return;
    rc = curl_url_get(u, which, &part, flags);
    if (rc == CURLUE_OK) {
      *dst = part;
      curl_free(part);
    }
  };
  std::string port;
  get(CURLUPART_SCHEME, &out.scheme, 0);
  get(CURLUPART_HOST, &out.host, 0);
  get(CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
  get(CURLUPART_PATH, &out.path, 0);
  if (rc == CURLUE_OK) {
    std::string query;
    // The result is kept out of rc on purpose: a URL without a query makes this call fail, and
    // that is no error.
    if (curl_url_get(u, CURLUPART_QUERY, &part, 0) == CURLUE_OK) {
      query = part;
      curl_free(part);
      out.path += "?" + query;
    }
  }
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) {
    return base::Fail(base::Sprintf("http: invalid URL %s: %s", s.c_str(), curl_url_strerror(rc)));
  }
  out.scheme = Lower(out.scheme);
  out.host = Lower(out.host);
  // Curl returns an IPv6 host in brackets; "[::1]" is stored as "::1". Whoever joins host and port
  // again has to put them back, as FilterTransport does.
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']') {
    out.host = out.host.substr(1, out.host.size() - 2);
  }
  out.port = std::atoi(port.c_str());
  return out;
}

// ---- libcurl ----

namespace {

// Runs curl's global setup once per process; transports constructed at the same time wait for it
// to finish.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A server cannot make us hold more than this of response headers.
constexpr size_t kMaxHeaderBytes = 64 << 10;

// State of one transfer, handed to the curl callbacks as their user pointer. It must stay at its
// address until the easy handle is gone.
struct Exchange {
  const Context* ctx;
  size_t max_body;
  Response resp;
  // Runs across all header lines of the transfer, interim responses included, and is not reset.
  // Zero means that no header has arrived yet, which is what stalled tests.
  size_t header_bytes = 0;
  bool headers_too_large = false;
  std::optional<Clock::time_point> tls_started;
  bool tls_done = false;
  // When stalled first saw that curl was ready to transfer. Sending the request body therefore
  // counts against the header limit.
  std::optional<Clock::time_point> sent;
};

// Marks the TLS handshake's start and end on the exchange, so that a server that accepts
// and then stays silent is given up on however the connection was made (a proxy first).
void OnTlsInfo(const SSL* ssl, int where, int) {
  auto* ex = static_cast<Exchange*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  if (ex == nullptr) return;
  // Only the first start is kept, so a further handshake cannot move the limit back.
  if ((where & SSL_CB_HANDSHAKE_START) != 0 && !ex->tls_started) ex->tls_started = Clock::now();
  if ((where & SSL_CB_HANDSHAKE_DONE) != 0) ex->tls_done = true;
}

// Curl calls this with the SSL_CTX it has prepared. The Exchange is stored in it because OnTlsInfo
// receives no user pointer, only the SSL object.
CURLcode OnSslContext(CURL*, void* ssl_ctx, void* user) {
  auto* c = static_cast<SSL_CTX*>(ssl_ctx);
  SSL_CTX_set_app_data(c, user);
  SSL_CTX_set_info_callback(c, OnTlsInfo);
  return CURLE_OK;
}

// RoundTrip turns kHandshake and kHeaders into separate errors, so callers can tell the two phases
// apart.
enum class Stalled { kNo, kHandshake, kHeaders };

// Which phase limit has passed by now; when none, how long until the next may.
Stalled stalled(CURL* h, Exchange& ex, const CurlOptions& o, Clock::duration* until_next) {
  // The wait starts at one second and can only shrink, so perform looks again at least that often
  // and notices a phase that began meanwhile. With a 10 s handshake limit and 9.7 s gone, it
  // becomes 300 ms.
  const Clock::time_point now = Clock::now();
  *until_next = std::chrono::seconds(1);
  // A limit of zero or less turns its check off; the same holds for the header limit below.
  if (o.tls_handshake_timeout.count() > 0 && ex.tls_started && !ex.tls_done) {
    const Clock::time_point end = *ex.tls_started + o.tls_handshake_timeout;
    if (now >= end) return Stalled::kHandshake;
    *until_next = std::min<Clock::duration>(*until_next, end - now);
  }
  if (o.header_timeout.count() > 0 && ex.header_bytes == 0) {
    if (!ex.sent) {
      curl_off_t pre = 0;
      // The pre-transfer time stays zero until connection and handshake are finished, so the time
      // they take is not charged to the header limit.
      if (curl_easy_getinfo(h, CURLINFO_PRETRANSFER_TIME_T, &pre) == CURLE_OK && pre > 0) {
        ex.sent = now;
      }
    }
    if (ex.sent) {
      const Clock::time_point end = *ex.sent + o.header_timeout;
      if (now >= end) return Stalled::kHeaders;
      *until_next = std::min<Clock::duration>(*until_next, end - now);
    }
  }
  return Stalled::kNo;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t len = size * n;
  // The min keeps the unsigned subtraction from wrapping. With max_body 10, 8 bytes held and 5
  // arriving, room is 2: two bytes are stored and the body is marked truncated. A body of exactly
  // max_body bytes is not.
  size_t room = ex->max_body - std::min(ex->max_body, ex->resp.body.size());
  if (len > room) {
    ex->resp.body.insert(ex->resp.body.end(), data, data + room);
    ex->resp.body_truncated = true;
    return 0;  // stop reading: the rest is never wanted
  }
  ex->resp.body.insert(ex->resp.body.end(), data, data + len);
  return len;
}

// Curl calls this once per header line. The blank line that ends the headers has no colon and
// falls through both branches, yet it still counts towards the size.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  ex->header_bytes += line.size();
  if (ex->header_bytes > kMaxHeaderBytes) {
    ex->headers_too_large = true;
    return 0;
  }
  if (line.starts_with("HTTP/")) {
    ex->resp.headers.clear();  // a new response (after 100 Continue or a proxy's reply)
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    ex->resp.headers.push_back(
        {std::string(Trim(line.substr(0, colon))), std::string(Trim(line.substr(colon + 1)))});
  }
  return size * n;
}

// A non-zero return makes curl abort the transfer. Err() tests true while the context is still
// live.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* ex = static_cast<Exchange*>(user);
  return ex->ctx->Err() ? 0 : 1;
}

// The multi interface, so that a context ending on another thread can wake the
// transfer out of its poll at once (the progress callback runs only about once a
// second while a server is silent).
CURLcode perform(const Context& ctx, CURL* h, Exchange& ex, const CurlOptions& o, Stalled* stall) {
  CURLM* m = curl_multi_init();
  if (!m) return CURLE_OUT_OF_MEMORY;
  if (curl_multi_add_handle(m, h) != CURLM_OK) {
    curl_multi_cleanup(m);
    return CURLE_FAILED_INIT;
  }
  // The result when the loop ends because of the context or a phase limit. RoundTrip looks at
  // those causes before it reports rc.
  CURLcode rc = CURLE_ABORTED_BY_CALLBACK;
  {
    // curl_multi_wakeup may be called from another thread. If it comes just before the poll, the
    // poll returns at once, so the signal is not lost between the loop's test and the wait.
    auto wake = ctx.OnDone([m](const base::Error&) { curl_multi_wakeup(m); });
    int running = 1;
    while (!ctx.Done()) {
      if (curl_multi_perform(m, &running) != CURLM_OK) {
        rc = CURLE_FAILED_INIT;
        break;
      }
      // Nothing is running any more, so the outcome waits in the message queue. rc is set to a
      // failure first, in case no message for h is found.
      if (running == 0) {
        int left = 0;
        rc = CURLE_FAILED_INIT;
        while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
          if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) rc = msg->data.result;
        }
        break;
      }
      Clock::duration until_next{};
      *stall = stalled(h, ex, o, &until_next);
      if (*stall != Stalled::kNo) break;
      // Rounded up: with 0.4 ms left, rounding down would poll for 0 ms and spin until the limit
      // passed.
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(until_next);
      if (curl_multi_poll(m, nullptr, 0, static_cast<int>(wait.count()), nullptr) != CURLM_OK) {
        rc = CURLE_FAILED_INIT;
        break;
      }
    }
  }  // no wake-up can reach m once the registration is gone
  // Detach before destroying the multi handle. The easy handle stays with the caller, who still
  // reads the status code from it.
  curl_multi_remove_handle(m, h);
  curl_multi_cleanup(m);
  return rc;
}

// Each call creates its own easy and multi handle, so no connection is reused between requests,
// and concurrent calls share nothing but options_, which they only read.
class CurlTransport final : public Transport {
 public:
  explicit CurlTransport(CurlOptions o) : options_(std::move(o)) { GlobalInit(); }

  Result<Response> RoundTrip(const Context& ctx, const Request& req, size_t max_body) override {
    // Checked before any curl object exists, so leaving here has nothing to release.
    EKV_CHECK(ctx.Err());
    CURL* h = curl_easy_init();
    if (!h) return base::Fail("http: curl_easy_init failed");
    Exchange ex{&ctx, max_body, {}};
    curl_slist* headers = nullptr;
    for (const Header& hd : req.headers) {
      // Curl copies the string into the list, so the temporary may go. The list itself is not
      // copied and has to live until the transfer is over.
      headers = curl_slist_append(headers, (hd.name + ": " + hd.value).c_str());
    }
    curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect is returned to the caller as an ordinary response. Following it here would reach
    // a destination that FilterTransport had not checked.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps curl from using signals for its timeouts, which does not work in a process with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // An empty proxy string turns off the environment's proxy variables.
    curl_easy_setopt(h, CURLOPT_PROXY, options_.proxy.c_str());
    // Likewise an empty exception list: curl would read no_proxy and go around the proxy.
    curl_easy_setopt(h, CURLOPT_NOPROXY, "");
    if (!options_.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options_.ca_file.c_str());
    if (!options_.user_agent.empty()) {
      curl_easy_setopt(h, CURLOPT_USERAGENT, options_.user_agent.c_str());
    }
    if (req.method == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (req.method == "HEAD") {
      // Without this, curl would wait for the body that the Content-Length of a HEAD reply
      // announces but that never comes.
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    // POST and PUT go through here even with an empty body, so that a length of zero is sent.
    if (!req.body.empty() || req.method == "POST" || req.method == "PUT") {
      // Never a null pointer: curl would read the body from stdin instead.
      static const char kEmpty[] = "";
      const void* data = req.body.empty() ? (const void*)kEmpty : (const void*)req.body.data();
      // The explicit size lets the body contain zero bytes; otherwise curl would measure it with
      // strlen. Curl does not copy the data, so req must stay unchanged during the transfer.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t)req.body.size());
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, data);
    }
    if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
    // Curl skips the progress callback by default; zero here switches it on.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, OnSslContext);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &ex);
    if (ctx.Deadline()) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*ctx.Deadline() - Clock::now());
      // At least 1, because curl reads 0 as "no limit": a deadline that has just passed must not
      // become an unlimited transfer.
      long ms = std::max<long>(1, (long)left.count());
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, ms);
      curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, ms);
    }
    Stalled stall = Stalled::kNo;
    CURLcode rc = perform(ctx, h, ex, options_, &stall);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);

    // The causes recorded on our side come first, since rc would describe them only as a general
    // abort or write error.
    if (stall == Stalled::kHandshake) {
      return base::Fail(base::Error::Wrap(req.method + " " + req.url, ErrHandshakeTimeout()));
    }
    if (stall == Stalled::kHeaders) {
      return base::Fail(base::Error::Wrap(req.method + " " + req.url, ErrHeaderTimeout()));
    }
    if (ex.headers_too_large) {
      return base::Fail(
          base::Sprintf("%s %s: response headers too large", req.method.c_str(), req.url.c_str()));
    }
    // OnBody stops an oversized body by returning 0, which curl reports as a write error. For the
    // caller this is a success with body_truncated set.
    if (rc == CURLE_WRITE_ERROR && ex.resp.body_truncated) rc = CURLE_OK;
    if (rc != CURLE_OK) {
      // Report the context's own failure when it caused the stop, so callers can tell.
      if (auto err = ctx.Err(); !err) {
        return base::Fail(base::Error::Wrap(req.method + " " + req.url, err.error()));
      }
      // Curl's timer can fire just before the context ends, because the time left was cut to whole
      // milliseconds (1500.7 becomes 1500). It is still reported as a timeout.
      if (rc == CURLE_OPERATION_TIMEDOUT && ctx.Deadline()) {
        return base::Fail(base::Error::Wrap(req.method + " " + req.url, base::ErrTimeout()));
      }
      return base::Fail(
          base::Sprintf("%s %s: %s", req.method.c_str(), req.url.c_str(), curl_easy_strerror(rc)));
    }
    ex.resp.status = (int)status;
    return std::move(ex.resp);
  }

 private:
  CurlOptions options_;
};

class FilterTransport final : public Transport {
 public:
  FilterTransport(std::shared_ptr<Transport> inner, std::vector<std::string> allowed)
      : inner_(std::move(inner)) {
    for (auto& a : allowed) allowed_.push_back(Lower(a));
  }

  Result<Response> RoundTrip(const Context& ctx, const Request& req, size_t max_body) override {
    auto url = ParseUrl(req.url);
    if (!url) return base::Fail(ErrDestinationRefused.With(req.url));
    // The host holds no port, so a colon in it means an IPv6 address: "::1" with port 8080 becomes
    // "[::1]:8080", the form expected in the list.
    std::string dest = url->host.find(':') != std::string::npos
                           ? base::Sprintf("[%s]:%d", url->host.c_str(), url->port)
                           : base::Sprintf("%s:%d", url->host.c_str(), url->port);
    // List entries carry no scheme, so it is tested separately; both http and https may go to a
    // listed host and port.
    bool scheme_ok = url->scheme == "http" || url->scheme == "https";
    if (!scheme_ok || std::find(allowed_.begin(), allowed_.end(), dest) == allowed_.end()) {
      return base::Fail(ErrDestinationRefused.With(dest));
    }
    return inner_->RoundTrip(ctx, req, max_body);
  }

 private:
  std::shared_ptr<Transport> inner_;
  std::vector<std::string> allowed_;
};

// Gives a plain function the same outward behaviour as the curl transport: an ended context is
// caught first, and a body longer than max_body is cut and marked, even if the function ignored
// the limit.
class FuncTransport final : public Transport {
 public:
  explicit FuncTransport(RoundTripFunc f) : f_(std::move(f)) {}
  Result<Response> RoundTrip(const Context& ctx, const Request& req, size_t max_body) override {
    EKV_CHECK(ctx.Err());
    auto r = f_(ctx, req, max_body);
    if (r && r->body.size() > max_body) {
      r->body.resize(max_body);
      r->body_truncated = true;
    }
    return r;
  }

 private:
  RoundTripFunc f_;
};

}  // namespace

std::shared_ptr<Transport> NewCurlTransport(CurlOptions options) {
  return std::make_shared<CurlTransport>(std::move(options));
}

std::shared_ptr<Transport> NewFilterTransport(std::shared_ptr<Transport> inner,
                                              std::vector<std::string> allowed) {
  return std::make_shared<FilterTransport>(std::move(inner), std::move(allowed));
}

std::shared_ptr<Transport> NewFuncTransport(RoundTripFunc round_trip) {
  return std::make_shared<FuncTransport>(std::move(round_trip));
}

Result<Response> Client::Do(const Context& ctx, const Request& req, size_t max_body) const {
  if (!options_.transport) return base::Fail("http: client without a transport");
  // A timeout of zero or less adds no limit, and the caller's context is used as it is.
  Context c = options_.timeout > Clock::duration::zero() ? ctx.WithTimeout(options_.timeout) : ctx;
  return options_.transport->RoundTrip(c, req, max_body);
}

// Not a coroutine: the closure is built and moved on the caller's stack, never in a frame.
base::Task<Result<Response>> Client::DoAsync(Context ctx, Request req, size_t max_body) const {
  // Do blocks for the whole exchange, so it runs on the blocking pool. The context and request
  // move into the closure, but the client is captured by pointer and has to outlive the task.
  return base::RunOn(base::BlockingPool(), [this, ctx = std::move(ctx), req = std::move(req),
                                            max_body] { return Do(ctx, req, max_body); });
}

// Sets only the URL; method, headers and body keep Request's defaults.
Result<Response> Client::Get(const Context& ctx, std::string url, size_t max_body) const {
  Request req;
  req.url = std::move(url);
  return Do(ctx, req, max_body);
}

}  // namespace ekv::http
