#include "platform/base/buffer_pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

namespace ekv::base {
namespace {

// What a transfer relies on: a buffer given back is the next one taken,
// emptied, so its pages are not faulted in again; no more than `keep` wait.
TEST(BufferPool, GivenBackIsTakenAgainUpToKeep) {
  BufferPool buffers(4096, 2);
  std::vector<Bytes> out;
  std::set<const uint8_t*> given;
  for (int i = 0; i < 3; ++i) {
    Bytes b = buffers.Take();
    EXPECT_TRUE(b.empty());
    ASSERT_GE(b.capacity(), 4096u);
    b.assign(4096, static_cast<uint8_t>(i + 1));
    out.push_back(std::move(b));
  }
  for (Bytes& b : out) {
    given.insert(b.data());
    buffers.Give(std::move(b));
  }
  // Two of the three waited; the third was freed.
  std::set<const uint8_t*> again;
  for (int i = 0; i < 2; ++i) {
    Bytes b = buffers.Take();
    EXPECT_TRUE(b.empty());
    EXPECT_GE(b.capacity(), 4096u);
    again.insert(b.data());
    out[static_cast<size_t>(i)] = std::move(b);
  }
  for (const uint8_t* p : again) EXPECT_TRUE(given.contains(p));
  EXPECT_EQ(again.size(), 2u);
  Bytes fresh = buffers.Take();
  EXPECT_FALSE(again.contains(fresh.data()));
}

// A read that fills its buffer whole takes it at full length: the bytes
// given back are still there, never zero-filled again before the read.
TEST(BufferPool, TakenAtALengthKeepsTheBytesGivenBack) {
  BufferPool buffers(4096, 1);
  Bytes first = buffers.Take(4096);
  ASSERT_EQ(first.size(), 4096u);
  std::fill(first.begin(), first.end(), uint8_t{7});
  const uint8_t* memory = first.data();
  buffers.Give(std::move(first));
  Bytes again = buffers.Take(3000);
  EXPECT_EQ(again.data(), memory);
  ASSERT_EQ(again.size(), 3000u);
  EXPECT_EQ(std::count(again.begin(), again.end(), uint8_t{7}), 3000);
  buffers.Give(std::move(again));
  EXPECT_TRUE(buffers.Take().empty()) << "a plain take is still empty";
}

TEST(BufferPool, ABufferWithoutRoomIsNotKept) {
  BufferPool buffers(4096, 4);
  buffers.Give(Bytes(100, 7));
  EXPECT_GE(buffers.Take().capacity(), 4096u);
}

}  // namespace
}  // namespace ekv::base
