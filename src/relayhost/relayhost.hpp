// This computer as a server of an "internet" or "tor-relay" network: a node
// with an identity of its own on exactly the endpoints the network profile
// publishes for it, and a circuit relay when the profile lists it as a relay.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "localfs/fs.hpp"
#include "p2p/node.hpp"
#include "platform/base/async.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/libp2p/core/peer_id.hpp"
#include "platform/libp2p/relay/service.hpp"
#include "sharedprofile/sharedprofile.hpp"

namespace ekv::relayhost {

inline const base::Sentinel ErrNotInternet{"this service requires an Internet profile"};
inline const base::Sentinel ErrAbsent{
    "this server's identity is absent from the network profile; check the published peer ID"};
inline const base::Sentinel ErrSeedFile{"invalid seed identity file"};

inline constexpr std::string_view kKeyFile = "peer.key";
// Where the relay's onion service delivers its connections.
inline constexpr std::string_view kTorRelayListen = "/ip4/127.0.0.1/tcp/31081";

// The 32-byte seed of the relay's node key from folder/"peer.key", created
// (folder owner-only, file create-only) when missing and create is set.
base::Result<base::Bytes> Identity(const std::string& folder, bool create,
                                   localfs::FileSystem& fs = localfs::Os());

base::Result<libp2p::PeerId> PeerID(base::ByteView seed);

// What a profile asks of the server whose peer ID is own.
struct Plan {
  std::vector<std::string> listen;
  std::vector<std::string> announce;
  bool relay = false;
};
base::Result<Plan> plan(const sharedprofile::Network& n, std::string_view own);

// The circuit relay limits for a profile's transport and chain.
libp2p::relay::Resources Resources(std::string_view transport, std::string_view chain);

class Relay {
 public:
  // Closes the relay service, then the node; once.
  base::Task<void> Stop();
  const std::shared_ptr<p2p::Node>& Node() const { return node_; }
  // Null when the profile does not list this server as a relay.
  const std::shared_ptr<libp2p::relay::Service>& Service() const { return service_; }

 private:
  friend base::Task<base::Result<std::unique_ptr<Relay>>> Start(base::Context, std::string,
                                                                base::Bytes);
  std::shared_ptr<p2p::Node> node_;
  std::shared_ptr<libp2p::relay::Service> service_;
  bool stopped_ = false;
};

// Starts the server of folder's identity for profile. A failure leaves
// nothing running.
base::Task<base::Result<std::unique_ptr<Relay>>> Start(base::Context ctx, std::string folder,
                                                       base::Bytes profile);

}  // namespace ekv::relayhost
