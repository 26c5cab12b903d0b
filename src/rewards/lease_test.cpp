// Signing bytes are pinned by tests/rewards/lease_golden.py, an encoder
// written apart from this package.
#include "rewards/lease.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "platform/encoding/encoding.hpp"
#include "rewards/internal.hpp"
#include "rewards/testing.hpp"
#include "support/golden_lines.hpp"

namespace ekv::rewards {
namespace {

using namespace testing;

std::map<std::string, std::string> leaseGolden() {
  return support::GoldenLines(EKV_SOURCE_DIR "/tests/rewards/golden.txt", 2);
}

// The same records as LEASES of the golden script.
Lease GoldenLease(const std::string& name) {
  const std::string peer = "12D3KooWDpJ7As7BWAwRMfu1VU2WCqNjvq387JEYKDBj4kx6nXTN";
  // Holds what a JSON encoder may escape or pass through: HTML characters, quote, backslash,
  // newline and the separators U+2028 and U+2029.
  const std::string odd = "a<b>&c\"d\\e\nf\u2028g\u2029h";
  Lease l;
  l.Version = 6;
  // "full" sets members to limits such as 2^64-1 and 3,000,000,000. It is encoded, hashed and
  // decoded but not verified, so it may combine settings that Verify would refuse, such as
  // recovery with auto repair.
  if (name == "full") {
    l.RecoveryHosts = 3;
    l.Revision = kUntilDeletedEnd;
    l.ID = std::string(64, 'a');
    for (size_t i = 1; i < 64; i += 2) l.ID[i] = 'b';
    l.ChainID = "ekv-lab-golden";
    for (int i = 0; i < 32; ++i) l.GenesisID += "0f";
    for (int i = 1; i <= 32; ++i) l.OwnerPublicKey.push_back(uint8_t(i));
    l.LogicalBytes = 3'000'000'000;
    l.EndSlot = kUntilDeletedEnd;
    l.UntilDeleted = true;
    l.AutoRepair = true;
    l.SpreadRoute = "relay";
    l.StandbyPeers = {peer};
    // The three Addresses values differ on the wire: an empty list, null, and a list that ends in
    // an empty string.
    l.Assignments = {
        {std::string(64, '1'), std::string(64, '2'), 4194304, peer, "ekv1" + std::string(40, 'a'),
         std::vector<std::string>{}},
        {std::string(64, '3'), std::string(64, '4'), 1, peer, "ekv1" + std::string(40, 'b'),
         std::nullopt},
        {std::string(64, '5'), std::string(64, '6'), 17, odd, odd,
         std::vector<std::string>{"/ip4/127.0.0.1/tcp/4001", odd, ""}},
    };
  } else {
    // Members left at their defaults check that those marked kOmitEmpty stay out of the text while
    // the others are written even when empty.
    l.ChainID = "ekv-dev-golden";
    l.StartSlot = 7;
    l.EndSlot = 727;
  }
  return l;
}

TEST(LeaseGolden, ReservationBytesMatchTheIndependentEncoder) {
  const auto golden = leaseGolden();
  auto repeat = [](std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    const char* name;
    std::string lease_id;
    UploadReservation r;
  } cases[] = {
      {"small", repeat("ab", 32), {1180, 1'700'001'830, {}}},
      // A signature the record holds is not part of what it signs.
      {"edges", repeat("0123456789abcdef", 4), {ledger::kSupplyCap, -1, base::Bytes(64, 7)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encoding::HexEncode(reservationPayload(c.r, c.lease_id)),
              golden.at(std::string("reservation ") + c.name));
  }
}

TEST(LeaseGolden, SigningBytesMatchTheIndependentEncoder) {
  const auto golden = leaseGolden();
  // Two reservation lines plus signing, commitment and json lines for both leases make 8, so a
  // line added to the golden file without a check here fails the test.
  ASSERT_EQ(golden.size(), 8u);
  for (const std::string name : {"full", "plain"}) {
    SCOPED_TRACE(name);
    Lease l = GoldenLease(name);
    EXPECT_EQ(encoding::HexEncode(signingBytes(l)), golden.at("signing " + name));
    EXPECT_EQ(initialCommitment(l), golden.at("commitment " + name));
    // The json line includes a signature of the bytes 0 to 63. signingBytes clears the member, so
    // filling it would not alter the two values compared above.
    for (int i = 0; i < 64; ++i) l.Signature.push_back(uint8_t(i));
    const std::string& text = golden.at("json " + name);
    EXPECT_EQ(json::Encode(l).value(), text);
    // Reading the signed text back must give the same record and bytes:
    // [] and null apart, 2^64-1 exact, the escapes undone and redone.
    auto back = DecodeLease(text);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, l);
    EXPECT_EQ(json::Encode(*back).value(), text);
  }
}

TEST(LeaseSign, SignedLeaseSurvivesTheWire) {
  for (const ledger::Config& cfg : {ledger::testing::Devnet(), ledger::testing::Keys()}) {
    SCOPED_TRACE(cfg.ChainID);
    Lease l = PlainLease(cfg);
    // An engaged but empty list is needed here: it is written as [], which the replacement further
    // down searches for.
    l.Assignments[0].Addresses = std::vector<std::string>{};
    ASSERT_TRUE(l.Sign(cfg, &W('a')));
    EXPECT_EQ(l.Owner(), W('a').Address());
    if (cfg.IsCommittee()) {
      // Recomputing after Sign gives the same ID because initialCommitment clears both ID and
      // Signature first.
      EXPECT_EQ(l.ID, initialCommitment(l));
    }
    // Received with other spacing, it is judged on its own encoding again.
    std::string text = json::EncodeIndent(l).value();
    auto back = DecodeLease(text);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_TRUE(back->Verify(cfg));
    // A relay that turns [] into null breaks the signature.
    std::string nulled = json::Encode(l).value();
    nulled.replace(nulled.find("\"addresses\":[]"), 14, "\"addresses\":null");
    back = DecodeLease(nulled);
    // Decoding must succeed, which shows that the signature and not the parser notices the change.
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->VerifySignature().error().Is(ErrLeaseSignature));
  }
  Lease l = PlainLease(ledger::testing::Devnet());
  EXPECT_TRUE(l.Sign(ledger::testing::Devnet(), nullptr).error().Is(ErrNilLeaseWallet));
}

struct RuleCase {
  const char* name;
  std::function<void(Lease&)> change;
  const base::Sentinel* want;  // null: accepted
};

// Each case changes a valid lease, signs it again and checks the verdict.
void RunRules(const ledger::Config& cfg, const std::vector<RuleCase>& cases) {
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(c.name);
    Lease l = PlainLease(cfg);
    ASSERT_TRUE(l.Sign(cfg, &W('a')));
    c.change(l);
    // Signing anew keeps the signature check from hiding the rule under test. Sign is not used
    // again because it would overwrite Version and, on a committee at revision 0, the ID, undoing
    // some of the changes. Resign keeps the ID as it stands, so on a committee network a lease
    // changed at revision 0 meets ErrInitialLease unless an earlier rule stops it.
    Resign(l, 'a');
    auto got = l.Verify(cfg);
    if (c.want == nullptr) {
      EXPECT_TRUE(got) << got.error().Message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Is(*c.want)) << got.error().Message();
    }
  }
}

// Sets both together because they must agree: outside recovery, logical is the sum of the distinct
// piece sizes minus 16 for each of them.
void Pieces(Lease& l, std::vector<Assignment> a, uint64_t logical) {
  l.Assignments = std::move(a);
  l.LogicalBytes = logical;
}

TEST(LeaseVerify, PlacementRules) {
  auto addresses = [](size_t n, size_t len) {
    return std::optional(std::vector<std::string>(n, std::string(len, 'x')));
  };
  // The count limit in VerifySignature is reached before the duplicate check, so identical entries
  // will do.
  std::vector<Assignment> many(kMaxAssignments + 1, Copy(1, 116, 1));
  // Piece h lies on host h, so the number of peers grows while each piece keeps a single copy.
  std::vector<Assignment> eleven;
  for (int h = 1; h <= 11; ++h) eleven.push_back(Copy(h, 116, h));
  std::vector<Assignment> ten(eleven.begin(), eleven.end() - 1);
  // Several limits are met from both sides, with the last accepted value and the first refused.
  // The oversized piece comes with a logical size of kMaxPieceSize + 1 - 16, so the sizes agree
  // and the piece limit alone decides.
  RunRules(
      ledger::testing::Devnet(),
      {
          {"unchanged", [](Lease&) {}, nullptr},
          {"term of 720 slots", [](Lease& l) { l.EndSlot = l.StartSlot + 720; }, nullptr},
          {"term of 721 slots", [](Lease& l) { l.EndSlot = l.StartSlot + 721; }, &ErrLeaseDuration},
          {"end before start", [](Lease& l) { l.EndSlot = l.StartSlot; }, &ErrLeaseDuration},
          {"16,385 assignments", [&](Lease& l) { l.Assignments = many; }, &ErrLeaseDuration},
          {"no assignments", [](Lease& l) { l.Assignments.clear(); }, &ErrLeaseDuration},
          {"logical bytes over 3 GB", [](Lease& l) { l.LogicalBytes = kMaxLogicalBytes + 1; },
           &ErrLeaseDuration},
          {"100 + 50 with 118",
           [](Lease& l) {
             // 100 + 50 less 2 * 16 is 118.
             Pieces(l, {Copy(1, 100, 1), Copy(2, 50, 1)}, 118);
           },
           nullptr},
          {"100 + 50 with 117",
           [](Lease& l) {
             Pieces(l, {Copy(1, 100, 1), Copy(2, 50, 1)}, 117);
           },
           &ErrSizesDisagree},
          {"100 + 50 with 119",
           [](Lease& l) {
             // One byte off on either side fails: 150 - 119 leaves 31, and 150 - 117 leaves 33,
             // where 32 is required.
             Pieces(l, {Copy(1, 100, 1), Copy(2, 50, 1)}, 119);
           },
           &ErrSizesDisagree},
          {"copies count once",
           [](Lease& l) {
             // The second copy adds nothing to the total: 100 - 16 = 84.
             Pieces(l, {Copy(1, 100, 1), Copy(1, 100, 2)}, 84);
           },
           nullptr},
          {"piece on four peers",
           [](Lease& l) {
             Pieces(l, {Copy(1, 116, 1), Copy(1, 116, 2), Copy(1, 116, 3), Copy(1, 116, 4)}, 100);
           },
           nullptr},
          {"piece on five peers",
           [](Lease& l) {
             Pieces(l,
                    {Copy(1, 116, 1), Copy(1, 116, 2), Copy(1, 116, 3), Copy(1, 116, 4),
                     Copy(1, 116, 5)},
                    100);
           },
           &ErrCopyCount},
          {"piece twice on one peer",
           [](Lease& l) {
             Pieces(l, {Copy(1, 116, 1), Copy(1, 116, 1)}, 100);
           },
           &ErrDuplicateCommitment},
          {"copies of differing size",
           [](Lease& l) {
             Pieces(l, {Copy(1, 116, 1), Copy(1, 117, 2)}, 100);
           },
           &ErrConflictingCommitment},
          {"copies of differing root",
           [](Lease& l) {
             // Hash and size match the first copy, so the root alone causes the conflict.
             Assignment b = Copy(1, 116, 2);
             b.Root = Hex64(3);
             Pieces(l, {Copy(1, 116, 1), b}, 100);
           },
           &ErrConflictingCommitment},
          {"ten peers", [&](Lease& l) { Pieces(l, ten, 100 * 10); }, nullptr},
          {"eleven peers", [&](Lease& l) { Pieces(l, eleven, 100 * 11); }, &ErrTooManyPeers},
          {"8 addresses", [&](Lease& l) { l.Assignments[0].Addresses = addresses(8, 10); },
           nullptr},
          {"9 addresses", [&](Lease& l) { l.Assignments[0].Addresses = addresses(9, 10); },
           &ErrShardCommitment},
          {"address of 512", [&](Lease& l) { l.Assignments[0].Addresses = addresses(1, 512); },
           nullptr},
          {"address of 513", [&](Lease& l) { l.Assignments[0].Addresses = addresses(1, 513); },
           &ErrPeerAddressLong},
          {"upper-case hash", [](Lease& l) { l.Assignments[0].Hash = std::string(64, 'A'); },
           &ErrShardCommitment},
          {"piece of 0 bytes", [](Lease& l) { Pieces(l, {Copy(1, 0, 1)}, 0); },
           &ErrShardCommitment},
          {"piece over 4 MiB",
           [](Lease& l) { Pieces(l, {Copy(1, kMaxPieceSize + 1, 1)}, kMaxPieceSize - 15); },
           &ErrShardCommitment},
          {"bad payout address", [](Lease& l) { l.Assignments[0].Address = "ekv1"; },
           &ErrShardCommitment},
          {"bad peer", [](Lease& l) { l.Assignments[0].PeerID = "12D3KooW"; }, &ErrCommittedPeer},
          {"header version 5", [](Lease& l) { l.Version = 5; }, &ErrLeaseHeader},
          {"upper-case lease ID", [](Lease& l) { l.ID = std::string(64, 'F'); }, &ErrLeaseHeader},
          {"spread off committee", [](Lease& l) { l.SpreadRoute = "auto"; }, &ErrSpreadNetwork},
          {"standby off lab", [](Lease& l) { l.StandbyPeers = {Peer(9)}; }, &ErrStandbyNetwork},
          {"other chain", [](Lease& l) { l.ChainID = "ekv-dev-other"; }, &ErrLeaseGenesis},
          {"until deleted on a monthly economy",
           [](Lease& l) {
             // The end slot goes with the flag, so the term is consistent in itself and only the
             // network's economy rules it out.
             l.UntilDeleted = true;
             l.EndSlot = kUntilDeletedEnd;
           },
           &ErrBillingTerm},
      });
}

// Recovery hosts R = 3: two data pieces and one parity piece per stripe.
TEST(LeaseVerify, RecoveryLayout) {
  // Gives each size its own piece number, i + 1, since recovery allows no hash twice. hosts needs
  // at least as many entries as sizes.
  auto layout = [](uint8_t r, uint64_t logical, std::vector<uint32_t> sizes,
                   std::vector<int> hosts) {
    return [=](Lease& l) {
      l.RecoveryHosts = r;
      l.LogicalBytes = logical;
      l.Assignments.clear();
      for (size_t i = 0; i < sizes.size(); ++i)
        l.Assignments.push_back(Copy(int(i) + 1, sizes[i], hosts[i]));
    };
  };
  // L = 2 * 4,194,288 + 1 needs two stripes; its four data pieces are
  // 2,097,145 / 2,097,144 / 2,097,144 / 2,097,144 bytes before the tag.
  const uint64_t two = 2 * 4'194'288 + 1;
  // With L = 11, 11 / 2 gives 5 with 1 over: data pieces of 6 and 5 bytes, parity as long as the
  // first, and 16 more on each. In the two-stripe cases the parity of the first stripe is
  // 2,097,161 and that of the second 2,097,160, following the first data piece of its own stripe.
  // R = 11 fails earlier, at the peer limit in verifyPlacements.
  RunRules(
      ledger::testing::Devnet(),
      {
          {"R=3 L=11 gives 22/21/22", layout(3, 11, {22, 21, 22}, {1, 2, 3}), nullptr},
          {"R=3 L=11 with 21/22/22", layout(3, 11, {21, 22, 22}, {1, 2, 3}),
           &ErrRecoveryAssignment},
          {"R=3 L=11 parity 21", layout(3, 11, {22, 21, 21}, {1, 2, 3}), &ErrRecoveryAssignment},
          {"R=2", layout(2, 11, {22, 21}, {1, 2}), &ErrRecoveryLayout},
          {"R=11",
           layout(11, 11, std::vector<uint32_t>(11, 17), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}),
           &ErrTooManyPeers},
          {"R=3 on two hosts", layout(3, 11, {22, 21, 22}, {1, 2, 1}), &ErrRecoveryLayout},
          {"R=3 with a stripe too few", layout(3, two, {2097161, 2097160, 2097161}, {1, 2, 3}),
           &ErrRecoveryLayout},
          {"two stripes",
           layout(3, two, {2097161, 2097160, 2097161, 2097160, 2097160, 2097160},
                  {1, 2, 3, 1, 2, 3}),
           nullptr},
          {"second stripe in another host order",
           layout(3, two, {2097161, 2097160, 2097161, 2097160, 2097160, 2097160},
                  {1, 2, 3, 2, 1, 3}),
           &ErrRecoveryAssignment},
          {"recovery with auto repair",
           [&](Lease& l) {
             // Starts from the accepted layout, so the flag alone brings the refusal.
             layout(3, 11, {22, 21, 22}, {1, 2, 3})(l);
             l.AutoRepair = true;
           },
           &ErrRecoveryLayout},
          {"recovery revised",
           [&](Lease& l) {
             layout(3, 11, {22, 21, 22}, {1, 2, 3})(l);
             l.Revision = 1;
           },
           &ErrRecoveryLayout},
      });
}

