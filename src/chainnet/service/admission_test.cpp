/*
 * Checks how a host asks validators for permission to store uploaded pieces, and how validators
 * answer. In the committee fixture, requests pass a counting router on each seat and then an
 * engine hook that records hashes, so a test can tell how pieces were grouped as well as how they
 * were decided. A delayed roster look-up holds the host back while pieces gather, callers cancel
 * or a test arranges a failure. Other tests send hand-built requests straight to a validator, and
 * the development fixture replaces the two seats with one pinned validator. Hooks and test bodies
 * share their records under one mutex.
 */
#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>

#include <algorithm>
#include <map>
#include <mutex>

#include "chainnet/service/testing.hpp"
#include "rewards/testing.hpp"
#include "support/golden_lines.hpp"

namespace ekv::chainnet {
namespace {

using ledger::testing::Addr;
using ledger::testing::W;
using rewards::testing::Hex64;
using testing::Cluster;
using testing::Voters;
using Ms = std::chrono::milliseconds;

// One lease serves the whole file: the engine hooks compare against it, and a validator that
// accepts a single piece answers with it.
const std::string kLease = Hex64(7);

// Success becomes an empty string, so one comparison checks both the outcome and the reason, and a
// failed expectation prints the message.
std::string text(const base::Status& st) { return st ? "" : st.error().Message(); }

// The timer lives in the coroutine frame and so lasts as long as the wait. The outcome of the wait
// is dropped, so an early end looks the same as a full sleep.
base::Task<void> sleepFor(asio::any_io_executor ex, Ms d) {
  asio::steady_timer t(ex);
  t.expires_after(d);
  co_await t.async_wait(base::kAsTuple);
}

// The expected JSON and receipts come from a stored file and not from this code, so a change to
// the encoding shows up even if host and validator still agree with each other.
TEST(AdmissionReceipt, MatchesTheIndependentEncoder) {
  const auto g = support::GoldenLines(EKV_SOURCE_DIR "/tests/chainnet/admission_golden.txt");
  const std::string owner = "ekv1" + std::string(40, 'a');
  const std::string host = "12D3KooWGoldenHostAskingForAdmission";
  // The two sizes, 1 and 4194304, are the ends of the range that validators accept for a piece.
  admissionBatch two{
      owner, std::string(64, '7'), {{std::string(64, '1'), 1}, {std::string(64, '2'), 4194304}}};
  EXPECT_EQ(*json::Encode(two), g.at("batch2_json"));
  EXPECT_EQ(two.receipt(host), g.at("batch2_receipt"));
  // The receipt binds the batch to the host that asks.
  EXPECT_EQ(two.receipt("12D3KooWAnotherHost"), g.at("batch2_other_host"));
  admissionBatch four{owner, std::string(64, '7'), {}};
  for (uint32_t i = 10; i <= 13; ++i) {
    // Indexes 10 to 13 pick the digits a to d, so the hashes are 64 times one letter and the sizes
    // run from 1010 to 1013.
    char digit[2] = {"0123456789abcdef"[i], 0};
    four.Items.push_back({std::string(64, digit[0]), 1000 + i});
  }
  EXPECT_EQ(four.receipt(host), g.at("batch4_receipt"));
}

// Members 1 and 2 hold the two seats of a pair network and decide for the
// host (member 0, wallet c); member 3 (wallet d) uploads.
class PieceAdmission : public ::testing::Test {
 protected:
  // The wallet string is indexed by member: in "cabd" member 1 gets wallet a and member 2 wallet
  // b. The voters and seats below must keep that pairing.
  PieceAdmission()
      : cl({.members = 4, .config = ledger::testing::Pair(), .engine = true, .wallets = "cabd"}) {
    voters.enable(cl, 1, W('a'));
    voters.enable(cl, 2, W('b'));
    const auto cfg = cl[0].ledger->Config();
    seats = {member{{}, cfg.CommitteeIndex(W('a').PublicKey()).first, cl[1].id()},
             member{{}, cfg.CommitteeIndex(W('b').PublicKey()).first, cl[2].id()}};
    // The probe reads the delay and the seats each time it runs, so a test can still set
    // rosterDelayMs after the fixture is built.
    ServiceTestAccess::SetRosterProbe(*cl[0].service, [this](CallContext, bool) {
      return roster(cl[0].node->Executor(), Ms(rosterDelayMs.load()), seats);
    });
    for (size_t i : {1, 2}) {
      Service* svc = cl[i].service.get();
      ServiceTestAccess::SetRouter(
          *svc, [this, i, svc](base::Context ctx, std::string peer, request r) {
            {
              // The inner block drops the lock before the request is routed. The engine hook takes
              // the same mutex, which is not recursive, so holding it further could block the
              // handler on itself.
              std::lock_guard lk(mu);
              ++requests[std::to_string(i) + " " + r.Method];
            }
            return svc->routeRequest(std::move(ctx), std::move(peer), std::move(r), true);
          });
      cl[i].engine->on_authorize = [this, i](const std::string& owner, const std::string& host,
                                             const std::string& lease, const std::string& hash,
                                             uint32_t) -> base::Status {
        EXPECT_EQ(owner, Addr('d'));
        EXPECT_EQ(host, cl[0].id());
        EXPECT_EQ(lease, kLease);
        std::lock_guard lk(mu);
        // Recorded before the refusal check, so decidedBy() also lists hashes that were asked for
        // and turned down.
        decided[i].push_back(hash);
        if (refused.contains(hash)) return base::Fail("shard not authorized by funded lease");
        return base::Ok();
      };
    }
    cl[0].service->EnableAutomaticUploads("");
  }

