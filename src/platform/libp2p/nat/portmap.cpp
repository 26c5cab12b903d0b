#include "platform/libp2p/nat/portmap.hpp"

#include <arpa/inet.h>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>
// Debian's library has the error texts; the header hides them by default.
#define ENABLE_STRNATPMPERR 1
#include <natpmp.h>
#include <sys/select.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/base/pool.hpp"
#include "platform/crypto/crypto.hpp"

namespace ekv::libp2p {

// Blocking calls to one gateway, serialised: neither library is meant for
// concurrent use of one handle.
class PortMapper::Gateway {
 public:
  virtual ~Gateway() = default;
  virtual std::string Kind() const = 0;
  virtual Result<std::string> ExternalIp() = 0;
  virtual Result<PortMapping> Map(uint16_t internal_port, std::chrono::seconds lifetime) = 0;
  virtual Status Unmap(const PortMapping& m) = 0;
};

namespace {

std::string upnpError(int code) {
  const char* text = strupnperror(code);
  return std::to_string(code) + (text ? std::string(" ") + text : std::string());
}

class Upnp final : public PortMapper::Gateway {
 public:
  // Ownership of urls moves in; freed here.
  Upnp(UPNPUrls urls, IGDdatas data, std::string lan, std::string description)
      : urls_(urls), data_(data), lan_(std::move(lan)), description_(std::move(description)) {}
  ~Upnp() override { FreeUPNPUrls(&urls_); }
  std::string Kind() const override { return "upnp"; }

  Result<std::string> ExternalIp() override {
    std::lock_guard lock(mu_);
    char ip[40] = {0};
    int rc = UPNP_GetExternalIPAddress(urls_.controlURL, data_.first.servicetype, ip);
    if (rc != UPNPCOMMAND_SUCCESS)
      return base::Fail(ErrPortMapping.With("external address: " + upnpError(rc)));
    if (!validIp(ip)) return base::Fail(ErrPortMapping.With("external address: not an IP address"));
    return std::string(ip);
  }

  Result<PortMapping> Map(uint16_t internal_port, std::chrono::seconds lifetime) override {
    uint16_t external = internal_port;
    int rc;
    {
      std::lock_guard lock(mu_);
      for (int attempt = 0;; ++attempt) {
        rc = add(external, internal_port, lifetime);
        // Older gateways keep only leases without an end.
        if (rc == 725 && lifetime.count() != 0) {
          lifetime = std::chrono::seconds(0);
          rc = add(external, internal_port, lifetime);
        }
        // 718: another host of the LAN holds that port outside; try others.
        if (rc != 718 || attempt == 3) break;
        uint16_t pick = 0;
        if (!crypto::RandomBytes(MutableByteView(reinterpret_cast<uint8_t*>(&pick), sizeof pick)))
          break;
        external = static_cast<uint16_t>(1024 + pick % (65536 - 1024));
      }
    }
    if (rc != UPNPCOMMAND_SUCCESS) return base::Fail(ErrPortMapping.With("add: " + upnpError(rc)));
    PortMapping m{internal_port, external, "", lifetime};
    if (auto ip = ExternalIp()) m.external_ip = *ip;
    return m;
  }

  Status Unmap(const PortMapping& m) override {
    std::lock_guard lock(mu_);
    std::string port = std::to_string(m.external_port);
    int rc = UPNP_DeletePortMapping(urls_.controlURL, data_.first.servicetype, port.c_str(), "TCP",
                                    nullptr);
    if (rc != UPNPCOMMAND_SUCCESS)
      return base::Fail(ErrPortMapping.With("delete: " + upnpError(rc)));
    return base::Ok();
  }

 private:
  static bool validIp(const char* s) {
    in_addr a4;
    in6_addr a6;
    return inet_pton(AF_INET, s, &a4) == 1 || inet_pton(AF_INET6, s, &a6) == 1;
  }
  int add(uint16_t external, uint16_t internal, std::chrono::seconds lifetime) {
    std::string ext = std::to_string(external), in = std::to_string(internal);
    std::string lease = std::to_string(lifetime.count());
    return UPNP_AddPortMapping(urls_.controlURL, data_.first.servicetype, ext.c_str(), in.c_str(),
                               lan_.c_str(), description_.c_str(), "TCP", nullptr, lease.c_str());
  }

