// What the node needs of the signed peer exchange: a forced exchange after a
// dial, resolving a peer before a stream, the stream handler and the
// advertising task. directExchange stands in until the signed exchange is
// built: it takes an authenticated, identified connection as the exchange and
// knows no discovery hints.
#pragma once

#include <memory>

#include "platform/libp2p/host/host.hpp"

namespace ekv::p2p {

using base::Context;
using base::Status;
using base::Task;
using libp2p::PeerId;

class PeerExchange {
 public:
  virtual ~PeerExchange() = default;
  // One exchange with a connected peer that ignores the per-peer waiting time.
  virtual Task<Status> ExchangeNow(Context ctx, PeerId peer) = 0;
  // Success once the peer is connected or has an authenticated discovery address.
  virtual Task<Status> Resolve(Context ctx, PeerId peer) = 0;
  virtual Task<void> Serve(std::shared_ptr<libp2p::Stream> s) = 0;
  // Runs until ctx ends.
  virtual Task<void> Advertise(Context ctx) = 0;
};

class directExchange final : public PeerExchange {
 public:
  explicit directExchange(std::weak_ptr<libp2p::Host> host) : host_(std::move(host)) {}
  Task<Status> ExchangeNow(Context ctx, PeerId peer) override;
  Task<Status> Resolve(Context ctx, PeerId peer) override;
  Task<void> Serve(std::shared_ptr<libp2p::Stream> s) override;
  Task<void> Advertise(Context ctx) override;

 private:
  bool connected(const PeerId& peer) const;
  std::weak_ptr<libp2p::Host> host_;
};

}  // namespace ekv::p2p