  // The parameters are taken by value because the coroutine can still be suspended after the probe
  // has returned. With no delay it answers without touching a timer.
  static base::Task<std::vector<member>> roster(asio::any_io_executor ex, Ms delay,
                                                std::vector<member> out) {
    if (delay.count() > 0) co_await sleepFor(ex, delay);
    co_return out;
  }

  // Starts one authorization per hash on the host, each with its own context.
  std::vector<std::future<base::Status>> start(const std::vector<std::string>& hashes,
                                               std::vector<base::CancelSource>& ctxs) {
    std::vector<std::future<base::Status>> out;
    // Sized once before the loop, so entry i belongs to hash i and the test can cancel that one
    // piece later.
    ctxs.resize(hashes.size());
    // Taken from the node and not from the service, so these tests also cover the hook that the
    // fixture's last call installed.
    auto authorize = cl[0].node->authorizer();
    for (size_t i = 0; i < hashes.size(); ++i)
      out.push_back(
          testing::Start(cl.loop(), authorize(ctxs[i].Get(), cl[3].id(), kLease, hashes[i], 100)));
    return out;
  }
  // Keys are the member number and the method, such as "1 authorize-upload". A key that was never
  // counted reads as 0, so tests can also assert that a request was not sent.
  int count(const std::string& key) {
    std::lock_guard lk(mu);
    return requests[key];
  }
  std::vector<std::string> decidedBy(size_t i) {
    std::lock_guard lk(mu);
    return decided[i];
  }