  std::mutex mu_;
  UPNPUrls urls_;
  IGDdatas data_;
  std::string lan_, description_;
};

Result<std::unique_ptr<PortMapper::Gateway>> findUpnp(const PortMapperConfig& cfg) {
  UPNPUrls urls{};
  IGDdatas data{};
  char lan[64] = {0};
  int found = 0;
  if (!cfg.igd_url.empty()) {
    found = UPNP_GetIGDFromUrl(cfg.igd_url.c_str(), &urls, &data, lan, sizeof lan);
  } else {
    int err = 0;
    UPNPDev* devs = upnpDiscover(static_cast<int>(cfg.discover_timeout.count()), nullptr, nullptr,
                                 UPNP_LOCAL_PORT_ANY, 0, 2, &err);
    if (!devs) return base::Fail(ErrNoGateway.With("no UPnP device answered"));
    found = UPNP_GetValidIGD(devs, &urls, &data, lan, sizeof lan);
    freeUPNPDevlist(devs);
    // 2: an IGD that says it is not connected; 3: a UPnP device, no IGD.
    if (found != 1) {
      if (found) FreeUPNPUrls(&urls);
      found = 0;
    }
  }
  if (found != 1 || !urls.controlURL || !*urls.controlURL || !lan[0]) {
    if (found) FreeUPNPUrls(&urls);
    return base::Fail(ErrNoGateway.With("no usable UPnP gateway"));
  }
  return std::unique_ptr<PortMapper::Gateway>(new Upnp(urls, data, lan, cfg.description));
}

class NatPmp final : public PortMapper::Gateway {
 public:
  NatPmp(natpmp_t n, std::chrono::milliseconds timeout) : n_(n), timeout_(timeout) {}
  ~NatPmp() override { closenatpmp(&n_); }
  std::string Kind() const override { return "natpmp"; }

  Result<std::string> ExternalIp() override {
    std::lock_guard lock(mu_);
    return externalIpLocked();
  }

  Result<PortMapping> Map(uint16_t internal_port, std::chrono::seconds lifetime) override {
    std::lock_guard lock(mu_);
    const uint32_t lease = static_cast<uint32_t>(lifetime.count());
    auto r = EKV_TRY(request(
        [&] {
          return sendnewportmappingrequest(&n_, NATPMP_PROTOCOL_TCP, internal_port, internal_port,
                                           lease);
        },
        [&](const natpmpresp_t& a) {
          // A removal's answer carries no lifetime.
          return mapsPort(a, internal_port) && (lease == 0 || a.pnu.newportmapping.lifetime != 0);
        }));
    PortMapping m{internal_port, r.pnu.newportmapping.mappedpublicport, "",
                  std::chrono::seconds(r.pnu.newportmapping.lifetime)};
    if (m.external_port == 0) return base::Fail(ErrPortMapping.With("natpmp: no external port"));
    if (auto ip = externalIpLocked()) m.external_ip = *ip;
    return m;
  }

  Status Unmap(const PortMapping& m) override {
    std::lock_guard lock(mu_);
    // A lifetime of zero removes the mapping.
    EKV_CHECK(request(
        [&] { return sendnewportmappingrequest(&n_, NATPMP_PROTOCOL_TCP, m.internal_port, 0, 0); },
        [&](const natpmpresp_t& a) {
          return mapsPort(a, m.internal_port) && a.pnu.newportmapping.lifetime == 0;
        }));
    return base::Ok();
  }

  // One request with the library's retries, within timeout_. The answer is
  // the first that fits: the gateway answers each copy of a retransmitted
  // request, so a late copy's answer can come in while a later request waits.
  template <class Send, class Fits>
  Result<natpmpresp_t> request(Send send, Fits fits) {
    if (int rc = send(); rc < 0)
      return base::Fail(ErrPortMapping.With("natpmp send: " + std::string(strnatpmperr(rc))));
    auto until = std::chrono::steady_clock::now() + timeout_;
    natpmpresp_t resp{};
    while (true) {
      auto left = until - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero())
        return base::Fail(ErrPortMapping.With("natpmp: no answer"));
      timeval tv{};
      getnatpmprequesttimeout(&n_, &tv);
      auto cap = std::chrono::duration_cast<std::chrono::microseconds>(left);
      auto want = std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
      if (want > cap) want = cap;
      // Past the retry time: retransmit at once.
      if (want.count() < 0) want = {};
      tv.tv_sec = static_cast<time_t>(want.count() / 1000000);
      tv.tv_usec = static_cast<suseconds_t>(want.count() % 1000000);
      fd_set fds;
      FD_ZERO(&fds);
      FD_SET(n_.s, &fds);
      select(n_.s + 1, &fds, nullptr, nullptr, &tv);
      int rc = readnatpmpresponseorretry(&n_, &resp);
      if (rc == 0 && fits(resp)) return resp;
      if (rc == 0) {
        // The library took that answer for ours; the request still waits.
        n_.has_pending_request = 1;
        continue;
      }
      if (rc != NATPMP_TRYAGAIN)
        return base::Fail(ErrPortMapping.With("natpmp: " + std::string(strnatpmperr(rc))));
    }
  }

 private:
  Result<std::string> externalIpLocked() {
    auto r = EKV_TRY(
        request([&] { return sendpublicaddressrequest(&n_); },
                [](const natpmpresp_t& a) { return a.type == NATPMP_RESPTYPE_PUBLICADDRESS; }));
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &r.pnu.publicaddress.addr, text, sizeof text);
    return std::string(text);
  }

