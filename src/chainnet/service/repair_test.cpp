/*
 * Exercises the standby side of repair over in-process clusters, with fake engines and node
 * holdings in place of real storage. One fixture lets member 0 ask standby hosts what they hold,
 * the other lets it ask seats to admit a standby copy. Callbacks read the fixtures' fields when
 * they are called, so a test changes a field and asks again without rebuilding the cluster. Forged
 * answers are injected by replacing a member's router.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "chainnet/mail/parcel_ids.hpp"
#include "chainnet/service/testing.hpp"
#include "rewards/testing.hpp"

namespace ekv::chainnet {
namespace {

using ledger::testing::Addr;
using ledger::testing::Pub;
using ledger::testing::W;
using rewards::testing::Hex64;
using testing::Cluster;
using testing::Voters;

const std::string kRepairLease = Hex64(7);

// Room for 64 digits and the terminator. The index is zero-padded in lower-case hex, so 10 gives
// 63 zeros and an a.
std::string nthHash(size_t i) {
  char buf[65];
  std::snprintf(buf, sizeof buf, "%064zx", i);
  return buf;
}

// The hashes are distinct, so a set built from n locations has n entries.
std::vector<rewards::Assignment> locations(size_t n, const std::string& peer) {
  std::vector<rewards::Assignment> out(n);
  for (size_t i = 0; i < n; ++i) {
    out[i].Hash = nthHash(i);
    out[i].PeerID = peer;
  }
  return out;
}

// A free coroutine that takes the response by value: it lives in the coroutine's frame and does
// not depend on the router lambda that made it.
base::Task<response> answerWith(response r) { co_return r; }

// Member 1 (seat a) is the standby host of the lease of wallet b (member 0);
// member 2 (seat c) holds no voter.
class Standby : public ::testing::Test {
 protected:
  Standby()
      : cl({.members = 3, .config = ledger::testing::Keys(), .engine = true, .wallets = "bac"}) {
    // Only member 1 gets a voter, so member 2 refuses even a request that is valid in itself.
    voters.enable(cl, 1, W('a'));
    initial.ID = kRepairLease;
    initial.OwnerPublicKey = Pub('b');
    initial.StandbyPeers = {cl[1].id()};
    initial.Assignments = {rewards::testing::Copy(1, 10, 5), rewards::testing::Copy(2, 10, 6)};
    // Reads the fixture's lease at each call, so a test that edits it changes the evidence at
    // once. Another id gives empty evidence and false.
    cl[1].engine->on_evidence = [this](const std::string& id) {
      rewards::LeaseEvidence e;
      if (id == kRepairLease) e.Initial = initial;
      return std::pair{e, id == kRepairLease};
    };
  }
  // Goes through StandbyCopies, which turns each failure into no value; ask() below is for tests
  // that need the refusal's text.
  std::optional<std::set<std::string>> copies(size_t standby, std::string lease = kRepairLease) {
    return cl.loop().Run(
        cl[0].service->StandbyCopies(base::Context{}, cl[standby].id(), std::move(lease)));
  }
  // Sends a prepared request past the client-side checks, so that malformed ones reach the host.
  std::string ask(size_t to, request r) {
    return cl.loop()
        .Run(cl[0].service->call(base::Context{}, cl[to].id(), std::move(r)))
        .first.Error;
  }
  // Bound to wallet b, the lease's owner, and to member 0, the peer that sends it.
  request locationsRequest(std::string lease = kRepairLease) {
    request r;
    r.Method = "repair-locations";
    r.RepairLeaseID = std::move(lease);
    r.RepairIdentity = cl[0].service->bindIdentity(W('b'));
    return r;
  }
  Cluster cl;
  Voters voters;
  rewards::Lease initial;
};

TEST_F(Standby, TheStandbyHostListsWhatItsVaultHolds) {
  EXPECT_EQ(copies(1), std::set<std::string>{});  // holds none yet
  // Holdings are written as hash/lease. Piece 2 is held for this lease, piece 1 only for another
  // one, so just piece 2 is listed.
  cl[1].node->held = {Hex64(2) + "/" + kRepairLease, Hex64(1) + "/" + Hex64(8)};
  EXPECT_EQ(copies(1), std::set<std::string>{Hex64(2)});
}

// Spoils one condition at a time; the first message shows whether the request failed on its form
// and identity or on the lease.
TEST_F(Standby, RefusesWhereTheLeaseOrTheRequesterDoNotFit) {
  const std::string unavailable = "standby unavailable";
  EXPECT_EQ(ask(2, locationsRequest()), unavailable);  // no voter
  EXPECT_EQ(copies(2), std::nullopt);

  // A valid identity of the sending peer, but its wallet does not own the lease.
  request stranger = locationsRequest();
  stranger.RepairIdentity = cl[0].service->bindIdentity(W('c'));
  EXPECT_EQ(ask(1, stranger), unavailable);

  // The host is still listed, yet a second standby is enough for a refusal.
  initial.StandbyPeers = {cl[1].id(), cl[2].id()};
  EXPECT_EQ(ask(1, locationsRequest()), unavailable);
  EXPECT_EQ(copies(1), std::nullopt);
  // Put back so that the refusals below have their own causes.
  initial.StandbyPeers = {cl[1].id()};

  request forged = locationsRequest();
  // Changed after binding, so the identity no longer verifies and the lease is never looked up.
  forged.RepairIdentity->PeerID = cl[2].id();
  EXPECT_EQ(ask(1, forged), "invalid repair location request");
  EXPECT_EQ(ask(1, locationsRequest("ABC")), "invalid repair location request");
  // Refused by the asking side itself, before a call.
  EXPECT_EQ(copies(1, "ABC"), std::nullopt);
  EXPECT_EQ(ask(1, locationsRequest(Hex64(8))), unavailable);  // no evidence
}

// Tests the checks on the asking side: member 2 is made to send chosen replies, each a copy of a
// good one with one defect.
TEST_F(Standby, AnUntrustworthyAnswerGivesNothing) {
  const std::string peer = cl[2].id();
  auto answered = [&](response r) {
    ServiceTestAccess::SetRouter(
        *cl[2].service, [r](base::Context, std::string, request) { return answerWith(r); });
    return copies(2);
  };
  response full;
  full.Accepted = kRepairLease;
  // Exactly at the bound and still accepted, which makes it a sound base for the altered replies.
  full.RepairLocations = locations(kMaxLocations, peer);
  auto all = answered(full);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), kMaxLocations);

  response over = full;
  // The last of kMaxLocations + 1 entries has a hash not yet in the list, so the reply is over the
  // bound by one distinct piece.
  over.RepairLocations.push_back(locations(kMaxLocations + 1, peer).back());
  EXPECT_EQ(answered(over), std::nullopt);

  response other = full;
  // Cut to three entries, so that the size cannot be the cause; the bad one sits between two good
  // ones.
  other.RepairLocations.resize(3);
  other.RepairLocations[1].PeerID = cl[1].id();
  EXPECT_EQ(answered(other), std::nullopt);

  response bad_hash = full;
  bad_hash.RepairLocations.resize(2);
  bad_hash.RepairLocations[0].Hash = "ABC";
  EXPECT_EQ(answered(bad_hash), std::nullopt);

  response unacknowledged = full;
  unacknowledged.RepairLocations.resize(1);
  // The pieces are in order, but the reply acknowledges another lease.
  unacknowledged.Accepted = Hex64(8);
  EXPECT_EQ(answered(unacknowledged), std::nullopt);
}

// Without a committee one pinned validator answers from its engine's list. The callback notes the
// owner it was asked for, which must be the asking member's wallet address.
TEST(RepairLocations, TheDevelopmentAuthorityAnswersWithinBounds) {
  // Member 1 runs the pinned validator's wallet a.
  Cluster cl({.members = 2, .engine = true, .wallets = "ba"});
  auto& client = *cl[0].service;
  std::string owner;
  size_t listed = 0;
  // The number of places is read at call time, so each step sets listed before it asks.
  cl[1].engine->on_repair_locations =
      [&](const std::string& o,
          const std::string& id) -> base::Result<std::vector<rewards::Assignment>> {
    owner = o;
    if (id != kRepairLease) return base::Fail(rewards::ErrRepairLocations);
    return locations(listed, rewards::testing::Peer(3));
  };
  auto run = [&](std::string lease) {
    return cl.loop().Run(client.RepairLocations(base::Context{}, cl[1].id(), std::move(lease)));
  };
  listed = kMaxLocations;
  auto all = run(kRepairLease);
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_EQ(all->size(), kMaxLocations);
  EXPECT_EQ(owner, Addr('b'));

  // Over a stream the frame's own array bound refuses the answer first; in
  // process the reply's bound does.
  listed = kMaxLocations + 1;
  EXPECT_FALSE(run(kRepairLease));
  // Member 1 asks itself, so the reply skips the stream and meets the client's own bound; the
  // owner noted is then wallet a.
  auto over =
      cl.loop().Run(cl[1].service->RepairLocations(base::Context{}, cl[1].id(), kRepairLease));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "repair reply exceeds bounds");
  EXPECT_EQ(owner, Addr('a'));

  auto unknown = run(Hex64(8));
  ASSERT_FALSE(unknown);
  // The engine's own error is not passed on.
  EXPECT_EQ(unknown.error().Message(), "repair locations unavailable");

  const int opened = cl[0].node->opened;
  auto bad = run("ABC");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid lease id");
  // An unchanged count shows that the malformed id was refused before a stream was opened.
  EXPECT_EQ(cl[0].node->opened, opened);

  // Only the pinned validator is asked.
  auto wrong =
      cl.loop().Run(cl[1].service->RepairLocations(base::Context{}, cl[0].id(), kRepairLease));
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().Is(ErrNotPinnedValidator));
}

// Every member a seat of three, with an engine; Q = 2.
class StandbyAdmission : public ::testing::Test {
 protected:
  StandbyAdmission()
      : cl({.members = 3, .config = ledger::testing::Keys(), .engine = true, .wallets = "abc"}) {
    for (size_t i = 0; i < 3; ++i) voters.enable(cl, i, W("abc"[i]));
    // Gives member 0 a fixed roster of the two other seats, so the quorum does not hinge on
    // probing.
    ServiceTestAccess::SetRosterProbe(
        *cl[0].service, [this](CallContext, bool) { return others(cl[1].id(), cl[2].id()); });
    for (size_t i = 0; i < 3; ++i) {
      // Records the arguments as one line per call. The lock is needed because the engine is
      // called on pool threads, possibly for several members at a time.
      cl[i].engine->on_standby = [this, i](const std::string& peer, const std::string& owner,
                                           const std::string& lease, const std::string& hash,
                                           uint32_t size) -> base::Status {
        std::lock_guard lk(mu);
        asked.push_back(peer + " " + owner + " " + lease + " " + hash + " " + std::to_string(size));
        if (refusing.contains(i)) return base::Fail("standby exceeds placement limits");
        return base::Ok();
      };
    }
  }
  // Takes the ids by value, since a coroutine can outlive references passed to it.
  static base::Task<std::vector<member>> others(std::string b, std::string c) {
    co_return std::vector<member>{member{{}, 1, b}, member{{}, 2, c}};
  }
  base::Status local() {
    return cl.loop().Run(
        cl[0].service->authorizeLocalStandby(base::Context{}, kRepairLease, Hex64(3), 99));
  }
  Cluster cl;
  Voters voters;
  std::mutex mu;
  std::vector<std::string> asked;
  std::set<size_t> refusing;
};

// Two of the three seats are enough, and each asked engine must see the same peer, owner, lease,
// hash and size.
TEST_F(StandbyAdmission, OwnStandbyCopiesNeedAQuorumOfSeats) {
  ASSERT_TRUE(local());
  const std::string want =
      cl[0].id() + " " + Addr('a') + " " + kRepairLease + " " + Hex64(3) + " 99";
  {
    std::lock_guard lk(mu);
    // At least two and not exactly three, as a quorum may be complete before the last seat is
    // asked.
    ASSERT_GE(asked.size(), 2u);
    for (const auto& a : asked) EXPECT_EQ(a, want);
  }
  // With two seats refusing at most one can agree, which is below the quorum of two.
  refusing = {1, 2};
  auto st = local();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), kNoAcknowledgement);

  // This node has no voter, so it fails before asking a seat.
  Cluster plain({.members = 1, .config = ledger::testing::Keys(), .engine = true});
  auto off = plain.loop().Run(
      plain[0].service->authorizeLocalStandby(base::Context{}, kRepairLease, Hex64(3), 99));
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().Message(), "local standby unavailable");
}

TEST_F(StandbyAdmission, AValidatorChecksBothBindingsAndTheSeat) {
  auto& svc = *cl[0].service;
  // Takes the organizer, the wallet and the owner separately, so that a test can break one binding
  // and keep the others.
  auto admission = [&](char organizer, char wallet, std::string owner) {
    request r;
    r.Method = "authorize-upload";
    r.Organizer = svc.bindIdentity(W(organizer));
    r.RepairIdentity = svc.bindIdentity(W(wallet));
    r.Upload = UploadAdmission{std::move(owner), kRepairLease, Hex64(3), 99};
    return r;
  };
  // The prefix keeps an acceptance from being mistaken for an error text.
  auto answer = [&](request r) {
    auto [resp, st] = cl.loop().Run(svc.call(base::Context{}, cl[1].id(), std::move(r)));
    return resp.Error.empty() ? "accepted " + resp.Accepted : resp.Error;
  };
  const std::string rejected = "standby admission rejected";
  EXPECT_EQ(answer(admission('a', 'a', Addr('a'))), "accepted " + kRepairLease);
  EXPECT_EQ(answer(admission('d', 'a', Addr('a'))), rejected);  // key outside the committee
  EXPECT_EQ(answer(admission('a', 'a', Addr('b'))), rejected);  // owner is not the wallet
  request forged = admission('a', 'a', Addr('a'));
  // The key still holds a seat, but the identity no longer belongs to the sending peer.
  forged.Organizer->PeerID = cl[2].id();
  EXPECT_EQ(answer(forged), rejected);
  request no_wallet = admission('a', 'a', Addr('a'));
  no_wallet.RepairIdentity.reset();
  EXPECT_EQ(answer(no_wallet), rejected);
  refusing = {1};
  EXPECT_EQ(answer(admission('a', 'a', Addr('a'))), rejected);  // the engine's reason stays
}

}  // namespace
}  // namespace ekv::chainnet