  Cluster cl;
  Voters voters;
  std::vector<member> seats;
  // Atomic because the test body writes it while the probe reads it on the cluster's side.
  std::atomic<int> rosterDelayMs{0};
  std::mutex mu;
  std::map<std::string, int> requests;
  std::map<size_t, std::vector<std::string>> decided;
  // Tests fill this before they send their first request; from then on the engine hook reads it
  // under mu.
  std::set<std::string> refused;
};

// Five pieces with a limit of four split into 4 + 1, so each seat sees one batch request and one
// single request, and its engine decides each hash once.
TEST_F(PieceAdmission, PiecesOfOneLeaseShareABatchOfAtMostFour) {
  // The first look-up is slow enough for every piece to arrive meanwhile.
  rosterDelayMs = 100;
  std::vector<base::CancelSource> ctxs;
  auto results = start({Hex64(1), Hex64(2), Hex64(3), Hex64(4), Hex64(5)}, ctxs);
  for (auto& r : results) EXPECT_EQ(text(r.get()), "");
  for (size_t i : {1, 2}) {
    EXPECT_EQ(count(std::to_string(i) + " authorize-upload-batch"), 1) << i;
    EXPECT_EQ(count(std::to_string(i) + " authorize-upload"), 1) << i;
    auto got = decidedBy(i);
    // The order in which pieces reach the engine is not fixed, so the hashes are sorted before
    // they are compared.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{Hex64(1), Hex64(2), Hex64(3), Hex64(4), Hex64(5)}));
  }
}

// Both seats refuse hash 2, which sinks the whole batch of three. Each piece is then asked for
// alone, giving one batch and three single requests per seat. Pieces 1 and 3 pass, and piece 2
// ends with the host's missing-acknowledgement text instead of the engine's own message.
TEST_F(PieceAdmission, ARefusedBatchFallsBackToSinglePieces) {
  rosterDelayMs = 100;
  refused = {Hex64(2)};
  std::vector<base::CancelSource> ctxs;
  auto results = start({Hex64(1), Hex64(2), Hex64(3)}, ctxs);
  EXPECT_EQ(text(results[0].get()), "");
  EXPECT_EQ(text(results[1].get()), kNoAcknowledgement);
  EXPECT_EQ(text(results[2].get()), "");
  for (size_t i : {1, 2}) {
    EXPECT_EQ(count(std::to_string(i) + " authorize-upload-batch"), 1);
    EXPECT_EQ(count(std::to_string(i) + " authorize-upload"), 3);
  }
}

TEST_F(PieceAdmission, WaitersThatGiveUpAreLeftOutAndTheRestDecided) {
  // Longer than the 250 ms bound below, so a canceled caller that was held until the look-up
  // finished would miss the bound.
  rosterDelayMs = 300;
  std::vector<base::CancelSource> ctxs;
  auto results = start({Hex64(1), Hex64(2), Hex64(3)}, ctxs);
  // The leader's caller and a later waiter give up while the look-up runs.
  const auto t0 = std::chrono::steady_clock::now();
  ctxs[0].Cancel();
  ctxs[1].Cancel();
  EXPECT_EQ(text(results[0].get()), base::ErrCanceled().Message());
  EXPECT_EQ(text(results[1].get()), base::ErrCanceled().Message());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, Ms(250));  // not held until decided
  // The last piece is still decided although the caller that started the shared look-up is gone,
  // so the work must not be tied to that caller's context.
  EXPECT_EQ(text(results[2].get()), "");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(14));
  for (size_t i : {1, 2}) {
    // One piece left: no batch, and the pieces that left are not asked for.
    EXPECT_EQ(count(std::to_string(i) + " authorize-upload-batch"), 0);
    EXPECT_EQ(decidedBy(i), std::vector<std::string>{Hex64(3)});
  }
}

// Holds a request open until its own context ends or the test releases it. The second way out lets
// the handler finish even when the first never comes.
base::Task<response> stalled(base::Context ctx, base::Context released) {
  co_await base::FirstOf(base::AsyncWaitDone(ctx, base::kAsTuple),
                         base::AsyncWaitDone(released, base::kAsTuple));
  co_return response{};
}

