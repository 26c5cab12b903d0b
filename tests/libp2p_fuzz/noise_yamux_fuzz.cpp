// A yamux session over a Noise session, fed transport frames.
//
// Input byte 0 picks how the rest arrives:
//   bit 0 clear: as it stands (frame lengths and tags that fail);
//   bit 0 set:   as yamux bytes that the driver seals with the receiving key,
//                in frames whose size byte 1 picks, so that yamux frames of
//                any shape straddle Noise frames;
//   bit 1:       (sealed only) stream 2 opens first with one large body, whose
//                frame is opened on the worker pool and kept as its chunk.
#include <cstdint>
#include <cstring>

#include "../libp2p_fuzz/feed_stream.hpp"
#include "platform/libp2p/muxer/yamux.hpp"

namespace {
using namespace ekv;
using namespace ekv::libp2p;

constexpr uint8_t kKey = 9;

Bytes header(YamuxType t, uint16_t flags, uint32_t id, uint32_t len) {
  Bytes h(kYamuxHeaderLen);
  EncodeYamuxHeader({0, t, flags, id, len}, h.data());
  return h;
}

Bytes seal(ByteView plain, size_t frame) {
  NoiseCipher c;
  c.key.fill(kKey);
  Bytes wire;
  for (size_t at = 0; at < plain.size(); at += frame) {
    size_t n = std::min(frame, plain.size() - at);
    size_t len = n + 16;
    wire.push_back(static_cast<uint8_t>(len >> 8));
    wire.push_back(static_cast<uint8_t>(len));
    size_t off = wire.size();
    wire.resize(off + len);
    (void)c.Seal(plain.subspan(at, n), {}, MutableByteView(wire).subspan(off, len));
  }
  return wire;
}

Task<void> drain(std::shared_ptr<YamuxStream> s) {
  Bytes buf(1000);
  while (co_await s->ReadSome(buf)) {
  }
  s->Reset();
}

std::vector<std::vector<uint8_t>> seeds() {
  auto cat = [](std::initializer_list<Bytes> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  Bytes body(300, 'b');
  Bytes mode_small{1, 5}, mode_large{3, 0};
  return {
      cat({mode_small, header(YamuxType::kWindowUpdate, kSyn, 4, 0),
           header(YamuxType::kData, kFin, 4, 300), body}),
      cat({mode_large, header(YamuxType::kPing, kSyn, 0, 7)}),
      cat({Bytes{0}, seal(header(YamuxType::kPing, kSyn, 0, 1), 100)}),
  };
}
}  // namespace

extern "C" size_t EkvFuzzSeedCount() { return seeds().size(); }
extern "C" const std::vector<uint8_t>* EkvFuzzSeed(size_t i) {
  static const auto all = seeds();
  return &all[i];
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteView in(data, size);
  Bytes wire;
  if (size > 0 && (data[0] & 1)) {
    size_t frame = size > 1 && data[1] != 0 ? data[1] * 97u : kNoiseMaxPlaintext;
    Bytes plain;
    if (data[0] & 2) {
      base::Append(plain, header(YamuxType::kWindowUpdate, kSyn, 2, 0));
      base::Append(plain, header(YamuxType::kData, 0, 2, 40000));
      plain.resize(plain.size() + 40000, 'x');
    }
    base::Append(plain, in.subspan(std::min<size_t>(size, 2)));
    wire = seal(plain, frame);
  } else if (size > 0) {
    wire.assign(in.begin() + 1, in.end());
  }
  asio::io_context ctx;
  auto strand = asio::make_strand(ctx.get_executor());
  NoiseCipher send, recv;
  recv.key.fill(kKey);
  static const PeerId remote = KeyPair::FromSeed(Bytes(32, 5))->Id();
  auto noise = std::make_shared<NoiseStream>(std::make_shared<FeedStream>(wire), std::move(send),
                                             std::move(recv), remote);
  auto session = YamuxSession::New(strand, noise, /*client=*/true);
  session->Start(
      [strand](std::shared_ptr<YamuxStream> s) {
        asio::co_spawn(
            strand, [s] { return drain(s); }, asio::detached);
      },
      [](const base::Error&) {});
  ctx.run();
  return 0;
}
