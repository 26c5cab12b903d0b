/*
 * Checks the committee rules at two levels. The first tests call the seat, quorum and ballot
 * arithmetic directly on small configs. The certificate tests run a real ledger: they build one
 * proposal, attach votes, approvals or a signature in various wrong ways, and expect a specific
 * error from ApplyBlock before a correct block is finally accepted. Cases within a test share a
 * ledger, so the accepted one has to come last.
 */
#include "ledger/committee.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "ledger/testing.hpp"

namespace ekv::ledger {
namespace {

using namespace testing;

using testing::kLater;

// The strings are placeholders, and from eleven seats on they are not even in sorted order (seat10
// sorts before seat2). Such a config suits rules that depend on the seat count, not lookups by
// key.
Config Seats(bool pair, int n) {
  Config c;
  c.ChainID = pair ? std::string(kPairPrefix) + "x" : "ekv-lab-x";
  for (int i = 0; i < n; ++i) c.CommitteeAddresses.push_back(base::Sprintf("seat%d", i));
  return c;
}

TEST(Quorum, TableOfOneToSevenSeats) {
  // n: 1..7 and 31
  const int pair[] = {2, 2, 2, 3, 3, 4, 4};
  // Worked from (2n + 2) / 3: n = 5 gives 12 / 3 = 4, and n = 7 gives 16 / 3 = 5. The pair row is
  // n / 2 + 1 but never below 2, which is why one seat still needs 2.
  const int other[] = {1, 2, 2, 3, 4, 4, 5};
  for (int n = 1; n <= 7; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(Seats(true, n).Quorum(), pair[n - 1]);
    EXPECT_EQ(Seats(false, n).Quorum(), other[n - 1]);
    EXPECT_EQ(Seats(false, n).CommitteeSize(), n);
  }
  EXPECT_EQ(Seats(true, 31).Quorum(), 16);
  EXPECT_EQ(Seats(false, 31).Quorum(), 21);
  EXPECT_EQ(Seats(false, 0).Quorum(), 0);
  EXPECT_FALSE(Seats(false, 0).IsCommittee());
}

// Round k = 0 lies below one stride, so none of its ballots is valid whatever the seat. The values
// of m run past n to show that BallotMember still names an owner for a seat that does not exist;
// only validBallot rules it out.
TEST(Ballots, OwnersAndValidityForOneToSevenSeats) {
  for (bool pair : {false, true}) {
    const uint64_t stride = pair ? 1'024 : 32;
    for (int n = 1; n <= 7; ++n) {
      const Config c = Seats(pair, n);
      for (uint64_t k = 0; k < 3; ++k) {
        for (uint64_t m = 0; m < 8; ++m) {
          SCOPED_TRACE(::testing::Message()
                       << "pair " << pair << " n " << n << " k " << k << " m " << m);
          const uint64_t ballot = k * stride + m;
          EXPECT_EQ(c.BallotMember(ballot), m);
          EXPECT_EQ(c.validBallot(ballot), k >= 1 && m < static_cast<uint64_t>(n));
        }
      }
    }
  }
  const Config three = Seats(false, 3);
  EXPECT_FALSE(three.validBallot(31));
  EXPECT_TRUE(three.validBallot(33));
  EXPECT_EQ(three.BallotMember(33), 1);
  // 35 % 32 is 3, one past the last of three seats.
  EXPECT_FALSE(three.validBallot(35));
  EXPECT_FALSE(three.validBallot(0));
  EXPECT_EQ(Seats(true, 2).BallotMember(1'025), 1);
  EXPECT_TRUE(Seats(true, 2).validBallot(1'025));
}

TEST(Seats, IndexOfKeysAndAddresses) {
  const Config keys = Keys();
  for (size_t i = 0; i < keys.Committee.size(); ++i) {
    EXPECT_EQ(keys.CommitteeIndex(keys.Committee[i]), std::make_pair(uint16_t(i), true));
  }
  EXPECT_FALSE(keys.CommitteeIndex(Pub('d')).second);
  // A key that is not 32 bytes long is turned away before any search, hence position 0.
  EXPECT_EQ(keys.CommitteeIndex(base::Bytes(31, 1)), std::make_pair(uint16_t{0}, false));

  Config pair = Pair();
  const auto [seat_a, ok_a] = pair.CommitteeIndex(Pub('a'));
  ASSERT_TRUE(ok_a);
  EXPECT_EQ(pair.CommitteeAddresses[seat_a], Addr('a'));
  EXPECT_FALSE(pair.CommitteeIndex(Pub('c')).second);
  // A banned seat keeps its index but no longer counts.
  pair.BannedSeats[seat_a / 64] |= 1ULL << (seat_a % 64);
  EXPECT_EQ(pair.CommitteeIndex(Pub('a')), std::make_pair(seat_a, false));
  // The live membership replaces the founding one.
  pair.Active = {Addr('c')};
  // Ban bits belong to seat numbers, not to addresses. A bit left over from the founding list
  // could otherwise ban whoever holds that seat in the new one.
  pair.BannedSeats = {};
  EXPECT_EQ(pair.CommitteeIndex(Pub('c')), std::make_pair(uint16_t{0}, true));
  EXPECT_FALSE(pair.CommitteeIndex(Pub('a')).second);
  EXPECT_EQ(pair.CommitteeSize(), 1);
}

// Three seats need (2 * 3 + 2) / 3 = 2 votes, so the size cases sit on either side of the allowed
// range: one vote is too few and four are more than the seats.
TEST(Certificate, KeyCommitteeRefusals) {
  const Config cfg = Keys();
  const auto seats = SeatWallets(cfg);
  ASSERT_EQ(seats.size(), 3u);
  auto ledger = std::move(*Ledger::New(cfg));
  const Block proposal = *ledger->MakeBlock(0, {}, {});
  const uint64_t ballot = 32 + 1;  // seat 1's first ballot

  struct Case {
    const char* name;
    std::function<void(Block&)> sign;
    const base::Sentinel* want;
  };
  auto v = [&](const Block& b, size_t seat, uint64_t bal = 33) {
    return Vote(cfg, b, seats[seat], bal);
  };
  const Case cases[] = {
      {"one vote", [&](Block& b) { b.Certificate = {v(b, 1)}; }, &ErrCertificateSize},
      {"more votes than seats",
       [&](Block& b) {
         b.Certificate = {v(b, 0), v(b, 1), v(b, 2), v(b, 2)};
       },
       &ErrCertificateSize},
      {"also signed",
       [&](Block& b) {
         b.Certificate = {v(b, 0), v(b, 1)};
         // The votes alone would be enough; adding a block signature makes the certificate
         // unacceptable.
         b.Signature = base::Bytes(64, 1);
       },
       &ErrCertificateSize},
      {"ballot 31",
       [&](Block& b) {
         b.Certificate = {v(b, 0, 31), v(b, 1, 31)};
       },
       &ErrCommitBallot},
      {"ballot of a missing seat",
       [&](Block& b) {
         // Ballot 35 maps to seat 3, and the seats here are 0 to 2.
         b.Certificate = {v(b, 0, 35), v(b, 1, 35)};
       },
       &ErrCommitBallot},
      {"repeated member",
       [&](Block& b) {
         b.Certificate = {v(b, 1), v(b, 1)};
       },
       &ErrAttestation},
      {"mixed ballots",
       [&](Block& b) {
         // Both ballots are valid and belong to seat 1, since 65 = 2 * 32 + 1. Votes still have to
         // agree on one ballot to count together.
         b.Certificate = {v(b, 0), v(b, 1, 65)};
       },
       &ErrAttestation},
      {"member beyond the seats",
       [&](Block& b) {
         b.Certificate = {v(b, 0), v(b, 1)};
         b.Certificate[1].Member = 3;
       },
       &ErrAttestation},
      {"member of another seat",
       [&](Block& b) {
         b.Certificate = {v(b, 0), v(b, 1)};
         // The commit message holds no seat number, so the signature still matches it. The vote
         // fails because the key's own seat, 1, differs from the claimed 2.
         b.Certificate[1].Member = 2;
       },
       &ErrAttestation},
      {"bad signature",
       [&](Block& b) {
         b.Certificate = {v(b, 0), v(b, 1)};
         b.Certificate[1].Signature[5] ^= 1;
       },
       &ErrAttestation},
      {"non-member key",
       [&](Block& b) {
         b.Certificate = {v(b, 0), Vote(cfg, b, 'd', ballot)};
       },
       &ErrAttestation},
      {"vote for another block",
       [&](Block& b) {
         Block other = b;
         // Changing the slot changes the block hash, so seat 1 has signed a different message.
         other.Slot = 1;
         b.Certificate = {v(b, 0), v(other, 1)};
       },
       &ErrAttestation},
      {"quorum",
       [&](Block& b) {
         b.Certificate = {v(b, 1), v(b, 2)};
       },
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Block b = proposal;
    c.sign(b);
    auto st = ledger->ValidateProposal(b, kLater);  // certified blocks are no proposals
    EXPECT_TRUE(st.error().Is(ErrNotProposal));
    st = ledger->ApplyBlock(b, kLater);
    if (c.want == nullptr) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().Is(*c.want)) << st.error().Message();
      // A refused block must leave the ledger as it was, which also lets the next case reuse the
      // same proposal.
      EXPECT_EQ(ledger->Height(), 0u);
    }
  }
  // Only the last case is accepted. Put a new refusal case before it, because the proposal no
  // longer follows the tip once the height is 1.
  EXPECT_EQ(ledger->Height(), 1u);
}

// Without a committee, one signature by the validator takes the place of a certificate. The
// refusals come first because the accepted block moves the ledger on.
TEST(Certificate, DevelopmentValidatorSignature) {
  const Config cfg = Devnet();
  struct Case {
    const char* name;
    std::function<void(Block&)> sign;
    bool ok;
  };
  const Case cases[] = {
      {"unsigned", [](Block&) {}, false},
      {"other key", [](Block& b) { ASSERT_TRUE(b.Sign(&W('b'))); }, false},
      {"with a certificate",
       [](Block& b) {
         ASSERT_TRUE(b.Sign(&W('a')));
         // The right key has signed, yet the block is refused once it carries a certificate as
         // well.
         b.Certificate = {Attestation{32, 0, Pub('a'), base::Bytes(64, 1)}};
       },
       false},
      {"validator", [](Block& b) { ASSERT_TRUE(b.Sign(&W('a'))); }, true},
  };
  auto ledger = std::move(*Ledger::New(cfg));
  const Block proposal = *ledger->MakeBlock(0, {}, {});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Block b = proposal;
    c.sign(b);
    auto st = ledger->ApplyBlock(b, kLater);
    EXPECT_EQ(static_cast<bool>(st), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(st.error().Is(ErrDevnetSignature)) << st.error().Message();
    }
  }
}

TEST(Certificate, PairNetworkNeedsApprovalsAndBothSeats) {
  const Config cfg = Pair();
  auto ledger = std::move(*Ledger::New(cfg));
  const Block proposal = *ledger->MakeBlock(0, {}, {});
  // The dry run leaves approvals to the voter.
  EXPECT_TRUE(ledger->ValidateProposal(proposal, kLater));
  const auto seats = SeatWallets(cfg);
  ASSERT_EQ(seats.size(), 2u);
  auto approve = [&](const Block& b, char w) { return Approve(cfg, b, w); };
  // The lowest valid pair ballot: 1'024 % 1'024 = 0.
  const uint64_t ballot = 1'024;  // seat 0
  Block b = proposal;
  // Both seats vote, but votes do not stand in for approvals, which are counted separately.
  b.Certificate = {Vote(cfg, b, seats[0], ballot), Vote(cfg, b, seats[1], ballot)};
  EXPECT_TRUE(ledger->ApplyBlock(b, kLater).error().Is(ErrApprovalQuorum));
  b.Approvals = {approve(b, seats[0])};
  EXPECT_TRUE(ledger->ApplyBlock(b, kLater).error().Is(ErrApprovalQuorum));
  // The same seat approving twice still counts as one approval.
  b.Approvals.push_back(approve(b, seats[0]));
  EXPECT_TRUE(ledger->ApplyBlock(b, kLater).error().Is(ErrApprovalQuorum));
  b.Approvals[1] = approve(b, seats[1]);
  // Approvals are now complete, so the missing vote is what fails: two pair seats need 2 / 2 + 1 =
  // 2 votes.
  b.Certificate.pop_back();
  EXPECT_TRUE(ledger->ApplyBlock(b, kLater).error().Is(ErrCertificateSize));
  b.Certificate.push_back(Vote(cfg, b, seats[1], ballot));
  auto st = ledger->ApplyBlock(b, kLater);
  EXPECT_TRUE(st) << st.error().Message();
  // The commit message pins height and parent on rotating networks.
  const auto msg = committeeMessage(GenesisID(cfg), ballot, b);
  EXPECT_TRUE(verifyAttestation(cfg, msg, b.Certificate[0]));
  EXPECT_TRUE(VerifyAttestation(cfg, b, b.Certificate[0]));
  Block moved = b;
  // The height is written into the signed message, so a vote cast at the old height does not
  // verify at 9.
  moved.Height = 9;
  moved.Signature.clear();
  EXPECT_FALSE(VerifyAttestation(cfg, moved, b.Certificate[0]));
}

}  // namespace
}  // namespace ekv::ledger

namespace ekv::ledger {
namespace {

using namespace testing;

TEST(Certificate, OpenTestStartNeedsTheDesignatedSigner) {
  Config cfg;
  cfg.ChainID = "ekv-lab-public-v2-starter";
  cfg.GenesisTime = 1'700'000'000;
  cfg.EconomyVersion = 2;
  cfg.CommitteeAddresses = {Addr('a'), Addr('b'), Addr('c')};
  // Seats are found by binary search, so the addresses must be sorted before the ledger is built.
  // Sorting also fixes which wallet gets seat 1, the starter.
  std::sort(cfg.CommitteeAddresses.begin(), cfg.CommitteeAddresses.end());
  cfg.TestStarter = cfg.CommitteeAddresses[1];
  auto ledger = std::move(*Ledger::New(cfg));
  const auto seats = SeatWallets(cfg);
  ASSERT_EQ(seats.size(), 3u);
  const char starter = seats[1], other = seats[2];

  Block welcome = *ledger->MakeBlock(0, {}, {});
  // The block stays at slot 0, the only slot a welcome block may use while the ledger has no
  // slotted blocks.
  welcome.WelcomeAddress = Addr('d');
  struct Case {
    const char* name;
    bool is_welcome;
    std::vector<std::pair<char, uint64_t>> votes;
    const base::Sentinel* want;
  };
  // With stride 32, ballots 32, 33 and 34 belong to seats 0, 1 and 2. A single vote is enough only
  // for the starter, on a welcome block, at ballot 33; the normal quorum here would be 2. Even a
  // quorum that includes the starter cannot commit a plain block first.
  const Case cases[] = {
      {"starter on another seat's ballot", true, {{starter, 34}}, &ErrStarterSigner},
      {"another seat alone", true, {{other, 34}}, &ErrStarterSigner},
      {"quorum without the starter", false, {{seats[0], 32}, {other, 32}}, &ErrStarterSigner},
      {"starter alone on a plain block", false, {{starter, 33}}, &ErrCertificateSize},
      {"quorum on a plain block", false, {{starter, 33}, {other, 33}}, &ErrStartupOnly},
      // The starter alone certifies its welcome block, on its own ballot.
      {"starter alone", true, {{starter, 33}}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Block b = c.is_welcome ? welcome : *ledger->MakeBlock(0, {}, {});
    for (const auto& [w, ballot] : c.votes) b.Certificate.push_back(Vote(cfg, b, w, ballot));
    auto st = ledger->ApplyBlock(b, kLater);
    if (c.want == nullptr) {
      ASSERT_TRUE(st) << st.error().Message();
      EXPECT_TRUE(ledger->WelcomeClaimed(Addr('d')));
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(*c.want)) << st.error().Message();
  }
}

}  // namespace
}  // namespace ekv::ledger
