#include "onion/launch.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <filesystem>

#include "launchbeacon/chain.hpp"
#include "launchstamp/authority.hpp"
#include "onion/participant.hpp"

namespace ekv::onion {

namespace fs = std::filesystem;
using base::Fail;

namespace {

// The parts of an absolute URL that decide where it goes. Only plain host
// names with an optional decimal port pass: anything libcurl might read
// differently (escapes, brackets, user information) is refused here.
struct Target {
  std::string scheme;
  std::string authority;  // as written: host or host:port
  std::string host;
  int port = 0;  // 0: none written
};

std::optional<Target> splitUrl(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;  // opaque or relative
  Target t;
  t.scheme = std::string(url.substr(0, sep));
  for (char c : t.scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return std::nullopt;
    }
  }
  std::string_view rest = url.substr(sep + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view auth = rest.substr(0, end);
  if (end != std::string_view::npos && rest[end] != '/') return std::nullopt;
  if (auth.empty()) return std::nullopt;
  for (char c : auth) {
    bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':';
    if (!ok) return std::nullopt;  // '@' of user information among them
  }
  t.authority = std::string(auth);
  size_t colon = auth.find(':');
  if (colon == std::string_view::npos) {
    t.host = t.authority;
  } else {
    t.host = std::string(auth.substr(0, colon));
    std::string_view port = auth.substr(colon + 1);
    if (port.empty() || port.size() > 5) return std::nullopt;
    int p = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return std::nullopt;
      p = p * 10 + (c - '0');
    }
    if (p == 0) return std::nullopt;
    t.port = p;
  }
  if (t.host.empty()) return std::nullopt;
  return t;
}

bool hostIs(const Target& t, std::string_view host, int port) {
  return t.host == host && (t.port == 0 || t.port == port);
}

bool isBeacon(const LaunchHosts& hosts, std::string_view host) {
  return std::find(hosts.beacons.begin(), hosts.beacons.end(), host) != hosts.beacons.end();
}

// Where libcurl will connect, if the rule admits the request.
std::optional<std::string> admittedAddress(const LaunchHosts& hosts, const http::Request& req) {
  auto t = splitUrl(req.url);
  if (!t) return std::nullopt;
  for (const http::Header& h : req.headers) {
    if (strcasecmp(h.name.c_str(), "host") == 0 && !h.value.empty() && h.value != t->authority) {
      return std::nullopt;
    }
  }
  int port = 0;
  if (t->scheme == "http" && req.method == "POST" && hostIs(*t, hosts.stamp, 80)) {
    port = 80;
  } else if (t->scheme == "https" && req.method == "GET" && isBeacon(hosts, t->host) &&
             hostIs(*t, t->host, 443)) {
    port = 443;
  } else {
    return std::nullopt;
  }
  // libcurl's own reading of the URL must name the same destination.
  auto parsed = http::ParseUrl(req.url);
  if (!parsed || parsed->host != t->host || parsed->port != port) return std::nullopt;
  return base::Sprintf("%s:%d", t->host.c_str(), port);
}

std::string hostOf(std::string_view endpoint) {
  auto t = splitUrl(endpoint);
  return t ? t->host : std::string();
}

}  // namespace

const LaunchHosts& launchHosts() {
  static const LaunchHosts hosts{
      hostOf(launchstamp::kAuthority.endpoint),
      {launchbeacon::kApiHosts.begin(), launchbeacon::kApiHosts.end()},
  };
  return hosts;
}

bool launchRequestAllowed(const LaunchHosts& hosts, const http::Request& req) {
  return admittedAddress(hosts, req).has_value();
}

bool launchDialAllowed(const LaunchHosts& hosts, std::string_view network,
                       std::string_view address) {
  if (network != "tcp") return false;
  if (address == hosts.stamp + ":80") return true;
  for (const std::string& b : hosts.beacons) {
    if (address == b + ":443") return true;
  }
  return false;
}

