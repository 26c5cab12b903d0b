#include "p2p/exchange.hpp"

namespace ekv::p2p {

bool directExchange::connected(const PeerId& peer) const {
  auto h = host_.lock();
  return h && h->Connected(peer);
}

Task<Status> directExchange::ExchangeNow(Context ctx, PeerId peer) {
  EKV_CO_CHECK(ctx.Err());
  if (!connected(peer)) co_return base::Fail("peer is not connected");
  co_return base::Ok();
}

Task<Status> directExchange::Resolve(Context ctx, PeerId peer) {
  EKV_CO_CHECK(ctx.Err());
  if (!connected(peer)) co_return base::Fail("peer has no authenticated discovery hint");
  co_return base::Ok();
}

Task<void> directExchange::Serve(std::shared_ptr<libp2p::Stream> s) {
  s->Reset();
  co_return;
}

Task<void> directExchange::Advertise(Context ctx) {
  co_await base::AsyncWaitDone(ctx, base::kAsTuple);
}

}  // namespace ekv::p2p
