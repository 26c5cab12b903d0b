/*
 * Checks how joint storage requests are counted, how long each method waits, and what reservations
 * and proof checks send. Quorum replaces the routers of members 1 to 3 with scripted answers and
 * calls storageQuorumWithMembers on member 0 with a hand-made roster. Reservation goes through the
 * public calls instead: its roster probe names two seats, whose routers record the requests and
 * answer with the matching ID or a set refusal. The recorded requests and the refusal are shared
 * with the service's side and guarded by a mutex.
 */
#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "chainnet/service/testing.hpp"
#include "rewards/testing.hpp"

namespace ekv::chainnet {
namespace {

using ledger::testing::Addr;
using ledger::testing::W;
using testing::Cluster;
using Ms = std::chrono::milliseconds;

const std::string kLease = rewards::testing::Hex64(7);

// How one fake member answers.
struct Answer {
  // Sent back as the acknowledgement; it counts only when it equals kLease exactly.
  std::string accepted;
  std::string error;
  int delay_ms = 0;
  // The member gets no script, and the roster names a peer other than the cluster's members in its
  // place.
  bool unreachable = false;
  // Answers only when the member's own request ends (its service closing).
  bool hangs = false;
  // Owned by the test and may be null. It is raised before any hang or delay, so a test can see
  // that the request has arrived while the answer is still held back.
  std::atomic<int>* asked = nullptr;
};
// Built from kLease, which must therefore stay defined above it.
const Answer kAccept{kLease};
Answer late(int ms) { return Answer{kLease, "", ms}; }
const Answer kPrice{"", std::string(kPriceChanged)};
const Answer kRefuse{"", "refused for another reason"};
const Answer kGone{"", "", 0, true};

// The parameters are taken by value because the coroutine may outlive the router call that started
// it. A hanging answer is not dropped: once ctx ends, the coroutine goes on to reply.
base::Task<response> scripted(asio::any_io_executor ex, base::Context ctx, Answer a) {
  if (a.asked) ++*a.asked;
  if (a.hangs) co_await base::AsyncWaitDone(ctx, base::kAsTuple);
  if (a.delay_ms > 0) {
    asio::steady_timer t(ex);
    t.expires_after(Ms(a.delay_ms));
    co_await t.async_wait(base::kAsTuple);
  }
  response out;
  out.Accepted = a.accepted;
  out.Error = a.error;
  co_return out;
}

void script(Cluster& cl, size_t i, Answer a) {
  ServiceTestAccess::SetRouter(
      *cl[i].service, [ex = cl[i].node->Executor(), a](base::Context ctx, std::string, request) {
        return scripted(ex, std::move(ctx), a);
      });
}

// Member 0 asks; members 1 to 3 answer as scripted. Three seats, Q = 2.
class Quorum : public ::testing::Test {
 protected:
  Quorum() : cl({.members = 4, .config = ledger::testing::Keys()}) {}