TEST(LeaseVerify, CommitteeAndBillingTerms) {
  const ledger::Config keys = ledger::testing::Keys();  // economy 2, lab committee
  const uint64_t month = policy::MonthlyLeaseSlots(keys.ChainID);
  // Verify compares the billing term before the initial ID. A wrong EndSlot therefore reports
  // ErrBillingTerm although the ID no longer fits either, while a spread route or a standby passes
  // the network rules and is caught by the ID that Resign left unchanged. At revision 1 the ID is
  // no longer compared.
  RunRules(
      keys,
      {
          {"revision 0 with another ID", [](Lease& l) { l.ID = Hex64(9); }, &ErrInitialLease},
          {"revision 1 with the initial ID", [](Lease& l) { l.Revision = 1; }, nullptr},
          {"monthly term one slot short", [&](Lease& l) { l.EndSlot = l.StartSlot + month - 1; },
           &ErrBillingTerm},
          {"until deleted ending at 2^64-2",
           [](Lease& l) {
             l.UntilDeleted = true;
             l.EndSlot = kUntilDeletedEnd - 1;
           },
           &ErrBillingTerm},
          {"spread on a lab committee", [](Lease& l) { l.SpreadRoute = "tor"; }, &ErrInitialLease},
          {"standby on the three-seat lab", [](Lease& l) { l.StandbyPeers = {Peer(9)}; },
           &ErrInitialLease},
      });
  // Without the network, the same lease stops at its own term rule.
  Lease l = PlainLease(keys);
  l.UntilDeleted = true;
  l.EndSlot = kUntilDeletedEnd - 1;
  Resign(l, 'a');
  // Sign fails in its closing Verify but has filled in header and signature by then. That lets
  // VerifySignature get past its header check to the term rule.
  EXPECT_TRUE(l.Sign(keys, &W('a')).error().Is(ErrBillingTerm));
  EXPECT_TRUE(l.VerifySignature().error().Is(ErrUpfrontEnd));
  // Sign may not move a lease to another network.
  Lease moved = PlainLease(keys);
  // The first Sign stores chain and genesis. The second finds them set and refuses before writing,
  // so the lease still names the first network when it is verified against Devnet.
  ASSERT_TRUE(moved.Sign(keys, &W('a')));
  EXPECT_TRUE(moved.Sign(ledger::testing::Devnet(), &W('a')).error().Is(ErrLeaseGenesisChange));
  EXPECT_TRUE(moved.Verify(ledger::testing::Devnet()).error().Is(ErrLeaseGenesis));
}

