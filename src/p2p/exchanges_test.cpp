/*
 * Checks that getExchange hands its pooled buffer back when a get fails, whether the reply carries
 * the wrong bytes or ends early, and that a good reply still succeeds. replyOf builds the raw
 * reply, getWith plays it to getExchange on one io thread, and the test then takes a buffer from
 * the same pool to see what was left in it.
 */
#include "p2p/exchanges.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "libp2p_fuzz/feed_stream.hpp"
#include "platform/base/buffer_pool.hpp"
#include "support/run_on.hpp"

namespace ekv::p2p {
namespace {

base::Bytes replyOf(const std::string& hash, size_t size, size_t sent, uint8_t fill) {
  const std::string head =
      R"({"ok":true,"hash":")" + hash + R"(","size":)" + std::to_string(size) + "}";
  // The head's length goes out as four big-endian bytes with the top two fixed at zero, so the
  // head must stay under 65536 bytes.
  base::Bytes out{0, 0, static_cast<uint8_t>(head.size() >> 8), static_cast<uint8_t>(head.size())};
  out.insert(out.end(), head.begin(), head.end());
  out.insert(out.end(), sent, fill);
  return out;
}

base::Result<base::Bytes> getWith(base::BufferPool& pool, const std::string& name,
                                  base::Bytes reply) {
  base::IoThreads io(1);
  libp2p::FeedStream r(reply);
  const ProgressFunc progress = [](uint64_t) {};
  return support::RunOn(io, getExchange(r, name, progress, &pool));
}

// A get that fails after taking its buffer gives it back, with the bytes it
// read: a fresh buffer would come zero-filled.
TEST(GetExchange, AFailedGetGivesItsBufferBack) {
  constexpr size_t kPiece = 1000;
  const base::Bytes piece(kPiece, 7);
  const std::string name = hashData(piece);
  struct Case {
    const char* what;
    size_t sent;
  };
  for (const Case c : {Case{"other bytes", kPiece}, Case{"cut short", 600}}) {
    base::BufferPool pool(kPiece, 2);
    ASSERT_FALSE(getWith(pool, name, replyOf(name, kPiece, c.sent, 0x5a))) << c.what;
    const base::Bytes back = pool.Take(kPiece);
    // Only the bytes sent can be checked: 600 of the 1000 when cut short.
    EXPECT_TRUE(std::all_of(back.begin(), back.begin() + static_cast<ptrdiff_t>(c.sent),
                            [](uint8_t b) { return b == 0x5a; }))
        << c.what;
  }
  base::BufferPool pool(kPiece, 2);
  auto got = getWith(pool, name, replyOf(name, kPiece, kPiece, 7));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(*got == piece);
}

}  // namespace
}  // namespace ekv::p2p
