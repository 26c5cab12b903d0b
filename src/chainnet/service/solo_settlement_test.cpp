// Solo observations through the service: when a member records them, how
// the organizer picks a batch, what a voter refuses, and the settlement of
// isolated slots once a three-seat kit meets again over loopback.
#include <gtest/gtest.h>

#include <thread>

#include "chainnet/service/testing.hpp"
#include "chainnet/storage/capacity.hpp"
#include "rewards/engine.hpp"

namespace ekv::chainnet {
namespace {

using ledger::testing::Addr;
using ledger::testing::W;
using testing::ApplyAll;
using testing::Cluster;
using testing::KitBlocks;
using testing::SlotDone;
using testing::SoloKit;
using testing::SoloObservation;

// The parent folder given to the journal, separate for each member, so journals in one cluster do
// not share pages.
std::string journalDir(Cluster& cl, size_t i) { return (cl[i].folder / "solo-rewards").string(); }

TEST(SoloService, OpensOnceOnAThreeSeatKitWithASeatSigner) {
  struct Case {
    const char* name;
    ledger::Config config;
    bool voters;
    bool folder;
    std::string_view want;
  };
  // The first four rows each lack something a solo journal needs, and they all expect the same
  // error. The last row has everything.
  const Case cases[] = {
      {"development network", ledger::testing::Devnet(), true, true, kSoloNeedsKit},
      {"three seats without a test starter", testing::CommitteeV3(), true, true, kSoloNeedsKit},
      {"no seat signer", SoloKit(), false, true, kSoloNeedsKit},
      {"no folder", SoloKit(), true, false, kSoloNeedsKit},
      {"test kit", SoloKit(), true, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new cluster per row, because a service opens its journal only once.
    Cluster cl({.members = 1, .config = c.config, .wallets = "a", .voters = c.voters});
    // An empty path stands for a node without a folder.
    auto st = cl[0].service->InitSoloJournal(c.folder ? journalDir(cl, 0) : "");
    if (!c.want.empty()) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.want);
      continue;
    }
    ASSERT_TRUE(st) << st.error().Message();
    // Same folder and same settings, so only the earlier success can be the reason for this
    // refusal.
    st = cl[0].service->InitSoloJournal(journalDir(cl, 0));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), kSoloOpenedTwice);
  }
}

// Members a, b and c of an economy-2 kit, every wallet welcomed; nobody
// connected yet.
class SoloKitTest : public ::testing::Test {
 protected:
  SoloKitTest()
      : cl({.members = 3, .config = SoloKit(), .engine = true, .wallets = "abc", .voters = true}) {
    cfg = cl[0].ledger->Config();
    // The welcome blocks are built once on the first ledger and applied to the other two, so the
    // three members share one chain.
    blocks = KitBlocks(*cl[0].ledger, "abc");
    for (size_t i = 0; i < cl.size(); ++i) {
      if (i > 0) ApplyAll(*cl[i].ledger, blocks);
      cl[i].node->reserved = 10 * kGigabyte;
      // The journal opens after the blocks are in place, because opening compares its pages with
      // the ledger's next slot.
      auto st = cl[i].service->InitSoloJournal(journalDir(cl, i));
      // A constructor cannot use ASSERT, which returns from the function it stands in.
      EXPECT_TRUE(st) << st.error().Message();
    }
    // The organizer is the member with the smallest committee index, which need not be the first
    // in the cluster.
    for (size_t i = 0; i < cl.size(); ++i) {
      if (lowest != i && seat(i) < seat(lowest)) lowest = i;
    }
  }
  uint16_t seat(size_t i) { return cfg.CommitteeIndex(cl.wallet(i).PublicKey()).first; }
  // Sets the clock for the whole cluster, not just for member i. Tests that record at several
  // members have to set it again before they settle.
  base::Status recordAt(size_t i, uint64_t slot) {
    cl.now() = SlotDone(cfg, slot);
    return cl[i].service->RecordSoloSlot();
  }
  size_t pending(size_t i) { return cl[i].service->SoloPending().first; }
  // A properly signed observation that never enters a journal, for rosters and batches made by
  // hand.
  capacityReport obs(size_t i, uint64_t slot, uint64_t bytes = 10 * kGigabyte) {
    return SoloObservation(*cl[i].ledger, cl.wallet(i), cl[i].id(), slot, bytes);
  }
  member entry(size_t i, std::vector<capacityReport> solo) {
    return member{std::move(solo), seat(i), cl[i].id()};
  }
  // pendingSolo keeps the order of its roster, so the hand-made ones are put in seat order here.
  std::vector<member> sorted(std::vector<member> roster) {
    std::sort(roster.begin(), roster.end(),
              [](const member& x, const member& y) { return x.index < y.index; });
    return roster;
  }

