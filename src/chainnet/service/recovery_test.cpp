/*
 * Plays out committee outages on simulated pair chains: a few seat holders keep running, and after
 * a day on an unchanged tip the tests check whether they may make themselves the new committee.
 * The fixture stops the other members and sorts the survivors by seat, so that the first is the
 * organizer. Tests move the clock by hand and run recovery rounds one member at a time, the
 * organizer last, because it needs fresh observations from the others. Refusal cases skip the
 * organizer's round and hand a crafted request straight to a survivor's handler.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "chainnet/service/internal.hpp"
#include "chainnet/service/testing.hpp"
#include "ledger/testing.hpp"

namespace ekv::chainnet {
namespace {

using testing::Cluster;

// In seconds, the unit of the cluster clock that the tests advance by hand.
constexpr int64_t kDay = 86'400;
// The altered tips and custodies below are also 64 characters long, so a refusal comes from the
// value and not from its length.
const std::string kCustody(64, '9');
constexpr std::string_view kNoObservation = "recovery requires a matching local observation";

// A pair chain grown to `seats` seats after its first block, of which only
// the members in `up` still run; every engine holds the same custody.
class Outage {
 public:
  // The numbers in up are member indices, not seats, and may come in any order; they are sorted
  // once by seat here, and organizer() relies on that order afterwards.
  Outage(size_t seats, std::vector<size_t> up)
      : cl_({.members = seats,
             .config = ledger::testing::Pair(),
             .engine = true,
             .wallets = "abcdefg",
             .seats = seats,
             .voters = true}),
        up_(std::move(up)) {
    // Set on the members about to stop as well, so custody never tells the members apart unless a
    // test changes it.
    for (size_t i = 0; i < cl_.size(); ++i) cl_[i].engine->on_custody = [] { return kCustody; };
    for (size_t i = 0; i < cl_.size(); ++i)
      if (std::find(up_.begin(), up_.end(), i) == up_.end()) cl_.Stop(i);
    cl_.ConnectAll();
    // Lowest seat first: the organizer.
    std::sort(up_.begin(), up_.end(), [this](size_t x, size_t y) { return seat(x) < seat(y); });
  }

  Cluster& cl() { return cl_; }
  size_t organizer() const { return up_.front(); }
  const std::vector<size_t>& up() const { return up_; }
  // Member index and seat can differ, because the committee has its own order. The found flag is
  // dropped: each member holds a seat when the constructor sorts by this.
  uint16_t seat(size_t i) {
    return cl_[i].ledger->Config().CommitteeIndex(cl_.wallet(i).PublicKey()).first;
  }
  // One recovery round of one member, run on the loop until it finishes or its 25 seconds are up.
  base::Status recover(size_t i) {
    return cl_.loop().Run(
        cl_[i].service->RecoverValidators(base::WithTimeout(std::chrono::seconds(25))));
  }
  // Every survivor runs once, the organizer last, as their periods may fall.
  base::Status recoverAll() {
    // Counts down and leaves out index 0: with two survivors k becomes 1 and up_[1] runs, then the
    // test 1 > 1 ends the loop. The first failure is returned and the organizer does not run.
    for (size_t k = up_.size(); k-- > 1;)
      if (auto st = recover(up_[k]); !st) return st;
    return recover(organizer());
  }
  // The organizer's ready request as member `to` would receive it.
  request ready(size_t from, std::vector<std::string> members) {
    // Built without running the organizer's round and with an empty proof list, so a test can
    // spoil one field and leave the rest valid.
    request r;
    r.Method = "committee-outage-ready";
    r.Organizer = cl_[from].service->bindIdentity(cl_.wallet(from));
    r.ParentHash = cl_[from].ledger->Tip();
    r.Recovery = ledger::Recovery{kCustody, std::move(members), {}};
    return r;
  }
  // Calls the handler directly, which lets a test choose the sending peer independently of the
  // identity inside the request.
  response answer(size_t at, size_t from, request r) {
    return cl_.loop().Run(cl_[at].service->answerRecovery(cl_[from].id(), std::move(r)));
  }
  // In address order, as the recovery block lists its members, whereas up_ is in seat order.
  std::vector<std::string> survivors() {
    std::vector<std::string> out;
    for (size_t i : up_) out.push_back(cl_.wallet(i).Address());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Starts the outage on every survivor's voter, then lets a day pass.
  void aDayOnOneTip() {
    // These rounds only start the observation, so they must succeed without making a block; the
    // clock moves after the last of them.
    for (size_t i : up_) {
      auto st = recover(i);
      EXPECT_TRUE(st) << st.error().Message();
    }
    cl_.now() += kDay;
  }

 private:
  Cluster cl_;
  std::vector<size_t> up_;
};

// Success becomes an empty string, so one comparison checks the outcome and prints the reason when
// it fails.
std::string text(const base::Status& st) { return st ? "" : st.error().Message(); }

// Two survivors are one short of the quorum of three at both sizes. They are given as 3, 1 to show
// that the order of the list does not matter.
TEST(Recovery, TwoSurvivorsSeatThemselvesInAddressOrder) {
  for (size_t seats : {4, 5}) {
    SCOPED_TRACE(seats);
    Outage o(seats, {3, 1});
    auto& cl = o.cl();
    // Read before recovery, since the new block must name this tip as its parent.
    const std::string tip = cl[o.organizer()].ledger->Tip();
    o.aDayOnOneTip();
    ASSERT_EQ(text(o.recoverAll()), "");

    const auto want = o.survivors();
    // Each survivor's own ledger is read, as the block has to reach both and not just the
    // organizer.
    for (size_t i : o.up()) {
      ASSERT_EQ(cl[i].ledger->Height(), 2u) << "member " << i;
      auto [b, ok] = cl[i].ledger->BlockAt(2);
      ASSERT_TRUE(ok);
      ASSERT_TRUE(b.Recovery);
      EXPECT_EQ(b.PreviousHash, tip);
      EXPECT_EQ(b.Recovery->Custody, kCustody);
      EXPECT_EQ(b.Recovery->Members, want);
      ASSERT_EQ(b.Recovery->Proofs.size(), want.size());
      // Proofs run parallel to Members: proof k must carry the key of member k.
      for (size_t k = 0; k < want.size(); ++k)
        EXPECT_EQ(wallet::AddressFromPublicKey(b.Recovery->Proofs[k].PublicKey), want[k]);
      EXPECT_EQ(cl[i].ledger->Config().addresses(), want) << "the survivors are the committee";
    }
  }
}

// Having nothing to recover is not an error: each round returns success and the chain stays at its
// first block. One survivor of five is too few, while three of five are still a quorum and need no
// recovery.
TEST(Recovery, NothingBelowAQuorumOfThreeOrOutsideTheSurvivorRange) {
  struct Case {
    const char* name;
    size_t seats;
    std::vector<size_t> up;
  };
  const Case cases[] = {
      {"two seats", 2, {0}},
      {"three seats, quorum 2", 3, {0, 2}},
      {"one survivor of five", 5, {2}},
      {"three survivors of five, a quorum", 5, {0, 2, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outage o(c.seats, c.up);
    auto& cl = o.cl();
    const bool inert = c.seats < 4;  // quorum 2: nothing to recover
    o.aDayOnOneTip();
    EXPECT_EQ(text(o.recoverAll()), "");
    for (size_t i : o.up()) {
      EXPECT_EQ(cl[i].ledger->Height(), 1u);
      // The height cannot tell a recovery that was given up from one never tried, so the small
      // networks are also checked for opened streams.
      if (inert) {
        EXPECT_EQ(cl[i].node->opened, 0) << "an inert network asks nobody";
      }
    }
  }
}

// Each case spoils one part of a request that would otherwise be backed. The observation still
// counts at 89 seconds and no longer at 91.
TEST(Recovery, SurvivorsBackOnlyTheirOwnFreshObservation) {
  Outage o(5, {0, 4});
  auto& cl = o.cl();
  const size_t org = o.organizer();
  const size_t other = o.up()[1];
  o.aDayOnOneTip();
  // The round after the day gives this survivor a fresh observation, and the ages below count from
  // here.
  ASSERT_TRUE(o.recover(other));
  const int64_t recorded = cl.now().load();
  const auto members = o.survivors();

  auto tip_moved = o.ready(org, members);
  tip_moved.ParentHash = std::string(64, 'e');
  // The same two addresses in reverse: the order alone is enough for a refusal.
  auto swapped = o.ready(org, {members[1], members[0]});
  auto stranger = o.ready(org, members);
  stranger.Recovery->Members[1] = cl.wallet(2).Address();
  // Sorted again, so that the foreign address is the cause of the refusal and not a broken order.
  std::sort(stranger.Recovery->Members.begin(), stranger.Recovery->Members.end());
  auto custody = o.ready(org, members);
  custody.Recovery->Custody = std::string(64, '8');
  auto proofs = o.ready(org, members);
  proofs.Recovery->Proofs.push_back(ledger::RecoveryProof{});
  auto alone = o.ready(org, {members[0]});
  auto no_organizer = o.ready(org, members);
  no_organizer.Organizer.reset();
  struct Case {
    const char* name;
    size_t from;
    request r;
    int64_t after;
  };
  // All but the last are asked one second after the observation, so age cannot be what refuses
  // them.
  const Case cases[] = {
      {"another tip", org, tip_moved, 1},
      {"organizer second", org, swapped, 1},
      {"one address differs", org, stranger, 1},
      {"another custody", org, custody, 1},
      {"proofs already attached", org, proofs, 1},
      {"a single survivor", org, alone, 1},
      {"no organizer identity", org, no_organizer, 1},
      {"identity of another peer", other, o.ready(org, members), 1},
      {"91 s after the observation", org, o.ready(org, members), 91},
  };
  for (const auto& c : cases) {
    // Set from the recorded time, not added to the clock, so the cases do not build on each other.
    cl.now() = recorded + c.after;
    EXPECT_EQ(o.answer(other, c.from, c.r).Error, kNoObservation) << c.name;
  }
  // The clock steps back from 91 to 89 seconds. That the untouched request now passes also shows
  // that the refusals did not use up the observation.
  cl.now() = recorded + 89;
  auto fresh = o.answer(other, org, o.ready(org, members));
  EXPECT_EQ(fresh.Error, "");
  EXPECT_EQ(fresh.Accepted, cl[org].ledger->Tip());

  // The organizer asking too late gets no journal to back it.
  cl.now() = recorded + 91;
  EXPECT_EQ(text(o.recover(org)), "waiting for all recovery journals");
  EXPECT_EQ(cl[other].ledger->Height(), 1u);
}

// Too many connected peers or a reachable quorum each end the outage, and a request backed a
// moment earlier is then refused.
TEST(Recovery, ACrowdOrAQuorumClearsTheObservation) {
  Outage o(5, {1, 3});
  auto& cl = o.cl();
  const size_t org = o.organizer();
  const size_t other = o.up()[1];
  o.aDayOnOneTip();
  ASSERT_TRUE(o.recover(other));
  // Backed at first, so the refusal that follows can only come from the crowd.
  ASSERT_EQ(o.answer(other, org, o.ready(org, o.survivors())).Error, "");

  // More than 2,048 connected peers: no outage, and the voter starts over.
  cl[other].node->phantoms = 2'049;
  ASSERT_TRUE(o.recover(other));
  EXPECT_EQ(o.answer(other, org, o.ready(org, o.survivors())).Error, kNoObservation);
  cl[other].node->phantoms = 0;
  ASSERT_TRUE(o.recover(other));
  EXPECT_EQ(o.answer(other, org, o.ready(org, o.survivors())).Error, kNoObservation)
      << "the outage is a new one, not a day old";

  // A day later the two see it again, until a third member answers.
  cl.now() += kDay;
  ASSERT_TRUE(o.recover(other));
  ASSERT_EQ(o.answer(other, org, o.ready(org, o.survivors())).Error, "");
  // With member 0 back, three of the five seats run, which is a quorum again.
  cl.Restart(0);
  cl.ConnectAll();
  ASSERT_TRUE(o.recover(other));
  EXPECT_EQ(o.answer(other, org, o.ready(org, o.survivors())).Error, kNoObservation);
  EXPECT_EQ(cl[other].ledger->Height(), 1u);
}

// The organizer needs a custody of its own before it asks, and then a survivor who holds the same
// one; the two failures have different messages.
TEST(Recovery, OrganizerWithoutCustodyOrSignaturesMakesNoBlock) {
  Outage o(5, {0, 2});
  auto& cl = o.cl();
  const size_t org = o.organizer();
  const size_t other = o.up()[1];
  o.aDayOnOneTip();
  cl[org].engine->on_custody = nullptr;
  ASSERT_TRUE(o.recover(other));
  EXPECT_EQ(text(o.recover(org)), "custody not synchronized");

  // A survivor whose custody differs confirms nothing.
  cl[org].engine->on_custody = [] { return std::string(64, '7'); };
  // This survivor still observes kCustody, while the organizer is about to ask with another value.
  ASSERT_TRUE(o.recover(other));
  EXPECT_EQ(text(o.recover(org)), "waiting for all recovery journals");
  for (size_t i : o.up()) EXPECT_EQ(cl[i].ledger->Height(), 1u);
}

}  // namespace
}  // namespace ekv::chainnet
