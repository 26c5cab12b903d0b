/*
 * Pins down the rules of ledger transactions, mostly through tables of small changes to valid
 * samples. Valid builds an acceptable transaction for a kind, a case changes it, and validateShape
 * must pass it or answer with the expected sentinel. Further tests fix the byte layout that gets
 * signed, what the ID covers, which check in Verify answers first, and what the builders fill in
 * or reject. The verification tests sign with test wallets, so that a bad signature can be told
 * from a bad field.
 */
#include "ledger/transaction.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "ledger/testing.hpp"
#include "policy/policy.hpp"

namespace ekv::ledger {
namespace {

using namespace testing;

const std::string kChain = "ekv-dev-ledger";

// Starts from a transfer and changes only what the kind needs, so the result passes validateShape
// for the four known kinds. A payment and a vote must drop the recipient, while a delivery keeps
// it.
Transaction Valid(std::string_view kind) {
  Transaction t = UnsignedTransfer(kChain);
  t.Kind = std::string(kind);
  if (kind == kKindStoragePayment) {
    t.To.clear();
    t.ContractID = Hash64('c');
    t.Hosts = {{Addr('c'), 5}};
  } else if (kind == kKindPrivateDelivery) {
    t.ContractID = Hash64('d');
    t.DeliveryBytes = 100;
    // Lowest price for 100 bytes: a base of 10,000 plus 1 for each started 100 bytes.
    t.Amount = 10'001;
  } else if (kind == kKindPriceVote) {
    t.To.clear();
    t.Amount = 0;
    t.VotePrice = 1;
    t.VoteWindow = 1;
  }
  return t;
}

// n distinct valid addresses in ascending order.
std::vector<std::string> SortedAddresses(size_t n) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) {
    base::Bytes key(32, 0);
    // Two key bytes tell 65,536 indexes apart, more than the 4,097 the largest case asks for.
    key[0] = static_cast<uint8_t>(i);
    key[1] = static_cast<uint8_t>(i >> 8);
    out.push_back(wallet::AddressFromPublicKey(key));
  }
  // Ascending keys need not give ascending addresses, so the text itself is sorted.
  std::sort(out.begin(), out.end());
  return out;
}

// Passes the host rules for 1 to 4,096 hosts when bytes lies between 1 and kMaxHostBytes; cases
// step outside one of these bounds.
std::vector<HostWeight> Hosts(size_t n, uint64_t bytes = 1) {
  std::vector<HostWeight> out;
  for (auto& a : SortedAddresses(n)) out.push_back({a, bytes});
  return out;
}

// A case applies its change to a valid transaction of its kind. Pointers to sentinels let a null
// want stand for success.
struct ShapeCase {
  const char* name;
  std::string_view kind;
  std::function<void(Transaction&)> change;
  const base::Sentinel* want;  // nullptr: passes
};