TEST(LeaseVerify, SpreadAndStandbyShapes) {
  const ledger::Config keys = ledger::testing::Keys();
  // Applies the change before Sign, unlike RunRules, so the ID commits to it and the check gets
  // past ErrInitialLease to the shape rules.
  auto signed_lease = [&](std::function<void(Lease&)> f) {
    Lease l = PlainLease(keys);
    f(l);
    return l.Sign(keys, &W('a'));
  };
  struct Case {
    const char* name;
    std::function<void(Lease&)> change;
    const base::Sentinel* want;
  } cases[] = {
      {"spread auto", [](Lease& l) { l.SpreadRoute = "auto"; }, nullptr},
      {"spread of unknown route", [](Lease& l) { l.SpreadRoute = "mesh"; }, &ErrSpreadPolicy},
      {"spread with auto repair",
       [](Lease& l) {
         l.SpreadRoute = "relay";
         l.AutoRepair = true;
       },
       &ErrSpreadPolicy},
      {"spread with two copies",
       [](Lease& l) {
         l.SpreadRoute = "relay";
         l.Assignments.push_back(Copy(1, 116, 2));
       },
       &ErrSpreadPrimary},
      {"spread paying the owner",
       [](Lease& l) {
         l.SpreadRoute = "relay";
         l.Assignments[0].Address = W('a').Address();
       },
       &ErrSpreadPrimary},
      {"one standby", [](Lease& l) { l.StandbyPeers = {Peer(9)}; }, nullptr},
      {"two standbys",
       [](Lease& l) {
         l.StandbyPeers = {Peer(8), Peer(9)};
       },
       &ErrStandbyAuthorization},
      {"standby with repair",
       [](Lease& l) {
         l.StandbyPeers = {Peer(9)};
         l.AutoRepair = true;
       },
       &ErrStandbyAuthorization},
      {"standby not a peer", [](Lease& l) { l.StandbyPeers = {"x"}; }, &ErrStandbyPeer},
      {"standby and three holders",
       [](Lease& l) {
         l.StandbyPeers = {Peer(9)};
         // The standby already holds one copy, so only three others count, below kMaxCopies.
         l.Assignments = {Copy(1, 116, 1), Copy(1, 116, 2), Copy(1, 116, 3), Copy(1, 116, 9)};
       },
       nullptr},
      {"standby and four holders",
       [](Lease& l) {
         l.StandbyPeers = {Peer(9)};
         // Four copies pass placement by themselves, but leave no room for one on the standby.
         l.Assignments = {Copy(1, 116, 1), Copy(1, 116, 2), Copy(1, 116, 3), Copy(1, 116, 4)};
       },
       &ErrStandbyLimits},
      {"standby and ten peers",
       [](Lease& l) {
         l.StandbyPeers = {Peer(20)};
         l.Assignments.clear();
         // Ten peers are the limit, and the standby is an eleventh. The logical size 1000 is 10 *
         // (116 - 16), so the sizes agree.
         for (int h = 1; h <= 10; ++h) l.Assignments.push_back(Copy(h, 116, h));
         l.LogicalBytes = 1000;
       },
       &ErrStandbyLimits},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = signed_lease(c.change);
    if (c.want == nullptr) {
      EXPECT_TRUE(got) << got.error().Message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Is(*c.want)) << got.error().Message();
    }
  }
}

