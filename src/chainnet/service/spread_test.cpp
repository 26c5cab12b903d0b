/*
 * Checks how automatic copies are chosen, admitted, stored and located. The tally tests call the
 * pure vote-counting functions with hand-built member answers. The Spread fixture runs a
 * three-member cluster in which member 0 is the host and members 1 and 2 hold the seats, with
 * engine hooks supplying offers, plans and verdicts. Those hooks read the fixture's fields, so a
 * test sets the fields first and then calls the host's service. Admissions are logged under a
 * mutex, and several tests count the log to prove who was asked.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>

#include "chainnet/service/testing.hpp"
#include "rewards/testing.hpp"

namespace ekv::chainnet {
namespace {

using ledger::testing::Addr;
using ledger::testing::W;
using rewards::testing::Hex64;
using testing::Cluster;
using testing::Voters;

// The cursor case below relies on these ids sorting as kA, kB, kC.
const std::string kA = Hex64(0xa1), kB = Hex64(0xb2), kC = Hex64(0xc3);

// available and existing are bit masks in which the lowest bit stands for bucket 1: the value 1
// offers bucket 1, 2 offers bucket 2, and 3 offers both.
rewards::SpreadOffer offer(std::string id, uint16_t available, uint16_t existing = 0) {
  return rewards::SpreadOffer{std::move(id), "r", available, existing};
}

// The offers are encoded to JSON so that the tally has to parse them as it would a member's reply.
// The seat also names the peer, which lets a test recognize the member picked.
memberOffers from(uint16_t seat, const std::vector<rewards::SpreadOffer>& offers) {
  return memberOffers{member{{}, seat, "peer" + std::to_string(seat)},
                      json::Raw{*json::Encode(offers)}};
}

// (lease, bucket) in the order the choices come out.
std::vector<std::pair<std::string, int>> order(const std::vector<spreadCandidate>& cs) {
  std::vector<std::pair<std::string, int>> out;
  for (const auto& c : cs) out.emplace_back(c.c.id, c.c.bucket);
  return out;
}

TEST(SpreadTally, AChoiceNeedsAQuorumOfDistinctOffers) {
  using Order = std::vector<std::pair<std::string, int>>;
  // These two lists sit on either side of the size limit: a list of 256 offers still counts as one
  // vote, while a list of 257 is ignored as a whole.
  std::vector<rewards::SpreadOffer> many;
  for (int i = 0; i < 257; ++i) many.push_back(offer(kA, 1));
  std::vector<rewards::SpreadOffer> most(many.begin(), many.begin() + 256);
  struct Case {
    const char* name;
    std::vector<memberOffers> answers;
    std::string cursor;
    Order want;
  };
  // Every case is tallied with a quorum of 2. With the cursor at kB, kC comes first as the only
  // later id, then the order wraps to kA and ends with kB itself. In the existing-seat case one
  // member marks bucket 2 as held, which is enough to put it ahead of bucket 1. In the last case
  // the masks 3, 3 and 2 give bucket 2 three votes and bucket 1 two, so votes outweigh the lower
  // bucket number.
  const Case cases[] = {
      {"both seats offer", {from(0, {offer(kA, 1)}), from(1, {offer(kA, 1)})}, "", {{kA, 1}}},
      {"one seat offers", {from(0, {offer(kA, 1)}), from(1, {offer(kB, 1)})}, "", {}},
      {"another route is another choice",
       {from(0, {offer(kA, 1)}), from(1, {rewards::SpreadOffer{kA, "other", 1, 0}})},
       "",
       {}},
      {"a repeated offer votes once", {from(0, {offer(kA, 1), offer(kA, 1)})}, "", {}},
      {"257 offers add no votes", {from(0, many), from(1, {offer(kA, 1)})}, "", {}},
      {"256 offers are read", {from(0, most), from(1, {offer(kA, 1)})}, "", {{kA, 1}}},
      {"bits from 9 on are ignored",
       {from(0, {offer(kA, 0xfe00 | 2)}), from(1, {offer(kA, 0xfe00 | 2)})},
       "",
       {{kA, 2}}},
      {"an offer that is no identifier",
       {from(0, {offer("A" + kA.substr(1), 1)}), from(1, {offer("A" + kA.substr(1), 1)})},
       "",
       {}},
      {"leases after the cursor first",
       {from(0, {offer(kA, 1), offer(kB, 1), offer(kC, 1)}),
        from(1, {offer(kC, 1), offer(kB, 1), offer(kA, 1)})},
       kB,
       {{kC, 1}, {kA, 1}, {kB, 1}}},
      {"the cursor's own lease when it is the only one",
       {from(0, {offer(kA, 1)}), from(1, {offer(kA, 1)})},
       kA,
       {{kA, 1}}},
      {"the lower bucket first",
       {from(0, {offer(kA, 3)}), from(1, {offer(kA, 3)})},
       "",
       {{kA, 1}, {kA, 2}}},
      {"an existing seat first",
       {from(0, {offer(kA, 3, 2)}), from(1, {offer(kA, 3)})},
       "",
       {{kA, 2}, {kA, 1}}},
      {"more votes first",
       {from(0, {offer(kA, 3)}), from(1, {offer(kA, 3)}), from(2, {offer(kA, 2)})},
       "",
       {{kA, 2}, {kA, 1}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(order(tallySpreadOffers(c.answers, 2, c.cursor)), c.want) << c.name;

  // Garbage from one member costs only that member's votes.
  std::vector<memberOffers> garbage{from(0, {offer(kA, 1)}), from(1, {offer(kA, 1)}),
                                    memberOffers{member{{}, 2, "x"}, json::Raw{"{\"id\":1}"}}};
  EXPECT_EQ(order(tallySpreadOffers(garbage, 2, "")), (Order{{kA, 1}}));
  // So does an offer with a member the record does not declare.
  std::vector<memberOffers> undeclared{
      from(0, {offer(kA, 1)}),
      memberOffers{member{{}, 1, "y"},
                   json::Raw{R"([{"id":")" + kA + R"(","route":"r","available":1,"extra":1}])"}}};
  // The extra key voids the second member's list, leaving one vote where two are needed.
  EXPECT_EQ(order(tallySpreadOffers(undeclared, 2, "")), Order{});

  // The first member is the lowest seat among those that offered.
  auto first = tallySpreadOffers({from(2, {offer(kA, 1)}), from(1, {offer(kA, 1)})}, 2, "");
  // Seat 2 is listed ahead of seat 1 in the answers, so the result shows that the seat number
  // decides, not the order of arrival.
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].first, "peer1");
}

TEST(SpreadTally, APlanVotesOnlyWithAnAcknowledgedBoundedList) {
  response r;
  r.Accepted = kA;
  r.RepairLocations = {rewards::testing::Copy(1, 10, 1), rewards::testing::Copy(2, 10, 2)};
  const std::string digest = spreadPlanVote(r, kA);
  EXPECT_EQ(digest.size(), 64u);
  response same = r;
  EXPECT_EQ(spreadPlanVote(same, kA), digest);
  response other = r;
  // A change in one field of one part has to change the digest, or members with different plans
  // would be counted as agreeing.
  other.RepairLocations[1].Size = 11;
  EXPECT_NE(spreadPlanVote(other, kA), digest);
  // The reply acknowledges kA, so asking about kB yields the empty digest that NextSpread skips.
  EXPECT_EQ(spreadPlanVote(r, kB), "");
  response none = r;
  none.RepairLocations.clear();
  EXPECT_EQ(spreadPlanVote(none, kA), "");
  response full = r;
  // The bound is inclusive: exactly kMaxLocations parts still vote, and one more gives an empty
  // digest.
  full.RepairLocations.assign(kMaxLocations, r.RepairLocations[0]);
  EXPECT_EQ(spreadPlanVote(full, kA).size(), 64u);
  full.RepairLocations.push_back(r.RepairLocations[0]);
  EXPECT_EQ(spreadPlanVote(full, kA), "");
}

// The two seats of a pair network (members 1 and 2, wallets a and b) decide
// for the host of wallet c (member 0).
class Spread : public ::testing::Test {
 protected:
  Spread()
      : cl({.members = 3, .config = ledger::testing::Pair(), .engine = true, .wallets = "cab"}) {
    const auto cfg = cl[0].ledger->Config();
    // Seats are looked up by public key because the order of the committee need not follow the
    // member numbers; later checks compare seat1 with seat2 instead of assuming an order.
    seat1 = cfg.CommitteeIndex(W('a').PublicKey()).first;
    seat2 = cfg.CommitteeIndex(W('b').PublicKey()).first;
    voters.enable(cl, 1, W('a'));
    voters.enable(cl, 2, W('b'));
    // The probe supplies the roster directly, so the host always sees both seats whatever the
    // state of its connections.
    ServiceTestAccess::SetRosterProbe(*cl[0].service, [this](CallContext, bool) {
      return roster(member{{}, seat1, cl[1].id()}, member{{}, seat2, cl[2].id()});
    });
    plan = {rewards::testing::Copy(1, 10, 1), rewards::testing::Copy(2, 10, 2)};
    // Both keys must exist before the first call, since the offer hook reads them with at(), which
    // throws on a missing key.
    offers[1] = {};
    offers[2] = {};
    for (size_t i : {1, 2}) {
      auto& e = *cl[i].engine;
      e.on_offers = [this, i](const std::string& host, const std::string& address) {
        EXPECT_EQ(host, cl[0].id());
        EXPECT_EQ(address, Addr('c'));
        return offers.at(i);
      };
      e.on_plan = [this, i](const std::string&, const std::string&, const std::string& lease,
                            int64_t bucket) {
        EXPECT_EQ(bucket, 1);
        // Works on a copy, so making member 2 disagree by dropping its last part leaves the shared
        // plan whole. A lease other than kA gets an empty plan, which the handler refuses.
        auto p = plan;
        if (i == 2 && !plansAgree) p.pop_back();
        return lease == kA ? p : std::vector<rewards::Assignment>{};
      };
      e.on_spread = [this, i](const std::string& host, const std::string& address,
                              const std::string& lease, int64_t bucket, const std::string& hash,
                              uint32_t) -> base::Status {
        // The handlers run this on a pool, and both members can be here at once. The entry is
        // logged before the verdict, so refused admissions are counted too.
        std::lock_guard lk(mu);
        admitted.push_back(std::to_string(i) + " " + hash);
        EXPECT_EQ(host, cl[0].id());
        EXPECT_EQ(address, Addr('c'));
        EXPECT_EQ(lease, kA);
        EXPECT_EQ(bucket, 1);
        if (refusing.contains(i)) return base::Fail("invalid automatic distribution policy");
        return base::Ok();
      };
    }
  }
  // The members are taken by value so that they live in the coroutine's frame; the probe's
  // temporaries are gone by the time a suspended coroutine resumes.
  static base::Task<std::vector<member>> roster(member a, member b) {
    co_return std::vector<member>{a, b};
  }
  std::pair<SpreadJob, bool> next(std::string cursor = "") {
    return cl.loop().Run(cl[0].service->NextSpread(base::Context{}, std::move(cursor)));
  }
  // Returns an empty string on success and the error text otherwise, so one comparison covers both
  // outcomes.
  std::string admit(SpreadJob job) {
    auto st = cl.loop().Run(cl[0].service->admitSpread(base::Context{}, kA, Hex64(5), 10, job));
    return st ? "" : st.error().Message();
  }
  Cluster cl;
  Voters voters;
  uint16_t seat1 = 0, seat2 = 0;
  std::map<size_t, std::vector<rewards::SpreadOffer>> offers;
  std::vector<rewards::Assignment> plan;
  bool plansAgree = true;
  // Guards admitted only. The other settings are changed between calls, while no admission is
  // running.
  std::mutex mu;
  std::vector<std::string> admitted;
  std::set<size_t> refusing;
};

TEST_F(Spread, AJobNeedsBothSeatsOffersAndIdenticalPlans) {
  // Only one of the two seats offers, which is short of the quorum, so the host stops before
  // asking for plans and returns an empty ID.
  offers[1] = {offer(kA, 1)};
  auto [none, found] = next();
  EXPECT_FALSE(found);
  EXPECT_EQ(none.ID, "");

  offers[2] = {offer(kA, 1)};
  auto [job, ok] = next();
  ASSERT_TRUE(ok);
  EXPECT_EQ(job.ID, kA);
  EXPECT_EQ(job.Bucket, 1);
  EXPECT_EQ(job.Route, "r");
  EXPECT_EQ(job.Parts, plan);
  EXPECT_EQ(job.first, seat1 < seat2 ? cl[1].id() : cl[2].id());

  offers[1] = {offer(kA, 1, 1)};  // a seat this host already holds
  auto [held, held_ok] = next();
  ASSERT_TRUE(held_ok);
  EXPECT_EQ(held.first, "");

  // The members now send lists of two parts and one part. That makes two digests with one vote
  // each, so neither reaches 2.
  plansAgree = false;
  auto [moved, agreed] = next();
  EXPECT_FALSE(agreed);
  EXPECT_EQ(moved.ID, kA);  // the next call moves past this lease
  EXPECT_TRUE(moved.Parts.empty());
}

TEST_F(Spread, AdmissionAsksTheFirstMemberThenTheQuorum) {
  // Naming member 1 as first makes it decide twice: once alone and once as part of the quorum.
  SpreadJob job{kA, 1, "r", plan, cl[1].id()};
  EXPECT_EQ(admit(job), "");
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(admitted.size(), 3u);  // the first member, then both seats
  }
  refusing = {1};
  EXPECT_EQ(admit(job), "automatic copy offer changed");
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(admitted.size(), 4u);  // nothing asked after the first member refused
  }
  // With first empty the quorum is asked at once. Member 1 still refuses, and member 2 alone
  // cannot make up two votes, so the error is the quorum's and not the one about a changed offer.
  job.first.clear();
  EXPECT_EQ(admit(job), kNoAcknowledgement);
  refusing.clear();
  EXPECT_EQ(admit(job), "");
}

TEST_F(Spread, OnlyTheSpreadWriteItselfIsAdmittedAsASpreadCopy) {
  auto& svc = *cl[0].service;
  const base::Bytes piece{1, 2, 3, 4};
  const std::string hash = encoding::HexEncode(crypto::Sha256(piece));
  // first is left empty so that a spread write costs exactly one admission per seat, which the
  // final count of 2 depends on.
  SpreadJob job{kA, 1, "r", plan, ""};
  std::shared_ptr<Service> keep = cl[0].service;
  // This is the node-wide authorizer, which passes no job. A write that brings its own authorizer,
  // as StoreSpread does, must not lend its job to writes that come through here.
  cl[0].node->SetUploadAuthorizer([keep](base::Context ctx, std::string uploader, std::string lease,
                                         std::string h, uint32_t size) {
    return keep->authorizePiece(std::move(ctx), std::move(uploader), std::move(lease), std::move(h),
                                size);
  });
  // The spread write's first admission waits until another local write of
  // the same piece for the same lease has been decided.
  std::promise<void> entered, release;
  // The future is shared because each member's hook keeps its own copy.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first{true};
  for (size_t i : {1, 2}) {
    auto decide = cl[i].engine->on_spread;
    cl[i].engine->on_spread = [&, decide, released](const std::string& host,
                                                    const std::string& address,
                                                    const std::string& lease, int64_t bucket,
                                                    const std::string& h, uint32_t size) {
      auto st = decide(host, address, lease, bucket, h, size);
      // exchange returns true to one caller only, so a single admission blocks and entered is set
      // once; setting a promise twice would throw. The timed wait keeps a failed test from hanging
      // the pool.
      if (first.exchange(false)) {
        entered.set_value();
        released.wait_for(std::chrono::seconds(20));
      }
      return st;
    };
  }
  std::promise<base::Status> spread;
  asio::co_spawn(
      cl.loop().Ctx(), svc.StoreSpread(base::Context{}, job, piece),
      [&spread](std::exception_ptr, base::Status st) { spread.set_value(std::move(st)); });
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // Runs while the spread write is still held open. The empty authorizer argument leaves the
  // decision to the node-wide one, which has no job to go by, so the write is expected to be
  // turned down as a standby.
  auto standby = cl.loop().Run(cl[0].node->StoreRepair(base::Context{}, cl[0].id(), kA, piece, {}));
  release.set_value();
  EXPECT_EQ(standby ? std::string() : standby.error().Message(), "local standby unavailable");
  auto st = spread.get_future().get();
  // Replacing the authorizer drops the shared_ptr to the service that its lambda holds.
  cl[0].node->SetUploadAuthorizer({});
  ASSERT_TRUE(st) << st.error().Message();
  std::lock_guard lk(mu);
  // Two entries, one per seat, show that the standby write never reached the spread admission.
  ASSERT_EQ(admitted.size(), 2u) << "both seats, for the spread write alone";
  // Each entry is a member digit, a space and the hash, so the hash starts at offset 2.
  for (const auto& a : admitted) EXPECT_EQ(a.substr(2), hash);
}

TEST_F(Spread, ValidatorsRefuseWhatDoesNotFit) {
  auto& svc = *cl[0].service;
  // Member 0 calls member 1, so the identity has to verify for member 0's peer id. The call's
  // status is dropped and the response alone is examined.
  auto ask = [&](request r) {
    return cl.loop().Run(svc.call(base::Context{}, cl[1].id(), std::move(r))).first;
  };
  // Builds a request that is valid for owner c and lease kA; each check below then spoils one
  // thing, so a refusal can be traced to that change.
  auto admission = [&](std::string owner, std::string lease) {
    request r;
    r.Method = "spread-admit";
    r.RepairIdentity = svc.bindIdentity(W('c'));
    r.RepairLeaseID = kA;
    r.StorageOffset = 1;
    r.Upload = UploadAdmission{std::move(owner), std::move(lease), Hex64(5), 10};
    return r;
  };
  const std::string refused = "automatic copy unavailable";
  EXPECT_EQ(ask(admission(Addr('c'), kA)).Accepted, kA);
  EXPECT_EQ(ask(admission(Addr('a'), kA)).Error, refused);  // another owner than the binding
  EXPECT_EQ(ask(admission(Addr('c'), kB)).Error, refused);
  request unbound = admission(Addr('c'), kA);
  unbound.RepairIdentity.reset();
  EXPECT_EQ(ask(unbound).Error, refused);
  request plan_b = admission(Addr('c'), kA);
  plan_b.Method = "spread-plan";
  plan_b.RepairLeaseID = kB;
  EXPECT_EQ(ask(plan_b).Error, refused);  // an empty plan
  // This id fails the canonical form check, so the engine is not consulted at all.
  plan_b.RepairLeaseID = "ABC";
  EXPECT_EQ(ask(plan_b).Error, refused);

  // Refused rather than delayed while a membership change holds the gate.
  auto& gate = cl[1].service->custodyGate();
  // Holds the gate from outside, as a membership change would. The same request is accepted again
  // after Unlock, which shows that a refusal leaves nothing behind.
  ASSERT_TRUE(cl.loop().Run(gate.Lock(base::Context{})));
  EXPECT_EQ(ask(admission(Addr('c'), kA)).Error, refused);
  gate.Unlock();
  EXPECT_EQ(ask(admission(Addr('c'), kA)).Accepted, kA);

  // A node without a seat decides nothing.
  EXPECT_EQ(cl.loop()
                .Run(cl[1].service->call(base::Context{}, cl[0].id(), admission(Addr('c'), kA)))
                .first.Error,
            refused);
}

TEST_F(Spread, LocationsAreTheUnionWithoutThisNodeOrRepeats) {
  const std::string x = rewards::testing::Peer(3), y = rewards::testing::Peer(4);
  auto at = [](std::string hash, std::string peer) {
    rewards::Assignment a;
    a.Hash = std::move(hash);
    a.PeerID = std::move(peer);
    return a;
  };
  const std::string self = cl[0].id();
  // Of these five entries only the first survives: the second names the asking node, the third
  // repeats the first, the fourth has a malformed hash and the fifth a malformed peer.
  cl[1].engine->on_spread_locations = [&](const std::string& owner, const std::string&) {
    EXPECT_EQ(owner, Addr('c'));
    return std::vector<rewards::Assignment>{at(Hex64(1), x), at(Hex64(2), self), at(Hex64(1), x),
                                            at("ABC", y), at(Hex64(6), "not-a-peer")};
  };
  // The first entry repeats what member 1 reported; the other two share a peer but differ in hash,
  // so both stay. One from member 1 and two from here make the expected 3.
  cl[2].engine->on_spread_locations = [&](const std::string&, const std::string&) {
    return std::vector<rewards::Assignment>{at(Hex64(1), x), at(Hex64(3), y), at(Hex64(1), y)};
  };
  auto got = cl.loop().Run(cl[0].service->SpreadLocations(base::Context{}, kA));
  std::set<std::pair<std::string, std::string>> pairs;
  for (const auto& a : got) {
    EXPECT_TRUE(a.Root.empty() && a.Address.empty());
    pairs.emplace(a.PeerID, a.Hash);
  }
  EXPECT_EQ(got.size(), 3u);
  EXPECT_EQ(pairs, (std::set<std::pair<std::string, std::string>>{
                       {x, Hex64(1)}, {y, Hex64(3)}, {y, Hex64(1)}}));
  EXPECT_TRUE(cl.loop().Run(cl[0].service->SpreadLocations(base::Context{}, "ABC")).empty());
}

}  // namespace
}  // namespace ekv::chainnet