  Cluster cl;
  ledger::Config cfg;
  std::vector<ledger::Block> blocks;
  size_t lowest = 0;
};

TEST_F(SoloKitTest, RecordsOnlyIsolatedSlotsOfAnEligibleVault) {
  ASSERT_TRUE(cl[0].service->SharedCapacityEnabled());
  struct Case {
    uint64_t bytes;
    bool ok;
  };
  // Refused are one byte under five billion, a size between two whole gigabytes, one gigabyte over
  // the maximum, and nothing at all. Both ends of the range pass.
  const Case cases[] = {
      {4'999'999'999, false}, {5'500'000'000, false}, {kMaxHostBytes + kGigabyte, false},
      {5 * kGigabyte, true},  {kMaxHostBytes, true},  {0, false},
  };
  uint64_t slot = 5;
  size_t want = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    cl[0].node->reserved = c.bytes;
    // Each case gets its own slot, because repeating a slot adds nothing and would hide whether
    // the size was accepted.
    auto st = recordAt(0, slot++);
    if (c.ok) {
      ASSERT_TRUE(st) << st.error().Message();
      ++want;
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), kSoloNoVault);
    }
    // A refused size leaves the count as it was. Two sizes pass, so `want` ends at 2.
    EXPECT_EQ(pending(0), want);
  }
  cl[0].node->reserved = 10 * kGigabyte;
  ASSERT_TRUE(recordAt(0, slot));
  ASSERT_TRUE(cl[0].service->RecordSoloSlot());  // the same slot once more
  EXPECT_EQ(pending(0), want + 1);
  cl.connect(0, 1);
  // Returns success although nothing is recorded: being connected is a normal state, not an error.
  ASSERT_TRUE(recordAt(0, slot + 1));
  EXPECT_EQ(pending(0), want + 1) << "a connected peer means the committee settles the slot";
}

TEST(SoloServiceWelcome, NothingIsRecordedBeforeTheWalletsWelcome) {
  // Wallets a and b are welcomed, which closes the start; c is not.
  Cluster cl({.members = 1, .config = SoloKit(), .wallets = "c", .voters = true});
  KitBlocks(*cl[0].ledger, "ab");
  // Shared capacity is on, the journal opens and the vault is large enough, so the missing welcome
  // is the one thing left to stop the recording.
  ASSERT_TRUE(cl[0].service->SharedCapacityEnabled());
  ASSERT_TRUE(cl[0].service->InitSoloJournal(journalDir(cl, 0)));
  cl[0].node->reserved = 10 * kGigabyte;
  cl.now() = SlotDone(cl[0].ledger->Config(), 5);
  ASSERT_TRUE(cl[0].service->RecordSoloSlot());
  EXPECT_EQ(cl[0].service->SoloPending().first, 0u);
}

TEST_F(SoloKitTest, TheBatchIsTheOldestSlotOneObservationPerMember) {
  const size_t a = 0, b = 1, c = 2;
  // Member a first saw slot 12, b saw 10 and 11, and c saw 10. The batch is therefore b and c at
  // 10, while b's 11 and a's 12 wait for later rounds.
  auto roster =
      sorted({entry(a, {obs(a, 12)}), entry(b, {obs(b, 10), obs(b, 11)}), entry(c, {obs(c, 10)})});
  auto batch = cl[lowest].service->pendingSolo(roster, 12);
  ASSERT_EQ(batch.size(), 2u);
  for (const auto& r : batch) EXPECT_EQ(r.Slot, 10u);
  // Compares two truths: the first entry is b's exactly when b has the lower seat, whichever way
  // the keys fall.
  EXPECT_EQ(batch[0].Seat == obs(b, 10).Seat, seat(b) < seat(c)) << "in roster order";
  // The oldest observation is for slot 10, so a bound of 9 leaves nothing.
  EXPECT_TRUE(cl[lowest].service->pendingSolo(roster, 9).empty());

  // Observations under another member's seat count for nobody.
  auto borrowed = sorted({entry(a, {obs(a, 12)}), member{{obs(b, 10)}, seat(c), cl[b].id()}});
  batch = cl[lowest].service->pendingSolo(borrowed, 12);
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0].Slot, 12u);
}

