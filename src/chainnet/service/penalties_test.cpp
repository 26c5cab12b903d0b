/*
 * Tests how a double vote at one height becomes evidence, a penalty block and a ban, and how the
 * pieces paid for by the banned account are then purged. Equivocation runs four members that share
 * one certified block; rival() makes competing blocks and evidence() the matching proof. A proof
 * reaches a node's queue through observeConflict, a committee-evidence request or receivePenalty,
 * and SettlePenalties then passes it on or settles it in a block. PenalizedUploads starts where
 * that ends: its constructor applies a finished chain with the ban to the members, and the test
 * drives the purge on member 0.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

#include "chainnet/service/testing.hpp"
#include "ledger/terms.hpp"

namespace ekv::chainnet {
namespace {

using ledger::testing::Addr;
using ledger::testing::Hex;
using ledger::testing::SeatWallets;
using ledger::testing::Vote;
using testing::CertifiedChain;
using testing::Cluster;

// Gives "" on success, so comparing with "" checks for success and prints the message when the
// check fails.
std::string failure(const base::Status& st) { return st ? "" : st.error().Message(); }

// A three-seat rotating network whose seat-0 signer also voted for blocks
// that compete with the certified block at height 1.
ledger::Config Open() {
  ledger::Config c;
  c.ChainID = std::string(ledger::kOpenPrefix) + "penalty";
  c.GenesisTime = 1'699'999'200;
  c.EconomyVersion = 3;
  c.CommitteeAddresses = {Addr('a'), Addr('b'), Addr('c')};
  // Sorting can move an address to another seat, so the letters say nothing about seat numbers.
  // The tests take their signers from SeatWallets instead.
  std::sort(c.CommitteeAddresses.begin(), c.CommitteeAddresses.end());
  return c;
}

size_t queued(Service& s) {
  std::lock_guard lk(s.penalties().mu);
  return s.penalties().awaiting.size();
}
// Returns a copy made under the lock, so a test can compare the entries while the service goes on
// using its queue.
std::vector<ledger::Penalty> queue(Service& s) {
  std::lock_guard lk(s.penalties().mu);
  return {s.penalties().awaiting.begin(), s.penalties().awaiting.end()};
}
void clear(Service& s) {
  std::lock_guard lk(s.penalties().mu);
  s.penalties().awaiting.clear();
}

// Members 0 and 1 are the honest seats, 2 holds no seat, 3 is the offender;
// every ledger holds the certified block at height 1.
class Equivocation : public ::testing::Test {
 protected:
  // The initializers build on each other: cl needs cfg and seats, and committed needs cfg, so the
  // fields must stay declared in this order. Member numbers differ from seat numbers: seats[0],
  // the offender, signs for member 3.
  Equivocation()
      : cfg(Open()),
        seats(SeatWallets(cfg)),
        offender(seats[0]),
        cl({.members = 4,
            .config = cfg,
            .wallets = std::string{seats[1], seats[2], 'd', seats[0]},
            .voters = true}),
        committed(CertifiedChain(cfg, 1)[0]) {
    cl.ConnectAll();
    for (size_t i = 0; i < cl.size(); ++i)
      EXPECT_EQ(failure(cl.loop().Run(cl[i].service->applyCertificate(committed))), "");
  }

  // Both votes of a proof are cast at this one ballot; a vote at another ballot does not count as
  // a double vote.
  uint64_t ballot() const { return cfg.ballotStride(); }
  // Another block at height 1 on the same parent; n tells them apart.
  ledger::Block rival(uint64_t n) const {
    ledger::Block b = committed;
    // The copied votes were cast for the committed block, so they must not travel with the changed
    // one.
    b.Certificate.clear();
    b.Approvals.clear();
    b.Slot = committed.Slot + n;
    return b;
  }
  // What observeConflict files for the offender's vote on b.
  ledger::Penalty evidence(const ledger::Block& b) const {
    // Relies on the offender's vote being first in the certificate, which the next check confirms.
    // The proof pairs that vote with a second one by the same key at the same height and ballot,
    // but for b's hash.
    const ledger::Attestation& mine = committed.Certificate[0];
    EXPECT_EQ(mine.PublicKey, ledger::testing::Pub(offender));
    return ledger::Penalty{1,
                           mine.Member,
                           Hex(mine.PublicKey),
                           ballot(),
                           Hex(mine.Signature),
                           b.Hash(),
                           Hex(Vote(cfg, b, offender, ballot()).Signature)};
  }
  Service& svc(size_t i) { return *cl[i].service; }

  ledger::Config cfg;
  std::vector<char> seats;
  char offender;
  Cluster cl;
  ledger::Block committed;
};

// Each case must be refused with the same error and leave the height at 1; only the number of
// filed proofs tells the cases apart.
TEST_F(Equivocation, ConflictingCertificatesFileEvidenceOnlyForTheDoubleVote) {
  ASSERT_EQ(committed.Certificate.size(), 2u);
  // Slot 7 past the committed one gives the cases a block that differs from the certified one at
  // the same height.
  const ledger::Block base = rival(7);
  struct Case {
    const char* name;
    std::function<void(ledger::Block&)> change;
    size_t filed;
  };
  const Case cases[] = {
      {"the offender and a seat absent from the local certificate",
       [&](ledger::Block& b) {
         // Two voters but one proof: the offender also signed the local block, while seats[2] has
         // no vote there to contradict.
         b.Certificate = {Vote(cfg, b, offender, ballot()), Vote(cfg, b, seats[2], ballot())};
       },
       1},
      {"the offender at another ballot",
       [&](ledger::Block& b) {
         // The offender signed both blocks, but at ballots one stride apart, so there is nothing
         // to file.
         b.Certificate = {Vote(cfg, b, offender, 2 * ballot()), Vote(cfg, b, seats[2], ballot())};
       },
       0},
      {"five attestations",
       [&](ledger::Block& b) {
         // Five votes are more than the three seats can give, and then even the offender's valid
         // double vote is not filed.
         for (int i = 0; i < 5; ++i) b.Certificate.push_back(Vote(cfg, b, offender, ballot()));
       },
       0},
      {"another parent",
       [&](ledger::Block& b) {
         // The field changes before the vote is made, so the vote is for the altered block and the
         // parent is the only thing that sets this case apart.
         b.PreviousHash = std::string(64, '1');
         b.Certificate = {Vote(cfg, b, offender, ballot())};
       },
       0},
      {"another chain",
       [&](ledger::Block& b) {
         b.ChainID = std::string(ledger::kOpenPrefix) + "other";
         b.Certificate = {Vote(cfg, b, offender, ballot())};
       },
       0},
      {"a signature of the wrong length",
       [&](ledger::Block& b) {
         b.Certificate = {Vote(cfg, b, offender, ballot())};
         // One byte is cut off after signing, so the vote still names the offender but can't serve
         // as proof.
         b.Certificate[0].Signature.pop_back();
       },
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one service, so an entry left from an earlier case would spoil the count.
    clear(svc(0));
    ledger::Block b = base;
    c.change(b);
    EXPECT_EQ(failure(cl.loop().Run(svc(0).applyCertificate(b))),
              "certificate conflicts with local history");
    EXPECT_EQ(queued(svc(0)), c.filed);
    EXPECT_EQ(cl[0].ledger->Height(), 1u);
  }
  ASSERT_EQ(queue(svc(0)).size(), 0u);

  // A single vote is far from a quorum, yet it is enough as evidence; the filed entry is compared
  // field by field with evidence(b).
  ledger::Block b = base;
  b.Certificate = {Vote(cfg, b, offender, ballot())};
  ASSERT_TRUE(!cl.loop().Run(svc(0).applyCertificate(b)));
  EXPECT_EQ(queue(svc(0)), std::vector<ledger::Penalty>{evidence(b)});
  // A height this node does not hold is no conflict.
  clear(svc(0));
  b.Height = 2;
  // Called directly because the check concerns the height alone: the ledger ends at 1, so there is
  // no block at 2 to conflict with.
  svc(0).observeConflict(b);
  EXPECT_EQ(queued(svc(0)), 0u);
}

TEST_F(Equivocation, EvidenceIsCheckedAndQueuedOnceUpToItsLimit) {
  // Sends from member 2, which has no seat, to member 0; evidence is accepted from such a sender
  // too.
  auto send = [&](std::optional<ledger::Penalty> p) {
    request r;
    r.Method = "committee-evidence";
    r.Penalty = std::move(p);
    return cl.loop().Run(svc(2).call(base::Context{}, cl[0].id(), std::move(r)));
  };
  EXPECT_EQ(failure(send(std::nullopt).second), "no proof of equivocation");
  ledger::Penalty forged = evidence(rival(1));
  // The second signature is for rival(1), so naming the hash of rival(2) breaks the link between
  // vote and block.
  forged.Hash = rival(2).Hash();
  EXPECT_EQ(failure(send(forged).second), "invalid evidence");
  EXPECT_EQ(queued(svc(0)), 0u);

  const ledger::Penalty first = evidence(rival(1));
  // The repeat is acknowledged like the first, so a sender may safely retry, but the queue still
  // holds one entry.
  for (int i = 0; i < 2; ++i) {
    auto [answer, st] = send(first);
    EXPECT_EQ(failure(st), "");
    EXPECT_EQ(answer.Accepted, first.Hash);
  }
  EXPECT_EQ(queued(svc(0)), 1u);
  // Slots 2 up to the limit add one entry less than the limit; together with first the queue is
  // exactly full.
  for (uint64_t slot = 2; slot <= kEvidenceQueue; ++slot)
    EXPECT_EQ(svc(0).receivePenalty(evidence(rival(slot))).Error, "");
  EXPECT_EQ(failure(send(evidence(rival(kEvidenceQueue + 1))).second), "evidence queue full");
  // Evidence already queued is still taken when the queue is full.
  EXPECT_EQ(send(first).first.Accepted, first.Hash);
  // The refused newcomer pushed nothing out, and the oldest entry kept its place.
  EXPECT_EQ(queue(svc(0)).front(), first);
  EXPECT_EQ(queued(svc(0)), kEvidenceQueue);
}

// Follows one proof from a member without a seat to the ban and on to the emptying of the queues.
// The order matters: the same proof is valid before the penalty block and stale after it.
TEST_F(Equivocation, APenaltyBlockBansTheOffenderAndSilencesItsVoter) {
  const ledger::Penalty p = evidence(rival(1));
  ASSERT_EQ(svc(2).receivePenalty(p).Error, "");
  // Without a seat the evidence goes to every member and stays queued.
  for (int round = 0; round < 2; ++round)
    EXPECT_EQ(failure(cl.loop().Run(svc(2).SettlePenalties(base::Context{}))), "");
  EXPECT_EQ(queue(svc(2)), std::vector<ledger::Penalty>{p});
  for (size_t i : {0, 1, 3}) EXPECT_EQ(queue(svc(i)), std::vector<ledger::Penalty>{p}) << i;
  EXPECT_EQ(cl[0].ledger->Height(), 1u);

  // A validator that reaches no other seat keeps the evidence.
  for (size_t i : {1, 3}) cl[0].node->SetUnreachable(cl[i].id(), true);
  EXPECT_EQ(failure(cl.loop().Run(svc(0).SettlePenalties(base::Context{}))),
            "waiting for evidence quorum");
  for (size_t i : {1, 3}) cl[0].node->SetUnreachable(cl[i].id(), false);
  EXPECT_EQ(queued(svc(0)), 1u);

  // Shows that the offender still votes before the ban, so that the opposite check further down
  // means something.
  ASSERT_TRUE(svc(3).ActiveValidator());
  EXPECT_EQ(failure(cl.loop().Run(svc(0).SettlePenalties(base::Context{}))), "");
  ASSERT_EQ(cl[0].ledger->Height(), 2u);
  const ledger::Block banned = cl[0].ledger->BlockAt(2).first;
  ASSERT_TRUE(banned.Penalty);
  EXPECT_EQ(*banned.Penalty, p);
  for (size_t i = 0; i < cl.size(); ++i) {
    // Member 0 already holds this block and must take it again without error; the others learn of
    // the ban here.
    EXPECT_EQ(failure(cl.loop().Run(svc(i).applyCertificate(banned))), "") << i;
    EXPECT_TRUE(cl[i].ledger->Banned(Addr(offender))) << i;
  }

  // The ban takes the offender's vote at once.
  EXPECT_FALSE(svc(3).ActiveValidator());
  EXPECT_TRUE(svc(0).ActiveValidator());
  request prepare;
  prepare.Method = "committee-prepare";
  auto [answer, st] = cl.loop().Run(svc(0).call(base::Context{}, cl[3].id(), prepare));
  EXPECT_EQ(failure(st), "peer is not voting");
  auto roster = cl.loop().Run(svc(0).committeeRoster(CallContext(base::Context{}), false));
  std::vector<std::string> ids;
  for (const auto& m : roster) ids.push_back(m.id);
  // The roster lists the two remaining seats in seat order, and two is still enough for a quorum.
  // Member 2 is missing because it has no seat.
  EXPECT_EQ(ids, (std::vector<std::string>{cl[0].id(), cl[1].id()}))
      << "the banned seat does not count";

  // Stale now: every node drops the entry without proposing anything.
  for (size_t i = 0; i < cl.size(); ++i) {
    EXPECT_EQ(failure(cl.loop().Run(svc(i).SettlePenalties(base::Context{}))), "") << i;
    EXPECT_EQ(queued(svc(i)), 0u) << i;
  }
  EXPECT_EQ(cl[0].ledger->Height(), 2u);
  // The very proof that was accepted at the start is refused once its offender is banned.
  EXPECT_EQ(svc(0).receivePenalty(p).Error, "invalid evidence");
}

// The seat that is banned here had paid for lease L, stored on member 0
// (wallet d, no seat) in 300 pieces; members 1 and 2 are the other seats,
// whose engines approve every purge unless told otherwise.
class PenalizedUploads : public ::testing::Test {
 protected:
  // The banned seats[0] has no node here and only signs in ban(). The callbacks read approve at
  // each request, so a test can change the validators' answer between purges.
  PenalizedUploads()
      : cfg(Open()),
        seats(SeatWallets(cfg)),
        cl({.members = 3,
            .config = cfg,
            .engine = true,
            .wallets = std::string{'d', seats[1], seats[2]},
            .voters = true}) {
    cl.ConnectAll();
    for (size_t i : {1, 2})
      cl[i].engine->on_allow_purge = [this](const std::string&, const std::string&,
                                            const std::string&,
                                            const std::string&) { return approve.load(); };
    // The number is padded to 64 hex digits, so 10 becomes 63 zeros and an "a", and the 300 names
    // are distinct.
    for (int i = 0; i < 300; ++i) stored.push_back(base::Sprintf("%064x", i));
    ban();
  }

  // Welcome grant, storage payment and the ban, certified and applied
  // everywhere.
  void ban() {
    // The chain is built on a ledger of its own, because each block is made from the state the one
    // before it left. The members then get the finished blocks in the same order.
    auto side = std::move(*ledger::Ledger::New(cfg));
    const char owner = seats[0];
    std::vector<ledger::Block> chain;
    auto add = [&](ledger::Block b) {
      ledger::testing::Seal(cfg, b);
      auto st = side->ApplyBlock(b, cl.now());
      ASSERT_TRUE(st) << st.error().Message();
      chain.push_back(std::move(b));
    };
    auto [welcome, ok] = side->MakeWelcomeBlock(side->NextWelcomeSlot(), Addr(owner));
    ASSERT_TRUE(ok) << ok.error().Message();
    add(welcome);
    const uint64_t bytes = 1'000'000'000;
    auto price = side->StoragePriceForTerm(bytes, false);
    ASSERT_TRUE(price) << price.error().Message();
    // The payment takes the next nonce after the welcome grant and names wallet d, member 0's, as
    // the one provider.
    auto pay = ledger::NewStoragePaymentForTerm(cfg, &ledger::testing::W(owner), *price,
                                                side->Nonce(Addr(owner)) + 1, lease,
                                                {{Addr('d'), 1}}, bytes, false);
    ASSERT_TRUE(pay) << pay.error().Message();
    auto paid = side->MakeBlock(welcome.Slot + 1, {*pay}, {});
    ASSERT_TRUE(paid) << paid.error().Message();
    add(*paid);
    // This refers into chain, so it must not be used after the next add(), which may move the
    // elements.
    const ledger::Block& committed = chain.back();
    ledger::Block other = committed;
    other.Certificate.clear();
    other.Approvals.clear();
    // One slot later at the same height makes a competing block; voting for it at the ballot of
    // the first vote completes the double vote.
    other.Slot += 1;
    const ledger::Attestation& mine = committed.Certificate[0];
    ASSERT_EQ(mine.PublicKey, ledger::testing::Pub(owner));
    const ledger::Penalty p{committed.Height,
                            mine.Member,
                            Hex(mine.PublicKey),
                            mine.Ballot,
                            Hex(mine.Signature),
                            other.Hash(),
                            Hex(Vote(cfg, other, owner, mine.Ballot).Signature)};
    auto penalty = side->MakePenaltyBlock(p);
    ASSERT_TRUE(penalty) << penalty.error().Message();
    add(*penalty);
    for (size_t i = 0; i < cl.size(); ++i)
      for (const auto& b : chain)
        ASSERT_EQ(failure(cl.loop().Run(cl[i].service->applyCertificate(b))), "") << i;
    auto sanctioned = cl[0].ledger->SanctionedContracts();
    ASSERT_TRUE(sanctioned);
    // The ban must mark exactly this lease and tie it to the payer, since the purge tests depend
    // on it.
    ASSERT_EQ(*sanctioned, (std::map<std::string, std::string>{{lease, Addr(owner)}}));
  }

  // What the vault still holds of the lease after the node's releases.
  Service::LeasePieces pieces() {
    // The released pieces are read anew at each call, so a later purge sees only what is left.
    // Release records have the form piece/lease, and another lease id yields an empty list.
    return [this](const std::string& id, int64_t max) {
      std::set<std::string> gone;
      for (const auto& r : cl[0].node->releasedPieces()) gone.insert(r);
      std::vector<std::string> out;
      for (const auto& h : stored) {
        if (static_cast<int64_t>(out.size()) == max) break;
        if (id == lease && !gone.contains(h + "/" + id)) out.push_back(h);
      }
      return out;
    };
  }
  base::Status purge() {
    return cl.loop().Run(cl[0].service->purgePenalizedWith(base::Context{}, pieces()));
  }

  ledger::Config cfg;
  std::vector<char> seats;
  Cluster cl;
  const std::string lease = std::string(64, 'e');
  std::vector<std::string> stored;
  std::atomic<bool> approve{true};
};

// With 300 pieces the first approved call releases 256, the second the other 44, and the third
// succeeds without releasing more.
TEST_F(PenalizedUploads, OneCallPurgesAtMost256PiecesOfALease) {
  // Without approval by the other seats the call must fail before a single piece is let go.
  approve = false;
  EXPECT_EQ(failure(purge()), "storage purge lacks matching validator acknowledgements");
  EXPECT_TRUE(cl[0].node->releasedPieces().empty());

  approve = true;
  EXPECT_EQ(failure(purge()), "");
  EXPECT_EQ(cl[0].node->releasedPieces().size(), 256u);
  EXPECT_EQ(failure(purge()), "");
  const auto released = cl[0].node->releasedPieces();
  EXPECT_EQ(released.size(), 300u);
  // A set of the same size as the list proves that no piece was released twice.
  EXPECT_EQ(std::set<std::string>(released.begin(), released.end()).size(), 300u);
  EXPECT_EQ(failure(purge()), "") << "nothing left";
  EXPECT_EQ(cl[0].node->releasedPieces().size(), 300u);
  // Without a vault there is nothing to purge.
  EXPECT_EQ(failure(cl.loop().Run(cl[0].service->PurgePenalizedUploads(base::Context{}, nullptr))),
            "");
}

}  // namespace
}  // namespace ekv::chainnet
