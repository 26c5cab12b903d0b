/*
 * Runs a client yamux session over a stream that delivers the fuzz input, after trying the input
 * as a single header. Each stream the input opens is handed to a coroutine that reads it out,
 * writes once and resets it. Seeds are valid frame sequences built by hand.
 */
#include <cstdint>

#include "../libp2p_fuzz/feed_stream.hpp"
#include "platform/libp2p/muxer/yamux.hpp"

namespace {
std::vector<std::vector<uint8_t>> seeds() {
  using namespace ekv::libp2p;
  // len goes into the header and body sets the bytes that follow, so a ping can carry 7 there with
  // no payload.
  auto frame = [](YamuxType t, uint16_t flags, uint32_t id, uint32_t len, size_t body) {
    std::vector<uint8_t> f(kYamuxHeaderLen + body, 'x');
    EncodeYamuxHeader({0, t, flags, id, len}, f.data());
    return f;
  };
  // Stream 2 is even because the session is the client, and yamux leaves even IDs to the server
  // side.
  std::vector<uint8_t> open = frame(YamuxType::kWindowUpdate, kSyn, 2, 0, 0);
  auto data = frame(YamuxType::kData, 0, 2, 40, 40);
  auto fin = frame(YamuxType::kData, kFin, 2, 0, 0);
  auto ping = frame(YamuxType::kPing, kSyn, 0, 7, 0);
  std::vector<uint8_t> all = open;
  for (auto* f : {&data, &ping, &fin}) all.insert(all.end(), f->begin(), f->end());
  return {open, all, frame(YamuxType::kGoAway, 0, 0, 1, 0)};
}

ekv::libp2p::Task<void> drain(std::shared_ptr<ekv::libp2p::YamuxStream> s) {
  ekv::libp2p::Bytes buf(100);
  while (co_await s->ReadSome(buf)) {
  }
  co_await s->Write(buf);
  s->Reset();
}
}  // namespace

extern "C" size_t EkvFuzzSeedCount() { return seeds().size(); }
extern "C" const std::vector<uint8_t>* EkvFuzzSeed(size_t i) {
  static const auto all = seeds();
  return &all[i];
}

// A session fed with arbitrary frames must end cleanly, whatever they say.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ekv::libp2p;
  ByteView in(data, size);
  (void)DecodeYamuxHeader(in);
  asio::io_context ctx;
  auto strand = asio::make_strand(ctx.get_executor());
  auto feed = std::make_shared<FeedStream>(in);
  auto session = YamuxSession::New(strand, feed, /*client=*/true);
  session->Start(
      [strand](std::shared_ptr<YamuxStream> s) {
        asio::co_spawn(
            strand, [s] { return drain(s); }, asio::detached);
      },
      [](const ekv::base::Error&) {});
  // Returns only when no work is left, so a session that never ends shows up as a hang.
  ctx.run();
  return 0;
}
