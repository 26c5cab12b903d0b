/*
 * Checks that the bulk and the ordinary paths of a Noise stream agree on framing and nonces, over
 * a loopback TCP connection. One test seals whole batches by hand and reads them back through
 * ReadFull; the other sends with Write and opens frames one by one, once intact and once with a
 * flipped bit. In both, the reader runs on its own thread before the writer starts, since
 * megabytes of unread data could fill the socket buffers and stall the writes.
 */
#include "platform/libp2p/security/noise.hpp"

#include <gtest/gtest.h>

#include "platform/libp2p/host/testing.hpp"
#include "platform/libp2p/transport/tcp.hpp"

namespace ekv::libp2p {
namespace {

using asio::ip::tcp;
using testing::Loop;
using testing::seeded;

Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  // 31 * i repeats every 256 bytes; the i >> 16 term shifts the values in each 64 KiB block, so
  // with seed 0 byte 0 is 0 but byte 65536 is 1, and misplaced blocks show up.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 31 + seed + (i >> 16));
  return b;
}

struct Pair {
  std::shared_ptr<NoiseStream> client, server;
};

Task<Result<std::shared_ptr<NoiseStream>>> handshake(std::shared_ptr<ByteStream> s, bool initiator,
                                                     uint8_t seed) {
  NoiseOptions o;
  o.initiator = initiator;
  co_return co_await NoiseHandshake(std::move(s), seeded(seed), std::move(o));
}

Pair connect(Loop& loop) {
  tcp::acceptor acc(loop.Ctx(), {asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket a(loop.Ctx());
  a.connect(acc.local_endpoint());
  // The handshake needs both ends to answer each other, so the accepting side gets its own thread.
  auto server = std::async(std::launch::async, [&] {
    return loop.Run(handshake(std::make_shared<TcpStream>(acc.accept()), false, 2));
  });
  auto client = loop.Run(handshake(std::make_shared<TcpStream>(std::move(a)), true, 1));
  auto srv = server.get();
  EXPECT_TRUE(client && srv);
  return {*client, *srv};
}

// Batches of the sizes below, each sealed in one go (frames of the large ones
// in parallel on the pool), must read back in order through the ordinary
// frame-by-frame reader: a nonce taken out of turn fails authentication.
Task<Status> sendBatches(std::shared_ptr<NoiseStream> s, std::vector<Bytes> parts) {
  std::vector<std::pair<NoiseFrameBuffer, uint64_t>> sealed;
  for (const auto& p : parts) {
    NoiseFrameBuffer f;
    // Two appends per part make the second continue where the first stopped: 65520 bytes arrive as
    // 21840 and 43680, and need more than one frame.
    f.Append(ByteView(p).first(p.size() / 3));
    f.Append(ByteView(p).subspan(p.size() / 3));
    auto first = s->ReserveSend(f);
    if (!first) co_return base::Fail(first.error());
    sealed.emplace_back(std::move(f), *first);
  }
  // Sealed last batch first: the nonces, not the order of sealing, decide.
  for (auto it = sealed.rbegin(); it != sealed.rend(); ++it)
    EKV_CO_CHECK(s->Seal(it->first, it->second));
  for (auto& [f, nonce] : sealed) EKV_CO_CHECK(co_await s->Inner().Write(f.Wire()));
  co_return base::Ok();
}

Task<Result<Bytes>> readAll(std::shared_ptr<NoiseStream> s, size_t n) {
  Bytes got(n);
  EKV_CO_CHECK(co_await ReadFull(*s, got));
  co_return got;
}

// Sizes around the frame limit: one exactly full frame, one byte more, an empty batch, 16 full
// frames plus 279 bytes, and 13 full frames with no remainder.
const std::vector<size_t> kSizes = {1, kNoiseMaxPlaintext, kNoiseMaxPlaintext + 1,
                                    0, (1 << 20) + 7,      13 * kNoiseMaxPlaintext};

TEST(Noise, BulkSealedBatchesReadInOrder) {
  Loop loop;
  auto pair = connect(loop);
  std::vector<Bytes> parts;
  Bytes want;
  for (size_t i = 0; i < kSizes.size(); ++i) {
    parts.push_back(pattern(kSizes[i], static_cast<uint8_t>(i)));
    base::Append(want, parts.back());
  }
  auto reader =
      std::async(std::launch::async, [&] { return loop.Run(readAll(pair.server, want.size())); });
  auto st = loop.Run(sendBatches(pair.client, parts));
  ASSERT_TRUE(st) << st.error().Message();
  auto got = reader.get();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(*got == want);
}

// The bulk reader after the ordinary one: what ReadSome read ahead comes
// first, then frames opened one by one, possibly several reads at once.
Task<Result<Bytes>> readBulk(std::shared_ptr<NoiseStream> s, size_t first, size_t n,
                             bool tampered) {
  Bytes got(first);
  EKV_CO_CHECK(co_await ReadFull(*s, got));
  auto ahead = s->TakeReadAhead();
  if (!ahead) co_return base::Fail(ahead.error());
  base::Append(got, *ahead);
  // Counts bytes because the peer does not close: a read past n would wait for data that never
  // comes.
  while (got.size() < n) {
    auto read = co_await s->ReadFrames(256 << 10);
    if (!read) co_return base::Fail(read.error());
    std::shared_ptr<NoiseInbound> in = *read;
    // Last frame first: each frame's nonce comes from its place in the read.
    std::vector<RawBytes> plain(in->Frames());
    for (size_t i = in->Frames(); i-- > 0;) {
      plain[i].resize(in->PlainSize(i));
      EKV_CO_CHECK(s->OpenFrame(*in, i, plain[i]));
    }
    for (const auto& p : plain) got.insert(got.end(), p.begin(), p.end());
  }
  // Lacks ErrNoiseFrame, so the caller's check on the error kind fails too.
  if (tampered) co_return base::Fail("tampered frame was opened");
  co_return got;
}

Task<Status> writeThenTamper(std::shared_ptr<NoiseStream> s, ByteView data, bool tamper) {
  // The reader first asks for 50 bytes and so stops in the middle of this write.
  EKV_CO_CHECK(co_await s->Write(data.first(100)));
  EKV_CO_CHECK(co_await s->Write(data.subspan(100)));
  if (!tamper) co_return base::Ok();
  NoiseFrameBuffer f;
  Bytes tail = pattern(3 * kNoiseMaxPlaintext, 9);
  f.Append(tail);
  auto first = s->ReserveSend(f);
  if (!first) co_return base::Fail(first.error());
  EKV_CO_CHECK(s->Seal(f, *first));
  // A full frame takes 65537 bytes on the wire, so the third starts at 131074; offset 40 lies past
  // its length prefix, leaving the framing intact and only authentication to fail.
  f.Wire()[2 * (2 + kNoiseMaxFrame) + 40] ^= 1;  // inside the third frame
  co_return co_await s->Inner().Write(f.Wire());
}

TEST(Noise, BulkReaderOpensWhatTheOrdinaryWriterSent) {
  for (bool tamper : {false, true}) {
    SCOPED_TRACE(tamper ? "tampered" : "intact");
    Loop loop;
    auto pair = connect(loop);
    Bytes data = pattern((3 << 20) + 5, 4);
    // Counts the tampered tail, or the reader could stop before reaching it.
    size_t n = data.size() + (tamper ? 3 * kNoiseMaxPlaintext : 0);
    auto reader = std::async(std::launch::async,
                             [&] { return loop.Run(readBulk(pair.server, 50, n, tamper)); });
    auto st = loop.Run(writeThenTamper(pair.client, data, tamper));
    ASSERT_TRUE(st) << st.error().Message();
    auto got = reader.get();
    if (tamper) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Is(ErrNoiseFrame)) << got.error().Message();
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_TRUE(*got == data);
    }
  }
}

}  // namespace
}  // namespace ekv::libp2p
