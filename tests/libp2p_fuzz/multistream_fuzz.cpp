/*
 * Runs the input through the multistream message decoder, then through both sides of protocol
 * negotiation, as two coroutines on one io_context.
 */
#include <cstdint>

#include "../libp2p_fuzz/feed_stream.hpp"
#include "platform/libp2p/upgrader/multistream.hpp"

namespace {
using namespace ekv::libp2p;

// Coroutines live in named functions: g++ 12 mangles coroutine lambdas inside
// an extern "C" function twice.
Task<void> negotiate(std::shared_ptr<FeedStream> feed) {
  std::function<bool(std::string_view)> match = [](std::string_view p) { return p == "/a/1"; };
  co_await NegotiateProtocol(*feed, match);
}

Task<void> select(std::shared_ptr<FeedStream> feed) {
  std::vector<std::string> prefs{"/a/1", "/b/1"};
  co_await SelectProtocol(*feed, prefs);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ekv::libp2p;
  ByteView in(data, size);
  (void)DecodeMultistreamMessage(in);
  asio::io_context ctx;
  auto feed = std::make_shared<FeedStream>(in);
  // A second feed is needed because reading advances the feed's position; sharing one would split
  // the input between the two sides.
  auto feed2 = std::make_shared<FeedStream>(in);
  // The coroutine takes the shared_ptr by value, so its own frame keeps the feed alive.
  asio::co_spawn(
      ctx, [feed] { return negotiate(feed); }, asio::detached);
  asio::co_spawn(
      ctx, [feed2] { return select(feed2); }, asio::detached);
  ctx.run();
  return 0;
}
