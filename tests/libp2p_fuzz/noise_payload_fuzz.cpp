/*
 * Decodes the input as a handshake payload, re-encoding it if accepted, then plays the same bytes
 * as the peer's messages to a handshake whose outcome is ignored.
 */
#include <cstdint>

#include "../libp2p_fuzz/feed_stream.hpp"
#include "platform/libp2p/security/noise.hpp"

namespace {
using namespace ekv::libp2p;
// self is a raw pointer, so the key must outlive the coroutine; the caller passes a static.
Task<void> respond(std::shared_ptr<FeedStream> feed, const KeyPair* self) {
  NoiseOptions opts;
  co_await NoiseHandshake(feed, *self, std::move(opts));
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ekv::libp2p;
  ByteView in(data, size);
  if (auto p = DecodeNoisePayload(in)) (void)EncodeNoisePayload(*p);
  // The responder side of a handshake fed with arbitrary messages.
  static const KeyPair self = *KeyPair::FromSeed(Bytes(32, 9));
  asio::io_context ctx;
  auto feed = std::make_shared<FeedStream>(in);
  asio::co_spawn(
      ctx, [feed] { return respond(feed, &self); }, asio::detached);
  ctx.run();
  return 0;
}
