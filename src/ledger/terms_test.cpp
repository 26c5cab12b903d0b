/*
 * Checks storage terms from bare arithmetic up to blocks on a ledger. The first tests need no
 * ledger: they run the quote function over a table and ask configs about terms and lease ends. The
 * builder test then compares payments made on a network with one term and on one with a choice.
 * The last test applies blocks, where a payment's amount has to equal the quote, and asks ledgers
 * of other economies for prices.
 */
#include "ledger/terms.hpp"

#include <gtest/gtest.h>

#include "ledger/ledger.hpp"
#include "ledger/testing.hpp"

namespace ekv::ledger {
namespace {

using namespace testing;

using testing::kGB;
using testing::kLater;

// The base profile follows the version: the single-validator one below 2, the committee of three
// from 2 on. The version is then overwritten, so 3 runs on the profile written for 2.
Config Economy(uint8_t v) {
  Config c = v >= 2 ? Keys() : Devnet();
  c.EconomyVersion = v;
  return c;
}

TEST(StorageQuote, PricesAtARate) {
  struct Case {
    uint64_t bytes;
    Amount rate;
    Amount month;  // 0: fails
    // Ten times the month after rounding, not a rounding of its own. For kMaxQuoteBytes at the
    // default rate the exact month is 1,099,511,627.776, rounded to 1,099,511,628, so permanent
    // costs 10,995,116,280 and not 10,995,116,278.
    Amount permanent;
  };
  const Case cases[] = {
      {100 * kGB, kDefaultStorageRate, 50'000'000, 500'000'000},
      {3 * kGB, kDefaultStorageRate, 1'500'000, 15'000'000},
      {1, kDefaultStorageRate, 1, 10},
      {0, kDefaultStorageRate, 1, 10},
      // Rounded up, never down.
      {100 * kGB + 1, kDefaultStorageRate, 50'000'001, 500'000'010},
      {1999, 50'000'001, 1, 10},
      {kMaxQuoteBytes, kDefaultStorageRate, 1'099'511'628, 10'995'116'280},
      {kMaxQuoteBytes, kMaxStorageRate, 21'990'232'555'520, 219'902'325'555'200},
      {kMaxQuoteBytes + 1, kDefaultStorageRate, 0, 0},
      {1, 0, 0, 0},
      {1, kMaxStorageRate + 1, 0, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::Message() << k.bytes << " bytes at " << k.rate);
    auto month = termQuote(k.bytes, k.rate, false);
    auto permanent = termQuote(k.bytes, k.rate, true);
    // Bad input fails in the monthly quote, which the permanent one calls first, so both report
    // the same error.
    if (k.month == 0) {
      ASSERT_FALSE(month);
      EXPECT_TRUE(month.error().Is(ErrQuoteInput));
      EXPECT_TRUE(permanent.error().Is(ErrQuoteInput));
      continue;
    }
    ASSERT_TRUE(month);
    EXPECT_EQ(*month, k.month);
    if (k.permanent == 0) {
      ASSERT_FALSE(permanent);
      EXPECT_TRUE(permanent.error().Is(ErrQuoteSupply));
    } else {
      ASSERT_TRUE(permanent);
      EXPECT_EQ(*permanent, k.permanent);
    }
  }
}

TEST(StorageTerms, OfferedTermsAndLeaseEnds) {
  struct Case {
    uint8_t economy;
    bool month, permanent;
  };
  for (const Case k :
       {Case{0, true, false}, Case{1, false, true}, Case{2, true, true}, Case{3, true, true}}) {
    SCOPED_TRACE(static_cast<int>(k.economy));
    const Config c = Economy(k.economy);
    EXPECT_EQ(c.AcceptsTerm(false), k.month);
    EXPECT_EQ(c.AcceptsTerm(true), k.permanent);
  }
  // The month's length depends on the chain ID. From slot 100, an end of 820 means 720 slots,
  // while the plain lab chain has 259,200.
  const std::pair<const char*, uint64_t> ends[] = {
      {"ekv-dev-x", 820}, {"ekv-lab-x", 100 + 259'200}, {"ekv-lab-cycle-x", 820}};
  for (const auto& [chain, end] : ends) {
    // LeaseEndForTerm reads nothing but ChainID from the config, so the rest of the profile is
    // irrelevant here.
    Config c = Devnet();
    c.ChainID = chain;
    EXPECT_EQ(c.LeaseEndForTerm(100, false), end) << chain;
    EXPECT_EQ(c.LeaseEndForTerm(100, true), UINT64_MAX) << chain;
    // Five slots remain before the maximum, fewer than either month, so the end is held at
    // UINT64_MAX instead of wrapping.
    EXPECT_EQ(c.LeaseEndForTerm(UINT64_MAX - 5, false), UINT64_MAX) << chain;
  }
}

TEST(StorageTerms, BuilderAndMatching) {
  const std::vector<HostWeight> hosts = {{Addr('c'), 3}};
  const std::string contract = Hash64('a');
  // Until deleted on economy 1 is an untermed payment.
  const Config one = Economy(1);
  // The amount of 5 is no real quote; the builder leaves prices to the ledger's checks.
  const Transaction p = *NewStoragePaymentForTerm(one, &W('a'), 5, 1, contract, hosts, 777, true);
  EXPECT_EQ(p.StorageTerm, 0);
  EXPECT_EQ(p.StorageBytes, 0u);
  EXPECT_TRUE(p.MatchesStorageTerms(one, 777, true));
  // The 777 bytes were not stored in the payment, so any size matches, as long as the term is the
  // one this network sells.
  EXPECT_TRUE(p.MatchesStorageTerms(one, 1, true));
  EXPECT_FALSE(p.MatchesStorageTerms(one, 777, false));
  EXPECT_TRUE(NewStoragePaymentForTerm(one, &W('a'), 5, 1, contract, hosts, 7, false)
                  .error()
                  .Is(ErrTermOrSize));

  const Config three = Pair();
  // The size limit is inclusive: this exact value is built, and one byte more is refused below.
  const Transaction m =
      *NewStoragePaymentForTerm(three, &W('a'), 5, 1, contract, hosts, kMaxPaymentBytes, false);
  EXPECT_EQ(m.StorageTerm, kTermMonth);
  EXPECT_FALSE(m.PermanentStorage());
  EXPECT_TRUE(m.MatchesStorageTerms(three, kMaxPaymentBytes, false));
  EXPECT_FALSE(m.MatchesStorageTerms(three, kMaxPaymentBytes, true));
  // With a choice of term the size is part of the signed payment and must match to the byte.
  EXPECT_FALSE(m.MatchesStorageTerms(three, kMaxPaymentBytes - 1, false));
  // Asked about zero bytes, the transfer still doesn't match, because its kind is checked before
  // any term or size.
  Transaction transfer = *NewTransfer(&W('a'), Addr('b'), 1, 1, three);
  EXPECT_FALSE(transfer.MatchesStorageTerms(three, 0, false));
  EXPECT_TRUE(
      NewStoragePaymentForTerm(three, &W('a'), 5, 1, contract, hosts, kMaxPaymentBytes + 1, true)
          .error()
          .Is(ErrTermOrSize));
  // The builder's own shape rules still hold.
  EXPECT_FALSE(NewStoragePaymentForTerm(three, &W('a'), 5, 1, contract, {}, 10, true));
}

// A termed payment in a block costs exactly the quote at the rate in force.
TEST(StorageTerms, BlocksChargeTheQuote) {
  const Config cfg = Keys();
  auto l = std::move(*Ledger::New(cfg));
  auto apply = [&](uint64_t slot, std::vector<Transaction> txs, std::vector<HostWeight> hosts) {
    // The result is dereferenced unchecked, so even the wrongly priced payments must get through
    // MakeBlock; their refusal is expected from ApplyBlock.
    Block b = *l->MakeBlock(slot, txs, hosts);
    Seal(cfg, b);
    return l->ApplyBlock(b, kLater);
  };
  ASSERT_TRUE(apply(0, {}, {{Addr('a'), 1}}));
  const uint64_t bytes = 3 * kGB;
  // 3 * 10^9 bytes at 50,000,000 per 10^11 come to 1,500,000 a month, and ten months to
  // 15,000,000.
  const Amount price = *l->StoragePriceForTerm(bytes, true);
  EXPECT_EQ(price, 15'000'000u);
  auto pay = [&](Amount amount, bool permanent) {
    // The nonce is read afresh on each call. Refused blocks don't advance it, so the wrong
    // payments and the exact one all use the same nonce.
    return *NewStoragePaymentForTerm(cfg, &W('a'), amount, l->Nonce(Addr('a')) + 1, Hash64('a'),
                                     {{Addr('c'), 3}}, bytes, permanent);
  };
  for (const Amount off : {price - 1, price + 1}) {
    const Transaction t = pay(off, true);
    EXPECT_TRUE(l->CheckStorageRateForSlot(t, 1).error().Is(ErrPriceChanged));
    // Slot 1 can be tried again and again because a refused block leaves the tip at slot 0.
    auto st = apply(1, {t}, {});
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrPriceChanged)) << st.error().Message();
  }
  const Transaction exact = pay(price, true);
  EXPECT_TRUE(l->CheckStorageRateForSlot(exact, 1));
  ASSERT_TRUE(apply(1, {exact}, {}));
  EXPECT_TRUE(l->StoragePaidBy(Hash64('a'), Addr('a')));

  // Untermed payments of any amount pass the rate check.
  Transaction untermed = exact;
  // Editing after signing spoils the signature, which doesn't matter here because the rate check
  // never looks at it.
  untermed.StorageTerm = 0;
  untermed.Amount = 3;
  EXPECT_TRUE(untermed.checkStorageRate(kDefaultStorageRate));
  EXPECT_TRUE(l->CheckStorageRateForSlot(untermed, 0));

  // Which terms a ledger quotes follows its economy.
  auto dev = std::move(*Ledger::New(Economy(0)));
  EXPECT_TRUE(dev->StoragePriceForTerm(1, true).error().Is(ErrTermUnavailable));
  EXPECT_EQ(*dev->StoragePriceForTerm(100 * kGB, false), 50'000'000u);
  // 100 * kGB is exactly the quote unit of 10^11 bytes, so a monthly quote for it equals the rate.
  // The 500,000,000 below is therefore this economy's starting rate, with no factor of ten
  // applied.
  auto one = std::move(*Ledger::New(Economy(1)));
  EXPECT_TRUE(one->StoragePriceForTerm(1, false).error().Is(ErrTermUnavailable));
  // Economy 1 starts at its own rate and prices until deleted as one month.
  EXPECT_EQ(*one->StoragePriceForTerm(100 * kGB, true), 500'000'000u);
}

}  // namespace
}  // namespace ekv::ledger