TEST_F(PieceAdmission, AValidatorKilledMidBatchFailsEveryPiece) {
  base::CancelSource released;
  // This replaces the counting router of member 2, so only the counts of member 1 are meaningful
  // in this test.
  ServiceTestAccess::SetRouter(
      *cl[2].service,
      [r = released.Get()](base::Context ctx, std::string, request) { return stalled(ctx, r); });
  std::vector<base::CancelSource> ctxs;
  auto results = start({Hex64(1), Hex64(2)}, ctxs);
  // Gives the batch time to reach the stalled seat, so that the connection breaks under a request
  // and not before it.
  cl.loop().Run(testing::Done(sleepFor(cl[0].node->Executor(), Ms(300))));
  // The validator goes away with the batch in flight: its host stops
  // listening and its connection breaks.
  auto closing = testing::Start(cl.loop(), cl[2].host->Close());
  cl[0].host->ClosePeer(cl[2].host->Id());
  for (auto& r : results) {
    // Waiting with a limit first turns a piece that hangs into a test failure, where get() alone
    // would block forever.
    ASSERT_EQ(r.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(text(r.get()), kNoAcknowledgement);
  }
  // Frees any handler still parked in stalled() before the test waits for the host to finish
  // closing.
  released.Cancel();
  (void)closing.get();
  // The other seat admitted the batch and each piece; alone it is no quorum.
  EXPECT_EQ(count("1 authorize-upload-batch"), 1);
  EXPECT_EQ(count("1 authorize-upload"), 2);
}

TEST_F(PieceAdmission, ValidatorsRefuseMalformedRequests) {
  // Sends over the network from member 0 to member 1 and keeps only the response, because the
  // refusal text travels in its Error field.
  auto ask = [&](request r) {
    return cl.loop().Run(cl[0].service->call(base::Context{}, cl[1].id(), std::move(r))).first;
  };
  auto single = [&](std::string owner, std::string lease, std::string hash, uint32_t size) {
    request r;
    r.Method = "authorize-upload";
    r.Upload = UploadAdmission{std::move(owner), std::move(lease), std::move(hash), size};
    return r;
  };
  auto batchOf = [&](std::vector<admissionItem> items, std::string owner = Addr('d')) {
    request r;
    r.Method = "authorize-upload-batch";
    r.AdmissionBatch = admissionBatch{std::move(owner), kLease, std::move(items)};
    return r;
  };
  const std::string invalid = "invalid storage admission request";
  const std::string batchRejected = "storage batch admission rejected";
  refused = {Hex64(9)};
  // Each item is valid on its own, so only the number of items can be the reason for the refusal.
  const std::vector<admissionItem> five{
      {Hex64(1), 1}, {Hex64(2), 1}, {Hex64(3), 1}, {Hex64(4), 1}, {Hex64(5), 1}};
  request mixed = batchOf({{Hex64(1), 1}, {Hex64(2), 1}});
  mixed.Upload = UploadAdmission{Addr('d'), kLease, Hex64(1), 1};
  struct Case {
    const char* name;
    request r;
    std::string error;
  };
  // Except for the engine cases, these must be stopped before the engine: its hook expects owner d
  // and kLease, and would fail the test on a bad owner or lease. Single pieces tell a malformed
  // request from a refusal, while the batch cases share one text for both.
  const Case cases[] = {
      {"size 0", single(Addr('d'), kLease, Hex64(1), 0), invalid},
      {"size 4,194,305", single(Addr('d'), kLease, Hex64(1), 4194305), invalid},
      {"an upper-case lease", single(Addr('d'), "A" + kLease.substr(1), Hex64(1), 1), invalid},
      {"a short hash", single(Addr('d'), kLease, Hex64(1).substr(2), 1), invalid},
      {"no wallet address", single("ekv1nope", kLease, Hex64(1), 1), invalid},
      {"the engine refuses", single(Addr('d'), kLease, Hex64(9), 1), "storage admission rejected"},
      {"a batch of one", batchOf({{Hex64(1), 1}}), batchRejected},
      {"a batch of five", batchOf(five), batchRejected},
      {"a repeated hash", batchOf({{Hex64(1), 1}, {Hex64(1), 2}}), batchRejected},
      {"an item of size 0", batchOf({{Hex64(1), 1}, {Hex64(2), 0}}), batchRejected},
      {"a batch without an owner", batchOf({{Hex64(1), 1}, {Hex64(2), 1}}, ""), batchRejected},
      {"the engine refuses one item", batchOf({{Hex64(1), 1}, {Hex64(9), 1}}), batchRejected},
      {"a batch beside a single piece", mixed, "invalid batch admission"},
  };
  for (const auto& c : cases) EXPECT_EQ(ask(c.r).Error, c.error) << c.name;

  // The largest size is still accepted; the table above refuses one byte more.
  EXPECT_EQ(ask(single(Addr('d'), kLease, Hex64(1), 4194304)).Accepted, kLease);
  const std::vector<admissionItem> four{{Hex64(1), 1}, {Hex64(2), 2}, {Hex64(3), 3}, {Hex64(4), 4}};
  const admissionBatch sent{Addr('d'), kLease, four};
  // The request itself sets no host, so a receipt that matches member 0 shows that the validator
  // used the peer that asked.
  EXPECT_EQ(ask(batchOf(four)).Accepted, sent.receipt(cl[0].id()));
}

// The same call leaves the node of a default one-member network without an authorizer, which is
// why the development fixture below calls the service directly.
TEST_F(PieceAdmission, TheAuthorizerIsInstalledOnLabChainsOnly) {
  EXPECT_TRUE(cl[0].node->authorizer());
  Cluster dev({.members = 1, .engine = true});
  dev[0].service->EnableAutomaticUploads(dev[0].id());
  EXPECT_FALSE(dev[0].node->authorizer());
}

TEST_F(PieceAdmission, FreeSlotsAreBoundedByTheLargestVault) {
  struct Case {
    uint64_t advertised;
    std::string error;
  };
  // The limit is inclusive: 3,814,697 passes and one more is refused. Zero is a valid answer and
  // not an error.
  const Case cases[] = {{0, ""}, {3'814'697, ""}, {3'814'698, "invalid advertised capacity"}};
  for (const auto& c : cases) {
    cl[3].node->free_slots = c.advertised;
    auto got = cl.loop().Run(cl[0].service->FreeSlots(base::Context{}, cl[3].id()));
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.advertised);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

// A development network: member 0 is the pinned validator, member 1 the
// host, member 2 the uploader.
class DevPieceAdmission : public ::testing::Test {
 protected:
  DevPieceAdmission() : cl({.members = 3, .engine = true, .wallets = "acd"}) {
    cl[1].service->EnableAutomaticUploads(cl[0].id());
    cl[0].engine->on_authorize = [this](const std::string& owner, const std::string& host,
                                        const std::string& lease, const std::string&,
                                        uint32_t) -> base::Status {
      EXPECT_EQ(owner, Addr('d'));
      EXPECT_EQ(host, cl[1].id());
      EXPECT_EQ(lease, kLease);
      return base::Ok();
    };
  }
  // Each call gets a context that nobody cancels, so a piece here ends only with an answer or an
  // error.
  std::future<base::Status> authorize(std::string hash) {
    return testing::Start(cl.loop(), cl[1].service->authorizePiece(base::Context{}, cl[2].id(),
                                                                   kLease, std::move(hash), 10));
  }
  Cluster cl;
};

// Counts the requests being handled at the same time and stays open for 150 ms so that overlaps
// show. Both counters belong to the caller and must outlive every request.
base::Task<response> slowAnswer(asio::any_io_executor ex, std::atomic<int>* now,
                                std::atomic<int>* most, std::string accepted) {
  const int n = ++*now;
  int seen = most->load();
  // Raises the maximum without a lock. When another request changes it first, the failed exchange
  // reloads seen, and the loop ends once the stored value is at least n.
  while (n > seen && !most->compare_exchange_weak(seen, n)) {
  }
  co_await sleepFor(ex, Ms(150));
  --*now;
  response out;
  out.Accepted = std::move(accepted);
  co_return out;
}

TEST_F(DevPieceAdmission, ThePinnedValidatorDecidesTwoPiecesAtATime) {
  // Runs one piece through the real router before it is replaced, so the ordinary path is covered
  // too.
  EXPECT_EQ(text(authorize(Hex64(1)).get()), "");

  std::atomic<int> now{0}, most{0};
  // The router captures this by reference, so assigning to it later changes the reply without
  // installing a new router.
  std::string accepted = kLease;
  ServiceTestAccess::SetRouter(
      *cl[0].service, [&](base::Context ctx, std::string peer, request r) -> base::Task<response> {
        if (r.Method != "authorize-upload")
          return cl[0].service->routeRequest(std::move(ctx), std::move(peer), std::move(r), true);
        return slowAnswer(cl[0].node->Executor(), &now, &most, accepted);
      });
  std::vector<std::future<base::Status>> all;
  for (int i = 1; i <= 5; ++i) all.push_back(authorize(Hex64(i)));
  for (auto& f : all) EXPECT_EQ(text(f.get()), "");
  // Exactly 2 of the five overlap at the peak: a lower value would mean pieces run one by one, a
  // higher one that the limit is gone.
  EXPECT_EQ(most.load(), 2);

  // The validator now answers with something other than the lease that was asked for, and the host
  // must not take that as consent.
  accepted = Hex64(8);
  EXPECT_EQ(text(authorize(Hex64(1)).get()), "invalid storage admission reply");

  // Only the pinned validator is asked.
  cl[1].service->EnableAutomaticUploads(cl[2].id());
  EXPECT_EQ(text(authorize(Hex64(1)).get()), ErrNotPinnedValidator().Message());
}

// The batch has two distinct items of valid size, so the refusal comes from the kind of network
// and not from the contents.
TEST_F(DevPieceAdmission, BatchesBelongToCommitteeNetworks) {
  request r;
  r.Method = "authorize-upload-batch";
  r.AdmissionBatch = admissionBatch{Addr('d'), kLease, {{Hex64(1), 1}, {Hex64(2), 1}}};
  auto [answer, st] = cl.loop().Run(cl[1].service->call(base::Context{}, cl[0].id(), r));
  EXPECT_EQ(answer.Error, "invalid batch admission");
}

}  // namespace
}  // namespace ekv::chainnet