TEST(LeaseVerify, TamperedSignature) {
  const ledger::Config dev = ledger::testing::Devnet();
  Lease l = PlainLease(dev);
  ASSERT_TRUE(l.Sign(dev, &W('a')));
  // Flipping one bit leaves the length at 64, so the header check passes and the signature check
  // must notice.
  l.Signature[10] ^= 1;
  EXPECT_TRUE(l.Verify(dev).error().Is(ErrLeaseSignature));
  Lease other = PlainLease(dev);
  ASSERT_TRUE(other.Sign(dev, &W('a')));
  other.LogicalBytes = 99;  // changed after signing
  // 99 + 16 = 115, so the sizes still agree and only the signature betrays the change. On a
  // committee network the initial ID would already fail.
  other.Assignments[0].Size = 115;
  EXPECT_TRUE(other.Verify(dev).error().Is(ErrLeaseSignature));
}

TEST(LeaseWeights, SumsPerPayoutSortedByAddress) {
  Lease l;
  Assignment a = Copy(1, 10, 1), b = Copy(2, 20, 1), c = Copy(3, 5, 2), d = Copy(1, 10, 3);
  d.Address = a.Address;  // a second copy paid to the same address counts again
  l.Assignments = {c, a, b, d};
  // Payee 1 gets 10 + 20 + 10 = 40 and payee 2 gets 5.
  std::vector<ledger::HostWeight> want = {{Payee(1), 40}, {Payee(2), 5}};
  // The order of the two generated addresses is not fixed here, so the expected list is sorted the
  // way Weights returns it.
  if (want[1].Address < want[0].Address) std::swap(want[0], want[1]);
  EXPECT_EQ(l.Weights(), want);
}

}  // namespace
}  // namespace ekv::rewards