Status launchTransport::acquire(const Context& ctx, const std::string& address) {
  std::unique_lock lock(mu_);
  while (busy_.contains(address)) {
    // Context ends wake nobody here: look again every 100 ms.
    idle_.wait_for(lock, std::chrono::milliseconds(100));
    EKV_CHECK(launch_.Err());
    EKV_CHECK(ctx.Err());
  }
  busy_.insert(address);
  return base::Ok();
}

void launchTransport::release(const std::string& address) {
  {
    std::lock_guard lock(mu_);
    busy_.erase(address);
  }
  idle_.notify_all();
}

Result<http::Response> launchTransport::RoundTrip(const Context& ctx, const http::Request& req,
                                                  size_t max_body) {
  EKV_CHECK(launch_.Err());
  auto address = admittedAddress(hosts_, req);
  // libcurl dials what the URL names through SOCKS, so the dial rule is
  // checked here on the same address.
  if (!address || !launchDialAllowed(hosts_, "tcp", *address)) {
    return Fail(ErrLaunchDestination);
  }
  CancelSource joined(ctx);
  auto reg = launch_.OnDone([&joined](const base::Error&) { joined.Cancel(); });
  EKV_CHECK(acquire(joined.Get(), *address));
  auto r = inner_->RoundTrip(joined.Get(), req, max_body);
  release(*address);
  if (!r) {
    EKV_CHECK(launch_.Err());
    return r;
  }
  // libcurl's own cap is larger than what these two services ever send.
  size_t header_bytes = 0;
  for (const http::Header& h : r->headers) header_bytes += h.name.size() + h.value.size() + 4;
  if (header_bytes > kLaunchMaxHeaderBytes) {
    return Fail(
        base::Sprintf("%s %s: response headers too large", req.method.c_str(), req.url.c_str()));
  }
  return r;
}

Result<http::Client> launchClient(Context launch, std::string_view socks, LaunchHosts hosts,
                                  std::shared_ptr<http::Transport> inner) {
  if (!onionDialer(socks)) return Fail("SOCKS must run on IPv4 loopback");
  if (!inner) {
    // socks5h: Tor resolves the name, and SafeSocks refuses a bare address.
    inner = http::NewCurlTransport({.proxy = std::string("socks5h://").append(socks)});
  }
  auto transport =
      std::make_shared<launchTransport>(std::move(launch), std::move(hosts), std::move(inner));
  return http::Client({.transport = std::move(transport), .timeout = kLaunchRequestLimit});
}

asio::awaitable<void> LaunchClient::watch(std::shared_ptr<LaunchClient> self) {
  co_await base::FirstOf(WhenEnded(self->launch_.Get()), self->process_->Done());
  co_await self->Close();
}

asio::awaitable<void> LaunchClient::Close() {
  auto self = shared_from_this();
  bool first;
  {
    std::lock_guard lock(mu_);
    first = !closing_;
    closing_ = true;
  }
  if (!first) {
    co_await WhenEnded(closed_.Get());
    co_return;
  }
  launch_.Cancel();
  if (process_) co_await process_->Close();
  closed_.Cancel();
}

asio::awaitable<Result<std::shared_ptr<LaunchClient>>> StartLaunchClient(Context ctx,
                                                                         std::string data_dir,
                                                                         TorSettings settings) {
  if (data_dir.empty()) co_return Fail("missing launch state directory");
  auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<LaunchClient> c(new LaunchClient(ctx));
  auto started =
      co_await startTorProcess(c->launch_.Get(), (fs::path(data_dir) / kLaunchFolder).string(), "",
                               true, true, std::move(settings));
  if (!started) {
    c->launch_.Cancel();
    co_return Fail(started.error());
  }
  auto client = launchClient(c->launch_.Get(), started->first->Socks(), launchHosts());
  if (!client) {
    c->launch_.Cancel();
    co_await started->first->Close();
    co_return Fail(client.error());
  }
  c->process_ = started->first;
  c->client_.emplace(std::move(*client));
  asio::co_spawn(executor, LaunchClient::watch(c), asio::detached);
  co_return c;
}

}  // namespace ekv::onion
