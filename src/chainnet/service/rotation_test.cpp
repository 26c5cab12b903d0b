/*
 * Runs validator handovers on small clusters and checks the resulting height, seats and rotation
 * block, after testing the standby list and the choice of the outgoing seat alone. Handover brings
 * all ledgers to one common state at height 1, with equal proof records and one custody digest. A
 * test then changes a single thing, such as one engine's on_custody, a router or an account,
 * before it calls RotateValidators. Unless a test moves the tip itself, a height still at 1 shows
 * that nothing was certified. Later tests call the vote check, the standby's answer and the
 * custody lock directly to tell their refusals apart.
 */
#include "chainnet/committee/rotation.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "chainnet/service/testing.hpp"
#include "ledger/internal.hpp"
#include "ledger/rotation.hpp"

namespace ekv::chainnet {
namespace {

using ledger::testing::Hash64;
using testing::Cluster;
using testing::TestWallet;

// The digest all fake engines report by default. Tests use Hash64('6') for custody that differs
// and an empty string for custody that is not ready.
const std::string kRotationCustody = Hash64('5');

// Writes i into the first two key bytes, low byte first, so values up to 65535 give different peer
// IDs; 300 becomes the bytes 44 and 1. The bytes merely have to encode as an ID, since nothing is
// signed with them.
std::string peerOf(int i) {
  base::Bytes key(32, 0);
  key[0] = static_cast<uint8_t>(i);
  key[1] = static_cast<uint8_t>(i >> 8);
  return libp2p::PeerId::FromEd25519(key).ToString();
}

// Needed because the organizer's call can return before the other members have applied the block.
// It tests the condition every 20 ms and gives up after 10 seconds, so a lost block fails the test
// instead of hanging it.
bool rotationWaitUntil(const std::function<bool()>& cond) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

TEST(StandbyList, EvictsTheLongestSeenAndDropsStaleOrUnreachablePeers) {
  const auto t0 = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  auto peer = peerOf;
  standbyList list;
  // Peers 0 to 23 fill the list, one second apart, so each has its own age and a 25th must push
  // one out.
  for (int i = 0; i < 24; ++i) list.remember(peer(i), t0 + std::chrono::seconds(i));
  list.remember(peer(0), t0 + std::chrono::seconds(30));  // seen again: the oldest is now 1
  list.remember(peer(24), t0 + std::chrono::seconds(31));
  auto all = [](const std::string&) { return true; };
  // At 31 s the oldest peer left, peer 2, is 29 s old, so nothing is stale yet and this count
  // shows the capacity alone.
  auto fresh = list.fresh(t0 + std::chrono::seconds(31), all);
  EXPECT_EQ(fresh.size(), 24u);
  EXPECT_EQ(std::count(fresh.begin(), fresh.end(), peer(1)), 0) << "evicted";
  EXPECT_EQ(std::count(fresh.begin(), fresh.end(), peer(0)), 1);

  // 180 s old (peer 3) is still fresh, 181 s (peer 2) is not; an
  // unreachable peer goes too.
  fresh = list.fresh(t0 + std::chrono::seconds(183),
                     [&](const std::string& p) { return p != peer(5); });
  std::sort(fresh.begin(), fresh.end());
  // Peer 0 counts from its second sighting at 30 s, which makes it 153 s old here. Both lists are
  // sorted because the order of fresh is not what this step checks.
  std::vector<std::string> want = {peer(0), peer(3), peer(4)};
  for (int i = 6; i <= 24; ++i) want.push_back(peer(i));
  std::sort(want.begin(), want.end());
  EXPECT_EQ(fresh, want);

  const auto later = t0 + std::chrono::seconds(1'000);
  // This entry has age 0, so staleness cannot explain its absence; the others were last seen at
  // least 969 s earlier.
  list.remember("not-a-peer", later);
  EXPECT_EQ(list.fresh(later, all).size(), 0u) << "the rest went stale, the bad ID is dropped";
}

TEST(OutgoingSeat, FirstSilentSeatElseTheTipsPick) {
  const std::vector<std::string> active = {"s0", "s1", "s2", "s3"};
  // All members share the id "p": the choice has to rest on the seat numbers that answered.
  auto roster = [](std::vector<uint16_t> seats) {
    std::vector<member> out;
    for (uint16_t s : seats) out.push_back(member{{}, s, "p"});
    return out;
  };
  // First bytes of SHA-256 over the tips' text, from hashlib: "1"x64 gives
  // 49, "a"x64 gives 255, "0"x64 gives 96.
  struct Case {
    std::vector<uint16_t> answered;
    char tip;
    std::string out;
  };
  // With seats 1 and 2 answering, 0 and 3 are silent and the lower one goes. With all four
  // answering, the tip's first hash byte modulo 4 decides: 49 gives seat 1, 255 gives seat 3 and
  // 96 gives seat 0.
  for (const Case& k :
       {Case{{0, 1, 3}, '1', "s2"}, Case{{1, 2}, '1', "s0"}, Case{{0, 1, 2, 3}, '1', "s1"},
        Case{{0, 1, 2, 3}, 'a', "s3"}, Case{{0, 1, 2, 3}, '0', "s0"}}) {
    EXPECT_EQ(outgoingSeat(active, roster(k.answered), Hash64(k.tip)), k.out) << k.tip;
  }
}

// The pair network's founders a and b with standbys c, d and e that have
// proven long enough, all on one tip, holding the same custody.
struct Handover {
  explicit Handover(size_t members = 5, ledger::Config profile = ledger::testing::Pair())
      : cl({.members = members,
            .config = profile,
            .engine = true,
            .wallets = "abcdefg",
            .voters = true}) {
    const ledger::Config& cfg = profile;
    // One certified block on all ledgers gives them the same tip, at height 1, which the
    // candidacies are then signed for. A successful first rotation is therefore block 2.
    const ledger::Block first = testing::CertifiedChain(cfg, 1, 0)[0];
    for (size_t i = 0; i < cl.size(); ++i) {
      EXPECT_TRUE(cl[i].ledger->ApplyBlock(first, cl.now()));
      ledger::State& s = ledger::LedgerTestAccess::state(*cl[i].ledger);
      // The proof records are written straight into the state, past the blocks, so each ledger
      // must get the same values or the members would judge the standbys differently. Every
      // account has 60 rounds from slot 0 to 360, its last proof 60 slots before slot 420. Sixty
      // rounds is just enough: a later test shows that 59 is not.
      s.LastSlot = 420;
      for (size_t w = 0; w < cl.size(); ++w) {
        ledger::Account& a = s.Accounts[cl.wallet(w).Address()];
        a.Welcomed = true;
        a.rounds = 60;
        a.firstProof = 0;
        a.lastProof = 360;
      }
      cl[i].engine->on_custody = [] { return kRotationCustody; };
      // A standby needs a committee signer too, because answerCandidacy refuses when
      // committeeSigner() is null.
      if (!cfg.CommitteeIndex(cl.wallet(i).PublicKey()).second) cl.enableVoter(i, cl.wallet(i));
      // The holder of seat 0 is the one expected to organize. The founders are members 0 and 1,
      // which is why tests reach the other one as 1 - organizer.
      if (cfg.CommitteeIndex(cl.wallet(i).PublicKey()) == std::make_pair(uint16_t{0}, true))
        organizer = i;
    }
    // Unconnected standbys would be neither polled nor accepted by checkHandover.
    cl.ConnectAll();
  }

  Service& org() { return *cl[organizer].service; }
  base::Status rotate() { return cl.loop().Run(org().RotateValidators(base::Context{})); }
  // Sorted, so that the result can be compared directly with the seats of a rotated committee.
  std::vector<std::string> addresses(std::vector<size_t> members) {
    std::vector<std::string> out;
    for (size_t m : members) out.push_back(cl.wallet(m).Address());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Member i answers candidacy polls with what make builds from the parent.
  void fakeCandidate(size_t i, std::function<ledger::Candidate(const std::string&)> make) {
    // Replaces the member's whole routing, so other requests must be refused here as well; the
    // member then simply does not count as voting. make is captured by value because the router
    // outlives this call.
    ServiceTestAccess::SetRouter(
        *cl[i].service, [make](base::Context, std::string, request r) -> base::Task<response> {
          response out;
          if (r.Method == "committee-candidate") {
            out.Candidate = make(r.ParentHash);
          } else {
            out.Error = "peer is not voting";
          }
          co_return out;
        });
  }

  Cluster cl;
  size_t organizer = 0;
};

class Rotation : public ::testing::Test, public Handover {};

// Members 2, 3 and 4 are the three standbys; all are taken at once and both founders give up their
// seats.
TEST_F(Rotation, FoundingHandoverSeatsEveryStandbySortedByAddress) {
  ASSERT_TRUE(rotate());
  const auto want = addresses({2, 3, 4});
  for (size_t i = 0; i < cl.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(rotationWaitUntil([&] { return cl[i].ledger->Height() == 2; }));
    EXPECT_EQ(cl[i].ledger->Config().addresses(), want);
  }
  const ledger::Block b = cl[2].ledger->BlockAt(2).first;
  ASSERT_TRUE(b.Rotation);
  // Remove stays empty although both founders leave: it names a seat that is exchanged singly, and
  // a founding handover replaces the whole committee.
  EXPECT_TRUE(b.Rotation->Remove.empty());
  std::vector<std::string> order;
  for (const auto& c : b.Rotation->Candidates) order.push_back(ledger::CandidateAddress(c));
  // The block lists the candidates by address, wherever the tip made the selection start.
  EXPECT_EQ(order, want);
  EXPECT_EQ(cl[organizer].service->committeeVoter(), nullptr) << "the founders left";
  EXPECT_NE(cl[2].service->committeeVoter(), nullptr);
}

TEST(LaterRotation, ASilentReplaceableSeatMakesRoomForOneSuccessor) {
  Handover h(6);
  Cluster& cl = h.cl;
  // With a different digest f is dropped from the first handover, so c, d and e take the seats and
  // f is still a standby for the second one.
  cl[5].engine->on_custody = [] { return Hash64('6'); };  // f is not ready yet
  ASSERT_TRUE(h.rotate());
  for (size_t i = 0; i < cl.size(); ++i)
    ASSERT_TRUE(rotationWaitUntil([&] { return cl[i].ledger->Height() == 2; })) << i;
  const std::vector<std::string> active = cl[0].ledger->Config().addresses();
  ASSERT_EQ(active, h.addresses({2, 3, 4}));
  // The address must belong to one of the cluster's wallets, since the loop stops at nothing else.
  auto memberOf = [&](const std::string& address) {
    size_t i = 0;
    while (cl.wallet(i).Address() != address) ++i;
    return i;
  };
  // Seats follow the address order, so active[0] is seat 0 and has to organize; RotateValidators
  // on any other member would return without a block while seat 0 answers.
  const size_t first = memberOf(active[0]), silent = memberOf(active[1]);

  // 360 slots on, seat 1 has stopped proving and does not answer; f caught up.
  for (size_t i = 0; i < cl.size(); ++i) {
    ledger::State& s = ledger::LedgerTestAccess::state(*cl[i].ledger);
    s.LastSlot = 780;
    // The silent member's last proof stays at 360, now 420 slots behind instead of 60, while the
    // rest are level with slot 780.
    for (size_t w = 0; w < cl.size(); ++w)
      s.Accounts[cl.wallet(w).Address()].lastProof = w == silent ? 360 : 780;
  }
  cl[5].engine->on_custody = [] { return kRotationCustody; };
  cl.Stop(silent);
  // Two of three seats answer, so the roster is shorter than the committee. The organizer then
  // looks through the missing seats, finds seat 1 replaceable and takes exactly one candidate.
  ASSERT_TRUE(cl.loop().Run(cl[first].service->RotateValidators(base::Context{})));
  ledger::Ledger& l = *cl[first].ledger;
  ASSERT_EQ(l.Height(), 3u);
  const ledger::Block b = l.BlockAt(3).first;
  ASSERT_TRUE(b.Rotation);
  EXPECT_EQ(b.Rotation->Remove, active[1]);
  ASSERT_EQ(b.Rotation->Candidates.size(), 1u);
  EXPECT_EQ(ledger::CandidateAddress(b.Rotation->Candidates[0]), cl.wallet(5).Address());
  // The successor takes no fixed position: the seats are the remaining addresses plus the new one,
  // sorted again.
  std::vector<std::string> want = {active[0], active[2], cl.wallet(5).Address()};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(l.Config().addresses(), want);
}

TEST(OpenRotation, ThreeFoundersHandOverToExactlyFourSuccessors) {
  ledger::Config open = testing::CommitteeV3();
  open.ChainID = std::string(ledger::kOpenPrefix) + "rotation";
  // Seven members give three founders, 0 to 2, and four standbys, 3 to 6, which is just the number
  // a committee of three needs.
  Handover h(7, open);
  Cluster& cl = h.cl;
  // Four targets are enough to start the poll, but the differing digest leaves three accepted, so
  // the call returns Ok without proposing.
  cl[6].engine->on_custody = [] { return Hash64('6'); };
  ASSERT_TRUE(h.rotate());
  EXPECT_EQ(cl[h.organizer].ledger->Height(), 1u) << "three candidates are not enough";

  cl[6].engine->on_custody = [] { return kRotationCustody; };
  ASSERT_TRUE(h.rotate());
  ledger::Ledger& l = *cl[h.organizer].ledger;
  ASSERT_EQ(l.Height(), 2u);
  const ledger::Block b = l.BlockAt(2).first;
  ASSERT_TRUE(b.Rotation);
  // With four successors taken, outgoingSeat is not asked and no single seat is named.
  EXPECT_TRUE(b.Rotation->Remove.empty());
  EXPECT_EQ(l.Config().addresses(), h.addresses({3, 4, 5, 6}));
}

// Member 4 sends the misfit while c and d answer properly. Two sound candidates suffice for a
// founding handover, so it goes through and the final seats show exactly who was dropped.
TEST_F(Rotation, MisfitCandidaciesAreIgnored) {
  const ledger::Config cfg = ledger::testing::Pair();
  // The candidacies are made with this cluster's IDs but sent in a fresh one, so member 4 needs
  // the same ID in both; otherwise the peer check alone would drop each case and hide the check it
  // aims at.
  const std::string fake = cl[4].id(), other = cl[2].id();
  const wallet::Wallet& e = cl.wallet(4);
  const wallet::Wallet& founder = cl.wallet(1 - organizer);
  struct Case {
    const char* name;
    std::function<ledger::Candidate(const std::string&)> make;
  };
  const Case cases[] = {
      {"custody differs by one character",
       [&](const std::string& p) {
         std::string custody = kRotationCustody;
         custody.back() = '6';
         return ledger::NewCandidate(&e, p, fake, cfg, {custody});
       }},
      {"another peer's ID",
       [&](const std::string& p) {
         return ledger::NewCandidate(&e, p, other, cfg, {kRotationCustody});
       }},
      {"a seated key",
       [&](const std::string& p) {
         return ledger::NewCandidate(&founder, p, fake, cfg, {kRotationCustody});
       }},
      {"signed for another parent",
       [&](const std::string&) {
         return ledger::NewCandidate(&e, Hash64('9'), fake, cfg, {kRotationCustody});
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // A finished handover changes the seats, so each case starts from a new cluster.
    Handover fresh;
    fresh.fakeCandidate(4, k.make);
    ASSERT_TRUE(fresh.rotate());
    EXPECT_EQ(fresh.cl[fresh.organizer].ledger->Config().addresses(), fresh.addresses({2, 3}));
  }
}

TEST_F(Rotation, TooFewCandidatesOrAMovingTipProposeNothing) {
  // Only one standby still holds this custody: a founding handover needs two.
  cl[3].engine->on_custody = [] { return Hash64('6'); };
  // d answers with the wrong digest and e with an error, which leaves c as the one accepted
  // candidate against the two needed.
  cl[4].engine->on_custody = [] { return std::string(); };
  ASSERT_TRUE(rotate());
  EXPECT_EQ(cl[organizer].ledger->Height(), 1u);

  // The tip moves while the standbys answer.
  cl[3].engine->on_custody = cl[4].engine->on_custody = [] { return kRotationCustody; };
  ledger::Ledger& l = *cl[organizer].ledger;
  // The competing block is made and sealed beforehand, so the callback below has nothing left to
  // do but apply it.
  auto next = l.MakeBlock(421, {}, {});
  ASSERT_TRUE(next) << next.error().Message();
  ledger::testing::Seal(l.Config(), *next);
  std::atomic<bool> moved{false};
  const int64_t now = cl.now();
  // Called while c answers the poll, this moves the organizer's ledger and not c's own. c
  // therefore still signs for the old tip, and the organizer notices the change after the poll.
  // The atomic exchange applies the block once, however often and on whichever thread the digest
  // is asked for.
  cl[2].engine->on_custody = [&] {
    if (!moved.exchange(true)) {
      EXPECT_TRUE(l.ApplyBlock(*next, now));
    }
    return kRotationCustody;
  };
  ASSERT_TRUE(rotate());
  EXPECT_TRUE(moved);
  EXPECT_EQ(l.Height(), 2u);
  // Height 2 comes from the block applied in the callback, so the missing Rotation is what proves
  // that no handover was made.
  EXPECT_FALSE(l.BlockAt(2).first.Rotation);
  EXPECT_EQ(l.Config().addresses(), ledger::testing::Pair().CommitteeAddresses);
}

// Holding the gate stands for a settlement in progress. The deferred call returns Ok and leaves
// nothing behind, so the same call succeeds once the gate is free.
TEST_F(Rotation, ABusyProposerGateDefersTheHandover) {
  coordinatorGate& gate = ServiceTestAccess::ProposerGate(org());
  ASSERT_TRUE(gate.TryLock());
  ASSERT_TRUE(rotate());
  EXPECT_EQ(cl[organizer].ledger->Height(), 1u);
  gate.Unlock();
  ASSERT_TRUE(rotate());
  EXPECT_EQ(cl[organizer].ledger->Config().addresses(), addresses({2, 3, 4}));
}

TEST_F(Rotation, OnlyTheLowestAnsweringSeatOrganizes) {
  // Both calls end quietly: the other founder is not first in its roster, and member 2 has no
  // seat. The organizer, by contrast, gets past these checks and reports missing custody as an
  // error.
  ASSERT_TRUE(cl.loop().Run(cl[1 - organizer].service->RotateValidators(base::Context{})));
  ASSERT_TRUE(cl.loop().Run(cl[2].service->RotateValidators(base::Context{})));
  for (size_t i = 0; i < cl.size(); ++i) EXPECT_EQ(cl[i].ledger->Height(), 1u) << i;
  cl[organizer].engine->on_custody = [] { return std::string(); };
  auto st = rotate();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "custody not ready for handover");
}

TEST_F(Rotation, HandoverCheckNeedsTheSameCustodyAndAConnectionToEverySuccessor) {
  const ledger::Config cfg = ledger::testing::Pair();
  Service& member = *cl[1 - organizer].service;
  const std::string tip = cl[0].ledger->Tip();
  auto block = [&](std::vector<std::pair<size_t, std::string>> who) {
    // checkHandover reads nothing but the Rotation, so the block needs no height, parent or
    // approvals.
    ledger::Block b;
    b.Rotation.emplace();
    for (auto& [i, peer] : who)
      b.Rotation->Candidates.push_back(
          ledger::NewCandidate(&cl.wallet(i), tip, peer, cfg, {kRotationCustody}));
    return b;
  };
  // A well-formed ID that belongs to nobody in the cluster: it passes parsing and fails on the
  // connection, while "peer" already fails on parsing.
  const std::string stranger = peerOf(99);
  struct Case {
    const char* name;
    ledger::Block b;
    std::string error;
  };
  const Case cases[] = {
      {"both connected", block({{2, cl[2].id()}, {3, cl[3].id()}}), ""},
      {"no rotation", ledger::Block{}, "handover requires replicated custody"},
      {"one not connected", block({{2, cl[2].id()}, {3, stranger}}), "candidate not connected"},
      {"an undecodable peer", block({{2, "peer"}}), "candidate not connected"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto st = cl.loop().Run(member.checkHandover(k.b));
    // An empty expected error stands for success.
    EXPECT_EQ(st ? std::string() : st.error().Message(), k.error);
  }
  // The candidates stay as they were and the member's own digest changes, which shows that it
  // measures them against its own custody.
  cl[1 - organizer].engine->on_custody = [] { return Hash64('6'); };
  auto st = cl.loop().Run(member.checkHandover(cases[0].b));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "candidate custody not synchronized");
  cl[1 - organizer].engine->on_custody = [] { return std::string(); };
  st = cl.loop().Run(member.checkHandover(cases[0].b));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "cannot verify local custody");

  // Through the vote: a member that does not hold the successors' custody
  // refuses, and the founders stay.
  ASSERT_FALSE(rotate());
  // The other founder's digest is still empty from the step above, so its own handover check
  // fails.
  EXPECT_EQ(cl[organizer].ledger->Height(), 1u);
}

TEST_F(Rotation, CandidacyAnswers) {
  Service& standby = *cl[2].service;
  const std::string tip = cl[2].ledger->Tip();
  const std::string asker = cl[organizer].id();
  // Calls the handler directly, which lets a case name any sending peer, including one the
  // identity was not bound to.
  auto ask = [&](std::optional<Identity> organizer, std::string parent, std::string peer) {
    request r;
    r.Method = "committee-candidate";
    r.Organizer = std::move(organizer);
    r.ParentHash = std::move(parent);
    return cl.loop().Run(standby.answerCandidacy(std::move(peer), std::move(r)));
  };
  // Bound by the organizer's service, so it carries that node's peer ID and verifies for that
  // sender alone.
  const Identity seat = org().bindIdentity(cl.wallet(organizer));
  struct Case {
    const char* name;
    std::optional<Identity> organizer;
    std::string parent, peer, error;
  };
  // Each case passes the checks before its own. Wallet 3, for instance, is bound to the right peer
  // and so gets past the identity check, then fails for want of a seat.
  const Case cases[] = {
      {"no organizer", std::nullopt, tip, asker,
       "candidate request requires an authenticated organizer"},
      {"organizer of another peer", seat, tip, cl[3].id(),
       "candidate request requires an authenticated organizer"},
      {"organizer without a seat", org().bindIdentity(cl.wallet(3)), tip, asker,
       "candidate request requires an active validator"},
      {"another parent", seat, Hash64('9'), asker, "standby not eligible at this parent"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(ask(k.organizer, k.parent, k.peer).Error, k.error);
  }
  // A founder is no standby.
  request r;
  r.Method = "committee-candidate";
  r.Organizer = seat;
  r.ParentHash = tip;
  // Its key is already in the committee, which refuses it though the parent and the asker are
  // right.
  EXPECT_EQ(cl.loop().Run(cl[1 - organizer].service->answerCandidacy(asker, r)).Error,
            "standby not eligible at this parent");

  cl[2].engine->on_custody = [] { return std::string(); };
  // The parent still matches, so this refusal comes from the empty digest and has a different text
  // from the eligibility one.
  EXPECT_EQ(ask(seat, tip, asker).Error, "standby state unavailable");
  cl[2].engine->on_custody = [] { return kRotationCustody; };
  const response ok = ask(seat, tip, asker);
  ASSERT_TRUE(ok.Candidate) << ok.Error;
  EXPECT_EQ(ok.Candidate->PeerID, cl[2].id());
  EXPECT_EQ(ok.Candidate->Custody, kRotationCustody);
  EXPECT_TRUE(ledger::VerifyCandidate(*ok.Candidate, cl[2].ledger->Config(), tip));
}

TEST_F(Rotation, StandbysThatCopyCustodyArePolledFirst) {
  auto sync = [&](size_t i) {
    return cl.loop().Run(cl[i].service->SyncCommitteeLeases(base::Context{}));
  };
  // d has not proven long enough: it asks nobody.
  ledger::State& s = ledger::LedgerTestAccess::state(*cl[3].ledger);
  // One round short of the 60 set by the fixture.
  s.Accounts[cl.wallet(3).Address()].rounds = 59;
  ASSERT_TRUE(sync(3));
  for (size_t i : {0, 1}) {
    auto& e = *cl[i].engine;
    EXPECT_TRUE(e.custodyList(e.heads_after).empty()) << i;
  }
  ASSERT_TRUE(sync(4));
  for (size_t i : {0, 1}) {
    auto& e = *cl[i].engine;
    EXPECT_EQ(e.custodyList(e.heads_after).size(), 1u) << i;
  }
  auto roster = cl.loop().Run(org().committeeRoster(base::Context{}, false));
  ASSERT_EQ(roster.size(), 2u);
  // The two founders are in the roster and thus left out. e comes from the remembered standbys and
  // goes first; c and d are merely connected and follow.
  auto targets = org().rotationTargets(roster);
  ASSERT_EQ(targets.size(), 3u);
  EXPECT_EQ(targets.front().id, cl[4].id());
}

TEST_F(Rotation, APendingRotationBlocksCustodyChanges) {
  Service& member = *cl[organizer].service;
  // Shows that nothing blocks a change beforehand, so the refusal at the end must come from the
  // accepted rotation.
  ASSERT_TRUE(member.beginCustodyChange());
  member.endCustodyChange();

  // The voters promise and this one accepts a rotation for the next block.
  ledger::Rotation r;
  const ledger::Config cfg = cl[organizer].ledger->Config();
  const std::string tip = cl[organizer].ledger->Tip();
  for (size_t i : {2, 3}) {
    r.Candidates.push_back(
        ledger::NewCandidate(&cl.wallet(i), tip, cl[i].id(), cfg, {kRotationCustody}));
  }
  // The same address order RotateValidators gives its candidates.
  std::sort(r.Candidates.begin(), r.Candidates.end(), [](const auto& x, const auto& y) {
    return ledger::CandidateAddress(x) < ledger::CandidateAddress(y);
  });
  auto made = cl[organizer].ledger->MakeRotationBlock(r, cl.now());
  ASSERT_TRUE(made) << made.error().Message();
  ledger::Block b = *made;
  for (char w : ledger::testing::SeatWallets(cfg))
    b.Approvals.push_back(ledger::testing::Approve(cfg, b, w));
  const uint64_t ballot = cfg.ballotStride();
  std::vector<ledger::Promise> promises;
  // Accept is handed the promises for this ballot, so both founders have to prepare the same
  // height, parent and ballot first.
  for (size_t i : {size_t{0}, size_t{1}}) {
    auto p = cl[i].service->committeeVoter()->Prepare(b.Height, tip, ballot);
    ASSERT_TRUE(p) << p.error().Message();
    promises.push_back(p->Promise);
  }
  auto vote = member.committeeVoter()->Accept(b, cl.now(), ballot, promises);
  ASSERT_TRUE(vote) << vote.error().Message();

  // The lock itself is free; what refuses is the voter's pending rotation. The other founder has
  // promised but accepted nothing, so it may still change custody.
  EXPECT_FALSE(member.beginCustodyChange());
  Service& other = *cl[1 - organizer].service;
  ASSERT_TRUE(other.beginCustodyChange()) << "the other member accepted nothing";
  other.endCustodyChange();
}

}  // namespace
}  // namespace ekv::chainnet
