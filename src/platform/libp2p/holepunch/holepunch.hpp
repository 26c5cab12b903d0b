// Direct connection upgrade through a relay: two peers on a relayed
// connection trade their addresses, time their dials by the relay's round
// trip, and move to the direct connection that results.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/libp2p/host/host.hpp"

namespace ekv::libp2p::holepunch {

inline constexpr std::string_view kProtocol = "/libp2p/dcutr";
inline constexpr size_t kMaxMessage = 4096;

inline const base::Sentinel ErrMalformed{"malformed hole punch message"};
inline const base::Sentinel ErrHolePunch{"hole punch failed"};

enum class Type : uint32_t { kConnect = 100, kSync = 300 };

struct Message {
  Type type = Type::kConnect;
  std::vector<Multiaddr> addrs;  // observed and listen addresses of the sender
};
Bytes Encode(const Message& m);
// A missing or unknown type fails; addresses that do not parse are dropped.
Result<Message> Decode(ByteView msg);

struct Options {
  // Offer and dial addresses that are not public (private networks, tests).
  bool allow_private = false;
  int attempts = 3;
  std::chrono::milliseconds message_timeout = std::chrono::seconds(10);
  std::chrono::milliseconds dial_timeout = std::chrono::seconds(10);
  // Once a direct connection exists, the relayed one is closed after this.
  std::chrono::milliseconds relayed_grace = std::chrono::seconds(10);
};

class Service : public std::enable_shared_from_this<Service> {
 public:
  // Answers the protocol on the host's relayed connections.
  static std::shared_ptr<Service> Attach(std::shared_ptr<Host> host, Options opts = {});
  void Detach();
  // The side that took the relayed connection in starts the exchange; this
  // runs Upgrade in the host's task group.
  void Start(std::shared_ptr<Connection> relayed);
  Task<Status> Upgrade(std::shared_ptr<Connection> relayed);
  // What this host offers: addresses peers observed, then its listen
  // addresses; never a circuit.
  std::vector<Multiaddr> OwnAddrs() const;

 private:
  Service(std::shared_ptr<Host> host, Options opts) : host_(host), opts_(opts) {}
  static Task<void> serve(std::weak_ptr<Service> weak, std::shared_ptr<Stream> s);
  static Task<void> runUpgrade(std::weak_ptr<Service> weak, std::shared_ptr<Connection> relayed);
  Task<Result<Message>> read(Stream& s);
  Task<bool> dialDirect(PeerId peer, std::vector<Multiaddr> addrs, bool initiator);
  bool directTo(const PeerId& peer) const;
  void retire(const std::shared_ptr<Connection>& relayed);
  static Task<void> closeLater(std::weak_ptr<Host> host, std::shared_ptr<Connection> relayed,
                               std::chrono::milliseconds grace);
  std::vector<Multiaddr> usable(const std::vector<Multiaddr>& addrs) const;

  std::weak_ptr<Host> host_;
  Options opts_;
};

}  // namespace ekv::libp2p::holepunch