TEST_F(SoloKitTest, AVoterRebuildsTheBlockFromItsOwnJournal) {
  const size_t b = 1, c = 2;
  // Two journals with different oldest slots, so b can vote on slot 10 while c still has 9 to
  // settle first.
  ASSERT_TRUE(recordAt(b, 10));
  ASSERT_TRUE(recordAt(c, 9));
  // Slot 12 is now the latest completed one, which makes 13 a slot still running.
  cl.now() = SlotDone(cfg, 12);
  // Read back from the journal, since the voter compares payloads with what it recorded itself.
  capacityReport own = cl[b].service->soloReports(1).at(0);
  // Signed by c for slot 10, although c's journal holds only 9. Voter b has no way to know that
  // and accepts it on its signatures.
  capacityReport other = obs(c, 10);
  // Wallet c's vault once more, under a's seat and peer, properly signed.
  capacityReport twice = obs(c, 10);
  // Changing peer and seat alters the payload, so both signatures are made again, the host's by c
  // and the seat's by a. The report is then valid by itself, and only the repeated wallet address
  // can get it refused.
  twice.Peer = cl[0].id();
  twice.Seat = obs(0, 10).Seat;
  const auto host_sig = W('c').Sign(twice.payload()), seat_sig = W('a').Sign(twice.payload());
  twice.HostSig.assign(host_sig.begin(), host_sig.end());
  twice.SeatSig.assign(seat_sig.begin(), seat_sig.end());
  capacityReport forged = twice;
  // The host's signature does not verify under the seat's key, so this report fails before any
  // check for duplicates.
  forged.SeatSig = twice.HostSig;
  capacityReport plain = own;
  plain.Solo = false;
  struct Case {
    const char* name;
    size_t voter;
    std::vector<capacityReport> batch;
    std::string_view want;  // empty: a block
  };
  // Voter b owns the slot 10 observation, so leaving it out or changing its size to 11 GB is
  // refused. Voter c receives a batch for 10 while its own 9 is pending, and is refused for that
  // reason, whatever the batch holds.
  const Case cases[] = {
      {"its own observation and another", b, {own, other}, ""},
      {"no observation", b, {}, "invalid solo reward proposal"},
      {"its own observation left out", b, {other}, "local contributor missing from solo round"},
      {"its own observation changed",
       b,
       {obs(b, 10, 11 * kGigabyte)},
       "solo receipt does not match local journal"},
      {"a batch after its own older slot", c, {own}, "earlier solo interval is pending"},
      {"a slot still running", b, {obs(b, 13)}, "solo interval is not available"},
      {"a report that is not solo", b, {plain}, "invalid signed solo reward evidence"},
      {"a seat signature by another key", b, {own, forged}, "invalid signed solo reward evidence"},
      {"one member twice", b, {own, other, other}, "duplicate or unregistered solo contributor"},
      {"one wallet under two seats and peers",
       b,
       {other, twice},
       "duplicate or unregistered solo contributor"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto built = cl[k.voter].service->soloCandidate(k.batch);
    if (k.want.empty()) {
      ASSERT_TRUE(built) << built.error().Message();
      EXPECT_EQ(built->Slot, 10u);
      // Both lists are sorted because the test cares which hosts are paid, not their order in the
      // block.
      std::vector<std::string> hosts;
      for (const auto& h : built->VerifiedHosts) hosts.push_back(h.Address);
      std::vector<std::string> want{Addr('b'), Addr('c')};
      std::sort(want.begin(), want.end());
      std::sort(hosts.begin(), hosts.end());
      EXPECT_EQ(hosts, want);
      continue;
    }
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().Message(), k.want);
  }

  auto block = cl[b].service->soloCandidate({own, other});
  ASSERT_TRUE(block);
  // The fields are the reports, the storage flag, the block and an absent claim.
  committeeProposal p{{own, other}, true, *block, std::nullopt};
  EXPECT_TRUE(cl[b].service->verifySoloProposal(p));
  committeeProposal unflagged = p;
  // Only the storage flag differs from the accepted proposal, and the shape check refuses it
  // before any block is rebuilt.
  unflagged.Storage = false;
  EXPECT_EQ(cl[b].service->verifySoloProposal(unflagged).error().Message(),
            "unexpected operation in solo reward proposal");
  committeeProposal other_block = p;
  // A block for the right slot that pays b alone, while the attached reports also name c. The
  // rebuilt hash cannot match.
  other_block.Block = *cl[b].ledger->MakeCapacityBlock(10, {}, {{Addr('b'), 10 * kGigabyte}}, {});
  EXPECT_EQ(cl[b].service->verifySoloProposal(other_block).error().Message(),
            "solo reward differs from signed contributions");

  // Any other block at or after its oldest isolated slot waits for the solo blocks.
  committeeProposal later{{}, true, *cl[b].ledger->MakeCapacityBlock(11, {}, {}, {}), std::nullopt};
  // The proposal is for slot 11 and b's journal still holds 10. The general check must hold it
  // back, or the chain would pass slot 10 before it is paid.
  auto st = cl.loop().Run(cl[b].service->verifyCommitteeProposal(base::Context{}, later));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "earlier solo rewards await reconciliation");
}

