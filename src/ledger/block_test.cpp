/*
 * Pins down the shape rules of a block, the error each broken rule gives, what the hash covers and
 * how proof shares are split. Most tests start from PlainBlock for some chain name, apply one
 * change and look at the verdict, and the chain name selects the network's rules. The size tests
 * place a block exactly on a limit and then step over it. The helpers supply sorted hosts, a small
 * launch page and attestations with filler signatures, which suffice because shape checks do not
 * verify signatures.
 */
#include "ledger/block.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "ledger/testing.hpp"

namespace ekv::ledger {
namespace {

using namespace testing;

using testing::kGB;
const std::string kDev = "ekv-dev-ledger";
// A pair network whose name does not have the launch form, so launch pages are refused on it;
// kPairLaunch is the counterpart that takes them.
const std::string kPairChain = std::string(kPairPrefix) + "ledger";
const std::string kPairLaunch = std::string(kPairPrefix) + "s1-0123456789abcdef01234567";
const std::string kOpenChain = std::string(kOpenPrefix) + "x";

// The index fills the first two key bytes, so up to 65'536 addresses are distinct; index 300 gives
// the bytes 44 and 1. The salt fills the rest, which keeps sets with different salts apart.
std::vector<std::string> SortedAddresses(size_t n, uint8_t salt = 0) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) {
    base::Bytes key(32, salt);
    key[0] = static_cast<uint8_t>(i);
    key[1] = static_cast<uint8_t>(i >> 8);
    out.push_back(wallet::AddressFromPublicKey(key));
  }
  // Address order differs from key order, and host lists are valid only when sorted by address.
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<HostWeight> Hosts(size_t n, uint64_t bytes, uint8_t salt = 0) {
  std::vector<HostWeight> out;
  for (auto& a : SortedAddresses(n, salt)) out.push_back({a, bytes});
  return out;
}

// The smallest content these tests need for a page that ShapeOK accepts. The points are filler
// bytes of the right length, so a pass says nothing about proofs.
Page SmallPage() {
  Page p;
  p.Operator = Pub('a');
  p.Recipient = Addr('a');
  p.Bundles = {{base::Bytes(10, 1)}};
  p.Start = base::Bytes(kPointBytes, 2);
  p.Records = {{0, base::Bytes(kPointBytes, 3)}};
  return p;
}

// The sizes are parameters so that a case can miss one length and keep the other right.
Attestation Att(size_t key = 32, size_t sig = 64) {
  return Attestation{1, 0, base::Bytes(key, 1), base::Bytes(sig, 2)};
}

// A null want means that the block must pass.
struct ShapeCase {
  const char* name;
  std::string chain;
  std::function<void(Block&)> change;
  const base::Sentinel* want;
};

TEST(BlockShape, RulesInOrderWithTheirMessages) {
  // Where a change breaks several rules, want names the one checked first. The thousand
  // transactions also stay within the estimate, at 256 + 1'000 * 512 = 512'256, so the count rule
  // alone separates 1'000 from 1'001.
  const ShapeCase cases[] = {
      {"plain", kDev, [](Block&) {}, nullptr},
      {"recovery on a plain block", kPairChain,
       [](Block& b) {
         // Two members, two proofs and a valid custody hash would pass on their own; the
         // transaction is what spoils the block.
         b.Recovery = Recovery{Hash64('0'), {Addr('a'), Addr('b')}, {{}, {}}};
         b.Transactions = {UnsignedTransfer(b.ChainID)};
       },
       &ErrRecoveryShape},
      {"height 0", kDev, [](Block& b) { b.Height = 0; }, &ErrBlockHeader},
      {"version 5", kDev, [](Block& b) { b.Version = 5; }, &ErrBlockHeader},
      {"63-char previous hash", kDev, [](Block& b) { b.PreviousHash.pop_back(); }, &ErrBlockHeader},
      {"1000 transactions", kDev,
       [](Block& b) { b.Transactions.assign(1'000, UnsignedTransfer(b.ChainID)); }, nullptr},
      {"1001 transactions", kDev,
       [](Block& b) { b.Transactions.assign(1'001, UnsignedTransfer(b.ChainID)); },
       &ErrBlockHeader},
      {"dev reward index bound", kDev, [](Block& b) { b.RewardIndex = 1'314'000; }, nullptr},
      {"dev reward index above", kDev, [](Block& b) { b.RewardIndex = 1'314'001; },
       &ErrBlockHeader},
      {"cycle lab reward index", "ekv-lab-cycle-x", [](Block& b) { b.RewardIndex = 1'314'000; },
       nullptr},
      {"public reward index", "ekv-lab-public-v1-x", [](Block& b) { b.RewardIndex = 473'040'000; },
       nullptr},
      {"public reward index above", "ekv-lab-public-v2-x",
       [](Block& b) { b.RewardIndex = 473'040'001; }, &ErrBlockHeader},
      {"launch", kPairLaunch, [](Block& b) { b.Launch = SmallPage(); }, nullptr},
      {"launch on open s1", std::string(kOpenLaunchPrefix) + "0-x",
       [](Block& b) { b.Launch = SmallPage(); }, nullptr},
      {"launch on a plain pair chain", kPairChain, [](Block& b) { b.Launch = SmallPage(); },
       &ErrLaunchBlock},
      {"launch with a transaction", kPairLaunch,
       [](Block& b) {
         b.Launch = SmallPage();
         // The page and the chain are fine, so the refusal comes from the rule that a launch block
         // carries nothing else.
         b.Transactions = {UnsignedTransfer(b.ChainID)};
       },
       &ErrLaunchBlock},
      {"launch with a welcome", kPairLaunch,
       [](Block& b) {
         b.Launch = SmallPage();
         b.WelcomeAddress = Addr('a');
       },
       &ErrLaunchBlock},
      {"launch with hosts", kPairLaunch,
       [](Block& b) {
         b.Launch = SmallPage();
         // A reservation of legal size, so the launch rule and not the capacity rule has to
         // answer.
         b.VerifiedHosts = Hosts(1, 10 * kGB);
       },
       &ErrLaunchBlock},
      {"launch page of bad shape", kPairLaunch,
       [](Block& b) {
         b.Launch = SmallPage();
         // Leaves the point one byte short of kPointBytes.
         b.Launch->Start.pop_back();
       },
       &ErrLaunchBlock},
      {"penalty", kOpenChain, [](Block& b) { b.Penalty = Penalty{}; }, nullptr},
      {"penalty off a rotating chain", "ekv-lab-public-v2-x",
       [](Block& b) { b.Penalty = Penalty{}; }, &ErrPenaltyBlock},
      {"penalty and rotation", kPairChain,
       [](Block& b) {
         b.Penalty = Penalty{};
         // An empty Rotation is invalid too, but the penalty rule runs first and sets the error.
         b.Rotation = Rotation{};
       },
       &ErrPenaltyBlock},
      {"rotation off a rotating chain", "ekv-lab-public-v2-x",
       [](Block& b) { b.Rotation = Rotation{}; }, &ErrRotationBlock},
      {"rotation without candidates", kPairChain, [](Block& b) { b.Rotation = Rotation{}; },
       &ErrRotationBlock},
      {"approval off a rotating chain", kDev, [](Block& b) { b.Approvals = {Att()}; },
       &ErrApprovalCount},
      {"approval on a rotating chain", kPairChain, [](Block& b) { b.Approvals = {Att()}; },
       nullptr},
      {"1025 approvals", kPairChain, [](Block& b) { b.Approvals.assign(1'025, Att()); },
       &ErrApprovalCount},
      {"approval with a 33-byte key", kPairChain, [](Block& b) { b.Approvals = {Att(33)}; },
       &ErrApprovalShape},
      {"certificate entry without key", kDev, [](Block& b) { b.Certificate = {Att(0)}; }, nullptr},
      {"certificate entry with 33-byte key", kDev, [](Block& b) { b.Certificate = {Att(33)}; },
       &ErrCommitteeSignatureLength},
      {"certificate entry with short signature", kDev,
       [](Block& b) { b.Certificate = {Att(32, 63)}; }, &ErrCommitteeSignatureLength},
      {"1025 certificate entries", kDev, [](Block& b) { b.Certificate.assign(1'025, Att()); },
       &ErrTooManySignatures},
      {"64-byte signature", kDev, [](Block& b) { b.Signature = base::Bytes(64); }, nullptr},
      {"32-byte signature", kDev, [](Block& b) { b.Signature = base::Bytes(32); },
       &ErrBlockSignatureLength},
      {"welcome", kDev, [](Block& b) { b.WelcomeAddress = Addr('c'); }, nullptr},
      {"welcome to a bad address", kDev, [](Block& b) { b.WelcomeAddress = "ekv1x"; },
       &ErrWelcomeBlock},
      {"welcome with a transaction", kDev,
       [](Block& b) {
         b.WelcomeAddress = Addr('c');
         b.Transactions = {UnsignedTransfer(b.ChainID)};
       },
       &ErrWelcomeBlock},
      {"verified hosts out of order", kDev,
       [](Block& b) {
         // Five bytes are fine on a development chain, which has no reservation limits, so the
         // order is the only thing wrong after the swap.
         b.VerifiedHosts = Hosts(2, 5);
         std::swap(b.VerifiedHosts[0], b.VerifiedHosts[1]);
       },
       &ErrHostWeights},
      {"occupied hosts off a pair chain", kDev,
       [](Block& b) {
         b.VerifiedHosts = Hosts(1, 5);
         // Same hosts and sizes as the verified list, so only the network can be the reason for
         // refusal.
         b.OccupiedHosts = Hosts(1, 5);
       },
       &ErrOccupiedNotPair},
      {"third transaction bad", kDev,
       [](Block& b) {
         b.Transactions.assign(3, UnsignedTransfer(b.ChainID));
         // The error arrives wrapped with the transaction's index, and Is must still find the
         // inner sentinel.
         b.Transactions[2].Nonce = 0;
       },
       &ErrTxKeyAmountNonce},
      {"transaction of another chain", kDev,
       [](Block& b) { b.Transactions = {UnsignedTransfer("ekv-dev-other")}; }, &ErrTxDomain},
      {"transaction without signature", kDev,
       [](Block& b) {
         b.Transactions = {UnsignedTransfer(b.ChainID)};
         // The block's own length test catches this, after the transaction's shape check has let
         // it through.
         b.Transactions[0].Signature.clear();
       },
       &ErrTxSignatureLength},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Block b = PlainBlock(c.chain);
    c.change(b);
    auto st = b.validateShape();
    if (c.want == nullptr) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().Is(*c.want)) << st.error().Message();
    }
  }
}

TEST(BlockShape, TransactionFailureCarriesItsIndex) {
  Block b = PlainBlock(kDev);
  b.Transactions.assign(3, UnsignedTransfer(kDev));
  // Indexes count from zero, so the last of three is reported as transaction 2.
  b.Transactions[2].Amount = 0;
  auto st = b.validateShape();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "transaction 2: invalid transaction key, amount or nonce");
}

TEST(BlockShape, CapacityRulesOfThePairNetwork) {
  const auto verified = Hosts(3, 10 * kGB);
  struct Case {
    const char* name;
    std::vector<HostWeight> verified, occupied;
    const base::Sentinel* want;
  };
  // Takes the list by value, so the shared verified list stays unchanged between cases.
  auto with = [](std::vector<HostWeight> v, size_t i, uint64_t bytes) {
    v[i].Bytes = bytes;
    return v;
  };
  // The reservation cases change host 0 around both limits, for example 9'999'999'999 bytes for
  // one byte short. Salt 9 gives an address outside the verified set, and the unsorted and
  // zero-byte lists fail in validateWeights before any matching starts.
  const Case cases[] = {
      {"smallest reservation", with(verified, 0, 10 * kGB), {}, nullptr},
      {"largest reservation", with(verified, 0, 16'000 * kGB), {}, nullptr},
      {"one byte short", with(verified, 0, 10 * kGB - 1), {}, &ErrReservation},
      {"half a gigabyte over", with(verified, 0, 10 * kGB + kGB / 2), {}, &ErrReservation},
      {"above the largest", with(verified, 0, 16'001 * kGB), {}, &ErrReservation},
      {"occupied equal", verified, {verified[1]}, nullptr},
      {"occupied all three", verified, verified, nullptr},
      {"occupied one byte more",
       verified,
       {with(verified, 1, 10 * kGB + 1)[1]},
       &ErrOccupiedExceeds},
      {"occupied without reservation", verified, Hosts(1, 5, 9), &ErrOccupiedUnverified},
      {"occupied out of order", verified, {verified[2], verified[0]}, &ErrHostWeights},
      {"occupied of zero bytes", verified, {with(verified, 0, 0)[0]}, &ErrHostWeights},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Block b = PlainBlock(kPairChain);
    b.VerifiedHosts = c.verified;
    b.OccupiedHosts = c.occupied;
    // Called directly so that no other shape rule can answer first; the good cases also go through
    // validateShape.
    auto st = b.checkCapacityWeights();
    if (c.want == nullptr) {
      EXPECT_TRUE(st) << st.error().Message();
      EXPECT_TRUE(b.validateShape());
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().Is(*c.want)) << st.error().Message();
    }
  }
  // Off the pair network verified weights are not bounded.
  Block dev = PlainBlock(kDev);
  // One byte each, far below what a pair network would accept.
  dev.VerifiedHosts = Hosts(2, 1);
  EXPECT_TRUE(dev.validateShape());
}

TEST(BlockShares, ThirtySeventySplitWithOccupiedHosts) {
  Block b = PlainBlock(kPairChain);
  b.VerifiedHosts = Hosts(2, 10 * kGB);
  // Only the second host is occupied, so it alone receives the 70 percent part.
  b.OccupiedHosts = {b.VerifiedHosts[1]};
  const std::string& v0 = b.VerifiedHosts[0].Address;
  const std::string& v1 = b.VerifiedHosts[1].Address;
  // Of 100, 30 are shared by two equal hosts at 15 each and the other 70 go to host 1, which ends
  // with 85. Of 1, 30 percent rounds down to 0, so the whole unit goes to the occupied host.
  const std::tuple<Amount, Amount, Amount> cases[] = {
      // amount, host 0 (verified only), host 1 (verified and occupied)
      {100, 15, 15 + 70},
      {1, 0, 1},
      {0, 0, 0},
  };
  for (const auto& [amount, first, second] : cases) {
    SCOPED_TRACE(amount);
    auto shares = b.proofShares(amount);
    ASSERT_TRUE(shares);
    // Indexing the map reads 0 for a host that received no entry.
    EXPECT_EQ((*shares)[v0], first);
    EXPECT_EQ((*shares)[v1], second);
  }
  // An amount above the supply cap is an error, not a clamped split.
  EXPECT_TRUE(b.proofShares(kSupplyCap + 1).error().Is(ErrInvalidPercentage));
  b.OccupiedHosts.clear();
  // With no occupied hosts the whole amount goes over the verified ones. An odd amount over two
  // equal hosts shows that the leftover unit is kept.
  auto whole = b.proofShares(101);
  ASSERT_TRUE(whole);
  EXPECT_EQ((*whole)[v0] + (*whole)[v1], 101u);
}

TEST(BlockBytes, WhatTheHashCovers) {
  for (const std::string& chain : {kDev, kPairChain}) {
    SCOPED_TRACE(chain);
    Block b = PlainBlock(chain);
    b.VerifiedHosts = Hosts(1, 10 * kGB);
    const base::Bytes bytes = b.signingBytes();
    const std::string hash = b.Hash();
    // Seats add both lists after the proposal is fixed, so neither may move the bytes or the hash.
    b.Approvals = {Att()};
    b.Certificate = {Att()};
    EXPECT_EQ(b.signingBytes(), bytes);
    EXPECT_EQ(b.Hash(), hash);
    // The signature alters the hash but not the bytes it signs; otherwise it could not be verified
    // afterwards.
    b.Signature = base::Bytes(64, 5);
    EXPECT_EQ(b.signingBytes(), bytes);
    EXPECT_NE(b.Hash(), hash);
    b.OccupiedHosts = b.VerifiedHosts;
    // Occupancy is covered on the pair network only.
    EXPECT_EQ(b.signingBytes() != bytes, chain == kPairChain);
    // Each change is made on its own copy. Some results, such as the welcome address w, are
    // invalid shapes, which is fine because signingBytes does not validate.
    for (auto change : std::initializer_list<std::function<void(Block&)>>{
             [](Block& x) { x.Height++; }, [](Block& x) { x.Slot++; },
             [](Block& x) { x.RewardIndex++; }, [](Block& x) { x.PreviousHash[0] = 'f'; },
             [](Block& x) { x.WelcomeAddress = "w"; },
             [](Block& x) { x.Transactions = {UnsignedTransfer(x.ChainID)}; },
             [](Block& x) { x.VerifiedHosts[0].Bytes++; }}) {
      Block c = b;
      change(c);
      EXPECT_NE(c.signingBytes(), b.signingBytes());
    }
  }
}

TEST(BlockSign, SignsOnlyAValidShape) {
  Block b = PlainBlock(kDev);
  // The null test comes before the shape check, so this error does not depend on the block.
  EXPECT_TRUE(b.Sign(nullptr).error().Is(ErrNilSigner));
  b.Height = 0;
  EXPECT_TRUE(b.Sign(&W('a')).error().Is(ErrBlockHeader));
  // A refused call must not leave a signature behind.
  EXPECT_TRUE(b.Signature.empty());
  b.Height = 1;
  ASSERT_TRUE(b.Sign(&W('a')));
  // signingBytes is computed again with the signature in place and must still be what was signed.
  EXPECT_TRUE(crypto::Ed25519Verify(Pub('a'), b.signingBytes(), b.Signature));
}

// Eight storage payments of 4,096 hosts and 2,112 verified hosts make an
// estimate of exactly 2,097,152.
TEST(BlockSize, EstimateLimitIsInclusive) {
  Block b = PlainBlock(kDev);
  Transaction t = UnsignedTransfer(kDev);
  // Turns the transfer into a storage payment, a kind that carries hosts, so its recipient is
  // cleared and a contract ID is set.
  t.Kind = std::string(kKindStoragePayment);
  t.To.clear();
  t.ContractID = Hash64('c');
  t.Hosts = Hosts(4'096, 1);
  b.Transactions.assign(8, t);
  b.VerifiedHosts = Hosts(2'112, 1, 7);
  // The payments add 8 * 246'272 = 1'970'176 and the verified hosts 126'720; with the base of 256
  // that is the limit itself.
  ASSERT_EQ(256 + 60 * 2'112 + 8 * (512 + 60 * 4'096), 2'097'152);
  auto st = b.validateShape();
  EXPECT_TRUE(st) << st.error().Message();
  // One more host adds 60, giving 2'097'212, and the block is refused before it is encoded.
  b.VerifiedHosts = Hosts(2'113, 1, 7);
  EXPECT_TRUE(b.validateShape().error().Is(ErrBlockBytes));
}

// Recovery members are not counted by the estimate, so only the JSON limit
// bounds them.
TEST(BlockSize, JSONLimitIsInclusive) {
  Block b = PlainBlock(kPairChain);
  // Names of one letter are enough here, because recoveryOnly checks the number of members and not
  // their form.
  b.Recovery = Recovery{Hash64('0'), {"m", "n"}, {{}, {}}};
  const size_t small = *blockJSONSize(b);
  // The new name replaces one of one byte, hence the + 1: small - 1 + (limit - small + 1) is the
  // limit. The letter needs no JSON escaping, so each takes one byte.
  b.Recovery->Members[0] = std::string(kBlockJSONLimit - small + 1, 'm');
  ASSERT_EQ(*blockJSONSize(b), kBlockJSONLimit);
  EXPECT_TRUE(b.validateShape());
  b.Recovery->Members[0].push_back('m');
  EXPECT_TRUE(b.validateShape().error().Is(ErrBlockJSON));
}

TEST(BlockRecords, RecoveryOnlyAndRotationShape) {
  Block b = PlainBlock(kPairChain);
  b.Recovery = Recovery{Hash64('0'), {Addr('a'), Addr('b')}, {{}, {}}};
  EXPECT_TRUE(b.recoveryOnly());
  // Each entry breaks recoveryOnly, and validateShape must report that as ErrRecoveryShape before
  // any later rule. Custody made of G fails because G is not a hexadecimal digit.
  for (auto spoil : std::initializer_list<std::function<void(Block&)>>{
           [](Block& x) { x.ChainID = kOpenChain; },
           [](Block& x) { x.Recovery->Proofs.pop_back(); },
           [](Block& x) { x.Recovery->Members = {"only"}; },
           [](Block& x) { x.Recovery->Custody = Hash64('G'); },
           [](Block& x) { x.Signature = base::Bytes(64); },
           [](Block& x) { x.Certificate = {Att()}; }}) {
    Block c = b;
    spoil(c);
    EXPECT_FALSE(c.recoveryOnly());
    EXPECT_TRUE(c.validateShape().error().Is(ErrRecoveryShape));
  }

  // The peer ID is the Base58 form of a fixed prefix followed by the candidate's own public key,
  // so ID and key belong together.
  base::Bytes raw = {0, 36, 8, 1, 18, 32};
  base::Append(raw, Pub('c'));
  const Candidate good{Pub('c'), encoding::Base58Encode(raw), Hash64('0'), base::Bytes(64)};
  Config pair;
  pair.ChainID = kPairChain;
  Config open;
  open.ChainID = kOpenChain;
  // With nothing removed, one candidate is enough on a pair network but not on an open one.
  // Replacing a member takes one candidate there, naming the same candidate twice fails, and the
  // removed member must be a valid address.
  EXPECT_TRUE((Rotation{{good}, ""}).validShape(pair));
  EXPECT_FALSE((Rotation{{good}, ""}).validShape(open));  // open networks add four
  EXPECT_TRUE((Rotation{{good}, Addr('a')}).validShape(open));
  EXPECT_FALSE((Rotation{{good, good}, Addr('a')}).validShape(pair));
  EXPECT_FALSE((Rotation{{good}, "ekv1bad"}).validShape(pair));
  for (auto spoil : std::initializer_list<std::function<void(Candidate&)>>{
           [](Candidate& c) { c.PublicKey.pop_back(); },
           [](Candidate& c) { c.Signature.push_back(0); }, [](Candidate& c) { c.Custody = "00"; },
           [](Candidate& c) { c.PeerID.insert(0, "1"); },
           [](Candidate& c) { c.PeerID = "0OIl"; }}) {
    Candidate c = good;
    spoil(c);
    EXPECT_FALSE(c.validShape()) << c.PeerID;
  }
}

}  // namespace
}  // namespace ekv::ledger