  // Answer i belongs to seat i and cluster member i + 1, since member 0 is the one asking. Four
  // members leave room for at most three answers.
  std::vector<member> roster(const std::vector<Answer>& answers) {
    std::vector<member> out;
    for (size_t i = 0; i < answers.size(); ++i) {
      if (answers[i].unreachable) {
        out.push_back(member{{}, static_cast<uint16_t>(i), rewards::testing::Peer(9)});
        continue;
      }
      script(cl, i + 1, answers[i]);
      out.push_back(member{{}, static_cast<uint16_t>(i), cl[i + 1].id()});
    }
    return out;
  }
  // (failure text or "", milliseconds taken)
  std::pair<std::string, int64_t> ask(const std::string& method, const std::vector<Answer>& answers,
                                      base::Context ctx = {}) {
    request r;
    r.Method = method;
    auto members = roster(answers);
    // The clock starts after the scripts are in place, so the time covers the quorum call alone.
    const auto t0 = std::chrono::steady_clock::now();
    auto st = cl.loop().Run(
        cl[0].service->storageQuorumWithMembers(ctx, kLease, std::move(members), std::move(r)));
    const auto ms = std::chrono::duration_cast<Ms>(std::chrono::steady_clock::now() - t0).count();
    return {st ? "" : st.error().Message(), ms};
  }
  Cluster cl;
};

TEST_F(Quorum, CountsExactAcknowledgementsWithTheWaitOfEachMethod) {
  const std::string lacks(kNoAcknowledgement), price(kPriceChanged);
  // Differs from the expected text in its first character only, and the next one by a single added
  // character. Both must fail to count.
  Answer upper = kAccept;
  upper.accepted[0] = 'A';
  Answer longer = kAccept;
  longer.accepted += "0";
  struct Case {
    const char* name;
    const char* method;
    std::vector<Answer> answers;
    std::string error;
    int64_t min_ms, max_ms;
  };
  // The time limits tell the waiting rules apart. A register with two quick acceptances and one
  // after 3000 ms must end after the 350 ms grace, so between 330 and 2000. A limit of 300 lies
  // below the grace and shows that it was not waited for. A minimum of 1150 shows that the answer
  // due at 1200 was awaited.
  const Case cases[] = {
      {"register holds on 350 ms for the slowest",
       "register",
       {kAccept, kAccept, late(3000)},
       "",
       330,
       2000},
      {"reserve-upload holds on too",
       "reserve-upload",
       {kAccept, late(3000), kAccept},
       "",
       330,
       2000},
      {"register with every answer in ends at once",
       "register",
       {kAccept, kAccept, kAccept},
       "",
       0,
       300},
      {"revise waits for every member", "revise", {kAccept, kAccept, late(1200)}, "", 1150, 6000},
      {"spread-admit waits for every member",
       "spread-admit",
       {late(1200), kAccept, kAccept},
       "",
       1150,
       6000},
      {"upload-ready ends at the quorum",
       "upload-ready",
       {kAccept, kAccept, late(3000)},
       "",
       0,
       300},
      {"authorize-upload ends at the quorum",
       "authorize-upload",
       {late(3000), kAccept, kAccept},
       "",
       0,
       300},
      {"revise with one refusal", "revise", {kRefuse, kAccept, kAccept}, "", 0, 6000},
      {"a quorum of price refusals", "register", {kAccept, kPrice, kPrice}, price, 0, 6000},
      {"one price refusal and another", "register", {kAccept, kPrice, kRefuse}, lacks, 0, 6000},
      {"price refusals and an unreachable member",
       "revise",
       {kPrice, kGone, kPrice},
       price,
       0,
       6000},
      {"acknowledgement in another case",
       "upload-ready",
       {kAccept, upper, kRefuse},
       lacks,
       0,
       6000},
      {"longer acknowledgement", "register", {longer, kAccept, kGone}, lacks, 0, 6000},
      {"exactly the quorum, one unreachable", "authorize-upload", {kAccept, kGone}, lacks, 0, 6000},
      {"exactly the quorum, one refusal", "register", {kRefuse, kAccept}, lacks, 0, 6000},
      {"exactly the quorum, both accept", "register", {kAccept, kAccept}, "", 0, 300},
  };
  for (const auto& c : cases) {
    auto [err, ms] = ask(c.method, c.answers);
    EXPECT_EQ(err, c.error) << c.name;
    EXPECT_GE(ms, c.min_ms) << c.name;
    EXPECT_LE(ms, c.max_ms) << c.name;
  }
}

TEST_F(Quorum, FewerMembersThanTheQuorumSendNothing) {
  // One member against a quorum of two; the zero counters below show that no peer was even looked
  // up.
  auto [err, ms] = ask("register", {kAccept});
  EXPECT_EQ(err, kNoQuorum);
  EXPECT_EQ(cl[0].node->opened, 0);
  EXPECT_EQ(cl[0].node->resolved, 0);
}

TEST_F(Quorum, TheCallersEndAfterTheQuorumIsSuccess) {
  // The caller ends once the calls to both accepting members are over, while
  // the third member holds its answer back: the quorum stands, and the third
  // is not awaited. (Should the grace after the quorum end first, that is a
  // success too.)
  std::atomic<int> asked{0};
  // Would be a valid acceptance, but it comes only when the member's own request ends.
  Answer holds{kLease};
  holds.hangs = true;
  holds.asked = &asked;
  request r;
  r.Method = "register";
  auto& svc = *cl[0].service;
  // Taken before the call starts, as the base for telling how many calls are still running.
  const size_t idle = ServiceTestAccess::Tasks(svc);
  base::CancelSource caller;
  auto done = testing::Start(
      cl.loop(), svc.storageQuorumWithMembers(caller.Get(), kLease,
                                              roster({kAccept, kAccept, holds}), std::move(r)));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Both conditions are needed: a low task count alone could also mean that the calls have not
  // begun. At idle + 1 only the held call is left, so the two acceptances are over. The time limit
  // keeps a failure from blocking the run.
  while ((asked == 0 || ServiceTestAccess::Tasks(svc) > idle + 1) &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(Ms(2));
  ASSERT_EQ(asked.load(), 1);
  ASSERT_LE(ServiceTestAccess::Tasks(svc), idle + 1) << "the accepting members never answered";
  caller.Cancel();
  // Cancelling must end the wait although the third member has not answered.
  ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto st = done.get();
  EXPECT_TRUE(st) << st.error().Message();

  // Before the quorum it is the context's own failure.
  EXPECT_EQ(ask("upload-ready", {kAccept, holds, kRefuse}, base::WithTimeout(Ms(150))).first,
            base::ErrTimeout.Text());
}

// A reservation and the proof check go to the roster of a pair network
// (economy 3); member 0 runs the owner's wallet c, members 1 and 2 the seats.
class Reservation : public ::testing::Test {
 protected:
  Reservation() : cl({.members = 3, .config = ledger::testing::Pair(), .wallets = "cab"}) {
    cfg = cl[0].ledger->Config();
    // Fixes the roster to members 1 and 2, so the tests don't depend on how the real one is found.
    // With two seats and a quorum of two, both must accept.
    ServiceTestAccess::SetRosterProbe(
        *cl[0].service, [this](CallContext, bool) { return rosterOf(cl[1].id(), cl[2].id()); });
    for (size_t i : {1, 2})
      ServiceTestAccess::SetRouter(*cl[i].service, [this](base::Context, std::string, request r) {
        return record(std::move(r));
      });
  }
  // Takes its strings by value, so the coroutine holds its own copies.
  static base::Task<std::vector<member>> rosterOf(std::string a, std::string b) {
    co_return std::vector<member>{member{{}, 0, a}, member{{}, 1, b}};
  }
  // Refused requests are recorded as well, so seen counts what was sent and not what succeeded.
  base::Task<response> record(request r) {
    response out;
    {
      std::lock_guard lk(mu);
      seen.push_back(r);
      if (!refusal.empty()) {
        out.Error = refusal;
        co_return out;
      }
    }
    // Mirrors what the callers expect: the transaction's ID for register, the lease's for
    // reserve-upload and revise, and RepairLeaseID for upload-ready.
    out.Accepted = r.Transaction ? r.Transaction->ID() : r.Lease ? r.Lease->ID : r.RepairLeaseID;
    co_return out;
  }
  // The lease is signed last, so a field changed afterwards no longer matches the signature.
  rewards::Lease lease(char owner) {
    rewards::Lease l = rewards::testing::PlainLease(cfg);
    EXPECT_TRUE(l.Sign(cfg, &W(owner)));
    return l;
  }
  Cluster cl;
  ledger::Config cfg;
  // Guards seen and refusal, which the routers use while the test may be changing them.
  std::mutex mu;
  std::vector<request> seen;
  std::string refusal;
};

TEST_F(Reservation, SignsWithTheCommitteeClockAndRefusesForeignLeasesBeforeSending) {
  auto& svc = *cl[0].service;
  const std::string refused =
      "upload reservation requires the active preview committee and lease owner";
  rewards::Lease broken = lease('c');
  // Changed after signing, so the owner is right but Verify fails. The other lease is the reverse:
  // properly signed, but by a wallet that is not member 0's.
  broken.LogicalBytes += 1;
  for (const auto& l : {lease('a'), broken}) {
    auto st = cl.loop().Run(svc.ReserveUpload(base::Context{}, l, 5000));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), refused);
  }
  EXPECT_EQ(cl[0].node->opened, 0);
  EXPECT_TRUE(seen.empty());