  static bool mapsPort(const natpmpresp_t& a, uint16_t internal_port) {
    return a.type == NATPMP_RESPTYPE_TCPPORTMAPPING &&
           a.pnu.newportmapping.privateport == internal_port;
  }

  std::mutex mu_;
  natpmp_t n_;
  std::chrono::milliseconds timeout_;
};

// The IPv4 default router as this thread sees it. The library reads
// /proc/net/route, which follows the process's first thread: wrong for a
// thread in another network namespace.
std::optional<in_addr_t> defaultRouter() {
  std::ifstream in("/proc/thread-self/net/route");
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string iface, dest, gw, flags;
    if (!(f >> iface >> dest >> gw >> flags)) continue;
    // RTF_UP | RTF_GATEWAY on the zero destination.
    if (dest != "00000000" || (std::stoul(flags, nullptr, 16) & 0x3) != 0x3) continue;
    // The kernel prints the address as a host-order word of network-order bytes.
    return static_cast<in_addr_t>(std::stoul(gw, nullptr, 16));
  }
  return std::nullopt;
}

Result<std::unique_ptr<PortMapper::Gateway>> findNatPmp(const PortMapperConfig& cfg) {
  auto router = defaultRouter();
  if (!router) return base::Fail(ErrNoGateway.With("natpmp: no default route"));
  natpmp_t n{};
  if (int rc = initnatpmp(&n, 1, *router); rc < 0)
    return base::Fail(ErrNoGateway.With("natpmp: " + std::string(strnatpmperr(rc))));
  std::unique_ptr<PortMapper::Gateway> gw(new NatPmp(n, cfg.natpmp_timeout));
  // Only a gateway that answers is one.
  if (auto ip = gw->ExternalIp(); !ip) return base::Fail(ErrNoGateway.With(ip.error().Message()));
  return gw;
}

}  // namespace

PortMapper::PortMapper(PortMapperConfig cfg, std::unique_ptr<Gateway> gw)
    : cfg_(std::move(cfg)), gw_(std::move(gw)) {}
PortMapper::~PortMapper() = default;

asio::thread_pool& PortMapper::pool() const {
  return cfg_.pool ? *cfg_.pool : base::BlockingPool();
}

std::string PortMapper::Kind() const { return gw_->Kind(); }

// These return the pool's task itself rather than awaiting it in a
// coroutine of their own: g++ 12 miscompiles closures kept in coroutine frames.
Task<Result<std::shared_ptr<PortMapper>>> PortMapper::Discover(PortMapperConfig cfg) {
  asio::thread_pool& pool = cfg.pool ? *cfg.pool : base::BlockingPool();
  return base::RunOn(pool, [cfg = std::move(cfg)]() -> Result<std::shared_ptr<PortMapper>> {
    std::optional<base::Error> why;
    auto made = [&](std::unique_ptr<Gateway> gw) {
      return std::shared_ptr<PortMapper>(new PortMapper(cfg, std::move(gw)));
    };
    if (cfg.upnp) {
      auto u = findUpnp(cfg);
      if (u) return made(std::move(*u));
      why = u.error();
    }
    if (cfg.natpmp) {
      auto p = findNatPmp(cfg);
      if (p) return made(std::move(*p));
      why = why ? base::Error::Join(*why, p.error()) : p.error();
    }
    return base::Fail(why ? *why : ErrNoGateway());
  });
}

Task<Result<std::string>> PortMapper::ExternalIp() {
  return base::RunOn(pool(), [gw = gw_] { return gw->ExternalIp(); });
}

Task<Result<PortMapping>> PortMapper::Map(uint16_t internal_port) {
  return base::RunOn(pool(), [gw = gw_, internal_port, lifetime = cfg_.lifetime] {
    return gw->Map(internal_port, lifetime);
  });
}

Task<Status> PortMapper::Unmap(PortMapping m) {
  return base::RunOn(pool(), [gw = gw_, m] { return gw->Unmap(m); });
}

Task<void> PortMapper::Keep(uint16_t internal_port, Context ctx,
                            std::function<void(std::optional<PortMapping>)> on_change) {
  std::optional<PortMapping> last;
  while (!ctx.Done()) {
    auto m = co_await Map(internal_port);
    std::optional<PortMapping> now;
    if (m) now = *m;
    bool changed =
        now.has_value() != last.has_value() || (now && (now->external_port != last->external_port ||
                                                        now->external_ip != last->external_ip));
    if (changed && on_change) on_change(now);
    if (now)
      last = now;
    else
      last.reset();
    auto every = cfg_.lifetime / 3;
    if (now && now->lifetime.count() > 0) every = std::min(every, now->lifetime / 3);
    if (every < std::chrono::seconds(1)) every = std::chrono::seconds(1);
    auto pause = ctx.WithTimeout(every);
    co_await base::AsyncWaitDone(pause, kAsTuple);
  }
  if (last) (void)co_await Unmap(*last);
}

}  // namespace ekv::libp2p
