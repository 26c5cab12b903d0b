#include "platform/base/buffer_pool.hpp"

#include <gtest/gtest.h>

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

TEST(BufferPool, ABufferWithoutRoomIsNotKept) {
  BufferPool buffers(4096, 4);
  buffers.Give(Bytes(100, 7));
  EXPECT_GE(buffers.Take().capacity(), 4096u);
}

}  // namespace
}  // namespace ekv::base
