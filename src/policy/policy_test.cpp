/*
 * Pins the policy arithmetic to exact integers, because nodes that disagree by one unit would
 * disagree on the result. The emission tests work from eras down to hours and then to lab slots,
 * checking at each level that the parts add up to the whole. The other tests sit on both sides of
 * each limit and use values near UINT64_MAX, where a careless sum would wrap.
 */
#include "policy/policy.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ekv::policy {
namespace {

// Matching is case-sensitive and needs the trailing hyphen, so "ekv-lab" alone is not a lab chain.
// A cycle chain is a lab chain but keeps the base 720 lease slots.
TEST(PolicyFamilies, PrefixesAreExactAndNested) {
  struct Case {
    const char* id;
    bool lab, cycle, bonus, beta;
    uint64_t lease_slots;
  };
  const Case cases[] = {
      {"ekv-lab", false, false, false, false, 720},
      {"ekv-lab-", true, false, false, false, 259'200},
      {"ekv-lab-x", true, false, false, false, 259'200},
      {"ekv-lab-cycle-1", true, true, false, false, 720},
      {"ekv-lab-public-v1-a", true, false, false, true, 259'200},
      {"ekv-lab-public-v2-community-pair-v1-a", true, false, true, true, 259'200},
      {"ekv-lab-public-v3-a", true, false, false, false, 259'200},
      {"ekv-lab-public-", true, false, false, false, 259'200},
      {"EKV-LAB-x", false, false, false, false, 720},
      {"ekv-dev-1234", false, false, false, false, 720},
      {"", false, false, false, false, 720},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(IsLab(c.id), c.lab);
    EXPECT_EQ(IsCycleLab(c.id), c.cycle);
    EXPECT_EQ(HasActivationBonus(c.id), c.bonus);
    EXPECT_EQ(IsPublicBeta(c.id), c.beta);
    EXPECT_EQ(MonthlyLeaseSlots(c.id), c.lease_slots);
  }
}

TEST(PolicyParcelFee, StartedHundredsPlusBase) {
  // 100 and 101 bytes lie on either side of a step. The largest parcel costs 670,000 + 10,000.
  const std::pair<uint64_t, uint64_t> ok[] = {
      {1, 10'001}, {100, 10'001}, {101, 10'002}, {200, 10'002}, {67'000'000, 680'000}};
  for (auto [size, fee] : ok) {
    auto r = ParcelFee(size);
    ASSERT_TRUE(r) << size;
    EXPECT_EQ(*r, fee) << size;
  }
  // UINT64_MAX must be refused before rounding up, since adding 99 would wrap to a small size.
  for (uint64_t size : {uint64_t{0}, uint64_t{67'000'001}, UINT64_MAX}) {
    auto r = ParcelFee(size);
    ASSERT_FALSE(r) << size;
    EXPECT_TRUE(r.error().Is(ErrParcelSize));
    EXPECT_EQ(r.error().Message(), "parcel wire size outside limits");
  }
}

TEST(PolicyEmission, EraBudgetsHalveAndSumExactly) {
  EXPECT_EQ(EpochBudget(0), 3'745'114'291'817'987ULL);
  EXPECT_EQ(EpochBudget(14), 228'583'635'976ULL);
  EXPECT_EQ(EpochBudget(15), 0u);
  EXPECT_EQ(EpochBudget(UINT64_MAX), 0u);
  uint64_t sum = 0;
  for (uint64_t k = 0; k < 15; ++k) {
    sum += EpochBudget(k);
    // Unsigned form of a check for -1, 0 or 1: adding 1 maps these to 0, 1 and 2, while a lower
    // difference wraps to a huge number and fails.
    if (k > 0) {
      // Each era is within a unit of half the one before.
      EXPECT_LE(EpochBudget(k - 1) / 2 - EpochBudget(k) + 1, 2u) << k;
    }
  }
  EXPECT_EQ(sum, kTotalEmission);
}

TEST(PolicyEmission, HourlyOverAllErasSumsToTotal) {
  // Era 0 leaves a remainder of 55,187 over 87,600 hours. Hour 0 gets 55,187 / 87,600 = 0 extra
  // units; hour 1 gets 110,374 / 87,600 - 0 = 1. Hour 1,314,000 is 15 * 87,600, the first one past
  // the last era.
  EXPECT_EQ(Hourly(0), 42'752'446'253ULL);
  EXPECT_EQ(Hourly(1), 42'752'446'254ULL);
  EXPECT_EQ(Hourly(87'599), 42'752'446'254ULL);
  EXPECT_EQ(Hourly(87'600), 21'376'223'126ULL);
  EXPECT_EQ(Hourly(1'314'000), 0u);
  EXPECT_EQ(Hourly(UINT64_MAX), 0u);
  uint64_t total = 0;
  for (uint64_t era = 0; era < 15; ++era) {
    uint64_t era_sum = 0;
    for (uint64_t h = era * kHoursPerEra; h < (era + 1) * kHoursPerEra; ++h) {
      const uint64_t v = Hourly(h);
      const uint64_t q = EpochBudget(era) / kHoursPerEra;
      // An hour may differ from the plain quotient by one unit at most, so the remainder is spread
      // out and not paid in one lump.
      ASSERT_TRUE(v == q || v == q + 1) << h;
      era_sum += v;
    }
    EXPECT_EQ(era_sum, EpochBudget(era)) << era;
    total += era_sum;
  }
  EXPECT_EQ(total, 7'490'000'000'000'000ULL);
}

TEST(PolicyEmission, SlotAmountBounds) {
  // Zero slots per era must give 0 before the index is divided by it.
  for (uint64_t i : {uint64_t{0}, uint64_t{5}, uint64_t{1'000'000}, UINT64_MAX}) {
    EXPECT_EQ(slotAmount(i, 0), 0u) << i;
  }
  uint64_t sum = 0;
  // 180 is 15 eras of 12 slots, so this covers the whole schedule and index 180 is the first past
  // it.
  for (uint64_t i = 0; i < 180; ++i) sum += slotAmount(i, 12);
  EXPECT_EQ(sum, kTotalEmission);
  EXPECT_EQ(slotAmount(180, 12), 0u);
  EXPECT_EQ(slotAmount(UINT64_MAX, 12), 0u);
  EXPECT_EQ(slotAmount(0, 1), EpochBudget(0));
  EXPECT_EQ(slotAmount(14, 1), EpochBudget(14));
  EXPECT_EQ(slotAmount(15, 1), 0u);
  // A slot count far above the ones in use still splits the era exactly.
  const uint64_t n = uint64_t{1} << 40;
  // The remainder must be nonzero for the last index to get an extra unit. Here (r + 1) * m
  // reaches about 2^77, so the split needs its 128-bit terms.
  ASSERT_NE(EpochBudget(0) % n, 0u);
  EXPECT_EQ(slotAmount(0, n), EpochBudget(0) / n);
  EXPECT_EQ(slotAmount(n - 1, n), EpochBudget(0) / n + 1);
}

TEST(PolicyEmission, LabSlotsOfAnHourAddUpToIt) {
  // The hours sit at the edges: the start, both sides of the first era change, and both sides of
  // the end, where the sum is 0.
  for (uint64_t hour : {uint64_t{0}, uint64_t{1}, uint64_t{87'599}, uint64_t{87'600},
                        uint64_t{1'313'999}, uint64_t{1'314'000}}) {
    uint64_t sum = 0;
    for (uint64_t j = 0; j < 360; ++j) sum += LabHourly(hour * 360 + j);
    EXPECT_EQ(sum, Hourly(hour)) << hour;
  }
  // Slot 0 gets the bare quotient, because a remainder below 360 divided by 360 is 0.
  EXPECT_EQ(LabHourly(0), 42'752'446'253ULL / 360);
}

TEST(PolicyGrants, WelcomeAndSupplyRoom) {
  const uint64_t W = kWelcomeLimit, C = kSupplyCap;
  struct Case {
    uint64_t issued, minted, grant;
    bool ok;
  };
  // Room is tested by subtracting the grant from a cap, after checking that the grant is no larger
  // than the cap. Issued UINT64_MAX with a grant of 1 is thus refused, where a sum would wrap to
  // 0. A zero grant passes even with no room left, but not when minted is below issued.
  const Case cases[] = {
      {0, 0, 0, true},
      {0, 0, W, true},
      {0, 0, W + 1, false},
      {W - 5, W, 5, true},
      {W - 5, W, 6, false},  // room smaller than the grant but not zero
      {W, W, 1, false},
      {W, W, 0, true},
      {0, C - 10, 10, true},
      {0, C - 10, 11, false},
      {10, 9, 0, false},  // minted below issued
      {UINT64_MAX, UINT64_MAX, 1, false},
      {0, 0, UINT64_MAX, false},
      {1, UINT64_MAX, UINT64_MAX, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CanIssueGrant(c.issued, c.minted, c.grant), c.ok)
        << c.issued << " " << c.minted << " " << c.grant;
  }
}

TEST(PolicyRecovery, DataPiecesAndLayout) {
  // Indexed by host count: 9 hosts give 9 - 3 = 6 data pieces, and counts outside 3 to 10 give 0.
  const uint64_t want[] = {0, 0, 0, 2, 3, 4, 4, 5, 6, 6, 7, 0, 0};
  for (uint64_t h = 0; h < std::size(want); ++h) EXPECT_EQ(RecoveryData(h), want[h]) << h;
  EXPECT_EQ(RecoveryData(UINT64_MAX), 0u);
  EXPECT_EQ(RecoveryPieceBytes(), 4'194'288u);

  const uint64_t P = RecoveryPieceBytes();
  struct Case {
    uint64_t size, limit, hosts;
    RecoveryShape want;
  };
  // Rows follow (size - 1) / limit / k + 1. With k = 2, 2P bytes give 1 / 2 + 1 = 1 and one byte
  // more gives 2 / 2 + 1 = 2. The largest file on 10 hosts gives 715 / 7 + 1 = 103.
  const Case cases[] = {
      {1, P, 3, {0, 0}},  // smaller than k bytes
      {0, P, 3, {0, 0}},
      {2, P, 3, {2, 1}},
      {2 * P, P, 3, {2, 1}},
      {2 * P + 1, P, 3, {2, 2}},
      {3'000'000'000ULL, P, 10, {7, 103}},
      {3'000'000'001ULL, P, 10, {0, 0}},
      {100, 0, 3, {0, 0}},
      {100, P, 2, {0, 0}},
      {100, P, 11, {0, 0}},
      {100, 1, 4, {3, 34}},
      {99, 1, 4, {3, 33}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RecoveryLayout(c.size, c.limit, c.hosts), c.want)
        << c.size << " " << c.limit << " " << c.hosts;
  }
}

}  // namespace
}  // namespace ekv::policy
