// What the service and its concerns need of the process's network node and
// of the host it exposes, and the context a call to a peer carries. Peer IDs
// travel as Base58 text.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/async.hpp"
#include "platform/base/bytes.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/libp2p/host/host.hpp"

namespace ekv::chainnet {

// The memory priority every served stream reserves at.
inline constexpr uint8_t kStreamMemoryPriority = 255;

// A caller's context, with the mark that sends wallet look-ups over the
// wallet lane.
struct CallContext {
  CallContext() = default;
  CallContext(base::Context c) : ctx(std::move(c)) {}  // NOLINT: every context is a call context
  base::Context ctx;
  bool wallet_priority = false;
};
inline CallContext WithWalletPriority(CallContext c) {
  c.wallet_priority = true;
  return c;
}

// One holder of a stored piece; each address ends in /p2p/<PeerID>.
struct Replica {
  std::string PeerID;
  std::vector<std::string> Addresses;
};

// A peer and the addresses discovery found for it.
struct PeerRecord {
  std::string PeerID;
  std::vector<std::string> Addrs;
};

// Called before the node stores a piece for a lease, with the piece's stripe
// lock held: (context, uploader peer ID, lease ID, piece hash, size).
using UploadAuthorizer = std::function<base::Task<base::Status>(
    base::Context, std::string, std::string, std::string, uint32_t)>;
using PurgeAuthorization = std::function<base::Task<base::Status>(base::Context)>;

class Node {
 public:
  virtual ~Node() = default;

  // The host: stream handlers, and who is connected now.
  virtual void SetStreamHandler(const std::string& protocol, libp2p::StreamHandler handler) = 0;
  virtual void RemoveStreamHandler(const std::string& protocol) = 0;
  // In the network's order.
  virtual std::vector<std::string> ConnectedPeers() const = 0;
  // A peer counts as connected while this is at least 1.
  virtual size_t ConnsToPeer(const std::string& peer) const = 0;
  // The node's I/O threads, where handlers and the service's loops run.
  virtual asio::any_io_executor Executor() const = 0;

  virtual std::string ID() const = 0;
  virtual size_t Peers() const = 0;
  // Negotiated with the first protocol the peer supports; limited (relayed)
  // connections may carry it.
  virtual base::Task<base::Result<std::shared_ptr<libp2p::Stream>>> OpenStream(
      base::Context ctx, std::string peer, std::vector<std::string> protocols) = 0;
  // Success once the peer is connected or has an authenticated address.
  virtual base::Task<base::Status> ResolvePeer(base::Context ctx, std::string peer) = 0;
  virtual base::Status Remember(const std::vector<Replica>& replicas) = 0;
  virtual base::Task<base::Result<std::vector<PeerRecord>>> Discover(base::Context ctx) = 0;
  virtual base::Task<base::Result<std::vector<PeerRecord>>> DiscoverContacts(base::Context ctx) = 0;

  // The vault behind the node; a node without one holds nothing.
  virtual uint64_t FreeStorageSlots() = 0;
  virtual uint64_t LocalReservedBytes() = 0;
  // Reserved bytes and the readiness digest for the challenge (none without).
  using Readiness = std::pair<uint64_t, std::optional<std::array<uint8_t, 32>>>;
  virtual base::Task<Readiness> SampleReservation(std::array<uint8_t, 32> challenge) = 0;
  virtual base::Task<base::Status> StoreMailChunk(base::Bytes piece, std::string lease_id) = 0;
  virtual base::Task<base::Result<base::Bytes>> ReadMailChunk(std::string hash) = 0;
  virtual base::Task<base::Status> ReleaseMailChunk(std::string hash, std::string lease_id) = 0;
  // A peer proved it holds a committee seat: its connections are kept when
  // the host trims idle ones.
  virtual void ProtectSeat(const std::string& /*peer*/) {}
  // Whether the vault holds the piece under the lease.
  virtual base::Task<bool> HasLease(std::string /*hash*/, std::string /*lease_id*/) {
    co_return false;
  }

  virtual void SetUploadAuthorizer(UploadAuthorizer authorizer) = 0;
  // admit, when set, decides this write in place of the installed authorizer.
  virtual base::Task<base::Status> StoreRepair(base::Context ctx, std::string uploader,
                                               std::string lease_id, base::Bytes piece,
                                               UploadAuthorizer admit) = 0;
  virtual base::Task<base::Status> PurgeAuthorized(base::Context ctx, std::string lease_id,
                                                   std::string hash,
                                                   PurgeAuthorization authorize) = 0;

  // Counts a payment or message transfer in progress so that bulk writers
  // pause for it; calling the result ends it.
  virtual std::function<void()> BeginMessage() = 0;
  virtual base::Task<base::Status> writeBulk(base::Context ctx, libp2p::ByteStream& w,
                                             base::ByteView data,
                                             std::function<void(size_t)> progress) = 0;
};

}  // namespace ekv::chainnet
