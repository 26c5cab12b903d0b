/*
 * Checks the deadlines that a paced reader sets, using a fake stream that yields a fixed number of
 * bytes per read. The fake does not fill its own deadline list: the callback given to the reader
 * does, once before each read, so entry i shows the budget earned by the i reads before it.
 */
#include "platform/libp2p/core/paced.hpp"

#include <gtest/gtest.h>

#include "platform/libp2p/host/testing.hpp"

namespace ekv::libp2p {
namespace {

using namespace std::chrono_literals;

// Hands out `chunk` bytes a read and notes each deadline it is given.
struct Trickle final : ByteStream {
  size_t chunk = 1;
  std::vector<SteadyTime> deadlines;
  Task<Result<size_t>> ReadSome(MutableByteView buf) override {
    co_return std::min(chunk, buf.size());
  }
  Task<Status> Write(ByteView) override { co_return base::Ok(); }
  void Abort() override {}
};

TEST(PacedReader, EachRateOfBytesBuysASecondUpToTheEnd) {
  testing::Loop loop;
  Trickle t;
  t.chunk = 512;
  Pace pace;
  pace.grace = 2s;
  pace.rate = 1024;
  const auto before = std::chrono::steady_clock::now();
  pace.end = before + 4s;
  PacedReader r(
      t, [&t](SteadyTime d) { t.deadlines.push_back(d); }, pace);
  Bytes buf(4096);
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(loop.Run(r.ReadSome(buf)));
  // The reader takes its start time between these two clock readings, so each deadline is checked
  // against a window instead of one exact value.
  const auto after = std::chrono::steady_clock::now();
  ASSERT_EQ(t.deadlines.size(), 6u);
  // 0, 512, 1024, 1536, 2048 and 2560 bytes in: 2 s, 2.5 s, 3 s, 3.5 s, then the end.
  const std::chrono::milliseconds want[] = {2000ms, 2500ms, 3000ms, 3500ms, 4000ms, 4000ms};
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_GE(t.deadlines[i], before + want[i]) << i;
    EXPECT_LE(t.deadlines[i], after + want[i]) << i;
    EXPECT_LE(t.deadlines[i], pace.end) << i;
  }
}

}  // namespace
}  // namespace ekv::libp2p