  const rewards::Lease own = lease('c');
  auto st = cl.loop().Run(svc.ReserveUpload(base::Context{}, own, 5000));
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& r : seen) {
    EXPECT_EQ(r.Method, "reserve-upload");
    ASSERT_TRUE(r.Lease && r.UploadReservation);
    EXPECT_EQ(*r.Lease, own);
    EXPECT_EQ(r.UploadReservation->Amount, 5000u);
    // The expiry is 1800 seconds past the cluster's clock, which shows that the committee clock
    // was used and not the system's.
    EXPECT_EQ(r.UploadReservation->Expires, cl.now().load() + 1800);
    // Signing the same values again must give an equal reservation, so this comparison depends on
    // the clock standing still and on repeatable signatures.
    EXPECT_EQ(*r.UploadReservation,
              rewards::SignUploadReservation(W('c'), own.ID, 5000, cl.now().load()));
  }
}

TEST_F(Reservation, ProofReadinessNeedsAQuorumOfProvenAnswers) {
  auto& svc = *cl[0].service;
  auto bad = cl.loop().Run(svc.CheckUploadProofs(base::Context{}, "ABC"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid upload proof request");

  ASSERT_TRUE(cl.loop().Run(svc.CheckUploadProofs(base::Context{}, kLease)));
  // Although this method may end at the quorum, both seats are needed to reach it, so both
  // requests are recorded by now.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Method, "upload-ready");
  EXPECT_EQ(seen[0].RepairLeaseID, kLease);

  {
    std::lock_guard lk(mu);
    refusal = "upload proofs pending";
  }
  auto pending = cl.loop().Run(svc.CheckUploadProofs(base::Context{}, kLease));
  ASSERT_FALSE(pending);
  // The members' own reason is not passed on; the caller learns only that the quorum was missed.
  EXPECT_EQ(pending.error().Message(), kNoAcknowledgement);
}

// Each call needs both seats before it returns, so the requests arrive in pairs: entries 0 and 1
// are register, 2 and 3 revise.
TEST_F(Reservation, RegisterAndReviseOnACommitteeGoToTheQuorum) {
  auto& svc = *cl[0].service;
  const rewards::Lease own = lease('c');
  auto payment = *ledger::NewTransfer(&W('c'), Addr('a'), 1, 1, cfg);
  // The authority is not asked on a committee network.
  auto id = cl.loop().Run(svc.Register(base::Context{}, "", own, payment));
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(*id, payment.ID());
  ASSERT_TRUE(cl.loop().Run(svc.Revise(base::Context{}, "", own)));
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].Method, "register");
    EXPECT_EQ(seen[3].Method, "revise");
    // From here both members refuse with the price message. Two such refusals make a quorum, so
    // Register reports the price and not a lack of acknowledgements.
    refusal = std::string(kPriceChanged);
  }
  auto priced = cl.loop().Run(svc.Register(base::Context{}, "", own, payment));
  ASSERT_FALSE(priced);
  EXPECT_EQ(priced.error().Message(), kPriceChanged);
}

// The lease belongs to the node's own wallet and kLease is an ID accepted in the tests above, so
// it is the network's settings that cause the refusals.
TEST(ReservationOff, EconomyTwoWithoutSharedCapacityRefusesAtOnce) {
  Cluster cl({.members = 1, .config = ledger::testing::Keys(), .wallets = "a"});
  const auto cfg = cl[0].ledger->Config();
  rewards::Lease l = rewards::testing::PlainLease(cfg);
  (void)l.Sign(cfg, &W('a'));
  auto reserve = cl.loop().Run(cl[0].service->ReserveUpload(base::Context{}, l, 1));
  ASSERT_FALSE(reserve);
  EXPECT_EQ(reserve.error().Message(),
            "upload reservation requires the active preview committee and lease owner");
  auto ready = cl.loop().Run(cl[0].service->CheckUploadProofs(base::Context{}, kLease));
  ASSERT_FALSE(ready);
  EXPECT_EQ(ready.error().Message(), "invalid upload proof request");
}

}  // namespace
}  // namespace ekv::chainnet
