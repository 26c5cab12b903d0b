/*
 * Exercises the three planners through their public functions, with real randomness and no fixed
 * seed. Exact layouts are therefore asserted only where slot counts leave no ties; elsewhere the
 * tests check what holds for each draw, such as lengths, shares per host, distinct hosts and slot
 * limits. Some tests repeat the planning so that a rule that holds only for some orders would show
 * up.
 */
#include "policy/placement.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace ekv::policy {
namespace {

// Hosts that received nothing have no key, so the size of the map is the number of hosts used.
std::map<int64_t, int> countPerHost(const Layout& layout) {
  std::map<int64_t, int> n;
  for (const auto& entry : layout) {
    for (int64_t h : entry) ++n[h];
  }
  return n;
}

// Host 1 has no slots, which leaves two hosts and so two copies. Their counts run 7/5, 6/4, 5/3
// and never tie, so the order is the same in each run.
TEST(PlanStorageTest, MostFreeSlotsFirst) {
  const uint64_t slots[] = {5, 0, 7};
  auto layout = PlanStorage(3, slots);
  ASSERT_TRUE(layout) << layout.error().Message();
  EXPECT_EQ(*layout, (Layout{{2, 0}, {2, 0}, {2, 0}}));
}

// Four copies use four of the five slots on the first piece, and three or two copies also run out
// before the third. One copy fits, and with one slot per host the three pieces must land on three
// hosts.
TEST(PlanStorageTest, LowersCopyCountUntilEveryPieceFits) {
  const uint64_t slots[] = {1, 1, 1, 1, 1};
  for (int run = 0; run < 20; ++run) {
    auto layout = PlanStorage(3, slots);
    ASSERT_TRUE(layout) << layout.error().Message();
    ASSERT_EQ(layout->size(), 3u);
    std::set<int64_t> hosts;
    for (const auto& entry : *layout) {
      ASSERT_EQ(entry.size(), 1u);
      hosts.insert(entry[0]);
    }
    EXPECT_EQ(hosts.size(), 3u);
  }
}

// Ties appear from the second piece on, so the hosts vary between runs. Four copies still fit in
// each case: the fourth-largest count is at least 1 before every piece.
TEST(PlanStorageTest, CopiesAreDistinctAndWithinSlots) {
  const uint64_t slots[] = {3, 9, 2, 4, 6, 1};
  auto layout = PlanStorage(4, slots);
  ASSERT_TRUE(layout);
  for (const auto& entry : *layout) {
    ASSERT_EQ(entry.size(), 4u);
    EXPECT_EQ(std::set<int64_t>(entry.begin(), entry.end()).size(), 4u);
  }
  for (auto [h, n] : countPerHost(*layout)) EXPECT_LE(static_cast<uint64_t>(n), slots[h]);
}

TEST(PlanStorageTest, Failures) {
  // One more than the 128 candidates allowed; 1025 below is likewise one more than the piece
  // limit.
  const std::vector<uint64_t> many(129, 1);
  const struct {
    int64_t pieces;
    std::vector<uint64_t> slots;
    const base::Sentinel& want;
  } cases[] = {
      {1, {}, ErrNoRemoteCapacity},  {2, {0, 0}, ErrNoRemoteCapacity},
      {0, {1}, ErrPlacementBounds},  {1025, {1}, ErrPlacementBounds},
      {1, many, ErrPlacementBounds},
  };
  for (const auto& c : cases) {
    auto r = PlanStorage(c.pieces, c.slots);
    ASSERT_FALSE(r) << c.pieces;
    EXPECT_TRUE(r.error().Is(c.want)) << r.error().Message();
  }
  EXPECT_EQ(PlanStorage(0, std::vector<uint64_t>{1}).error().Message(), "invalid placement bounds");
}

// Three lengths: 5 pieces on 3 roomy hosts round up to 6. A host with one slot cannot take the
// share of 2, so the length stays 5, dealt 1, 2, 2. One piece on five hosts grows to 5 so that
// each gets an entry.
TEST(PlanPuzzleTest, DealsEvenShares) {
  const struct {
    int64_t pieces;
    std::vector<uint64_t> slots;
    size_t length;
    std::map<uint64_t, int> share_by_slots;  // how many entries a host of that size gets
  } cases[] = {
      {5, {10, 10, 10}, 6, {{10, 2}}},
      {5, {1, 10, 10}, 5, {{1, 1}, {10, 2}}},
      {1, {3, 3, 3, 3, 3}, 5, {{3, 1}}},
  };
  for (const auto& c : cases) {
    auto layout = PlanPuzzle(c.pieces, c.slots);
    ASSERT_TRUE(layout) << layout.error().Message();
    ASSERT_EQ(layout->size(), c.length);
    const auto per_host = countPerHost(*layout);
    EXPECT_EQ(per_host.size(), c.slots.size());
    for (auto [h, n] : per_host) EXPECT_EQ(n, c.share_by_slots.at(c.slots[h])) << h;
  }
}

// The deal goes round the hosts in one fixed order, so entry e matches entry e % 3 whatever the
// shuffle drew.
TEST(PlanPuzzleTest, EvenDealRepeatsTheShuffledOrder) {
  const uint64_t slots[] = {10, 10, 10};
  auto layout = PlanPuzzle(5, slots);
  ASSERT_TRUE(layout);
  ASSERT_EQ(layout->size(), 6u);
  for (size_t e = 0; e < 6; ++e) {
    ASSERT_EQ((*layout)[e].size(), 1u);
    EXPECT_EQ((*layout)[e][0], (*layout)[e % 3][0]);
  }
  EXPECT_EQ(countPerHost(*layout).size(), 3u);
}

// In the first case one round fills both hosts after 2 of 5 entries, and the next round places
// nothing. Hosts without slots are dropped earlier, which gives a different error.
TEST(PlanPuzzleTest, Failures) {
  const struct {
    int64_t pieces;
    std::vector<uint64_t> slots;
    const char* want;
  } cases[] = {
      {5, {1, 1}, "insufficient storage for every puzzle piece"},
      {3, {0, 0}, "no online storage host"},
      {0, {1}, "invalid puzzle placement bounds"},
      {1025, {1}, "invalid puzzle placement bounds"},
      {1, std::vector<uint64_t>(129, 1), "invalid puzzle placement bounds"},
  };
  for (const auto& c : cases) {
    auto r = PlanPuzzle(c.pieces, c.slots);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

// Twelve usable candidates: exactly ten are used, and over many plans every
// candidate gets picked (a biased or truncated choice would starve some).
TEST(PlannerTest, AtMostTenHostsChosenAtRandom) {
  const std::vector<uint64_t> slots(12, 50);
  std::set<int64_t> seen_storage, seen_puzzle;
  // One plan leaves a given candidate out with a chance of 2 in 12, so missing it in all 60 runs
  // has a chance of (1/6)^60.
  for (int run = 0; run < 60; ++run) {
    auto storage = PlanStorage(20, slots);
    auto puzzle = PlanPuzzle(20, slots);
    ASSERT_TRUE(storage && puzzle);
    const auto s = countPerHost(*storage), p = countPerHost(*puzzle);
    EXPECT_EQ(s.size(), 10u);
    EXPECT_EQ(p.size(), 10u);
    for (auto [h, n] : s) seen_storage.insert(h);
    for (auto [h, n] : p) seen_puzzle.insert(h);
  }
  EXPECT_EQ(seen_storage.size(), 12u);
  EXPECT_EQ(seen_puzzle.size(), 12u);
}

TEST(RecoveryPlanTest, WidthAndColumns) {
  const int64_t piece = 4'194'288;
  // With 7 pieces and one byte, ten hosts have 7 data pieces per row and need 2 rows, so hosts
  // with one slot fail at every width. Two bytes fit only width 3, the one with 2 data pieces; one
  // byte fits none. In the last case widths 6 and 5 need 2 rows but find four able hosts, so width
  // 4 is used.
  const struct {
    int64_t bytes;
    std::vector<uint64_t> slots;
    int width;
    size_t rows;
  } cases[] = {
      {piece * 7 + 1, std::vector<uint64_t>(10, 2), 10, 2},
      {piece * 7 + 1, std::vector<uint64_t>(10, 1), 0, 0},
      {1000, {5, 5}, 0, 0},
      {1, std::vector<uint64_t>(10, 5), 0, 0},
      {3'000'000'001, std::vector<uint64_t>(10, 500), 0, 0},
      {2, std::vector<uint64_t>(10, 5), 3, 1},
      // Only four candidates can take two rows.
      {piece * 4 + 1, {2, 2, 1, 2, 1, 2}, 4, 2},
  };
  for (const auto& c : cases) {
    auto plan = RecoveryPlan(c.bytes, piece, c.slots);
    ASSERT_TRUE(plan) << plan.error().Message();
    ASSERT_EQ(plan->width, c.width) << c.bytes;
    ASSERT_EQ(plan->layout.size(), c.rows * static_cast<size_t>(c.width));
    std::set<int64_t> columns;
    // The first row names the host of each column, and the later rows must repeat it. For width 0
    // the loop is skipped and only the empty layout is checked.
    for (int col = 0; col < c.width; ++col) {
      const int64_t h = plan->layout[static_cast<size_t>(col)][0];
      columns.insert(h);
      EXPECT_GE(c.slots[static_cast<size_t>(h)], c.rows);
      for (size_t row = 0; row < c.rows; ++row) {
        const auto& entry =
            plan->layout[row * static_cast<size_t>(c.width) + static_cast<size_t>(col)];
        ASSERT_EQ(entry.size(), 1u);
        EXPECT_EQ(entry[0], h);
      }
    }
    EXPECT_EQ(columns.size(), static_cast<size_t>(c.width));
  }
  // Too many candidates is an error, unlike a file that does not fit, which gives width 0.
  auto too_many = RecoveryPlan(10, piece, std::vector<uint64_t>(129, 1));
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().Message(), "too many storage hosts");
}

}  // namespace
}  // namespace ekv::policy