// The vote with amount 1 expects ErrTxVote and not the amount error, because the vote's own rules
// decide that its amount must be 0.
TEST(TransactionShape, RulesInOrderWithTheirMessages) {
  const ShapeCase cases[] = {
      {"transfer", kKindTransfer, [](Transaction&) {}, nullptr},
      {"storage payment", kKindStoragePayment, [](Transaction&) {}, nullptr},
      {"private delivery", kKindPrivateDelivery, [](Transaction&) {}, nullptr},
      {"price vote", kKindPriceVote, [](Transaction&) {}, nullptr},
      // Rule 1: version and domain.
      {"version 5", kKindTransfer, [](Transaction& t) { t.Version = 5; }, &ErrTxDomain},
      {"other chain", kKindTransfer, [](Transaction& t) { t.ChainID = "ekv-dev-other"; },
       &ErrTxDomain},
      {"upper-case genesis", kKindTransfer, [](Transaction& t) { t.GenesisID = Hash64('A'); },
       &ErrTxDomain},
      {"short genesis", kKindTransfer, [](Transaction& t) { t.GenesisID.pop_back(); },
       &ErrTxDomain},
      // Rule 2: key, amount, nonce.
      {"31-byte key", kKindTransfer, [](Transaction& t) { t.PublicKey.pop_back(); },
       &ErrTxKeyAmountNonce},
      {"transfer of 0", kKindTransfer, [](Transaction& t) { t.Amount = 0; }, &ErrTxKeyAmountNonce},
      {"above the cap", kKindTransfer, [](Transaction& t) { t.Amount = kSupplyCap + 1; },
       &ErrTxKeyAmountNonce},
      {"at the cap", kKindTransfer, [](Transaction& t) { t.Amount = kSupplyCap; }, nullptr},
      {"nonce 0", kKindTransfer, [](Transaction& t) { t.Nonce = 0; }, &ErrTxKeyAmountNonce},
      {"vote of amount 1", kKindPriceVote, [](Transaction& t) { t.Amount = 1; }, &ErrTxVote},
      // Rule 3: storage terms.
      {"bytes without term", kKindStoragePayment, [](Transaction& t) { t.StorageBytes = 5; },
       &ErrTxStorageTerms},
      {"term 3", kKindStoragePayment, [](Transaction& t) { t.StorageTerm = 3; },
       &ErrTxStorageTerms},
      {"too many bytes", kKindStoragePayment,
       [](Transaction& t) {
         t.StorageTerm = 1;
         t.StorageBytes = 3'000'000'001;
       },
       &ErrTxStorageTerms},
      {"most bytes", kKindStoragePayment,
       [](Transaction& t) {
         t.StorageTerm = 2;
         t.StorageBytes = 3'000'000'000;
       },
       nullptr},
      {"term without bytes", kKindStoragePayment, [](Transaction& t) { t.StorageTerm = 1; },
       nullptr},
      {"transfer with a term", kKindTransfer, [](Transaction& t) { t.StorageTerm = 1; },
       &ErrTxStorageTerms},
      // Rule 4 runs before the kind's own rules.
      {"transfer with a window", kKindTransfer,
       [](Transaction& t) {
         // Breaks two rules at once: the window belongs to rule 4 and the missing recipient to
         // rule 5. Getting ErrTxGovernance proves which one runs first.
         t.VoteWindow = 7;
         t.To.clear();
       },
       &ErrTxGovernance},
      // Rule 5 by kind.
      {"transfer without recipient", kKindTransfer, [](Transaction& t) { t.To.clear(); },
       &ErrTxTransfer},
      {"transfer with contract", kKindTransfer, [](Transaction& t) { t.ContractID = Hash64('c'); },
       &ErrTxTransfer},
      {"transfer with delivery bytes", kKindTransfer, [](Transaction& t) { t.DeliveryBytes = 1; },
       &ErrTxTransfer},
      {"payment with recipient", kKindStoragePayment, [](Transaction& t) { t.To = Addr('b'); },
       &ErrTxStoragePayment},
      {"payment with bad contract", kKindStoragePayment,
       [](Transaction& t) { t.ContractID = Hash64('C'); }, &ErrTxStoragePayment},
      {"payment without hosts", kKindStoragePayment, [](Transaction& t) { t.Hosts.clear(); },
       &ErrHostCount},
      {"payment with 4096 hosts", kKindStoragePayment,
       [](Transaction& t) { t.Hosts = Hosts(4'096); }, nullptr},
      {"payment with 4097 hosts", kKindStoragePayment,
       [](Transaction& t) { t.Hosts = Hosts(4'097); }, &ErrHostCount},
      {"duplicate host", kKindStoragePayment,
       [](Transaction& t) {
         t.Hosts = {{Addr('c'), 1}, {Addr('c'), 1}};
       },
       &ErrHostWeights},
      {"hosts out of order", kKindStoragePayment,
       [](Transaction& t) {
         t.Hosts = Hosts(2);
         // Hosts gives ascending addresses, so swapping the two leaves everything valid but the
         // order.
         std::swap(t.Hosts[0], t.Hosts[1]);
       },
       &ErrHostWeights},
      {"host of 0 bytes", kKindStoragePayment, [](Transaction& t) { t.Hosts = Hosts(1, 0); },
       &ErrHostWeights},
      {"host of 2^60 bytes", kKindStoragePayment,
       [](Transaction& t) { t.Hosts = Hosts(1, kMaxHostBytes); }, nullptr},
      {"host of 2^60 + 1 bytes", kKindStoragePayment,
       [](Transaction& t) { t.Hosts = Hosts(1, kMaxHostBytes + 1); }, &ErrHostWeights},
      {"host with bad address", kKindStoragePayment,
       [](Transaction& t) {
         t.Hosts = {{"ekv1nothing", 1}};
       },
       &ErrHostWeights},
      {"delivery underpaid", kKindPrivateDelivery, [](Transaction& t) { t.Amount = 10'000; },
       &ErrTxDelivery},
      {"delivery of 101 bytes", kKindPrivateDelivery,
       [](Transaction& t) {
         t.DeliveryBytes = 101;
         // 101 bytes start a second block of 100, so the price is 10,000 + 2 = 10,002 and this
         // amount is 1 short.
         t.Amount = 10'001;
       },
       &ErrTxDelivery},
      {"delivery of 0 bytes", kKindPrivateDelivery, [](Transaction& t) { t.DeliveryBytes = 0; },
       &ErrTxDelivery},
      {"largest delivery", kKindPrivateDelivery,
       [](Transaction& t) {
         t.DeliveryBytes = 67'000'000;
         // 67,000,000 / 100 = 670,000, plus 10,000 gives exactly 680,000.
         t.Amount = 680'000;
       },
       nullptr},
      {"largest delivery underpaid", kKindPrivateDelivery,
       [](Transaction& t) {
         t.DeliveryBytes = 67'000'000;
         t.Amount = 679'999;
       },
       &ErrTxDelivery},
      {"delivery too large", kKindPrivateDelivery,
       [](Transaction& t) {
         t.DeliveryBytes = 67'000'001;
         // Well above the 680,001 that the price formula would give, so the size alone causes the
         // refusal.
         t.Amount = 1'000'000;
       },
       &ErrTxDelivery},
      {"delivery with hosts", kKindPrivateDelivery, [](Transaction& t) { t.Hosts = Hosts(1); },
       &ErrTxDelivery},
      {"highest vote price", kKindPriceVote, [](Transaction& t) { t.VotePrice = kMaxVotePrice; },
       nullptr},
      {"vote price too high", kKindPriceVote,
       [](Transaction& t) { t.VotePrice = kMaxVotePrice + 1; }, &ErrTxVote},
      {"vote without window", kKindPriceVote, [](Transaction& t) { t.VoteWindow = 0; }, &ErrTxVote},
      {"vote with recipient", kKindPriceVote, [](Transaction& t) { t.To = Addr('b'); }, &ErrTxVote},
      {"unknown kind", kKindTransfer, [](Transaction& t) { t.Kind = "mint"; }, &ErrTxKind},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Transaction t = Valid(c.kind);
    c.change(t);
    auto st = t.validateShape(kChain);
    if (c.want == nullptr) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().Is(*c.want)) << st.error().Message();
      // Is would also accept a wrapped sentinel; equal text shows that nothing was added around
      // it.
      EXPECT_EQ(st.error().Message(), c.want->Text());
    }
  }
}

// Chain IDs have 3 to 64 characters, with neither upper-case letters nor underscores. The
// transaction carries the same ID as the one expected, so a refusal comes from the format and not
// from a mismatch.
TEST(TransactionShape, ExpectedChainIDBounds) {
  const std::pair<std::string, bool> cases[] = {
      {"abc", true},      {std::string(64, 'a'), true},
      {"ab", false},      {std::string(65, 'a'), false},
      {"ekv-Dev", false}, {"ekv_dev", false},
  };
  for (const auto& [chain, ok] : cases) {
    SCOPED_TRACE(chain);
    Transaction t = Valid(kKindTransfer);
    t.ChainID = chain;
    EXPECT_EQ(static_cast<bool>(t.validateShape(chain)), ok);
  }
}

TEST(TransactionBytes, EveryFieldWrittenAndTheTermPartAppended) {
  Transaction t = Valid(kKindTransfer);
  const base::Bytes plain = t.signingBytes();
  ASSERT_EQ(plain.size(), 271 + kChain.size());
  // The last item is VoteWindow.
  t.VoteWindow = 0x0102;
  const base::Bytes voted = t.signingBytes();
  // The last two bytes, 01 then 02, show that the window is written with the high byte first.
  EXPECT_EQ(voted[voted.size() - 2], 0x01);
  EXPECT_EQ(voted.back(), 0x02);

  Transaction p = Valid(kKindStoragePayment);
  const size_t before = p.signingBytes().size();
  p.StorageTerm = 2;
  p.StorageBytes = 9;
  const base::Bytes termed = p.signingBytes();
  // 8 bytes of length, 16 of label, 1 for the term and 8 for the size make 33.
  ASSERT_EQ(termed.size(), before + 33);
  const base::Bytes tail(termed.end() - 33, termed.end());
  base::Bytes want = {0, 0, 0, 0, 0, 0, 0, 16};
  base::Append(want, base::AsBytes(std::string_view("storage-terms/v2")));
  want.push_back(2);
  base::Append(want, base::Bytes{0, 0, 0, 0, 0, 0, 0, 9});
  EXPECT_EQ(tail, want);

  // Storage bytes count only inside the term part.
  Transaction q = Valid(kKindStoragePayment);
  Transaction r = q;
  // With no term set, the changed size leaves the signed bytes alike. The shape check must refuse
  // it, or the field could differ between two transactions carrying one valid signature.
  r.StorageBytes = 5;
  EXPECT_EQ(q.signingBytes(), r.signingBytes());
  EXPECT_FALSE(r.validateShape(kChain));
}

TEST(TransactionID, CoversTheSignature) {
  Transaction t = Valid(kKindTransfer);
  const std::string id = t.ID();
  // One flipped bit in the signature changes the ID, so the ID names a signed transaction and not
  // just its content.
  t.Signature[0] ^= 1;
  EXPECT_NE(t.ID(), id);
  EXPECT_EQ(id.size(), 64u);
  EXPECT_TRUE(validHash(id));
  EXPECT_EQ(t.Sender(), Addr('a'));
  t.PublicKey.pop_back();
  EXPECT_EQ(t.Sender(), "");
}

// The profile is checked before the transaction: the broken profile is reported although the
// transfer itself is fine.
TEST(TransactionVerify, RefusalsInOrder) {
  const Config dev = Devnet();
  // Pair supplies the economy 3 profile, where a storage payment must carry a term; under economy
  // 1 a term is refused.
  Config econ3 = Pair();
  Config econ1 = Devnet();
  econ1.EconomyVersion = 1;
  Config broken = Devnet();
  broken.ValidatorPublicKey.clear();

  // Uses the builder that takes the term directly, since NewStoragePayment refuses the Pair
  // profile. The size is 10 with a term and 0 without, because bytes without a term break the
  // shape rules. On failure an empty transaction is returned, which keeps the lambda from
  // dereferencing an error.
  auto signedPayment = [](const Config& cfg, uint8_t term) {
    auto t =
        newStoragePayment(&W('a'), 100, 1, Hash64('e'), {{Addr('c'), 5}}, term ? 10 : 0, cfg, term);
    EXPECT_TRUE(t) << t.error().Message();
    return t ? *t : Transaction{};
  };
  struct Case {
    const char* name;
    const Config* cfg;
    std::function<Transaction()> make;
    const base::Sentinel* want;
  };
  const Case cases[] = {
      {"valid", &dev, [&] { return *NewTransfer(&W('a'), Addr('b'), 5, 1, dev); }, nullptr},
      {"profile invalid", &broken, [&] { return *NewTransfer(&W('a'), Addr('b'), 5, 1, dev); },
       &ErrDevnetGenesis},
      {"economy 3 payment without term", &econ3, [&] { return signedPayment(econ3, 0); },
       &ErrTermsMismatch},
      {"economy 1 payment with term", &econ1, [&] { return signedPayment(econ1, 1); },
       &ErrTermsMismatch},
      {"economy 3 payment with term", &econ3, [&] { return signedPayment(econ3, 1); }, nullptr},
      {"other genesis", &dev,
       [&] {
         auto t = *NewTransfer(&W('a'), Addr('b'), 5, 1, dev);
         t.GenesisID = Hash64('9');
         // Signing again makes the signature match the changed genesis ID, leaving the foreign
         // genesis as the reason for refusal.
         t.Sign(&W('a'));
         return t;
       },
       &ErrOtherGenesis},
      {"63-byte signature", &dev,
       [&] {
         auto t = *NewTransfer(&W('a'), Addr('b'), 5, 1, dev);
         t.Signature.pop_back();
         return t;
       },
       &ErrTxSignature},
      {"changed after signing", &dev,
       [&] {
         auto t = *NewTransfer(&W('a'), Addr('b'), 5, 1, dev);
         // 6 is a valid amount, so it is the signature over the old value of 5 that no longer
         // fits.
         t.Amount = 6;
         return t;
       },
       &ErrTxSignature},
      {"signed by another key", &dev,
       [&] {
         auto t = *NewTransfer(&W('a'), Addr('b'), 5, 1, dev);
         t.PublicKey = Pub('b');
         return t;
       },
       &ErrTxSignature},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = c.make().Verify(*c.cfg);
    if (c.want == nullptr) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().Is(*c.want)) << st.error().Message();
    }
  }
}

TEST(TransactionBuilders, FailuresAndWhatTheyFill) {
  const Config dev = Devnet();
  EXPECT_TRUE(NewTransfer(nullptr, Addr('b'), 1, 1, dev).error().Is(ErrNilWallet));
  EXPECT_TRUE(NewTransfer(&W('a'), "nobody", 1, 1, dev).error().Is(ErrTxTransfer));
  for (const Config& c : {Keys(), Pair()}) {
    EXPECT_TRUE(NewStoragePayment(&W('a'), 1, 1, Hash64('e'), {{Addr('c'), 1}}, c)
                    .error()
                    .Is(ErrTermRequired));
  }
  // Sorted copy, caller's list untouched; equal addresses stay and fail.
  std::vector<HostWeight> hosts = Hosts(3);
  std::reverse(hosts.begin(), hosts.end());
  const auto given = hosts;
  auto t = NewStoragePayment(&W('a'), 10, 1, Hash64('e'), hosts, dev);
  ASSERT_TRUE(t);
  EXPECT_EQ(hosts, given);
  EXPECT_TRUE(std::is_sorted(t->Hosts.begin(), t->Hosts.end(),
                             [](auto& x, auto& y) { return x.Address < y.Address; }));
  // Sorting puts the two equal addresses side by side, where the strict order check refuses them;
  // the builder does not merge them.
  hosts.push_back(hosts[0]);
  EXPECT_TRUE(
      NewStoragePayment(&W('a'), 10, 1, Hash64('e'), hosts, dev).error().Is(ErrHostWeights));

  auto d = NewPrivateDelivery(&W('a'), Addr('b'), Hash64('f'), 101, 7, 1, dev);
  ASSERT_TRUE(d);
  // 101 bytes cost 10,002, and the requested 7 comes on top.
  EXPECT_EQ(d->Amount, 7 + 10'002);
  EXPECT_EQ(d->Version, 6);
  EXPECT_EQ(d->GenesisID, GenesisID(dev));
  EXPECT_TRUE(d->Verify(dev));
  // The size limit of the price calculation answers here, before the shape check could give
  // ErrTxDelivery.
  EXPECT_TRUE(NewPrivateDelivery(&W('a'), Addr('b'), Hash64('f'), 67'000'001, 7, 1, dev)
                  .error()
                  .Is(policy::ErrParcelSize));
  // The price of 10,001 on top of the full cap no longer fits, so the sum fails and no transaction
  // is built.
  EXPECT_TRUE(NewPrivateDelivery(&W('a'), Addr('b'), Hash64('f'), 100, kSupplyCap, 1, dev)
                  .error()
                  .Is(ErrAmountOverflow));

  // A failed Sign keeps the key it stored and the signature it had.
  Transaction bad = Valid(kKindTransfer);
  bad.PublicKey.clear();
  bad.Nonce = 0;
  const base::Bytes old_sig = bad.Signature;
  // Sign stores the key before it checks the shape and replaces the signature after, so nonce 0
  // leaves the new key beside the old signature.
  EXPECT_TRUE(bad.Sign(&W('c')).error().Is(ErrTxKeyAmountNonce));
  EXPECT_EQ(bad.PublicKey, Pub('c'));
  EXPECT_EQ(bad.Signature, old_sig);
}

// The index goes into the message as given, without adding 1, and Is still finds the cause.
TEST(TransactionError, WrapsWithTheIndexAndKeepsTheCause) {
  const base::Error e = transactionError(2, ErrNonce());
  EXPECT_EQ(e.Message(), "transaction 2: invalid or replayed account nonce");
  EXPECT_TRUE(e.Is(ErrNonce));
}

}  // namespace
}  // namespace ekv::ledger
