/*
 * Moves frames and raw shard bytes over a byte stream and derives a shard's name and lock stripe.
 * readFrameBody returns only the JSON text, which decodeFrame parses in a separate step. Payload
 * bytes carry no length of their own, so both sides must know the size beforehand.
 */
#include "p2p/frame.hpp"

#include <algorithm>
#include <array>

#include "platform/crypto/crypto.hpp"
#include "platform/encoding/encoding.hpp"

namespace ekv::p2p {

Task<Result<Bytes>> readFrameBody(libp2p::ByteStream& r) {
  std::array<uint8_t, 4> head{};
  EKV_CO_CHECK(co_await libp2p::ReadFull(r, head));
  const uint32_t n = (uint32_t{head[0]} << 24) | (uint32_t{head[1]} << 16) |
                     (uint32_t{head[2]} << 8) | uint32_t{head[3]};
  // Checked before the body is allocated, so a peer's header can claim no more than 16,384 bytes
  // of memory.
  if (n == 0 || n > kMaxFrame) co_return base::Fail(ErrFrameSize);
  Bytes body(n);
  EKV_CO_CHECK(co_await libp2p::ReadFull(r, body));
  co_return body;
}

// Takes the Result itself so that a failed encoding is passed on with nothing written to the
// stream.
Task<Status> writeFrameBytes(libp2p::ByteStream& w, Result<Bytes> frame) {
  if (!frame) co_return base::Fail(frame.error());
  auto st = co_await w.Write(*frame);
  co_return st;
}

std::string hashData(ByteView data) { return encoding::HexEncode(crypto::Sha256(data)); }

bool validHash(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Expects lowercase digits as validHash accepts them. "1234" gives 4660 and so stripe 564: the
// modulo drops the first digit.
size_t shardStripe(std::string_view hash) {
  size_t v = 0;
  for (size_t i = 0; i < 4 && i < hash.size(); ++i) {
    char c = hash[i];
    v = v * 16 + static_cast<size_t>(c <= '9' ? c - '0' : c - 'a' + 10);
  }
  return v % 4096;
}

Task<Status> writePayload(libp2p::ByteStream& w, ByteView data, const ProgressFunc& progress) {
  if (!progress) {
    auto st = co_await w.Write(data);
    co_return st;
  }
  size_t done = 0;
  while (done < data.size()) {
    const size_t n = std::min(kPayloadPiece, data.size() - done);
    auto st = co_await w.Write(data.subspan(done, n));
    if (!st) co_return st;
    done += n;
    // Reports the piece, not the total: 100,000 bytes give 65,536 and then 34,464.
    progress(n);
  }
  co_return base::Ok();
}

Task<Status> readPayload(libp2p::ByteStream& r, base::MutableByteView buf,
                         const ProgressFunc& progress) {
  if (!progress) {
    auto st = co_await libp2p::ReadFull(r, buf);
    co_return st;
  }
  size_t done = 0;
  while (done < buf.size()) {
    const size_t n = std::min(kPayloadPiece, buf.size() - done);
    // Filled here rather than by ReadFull: what arrived of a piece that then
    // fails is still reported.
    size_t got = 0;
    while (got < n) {
      auto some = co_await r.ReadSome(buf.subspan(done + got, n - got));
      if (!some) {
        if (got > 0) progress(got);
        co_return base::Fail(std::move(some).error());
      }
      got += *some;
    }
    done += n;
    progress(n);
  }
  co_return base::Ok();
}

}  // namespace ekv::p2p
