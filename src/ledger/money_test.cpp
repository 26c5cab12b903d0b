/*
 * Pins down the exact results, the error messages and the rounding of the amount functions. Most
 * cases sit in tables that a loop feeds to one function, with the input or case name printed on
 * failure. Refusals are compared by message, so the tables also fix which check comes first when
 * an input breaks several rules. The remaining tests look at properties across calls: parsing
 * undoes formatting, the burn adds up over a run of payments, and a distribution hands out the
 * exact amount.
 */
#include "ledger/money.hpp"

#include <gtest/gtest.h>

namespace ekv::ledger {
namespace {

TEST(Money, FormatAmount) {
  // Formatting has no cap, so the largest 64-bit value must print too, although the parser would
  // refuse that text.
  const std::pair<Amount, const char*> cases[] = {
      {0, "0.00000000"},
      {1, "0.00000001"},
      {150'000'000, "1.50000000"},
      {kSupplyCap, "75000000.00000000"},
      {UINT64_MAX, "184467440737.09551615"},
  };
  for (auto [a, text] : cases) EXPECT_EQ(FormatAmount(a), text);
}

TEST(Money, AddAmountStopsAtTheCap) {
  EXPECT_EQ(addAmount(kSupplyCap - 1, 1).value(), kSupplyCap);
  EXPECT_EQ(addAmount(0, kSupplyCap).value(), kSupplyCap);
  // An operand above the cap is refused even when the other is zero. The UINT64_MAX pairs would
  // wrap in a plain 64-bit addition, so they show that the check does not rely on the sum.
  const std::pair<Amount, Amount> refused[] = {
      {kSupplyCap, 1}, {1, kSupplyCap}, {kSupplyCap + 1, 0},     {0, kSupplyCap + 1},
      {UINT64_MAX, 1}, {1, UINT64_MAX}, {UINT64_MAX, UINT64_MAX}};
  for (auto [a, b] : refused) {
    auto r = addAmount(a, b);
    ASSERT_FALSE(r) << a << "+" << b;
    EXPECT_EQ(r.error().Message(), "amount overflow or supply cap exceeded");
  }
}

TEST(Money, ParseAmountAccepts) {
  // The last two rows stand on either side of the cap check: exactly the cap is accepted, with or
  // without decimals, and one unit less needs all eight decimals.
  const std::pair<const char*, Amount> cases[] = {
      {"0", 0},
      {"0.0", 0},
      {"0.00000000", 0},
      {"1.5", 150'000'000},
      {"0.00000001", 1},
      {"12.34567890", 1'234'567'890},
      {"75000000", kSupplyCap},
      {"75000000.00000000", kSupplyCap},
      {"74999999.99999999", kSupplyCap - 1},
  };
  for (auto [text, want] : cases) {
    auto r = ParseAmount(text);
    ASSERT_TRUE(r) << text << ": " << r.error().Message();
    EXPECT_EQ(*r, want) << text;
  }
}

TEST(Money, ParseAmountRefusals) {
  // Several rows break two rules at once: "01.123456789" must report the leading zero, and
  // "75000001.123456789" the cap, before the count of decimals matters. Literals are split after a
  // hex escape because a following "1" would otherwise be read as part of the escape. The row of
  // 33 digits is one byte over the length limit.
  const std::pair<std::string, const char*> cases[] = {
      {"", "invalid EKV amount"},
      {std::string(33, '1'), "invalid EKV amount"},
      {" 1", "invalid EKV amount"},
      {"1\n", "invalid EKV amount"},
      {"\xC2\xA0"
       "1",
       "invalid EKV amount"},                   // no-break space
      {"1\xE3\x80\x80", "invalid EKV amount"},  // ideographic space
      {"1\xE2\x80\xA8", "invalid EKV amount"},  // line separator
      {".5", "invalid EKV amount"},
      {"5.", "invalid EKV amount"},
      {"1.2.3", "invalid EKV amount"},
      {"a.b.c", "invalid EKV amount"},  // the point count decides first
      {".", "invalid EKV amount"},
      {"x.", "amount must be decimal digits"},  // the whole part is examined first
      {"+1", "amount must be decimal digits"},
      {"-1", "amount must be decimal digits"},
      {"1e5", "amount must be decimal digits"},
      {"1 000", "amount must be decimal digits"},
      {"1.5x", "amount must be decimal digits"},
      {"\xD9\xA1", "amount must be decimal digits"},  // Arabic-Indic digit one
      {"1\xFF", "amount must be decimal digits"},
      {"\xE2\x80\x8B"
       "1",
       "amount must be decimal digits"},  // zero-width space is not white space
      {"01", "amount has leading zeros"},
      {"00.5", "amount has leading zeros"},
      {"01.123456789", "amount has leading zeros"},
      {"75000001", "amount exceeds supply cap"},
      {"99999999999999999999999999999999", "amount exceeds supply cap"},
      {"75000001.123456789", "amount exceeds supply cap"},
      {"75000000.00000001", "amount exceeds supply cap"},
      {"1.123456789", "amount has more than 8 decimal places"},
      {"0.000000000", "amount has more than 8 decimal places"},
  };
  for (const auto& [text, want] : cases) {
    auto r = ParseAmount(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().Message(), want) << text;
  }
}

TEST(Money, ParseAmountInvertsFormat) {
  // The values straddle one whole coin and end at the cap, the largest amount that parses back.
  for (Amount a : {Amount{0}, Amount{1}, Amount{99'999'999}, Amount{100'000'000},
                   Amount{123'456'789'012}, kSupplyCap - 1, kSupplyCap}) {
    EXPECT_EQ(ParseAmount(FormatAmount(a)).value(), a);
  }
}

TEST(Money, StorageFeeCarry) {
  struct Case {
    Amount amount;
    uint8_t carry;
    FeeSplit want;
  };
  // In the row with amount 1 and carry 90, the hundredths reach 100, so the whole payment is
  // burned and the host gets nothing. A zero payment leaves the carry as it was.
  const Case cases[] = {
      {1'000, 0, {900, 100, 0}}, {15, 0, {14, 1, 50}},
      {15, 50, {13, 2, 0}},      {0, 99, {0, 0, 99}},
      {1, 90, {0, 1, 0}},        {kSupplyCap, 99, {kSupplyCap / 10 * 9, kSupplyCap / 10, 99}},
  };
  for (const auto& c : cases) {
    auto r = SplitStorageFee(c.amount, c.carry);
    ASSERT_TRUE(r) << c.amount;
    EXPECT_EQ(*r, c.want) << c.amount << " carry " << int{c.carry};
  }
  // The carry must stay below 100, even for a zero amount, and the amount may not pass the cap.
  for (auto [amount, carry] : {std::pair<Amount, uint8_t>{1, 100}, {0, 255}, {kSupplyCap + 1, 0}}) {
    auto r = SplitStorageFee(amount, carry);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "invalid percentage allocation");
  }
  // Tests a rate other than the fixed ten percent of the fee split: 7 x 30 + 95 is 305 hundredths,
  // hence 3 units and 5 left.
  auto thirty = percentCarry(7, 30, 95);
  ASSERT_TRUE(thirty);
  EXPECT_EQ(*thirty, (PercentPart{3, 5}));
}

TEST(Money, BurnOverARunIsATenthOfThePaidTotal) {
  uint8_t carry = 0;
  Amount burned = 0, paid = 0;
  // Each one-unit payment adds ten hundredths to the carry, so nothing burns until the tenth
  // payment brings it to 100.
  for (int i = 1; i <= 10; ++i) {
    auto r = SplitStorageFee(1, carry).value();
    EXPECT_EQ(r.burn, i == 10 ? 1u : 0u) << i;
    carry = r.carry;
    burned += r.burn;
  }
  EXPECT_EQ(carry, 0);
  // The carry threads through uneven amounts: 7 leaves 70, then 13 adds 130 and burns 2 with
  // nothing left.
  for (Amount a : {Amount{7}, Amount{13}, Amount{999}, Amount{1}, Amount{123'457}}) {
    auto r = SplitStorageFee(a, carry).value();
    EXPECT_EQ(r.host_share + r.burn, a);
    carry = r.carry;
    burned += r.burn;
    paid += a;
  }
  // The ten one-unit payments of the first loop were burned from but not yet counted as paid.
  paid += 10;
  EXPECT_EQ(burned, paid / 10);
  // The total paid is 124,487, so 12,448 units are burned and the last 7 units leave 70
  // hundredths.
  EXPECT_EQ(carry, paid % 10 * 10);
}

TEST(Money, DistributeTable) {
  using M = std::map<std::string, Amount>;
  struct Case {
    const char* name;
    Amount amount;
    std::vector<HostWeight> weights;
    M want;
  };
  // In the last row the total weight is 4 and the floors are 1, 1 and 2. The remainders are 1, 1
  // and 2, so the spare unit goes to "c" although "a" sorts first.
  const Case cases[] = {
      {"equal remainders go by address",
       10,
       {{"b", 1}, {"a", 1}, {"c", 1}},
       {{"a", 4}, {"b", 3}, {"c", 3}}},
      {"largest remainder wins", 7, {{"a", 1}, {"b", 2}}, {{"a", 2}, {"b", 5}}},
      {"zero share keeps its entry", 1, {{"b", 1}, {"a", 1}}, {{"a", 1}, {"b", 0}}},
      {"nothing to nobody", 0, {}, {}},
      {"nothing to hosts", 0, {{"a", 1}, {"b", 9}}, {{"a", 0}, {"b", 0}}},
      {"zero weight host gets zero", 5, {{"a", 0}, {"b", 3}}, {{"a", 0}, {"b", 5}}},
      // Byte order, not locale: upper case sorts before lower case.
      {"ties in byte order", 1, {{"b", 1}, {"B", 1}}, {{"B", 1}, {"b", 0}}},
      // Validated lists never repeat an address; if one does, no share is lost.
      {"repeated address keeps both shares", 3, {{"a", 1}, {"b", 1}, {"a", 1}},
       {{"a", 2}, {"b", 1}}},
      {"remainder beats address",
       5,
       {{"a", 1}, {"b", 1}, {"c", 2}},
       {{"a", 1}, {"b", 1}, {"c", 3}}},
  };
  for (const auto& c : cases) {
    auto r = distribute(c.amount, c.weights);
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    EXPECT_EQ(*r, c.want) << c.name;
  }
}

TEST(Money, DistributeIsExactBeyondSixtyFourBits) {
  // 4,096 weights of 2^60: products and the total overflow 64 bits.
  std::vector<HostWeight> w;
  for (int i = 0; i < 4096; ++i) w.push_back({base::Sprintf("h%05d", i), uint64_t{1} << 60});
  // With equal weights the cap divides evenly by 4,096 and nothing would be left over. Taking one
  // byte away makes the total 2^72 - 1, so every division leaves a remainder.
  w[0].Bytes = (uint64_t{1} << 60) - 1;
  const Amount amount = kSupplyCap;
  auto r = distribute(amount, w);
  ASSERT_TRUE(r);
  Amount sum = 0;
  for (const auto& [addr, share] : *r) sum += share;
  EXPECT_EQ(sum, amount);
  // The lighter first host rounds down to q - 1, but its remainder (about 2^72)
  // dwarfs everyone else's (q), so it takes the one leftover unit.
  const Amount q = amount / 4096;
  for (const auto& [addr, share] : *r) EXPECT_EQ(share, q) << addr;
}

TEST(Money, DistributeRefusals) {
  // An empty list is refused only for a non-zero amount; the table above accepts zero to nobody.
  auto none = distribute(1, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "cannot distribute without eligible hosts");
  auto zero = distribute(1, {{"a", 0}, {"b", 0}});
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().Message(), "zero host weight");
}

TEST(Money, HostWeightJson) {
  const std::vector<HostWeight> w = {{"a", 1}, {"b", uint64_t{1} << 60}};
  const std::string text = json::Encode(w).value();
  // Keys follow the order in Fields, and 2^60 must appear as a plain integer with every digit.
  EXPECT_EQ(text, R"([{"address":"a","bytes":1},{"address":"b","bytes":1152921504606846976}])");
  EXPECT_EQ(json::Decode<std::vector<HostWeight>>(text, json::kStrict).value(), w);
}

}  // namespace
}  // namespace ekv::ledger
