// Multiaddresses in their binary and text forms, for the protocols this
// network uses, and the public-address test.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/bytes.hpp"
#include "platform/base/error.hpp"
#include "platform/libp2p/core/peer_id.hpp"

namespace ekv::libp2p {

inline const base::Sentinel ErrInvalidMultiaddr{"invalid multiaddr"};

enum class Proto : uint32_t {
  kIp4 = 4,
  kTcp = 6,
  kIp6 = 41,
  kIp6Zone = 42,
  kDns = 53,
  kDns4 = 54,
  kDns6 = 55,
  kDnsAddr = 56,
  kUdp = 273,
  kP2pCircuit = 290,
  kP2p = 421,
  kQuicV1 = 461,
  kWs = 477,
  kWss = 478,
};

struct Component {
  Proto code;
  base::Bytes value;  // raw binary value (without its length prefix)
  std::string_view Name() const;
  std::string ValueText() const;  // empty for protocols without a value
};

class Multiaddr {
 public:
  Multiaddr() = default;
  static Result<Multiaddr> Parse(std::string_view text);
  static Result<Multiaddr> FromBytes(ByteView bytes);
  static Multiaddr FromComponents(std::vector<Component> parts);
  // /ip4/<a>/tcp/<port> or /ip6/<a>/tcp/<port> from a binary address.
  static Multiaddr Tcp(ByteView ip, uint16_t port);

  const std::vector<Component>& Components() const { return parts_; }
  bool Empty() const { return parts_.empty(); }
  base::Bytes ToBytes() const;
  std::string ToString() const;

  Multiaddr Encapsulate(const Multiaddr& inner) const;
  Multiaddr WithPeer(const PeerId& id) const;
  // The peer of a trailing /p2p component and the address without it.
  std::optional<PeerId> TrailingPeer() const;
  Multiaddr WithoutTrailingPeer() const;
  bool HasProtocol(Proto p) const;

  // Host (IP text or DNS name) and port of a leading ip4/ip6/dns*/tcp pair.
  struct TcpTarget {
    std::string host;
    uint16_t port = 0;
    bool is_dns = false;
  };
  std::optional<TcpTarget> TcpEndpoint() const;

  friend bool operator==(const Multiaddr& a, const Multiaddr& b) {
    return a.ToBytes() == b.ToBytes();
  }

 private:
  std::vector<Component> parts_;
};

// True when the first address component (an IPv6 zone skipped) is a public
// IPv4 or IPv6 address or a DNS name outside the special-use domains.
bool IsPublicAddr(const Multiaddr& a);
bool IsLoopbackAddr(const Multiaddr& a);

// RFC 5952 text of a 16-byte IPv6 address (IPv4-mapped as ::ffff:a.b.c.d).
std::string Ip6ToText(ByteView ip16);

}  // namespace ekv::libp2p
