// The same transactions and blocks as tests/ledger/ledger_golden.py, whose
// bytes and hashes are pinned in tests/ledger/golden.txt.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "ledger/testing.hpp"

namespace ekv::ledger {
namespace {

using namespace testing;

using testing::kGB;

// With a pair of hex digits and n = 32 this gives 64 characters, the text form of 32 bytes.
std::string Repeat(std::string_view two, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += two;
  return s;
}

using testing::Must;

// The blocks hold copies of some of these transactions, so the transactions must be built first.
struct Fixture {
  Transaction transfer, payment, delivery, vote, term;
  Block devnet, pair, keys;
};

// Builds the fixture on the first call and returns the same object afterwards. It is not deleted,
// so references into it stay valid, and an EXPECT failure during the build is reported in
// whichever test asked first.
const Fixture& F() {
  static const Fixture* f = [] {
    auto* x = new Fixture();
    const Config dev = Devnet();
    x->transfer = Must(NewTransfer(&W('a'), Addr('b'), 250'000'000, 1, dev));
    // Given out of address order on purpose: the builder sorts.
    std::vector<HostWeight> hosts = {{Addr('c'), 4 * kGB}, {Addr('d'), 1 * kGB}};
    // Puts the larger address first whichever way the two derived addresses compare, so the input
    // is in descending order either way.
    if (hosts[0].Address < hosts[1].Address) std::swap(hosts[0], hosts[1]);
    x->payment = Must(NewStoragePayment(&W('a'), 1'000'003, 2, Repeat("ab", 32), hosts, dev));
    x->delivery =
        Must(NewPrivateDelivery(&W('b'), Addr('c'), Repeat("cd", 32), 101, 5'000, 1, dev));
    // Filled in field by field with what NewPriceVote sets, but without its config check. Sign
    // comes last because the signature covers the fields above it.
    Transaction& v = x->vote;
    v.Version = 6;
    v.ChainID = dev.ChainID;
    v.GenesisID = GenesisID(dev);
    v.Kind = std::string(kKindPriceVote);
    v.Nonce = 3;
    v.VotePrice = 60'000'000;
    v.VoteWindow = 720;
    EXPECT_TRUE(v.Sign(&W('a')));
    // Built for the Keys() profile, unlike the four Devnet() transactions before it, so it goes in
    // the keys block and has to be verified against Keys().
    x->term = Must(newStoragePayment(&W('c'), 77'777, 1, Repeat("ab", 32), {{Addr('d'), 3}},
                                     123'456, Keys(), 1));

    Block& d = x->devnet;
    d = PlainBlock(dev.ChainID);
    d.PreviousHash = GenesisID(dev);
    d.Slot = 5;
    d.Transactions = {x->transfer, x->payment};
    d.VerifiedHosts = {{Addr('b'), 7}, {Addr('c'), 9}};
    // Order matters to the pinned bytes, and the letters do not tell how the derived addresses
    // compare, so the list is sorted here.
    std::sort(d.VerifiedHosts.begin(), d.VerifiedHosts.end(),
              [](auto& l, auto& r) { return l.Address < r.Address; });
    EXPECT_TRUE(d.Sign(&W('a')));

    // Left unsigned: the tests pin this block's hash, JSON and messages but no signature.
    Block& p = x->pair;
    p = PlainBlock(Pair().ChainID);
    p.Height = 4;
    p.PreviousHash = Repeat("12", 32);
    p.Slot = 40;
    p.RewardIndex = 3;
    p.VerifiedHosts = {{Addr('a'), 10 * kGB}, {Addr('c'), 16'000 * kGB}};
    std::sort(p.VerifiedHosts.begin(), p.VerifiedHosts.end(),
              [](auto& l, auto& r) { return l.Address < r.Address; });
    p.OccupiedHosts = {{Addr('c'), 20 * kGB}};

    Block& k = x->keys;
    k = PlainBlock(Keys().ChainID);
    k.Height = 2;
    k.PreviousHash = Repeat("34", 32);
    k.Slot = 6;
    k.RewardIndex = 1;
    k.Transactions = {x->term};
    return x;
  }();
  return *f;
}

TEST(LedgerGolden, GenesisIDsOfTheTestProfiles) {
  EXPECT_EQ(GenesisID(Devnet()), G("genesis-devnet"));
  EXPECT_EQ(GenesisID(Keys()), G("genesis-keys"));
  EXPECT_EQ(GenesisID(Pair()), G("genesis-pair"));
}

TEST(LedgerGolden, TransactionsOfEveryKind) {
  const std::pair<const char*, const Transaction*> cases[] = {
      {"transfer", &F().transfer}, {"payment", &F().payment}, {"delivery", &F().delivery},
      {"vote", &F().vote},         {"term", &F().term},
  };
  for (const auto& [name, t] : cases) {
    SCOPED_TRACE(name);
    const std::string n = name;
    // Checked from the inside out: changed signing bytes would upset the signature too, so the
    // first mismatch shows where a difference starts. Pinning the signature relies on signing
    // being repeatable for the same key and bytes.
    EXPECT_EQ(Hex(t->signingBytes()), G(n + "-bytes"));
    EXPECT_EQ(Hex(t->Signature), G(n + "-sig"));
    EXPECT_EQ(t->ID(), G(n + "-id"));
    EXPECT_TRUE(t->Verify(n == "term" ? Keys() : Devnet()));
    // What travels as JSON comes back as the same signed transaction.
    auto back = json::Decode<Transaction>(*json::Encode(*t), json::kStrict);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, *t);
  }
  // The chain ID is the part whose length depends on the profile; the rest of this transfer takes
  // 271 bytes.
  const std::string& chain = Devnet().ChainID;
  EXPECT_EQ(F().transfer.signingBytes().size(), 271 + chain.size());
}

TEST(LedgerGolden, BlockHashesAndSignature) {
  EXPECT_EQ(Hex(F().devnet.Signature), G("devnet-block-sig"));
  EXPECT_EQ(F().devnet.Hash(), G("devnet-block-hash"));
  EXPECT_EQ(F().pair.Hash(), G("pair-block-hash"));
  EXPECT_EQ(F().keys.Hash(), G("keys-block-hash"));
  for (const Block* b : {&F().devnet, &F().pair, &F().keys}) {
    auto back = json::Decode<Block>(*json::Encode(*b), json::kStrict);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->Hash(), b->Hash());
  }
}

// The transport limit is measured on this encoding, so it is pinned too.
TEST(LedgerGolden, BlockJSON) {
  // The devnet JSON is pinned by digest and length, the pair block's as full text, where a
  // mismatch can be read directly.
  const std::string dev = *json::Encode(F().devnet);
  EXPECT_EQ(Hex(crypto::Sha256(base::AsBytes(dev))), G("devnet-block-json-sha256"));
  EXPECT_EQ(std::to_string(dev.size()), G("devnet-block-json-bytes"));
  EXPECT_EQ(*blockJSONSize(F().devnet), dev.size());
  EXPECT_EQ(*json::Encode(F().pair), G("pair-block-json"));
}

TEST(LedgerGolden, CommitAndApprovalMessages) {
  // The genesis ID must come from the same profile as the block. Lengths are compared before the
  // hex, so an added or dropped field shows first as a plain number.
  const base::Bytes keys = committeeMessage(GenesisID(Keys()), 33, F().keys);
  const base::Bytes pair = committeeMessage(GenesisID(Pair()), 1025, F().pair);
  const base::Bytes approval = approvalMessage(GenesisID(Pair()), F().pair);
  EXPECT_EQ(keys.size(), 183u);
  EXPECT_EQ(pair.size(), 268u);
  EXPECT_EQ(approval.size(), 182u);
  EXPECT_EQ(Hex(keys), G("commit-keys"));
  EXPECT_EQ(Hex(pair), G("commit-pair"));
  EXPECT_EQ(Hex(approval), G("approval-pair"));
}

TEST(LedgerGolden, SpecialBlockRecords) {
  const std::string chain = std::string(kPairPrefix) + "s1-0123456789abcdef01234567";
  Block base = PlainBlock(chain);
  base.PreviousHash = Repeat("56", 32);

  base::Bytes point;
  // Two runs of 0 to 255 make 512 bytes, which resize pads with zeros or cuts to kPointBytes. The
  // record below holds the same bytes reversed, so the two can be told apart.
  for (int r = 0; r < 2; ++r) {
    for (int i = 0; i < 256; ++i) point.push_back(static_cast<uint8_t>(i));
  }
  point.resize(kPointBytes, 0);
  Page page;
  page.Operator = Pub('a');
  page.Recipient = Addr('b');
  page.Bundles = {{base::Bytes(3'000, 7), base::Bytes(10, 8)}};
  page.Start = point;
  page.Records = {{3, base::Bytes(point.rbegin(), point.rend())}};
  EXPECT_TRUE(page.ShapeOK());
  EXPECT_EQ(Hex(page.Digest()), G("page-json-sha256"));

  // The peer text is Base58 over six fixed bytes followed by the public key of 'c'; both rotation
  // cases use it.
  base::Bytes peer_raw = {0, 36, 8, 1, 18, 32};
  base::Append(peer_raw, Pub('c'));
  const std::string peer = encoding::Base58Encode(peer_raw);
  EXPECT_EQ(peer, G("peer-id"));

  Penalty pen{2, 1, Hex(Pub('b')), 1025, Repeat("aa", 64), Repeat("bb", 32), Repeat("cc", 64)};
  Penalty wide = pen;
  // 300 does not fit in one byte, so this case pins how a larger member number is written.
  wide.Member = 300;
  Recovery rec{Repeat("9f", 32), {Addr('a'), Addr('b')}, {}};
  std::sort(rec.Members.begin(), rec.Members.end());
  // The second proof has a negative number, a zero and empty bytes, which pins how those are
  // encoded beside an ordinary proof.
  rec.Proofs = {{Pub('a'), 1'700'000'000, base::Bytes(64, 2), 1'700'090'000, base::Bytes(64, 3)},
                {Pub('b'), -5, base::Bytes(64, 4), 0, {}}};

  const std::pair<const char*, std::function<void(Block&)>> cases[] = {
      {"launch", [&](Block& b) { b.Launch = page; }},
      {"rotation",
       [&](Block& b) {
         b.Rotation = Rotation{{{Pub('c'), peer, Hash64('0'), base::Bytes(64)}}, ""};
       }},
      {"rotation-remove",
       [&](Block& b) {
         b.Rotation = Rotation{{{Pub('c'), peer, Repeat("ef", 32), base::Bytes(64, 1)}}, Addr('d')};
       }},
      {"penalty", [&](Block& b) { b.Penalty = pen; }},
      {"penalty-wide", [&](Block& b) { b.Penalty = wide; }},
      {"recovery", [&](Block& b) { b.Recovery = rec; }},
  };
  for (const auto& [name, set] : cases) {
    SCOPED_TRACE(name);
    // A fresh copy per case keeps a record set by one from reaching the next.
    Block b = base;
    set(b);
    EXPECT_EQ(b.Hash(), G(std::string("block-") + name));
    // The streamed message is evaluated only on failure, so error() is not asked of a successful
    // result.
    EXPECT_TRUE(b.validateShape()) << b.validateShape().error().Message();
    auto back = json::Decode<Block>(*json::Encode(b), json::kStrict);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, b);
  }
}

}  // namespace
}  // namespace ekv::ledger