TEST_F(SoloKitTest, TheReconnectedCommitteeSettlesIsolatedSlotsOldestFirst) {
  // The organizer saw slot 12 alone, the two others slot 10.
  for (size_t i = 0; i < cl.size(); ++i) ASSERT_TRUE(recordAt(i, i == lowest ? 12 : 10));
  // Connecting comes after the recordings, because a member with a peer records nothing.
  cl.ConnectAll();
  // The recordings leave the clock at the last member's slot, which may be 10. It must stand past
  // slot 12 for both batches to be available.
  cl.now() = SlotDone(cfg, 12);
  const uint64_t height = cl[lowest].ledger->Height();
  auto st = cl.loop().Run(cl[lowest].service->SettleCommitteeStorage(base::Context{}));
  ASSERT_TRUE(st) << st.error().Message();
  // Two blocks from a single call: one for slot 10 and one for 12. Slot 11 was seen by nobody and
  // gets none.
  ASSERT_EQ(cl[lowest].ledger->Height(), height + 2);

  auto [first, ok1] = cl[lowest].ledger->BlockAt(height + 1);
  auto [second, ok2] = cl[lowest].ledger->BlockAt(height + 2);
  ASSERT_TRUE(ok1 && ok2);
  EXPECT_EQ(first.Slot, 10u);
  EXPECT_EQ(first.VerifiedHosts.size(), 2u);
  EXPECT_EQ(second.Slot, 12u);
  // Only the organizer observed slot 12, so its own wallet is the only host paid there.
  ASSERT_EQ(second.VerifiedHosts.size(), 1u);
  EXPECT_EQ(second.VerifiedHosts[0].Address, cl.wallet(lowest).Address());
  for (size_t i = 0; i < cl.size(); ++i) {
    SCOPED_TRACE(i);
    // The other members may apply the blocks a little later, so this waits up to 100 × 50 ms, or 5
    // s.
    for (int wait = 0; wait < 100 && cl[i].ledger->Height() < height + 2; ++wait)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(cl[i].ledger->Height(), height + 2);
    // Nothing has been recorded since. The journal is empty because the ledger has moved past its
    // slots.
    EXPECT_EQ(pending(i), 0u);
  }
}

TEST_F(SoloKitTest, OneRoundSettlesAtMostEightSlotsAndTheNextGoesOn) {
  // A member other than the organizer, so the observations have to arrive through the roster.
  const size_t other = (lowest + 1) % cl.size();
  // Nine slots, one more than a single round settles.
  for (uint64_t slot = 10; slot <= 18; ++slot) ASSERT_TRUE(recordAt(other, slot));
  cl.ConnectAll();
  cl.now() = SlotDone(cfg, 18);
  const uint64_t height = cl[lowest].ledger->Height();
  // The first call settles slots 10 to 17, the second settles 18, and the third finds nothing left
  // and still succeeds.
  for (uint64_t want : {8, 9, 9}) {
    auto st = cl.loop().Run(cl[lowest].service->SettleCommitteeStorage(base::Context{}));
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(cl[lowest].ledger->Height(), height + want);
  }
  // The ninth block pays the ninth observation, so none was skipped between the two calls.
  auto [last, ok] = cl[lowest].ledger->BlockAt(height + 9);
  ASSERT_TRUE(ok);
  EXPECT_EQ(last.Slot, 18u);
  for (int wait = 0; wait < 100 && pending(other) != 0; ++wait)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(pending(other), 0u);
}

TEST_F(SoloKitTest, PriceVotesWaitForPendingSoloRewards) {
  const size_t other = (lowest + 1) % cl.size();
  // Recorded before the connection, by a member that is not the organizer, so the organizer has to
  // learn of it from its peers.
  ASSERT_TRUE(recordAt(other, 10));
  cl.ConnectAll();
  cl.now() = SlotDone(cfg, 12);
  request r;
  r.Method = "committee-submit";
  r.Transaction.emplace();
  // The vote has only a kind and a chain id, and no signature. That is enough here, because the
  // answer concerns the pending rewards and not the vote itself.
  r.Transaction->Kind = ledger::kKindPriceVote;
  r.Transaction->ChainID = cfg.ChainID;
  auto got = cl.loop().Run(cl[lowest].service->coordinate(CallContext{}, r));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "retry vote after pending solo rewards settle");
  // Refusing the vote settles nothing. The observation stays pending for a settlement round, after
  // which the vote can be sent again.
  EXPECT_EQ(pending(other), 1u);
}

}  // namespace
}  // namespace ekv::chainnet
