/*
 * Feeds short hand-written answer lists to ScanSeatAnswers and compares the number of faults
 * returned, so the wording of a fault line is not pinned here.
 */
#include "support/seat_scan.hpp"

#include <gtest/gtest.h>

namespace ekv::support {
namespace {

using A = SeatAnswer;

TEST(SeatScan, FindsEachFaultAndOnlyThose) {
  const struct {
    const char* name;
    // Given in the order the seat answered. A short initializer leaves the rest at their defaults:
    // {kPromise, "a", 1, 9} has accepted 0, so it names no accepted block and skips that check.
    std::vector<A> answers;
    size_t faults;
  } cases[] = {
      {"the same block twice", {{A::kVote, "a", 1, 5, "x"}, {A::kVote, "a", 1, 5, "x"}}, 0},
      {"two blocks at one ballot", {{A::kVote, "a", 1, 5, "x"}, {A::kVote, "a", 1, 5, "y"}}, 1},
      {"two seats, two blocks", {{A::kVote, "a", 1, 5, "x"}, {A::kVote, "b", 1, 5, "y"}}, 0},
      {"one ballot at two heights", {{A::kVote, "a", 1, 5, "x"}, {A::kVote, "a", 2, 5, "y"}}, 0},
      {"a vote below its promise", {{A::kPromise, "a", 1, 9}, {A::kVote, "a", 1, 5, "x"}}, 1},
      {"a promise below a vote", {{A::kVote, "a", 1, 9, "x"}, {A::kPromise, "a", 1, 5}}, 0},
      {"a promise naming its vote",
       {{A::kVote, "a", 1, 5, "x"}, {A::kPromise, "a", 1, 9, "x", 5}, {A::kVote, "a", 1, 9, "x"}},
       0},
      {"a promise naming another block",
       {{A::kVote, "a", 1, 5, "x"}, {A::kPromise, "a", 1, 9, "y", 5}},
       1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ScanSeatAnswers(c.answers).size(), c.faults) << c.name;
  }
}

}  // namespace
}  // namespace ekv::support
