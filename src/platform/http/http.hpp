// HTTP(S) client whose transport the caller chooses: libcurl directly or through a proxy
// (SOCKS for Tor), a filter that refuses every destination but the allowed ones, or a
// function for tests. Redirects are never followed, every request has a deadline, bodies
// are read up to a limit, and a context that ends stops a request in flight at once.
//
// Do blocks its thread; coroutines use DoAsync, which runs the request on the blocking
// pool and never on an I/O thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/async.hpp"
#include "platform/base/bytes.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"

namespace ekv::http {

using base::Bytes;
using base::Context;
using base::Result;
using base::Status;
using Clock = base::SteadyClock;

inline const base::Sentinel ErrDestinationRefused{"http: destination refused"};
inline const base::Sentinel ErrHandshakeTimeout{"http: TLS handshake timeout"};
inline const base::Sentinel ErrHeaderTimeout{"http: timeout awaiting response headers"};

struct Header {
  std::string name, value;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  Bytes body;
};

struct Response {
  int status = 0;
  std::vector<Header> headers;
  Bytes body;
  // The server sent more than the limit: body holds only the first max_body bytes.
  bool body_truncated = false;

  // The first header of that name (case-insensitive), or empty.
  std::string_view HeaderValue(std::string_view name) const;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // One exchange. Never follows a redirect (a 3xx reply is returned as it is). Reads at
  // most max_body bytes of the body. Fails with ctx's failure (ErrCanceled, ErrTimeout)
  // once ctx ends.
  virtual Result<Response> RoundTrip(const Context& ctx, const Request& req, size_t max_body) = 0;
};

struct CurlOptions {
  // Proxy URL, e.g. "socks5h://127.0.0.1:9050" (the proxy resolves names). Empty: connect
  // directly; proxy settings from the environment are never used.
  std::string proxy;
  // CA bundle for HTTPS; empty: the system's.
  std::string ca_file;
  std::string user_agent;
  // From the first TLS handshake message to the handshake's end, and from the request's
  // sending to the first response header; zero: none. The context bounds the whole request.
  std::chrono::milliseconds tls_handshake_timeout{15'000};
  std::chrono::milliseconds header_timeout{30'000};
};
std::shared_ptr<Transport> NewCurlTransport(CurlOptions options = {});

// Passes on only requests whose scheme is http or https and whose "host:port" (port
// explicit or the scheme's default) is listed; others fail with ErrDestinationRefused.
std::shared_ptr<Transport> NewFilterTransport(std::shared_ptr<Transport> inner,
                                              std::vector<std::string> allowed);

using RoundTripFunc = std::function<Result<Response>(const Context&, const Request&, size_t)>;
std::shared_ptr<Transport> NewFuncTransport(RoundTripFunc round_trip);

struct Url {
  std::string scheme;  // lower case
  std::string host;    // lower case, IPv6 without brackets
  int port = 0;        // explicit or the scheme's default
  std::string path;    // path and query
};
Result<Url> ParseUrl(std::string_view url);

class Client {
 public:
  struct Options {
    std::shared_ptr<Transport> transport;
    // Overall time-out of one request, 0 for none; the context's deadline applies too.
    Clock::duration timeout = std::chrono::seconds(30);
    // Body limit of Do without an explicit limit.
    size_t max_body = 8 << 20;
  };
  explicit Client(Options options) : options_(std::move(options)) {}

  const std::shared_ptr<Transport>& GetTransport() const { return options_.transport; }
  Clock::duration Timeout() const { return options_.timeout; }

  // Blocks this thread: call from the blocking pool or a thread of one's own.
  Result<Response> Do(const Context& ctx, const Request& req) const {
    return Do(ctx, req, options_.max_body);
  }
  Result<Response> Do(const Context& ctx, const Request& req, size_t max_body) const;
  Result<Response> Get(const Context& ctx, std::string url, size_t max_body) const;

  // Do on the blocking pool; the caller resumes on its own executor. ctx is what ends
  // the request early (cancelling the awaiting coroutine does not reach libcurl). The
  // client must outlive the call.
  base::Task<Result<Response>> DoAsync(Context ctx, Request req, size_t max_body) const;
  base::Task<Result<Response>> DoAsync(Context ctx, Request req) const {
    return DoAsync(std::move(ctx), std::move(req), options_.max_body);
  }

 private:
  Options options_;
};

}  // namespace ekv::http
