#include "p2p/operator_dialer.hpp"

#include <charconv>
#include <mutex>

#include "p2p/node.hpp"

namespace ekv::p2p {
namespace {

constexpr std::string_view kLoopback = "127.0.0.1";

// The port of an exact /ip4/127.0.0.1/tcp/<port> address, port not 0.
std::optional<uint16_t> loopbackPort(const Multiaddr& a) {
  const auto& parts = a.Components();
  if (parts.size() != 2 || parts[0].code != libp2p::Proto::kIp4 ||
      parts[1].code != libp2p::Proto::kTcp)
    return std::nullopt;
  auto ep = a.TcpEndpoint();
  if (!ep || ep->host != kLoopback || ep->port == 0) return std::nullopt;
  return ep->port;
}

// "127.0.0.1:<port>", port not 0.
std::optional<uint16_t> socketPort(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || text.substr(0, colon) != kLoopback) return std::nullopt;
  const std::string_view digits = text.substr(colon + 1);
  uint16_t port = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec != std::errc() || end != digits.data() + digits.size() || port == 0 ||
      digits.front() == '0')
    return std::nullopt;
  return port;
}

}  // namespace

Result<std::shared_ptr<operatorDialer>> operatorDialer::make(
    std::shared_ptr<const relayPaths> paths, const NodeConfig& cfg) {
  if (paths == nullptr || !cfg.AllowPrivate || cfg.Relays.size() != cfg.OperatorSockets.size())
    return base::Fail(ErrOperatorSockets);
  std::shared_ptr<operatorDialer> d(new operatorDialer(paths));

  for (const auto& entry : cfg.Relays) {
    auto parsed = parseAddress(entry, true);
    if (!parsed || parsed->addrs.size() != 1) return base::Fail(ErrOperatorRoute);
    const Multiaddr& transport = parsed->addrs[0];
    if (!transport.TcpEndpoint())
      return base::Fail(
          libp2p::ErrInvalidMultiaddr.With("not a TCP address: " + transport.ToString()));
    const std::string key = transport.ToString();
    auto canonical = loopbackPort(transport);
    auto direct = paths->direct().find(key);
    if (!canonical || direct == paths->direct().end() || !direct->second.contains(parsed->id))
      return base::Fail(ErrOperatorNotPinned);
    auto mapped = cfg.OperatorSockets.find(entry);
    if (mapped == cfg.OperatorSockets.end()) return base::Fail(ErrOperatorSocket);
    auto socket = socketPort(mapped->second);
    if (!socket) return base::Fail(ErrOperatorSocket);
    d->routes_[key] = {*canonical, *socket};
  }
  return d;
}

Result<operatorSocket> operatorDialer::choose(const Multiaddr& target) const {
  const Multiaddr transport = target.WithoutTrailingPeer();
  if (auto it = routes_.find(transport.ToString()); it != routes_.end()) return it->second;
  if (auto port = loopbackPort(transport); port && paths_->wallet().liveRoute(transport))
    return operatorSocket{*port, *port};
  return base::Fail(ErrUnrecognizedDial);
}

libp2p::TcpDialer operatorDialer::dialer(std::shared_ptr<const operatorDialer> d,
                                         asio::any_io_executor ex) {
  return [d = std::move(d), ex](const Multiaddr& addr, const base::Context& ctx) {
    return dial(d, ex, addr, ctx);
  };
}

base::Task<Result<asio::ip::tcp::socket>> operatorDialer::dial(
    std::shared_ptr<const operatorDialer> d, asio::any_io_executor ex, Multiaddr target,
    base::Context ctx) {
  auto s = d->choose(target);
  if (!s) co_return base::Fail(s.error());
  if (loopbackPort(target.WithoutTrailingPeer()) != s->canonical)
    co_return base::Fail(ErrOperatorMismatch);
  auto to = Multiaddr::Parse("/ip4/127.0.0.1/tcp/" + std::to_string(s->socket));
  if (!to) co_return base::Fail(to.error());
  co_return co_await libp2p::DialTcpDirect(ex, std::move(*to), std::move(ctx));
}

}  // namespace ekv::p2p
