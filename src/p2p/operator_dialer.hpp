// The operator relay dialer: a pinned validator's relays are pinned on IPv4
// loopback, and each pinned route is reached through another local socket
// (the local relay host, or a private onion bridge to another operator),
// while the connection still reports the pinned address.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "p2p/relay_paths.hpp"
#include "platform/libp2p/transport/tcp.hpp"

namespace ekv::p2p {

struct NodeConfig;

inline const base::Sentinel ErrOperatorSockets{
    "operator sockets require all pinned loopback relay addresses"};
inline const base::Sentinel ErrOperatorRoute{"invalid operator relay route"};
inline const base::Sentinel ErrOperatorNotPinned{"operator relay is not pinned on IPv4 loopback"};
inline const base::Sentinel ErrOperatorSocket{"invalid private operator socket"};
inline const base::Sentinel ErrUnrecognizedDial{"unrecognized local onion dial destination"};
inline const base::Sentinel ErrOperatorMismatch{"operator relay dial destination mismatch"};

// The pinned route (canonical) and the loopback socket dialled for it.
struct operatorSocket {
  uint16_t canonical = 0;
  uint16_t socket = 0;
  friend bool operator==(const operatorSocket&, const operatorSocket&) = default;
};

class operatorDialer {
 public:
  // Built once from the relays and OperatorSockets of cfg; paths must be the
  // node's relay paths (relay-only mode).
  static Result<std::shared_ptr<operatorDialer>> make(std::shared_ptr<const relayPaths> paths,
                                                      const NodeConfig& cfg);
  // The socket for a target transport address.
  Result<operatorSocket> choose(const Multiaddr& target) const;
  // The host's dialer: every other destination fails.
  static libp2p::TcpDialer dialer(std::shared_ptr<const operatorDialer> d,
                                  asio::any_io_executor ex);
  const std::map<std::string, operatorSocket>& routes() const { return routes_; }

 private:
  explicit operatorDialer(std::shared_ptr<const relayPaths> paths) : paths_(std::move(paths)) {}
  static base::Task<Result<asio::ip::tcp::socket>> dial(std::shared_ptr<const operatorDialer> d,
                                                        asio::any_io_executor ex, Multiaddr target,
                                                        base::Context ctx);
  std::shared_ptr<const relayPaths> paths_;
  std::map<std::string, operatorSocket> routes_;  // transport address text
};

}  // namespace ekv::p2p
