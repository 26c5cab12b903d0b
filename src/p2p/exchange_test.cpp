/*
 * Exercises the peer table, its budgets and the node's own advertisement without any network: most
 * tests build a peerExchange with a null node and call its methods directly. The time is an
 * argument of those calls, so expiry and rate windows are tested by passing later or earlier times
 * instead of waiting. Advertisements are signed with keys made from small seed numbers, and the
 * same number later gives the peer ID used to look an entry up. Since accept also succeeds when it
 * skips an entry, the tests read entry() or budgets() afterwards to learn what was stored.
 */
#include "p2p/exchange.hpp"

#include <gtest/gtest.h>

#include <set>

#include "p2p/testing.hpp"

namespace ekv::p2p {
namespace {

using namespace std::chrono_literals;
using testing::idOf;
using testing::resigned;
using testing::signedAd;

const std::string kExchangeGenesis =
    "c903e40879861feb86575c04858b7e5b349b5786845d8219e8e9b4a1597d87d7";
constexpr int64_t kExchangeAt = 1766000000;
const SystemTime kNow{std::chrono::seconds(kExchangeAt)};

PeerId exchangePeer(uint8_t seed) { return testing::keyOf(seed).Id(); }

// A table with no network, judging as a public node unless told otherwise.
std::unique_ptr<peerExchange> table(bool allow_private = false) {
  // The table signs with seed 200, so an advertisement from that seed counts as its own and is
  // refused by accept.
  exchangeSettings s;
  s.network = "devnet-v2";
  s.genesis = kExchangeGenesis;
  s.allow_private = allow_private;
  return std::make_unique<peerExchange>(nullptr, testing::keyOf(200), s);
}

std::string direct(int a, int b, int c, int d) {
  return "/ip4/" + std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c) + "." +
         std::to_string(d) + "/tcp/4001/p2p/{id}";
}

TEST(PeerTable, BatchesAreStoredWholeOrNotAtAll) {
  auto t = table();
  std::vector<advertisement> ten;
  // Ten is one more than kMaxBatch. The second octet differs for each peer, which keeps them in
  // separate /24 groups and the group limit out of this test.
  for (uint8_t i = 1; i <= 10; ++i) ten.push_back(signedAd(i, kExchangeAt, {direct(1, i, 0, 1)}));
  EXPECT_EQ(t->accept(ten, kNow).error().Message(), "too many peer advertisements");

  auto bad = ten;
  bad.resize(4);
  bad[2].Storage = !bad[2].Storage;  // no longer what was signed
  EXPECT_EQ(t->accept(bad, kNow).error().Message(), "invalid advertisement signature");

  auto twice = std::vector<advertisement>{ten[0], ten[1], ten[0]};
  EXPECT_EQ(t->accept(twice, kNow).error().Message(), "duplicate or self peer advertisement");
  auto self = std::vector<advertisement>{ten[0], signedAd(200, kExchangeAt)};
  EXPECT_EQ(t->accept(self, kNow).error().Message(), "duplicate or self peer advertisement");
  // The refused batches also held acceptable advertisements, some ahead of the faulty one, so a
  // count of zero shows that nothing is stored before the whole batch has passed.
  EXPECT_EQ(t->budgets().records, 0u);

  ten.resize(9);
  ASSERT_TRUE(t->accept(ten, kNow));
  EXPECT_EQ(t->budgets().records, 9u);
}

TEST(PeerTable, SequencesDecideAndConflictsRefuseTheBatch) {
  auto t = table();
  // The last argument is the sequence: 7 here, against 6 for the older one below.
  const auto first = signedAd(1, kExchangeAt, {direct(1, 2, 3, 4)}, false, 7);
  ASSERT_TRUE(t->accept({first}, kNow));
  ASSERT_TRUE(t->accept({first}, kNow));  // again: nothing changes
  EXPECT_EQ(t->entry(exchangePeer(1)), first);

  // Same sequence, other content and signature: the whole batch goes.
  auto conflicting = resigned(
      [&] {
        auto a = first;
        a.Storage = true;
        return a;
      }(),
      1);
  // The bystander is valid and stands before the conflicting entry, so its absence afterwards
  // proves that the batch was refused as a whole.
  const auto bystander = signedAd(2, kExchangeAt, {direct(5, 6, 7, 8)});
  EXPECT_EQ(t->accept({bystander, conflicting}, kNow).error().Message(),
            "conflicting peer advertisement");
  EXPECT_EQ(t->entry(exchangePeer(1)), first);
  EXPECT_FALSE(t->entry(exchangePeer(2)));

  // Older is skipped, newer replaces.
  const auto older = signedAd(1, kExchangeAt, {direct(9, 9, 9, 9)}, true, 6);
  const auto newer = signedAd(1, kExchangeAt + 1, {direct(9, 9, 9, 9)}, true);
  // A lower sequence is not an error: accept succeeds and leaves the stored entry alone.
  ASSERT_TRUE(t->accept({older}, kNow + 1s));
  EXPECT_EQ(t->entry(exchangePeer(1)), first);
  ASSERT_TRUE(t->accept({newer}, kNow + 1s));
  EXPECT_EQ(t->entry(exchangePeer(1)), newer);

  // Expired entries leave at the next table operation.
  EXPECT_TRUE(t->responsePeers(exchangePeer(9), kNow + 601s).empty());
  // budgets() takes no time and cannot expire anything, so it is the responsePeers call that
  // removed the entry. That entry was issued at kNow + 1 s and is gone 600 s later.
  EXPECT_EQ(t->budgets().records, 0u);
}

TEST(PeerTable, FullTableTakesNoNewPeerButNewerAdvertisements) {
  auto t = table();
  std::vector<advertisement> batch;
  for (int i = 1; i <= 128; ++i) {
    // Without addresses these peers fall into no shared group, so the limit of 128 records is the
    // one being reached. Batches of 8 stay below kMaxBatch, and 16 of them fill the table.
    batch.push_back(signedAd(static_cast<uint8_t>(i), kExchangeAt));
    if (batch.size() == 8 || i == 128) {
      ASSERT_TRUE(t->accept(batch, kNow));
      batch.clear();
    }
  }
  EXPECT_EQ(t->budgets().records, 128u);
  // A full table does not fail the batch; the newcomer is left out silently, which is why entry()
  // is checked next.
  ASSERT_TRUE(t->accept({signedAd(129, kExchangeAt)}, kNow));
  EXPECT_FALSE(t->entry(exchangePeer(129)));
  // Peer 5 already holds a place, so its newer advertisement replaces the old one without needing
  // a free record.
  const auto newer = signedAd(5, kExchangeAt + 2, {}, true);
  ASSERT_TRUE(t->accept({newer}, kNow + 2s));
  EXPECT_EQ(t->entry(exchangePeer(5)), newer);
}

TEST(PeerTable, AtMostFourPeersShareAGroup) {
  const std::string relay = idOf(99);
  struct Case {
    const char* name;
    std::function<std::string(int)> addr;
    bool allow_private;
    bool fifth_stored;
  };
  // The addresses vary outside the part that forms the group: 1.2.3.i stays in one /24 and
  // 2a00:1:2:i::1 in one /48. The last case repeats the first with private addresses allowed,
  // where the group limit does not apply.
  const Case cases[] = {
      {"one /24", [](int i) { return direct(1, 2, 3, i); }, false, false},
      {"one relay",
       [&](int i) {
         // The third octet changes, so the /24 groups differ and the relay's ID is the one thing
         // these peers share.
         return "/ip4/1.2." + std::to_string(i) + ".1/tcp/4001/p2p/" + relay +
                "/p2p-circuit/p2p/{id}";
       },
       false, false},
      {"one /48", [](int i) { return "/ip6/2a00:1:2:" + std::to_string(i) + "::1/tcp/1/p2p/{id}"; },
       false, false},
      {"private addresses allowed", [](int i) { return direct(1, 2, 3, i); }, true, true},
  };
  for (const auto& c : cases) {
    auto t = table(c.allow_private);
    for (int i = 1; i <= 5; ++i)
      ASSERT_TRUE(t->accept({signedAd(static_cast<uint8_t>(i), kExchangeAt, {c.addr(i)})}, kNow))
          << c.name << " " << c.addr(i);
    // The fifth peer's accept succeeded in every case; the count alone tells whether it was stored
    // or skipped.
    EXPECT_EQ(t->budgets().records, c.fifth_stored ? 5u : 4u) << c.name;
    EXPECT_EQ(bool(t->entry(exchangePeer(5))), c.fifth_stored) << c.name;
    // A peer already counted may still replace its own entry.
    ASSERT_TRUE(t->accept({signedAd(1, kExchangeAt + 1, {c.addr(1)})}, kNow + 1s));
    EXPECT_EQ(t->entry(exchangePeer(1))->IssuedAt, kExchangeAt + 1) << c.name;
  }
}

TEST(PeerTable, ResponsePeersLeaveOutTheRequesterAndPeersWithoutAddresses) {
  auto t = table();
  std::vector<advertisement> batch;
  for (uint8_t i = 1; i <= 9; ++i) batch.push_back(signedAd(i, kExchangeAt, {direct(2, i, 0, 1)}));
  ASSERT_TRUE(t->accept(batch, kNow));
  ASSERT_TRUE(t->accept(
      {signedAd(10, kExchangeAt), signedAd(11, kExchangeAt, {direct(3, 0, 0, 1)})}, kNow));
  std::set<std::string> seen;
  // For requester 1 the peers 2 to 9 and 11 qualify, nine for eight places, so each response omits
  // one of them. With an even choice, a given peer would be missed in all 20 rounds with a chance
  // of (1/9)^20.
  for (int round = 0; round < 20; ++round) {
    auto out = t->responsePeers(exchangePeer(1), kNow);
    EXPECT_EQ(out.size(), 8u);
    for (const auto& a : out) {
      EXPECT_NE(a.PeerID, idOf(1));
      EXPECT_NE(a.PeerID, idOf(10));
      seen.insert(a.PeerID);
    }
  }
  EXPECT_EQ(seen.size(), 9u);  // 2..9 and 11, in random choices
}

TEST(PeerTable, ServedRequestsKeepTheirBudgets) {
  auto t = table();
  // One peer: once per 500 ms.
  EXPECT_TRUE(t->admitRequest(exchangePeer(1), kNow));
  // A refusal must not restart the peer's wait, or the request one millisecond later would fail as
  // well.
  EXPECT_FALSE(t->admitRequest(exchangePeer(1), kNow + 499ms));
  EXPECT_TRUE(t->admitRequest(exchangePeer(1), kNow + 500ms));
  // All peers: 64 per window of 60 s, then a new window.
  for (uint8_t i = 2; i < 64; ++i)
    EXPECT_TRUE(t->admitRequest(exchangePeer(i), kNow + 1s)) << int(i);
  // Peer 1 was admitted twice and peers 2 to 63 once each, 2 + 62 = 64. The request refused at 499
  // ms used none of the budget.
  EXPECT_EQ(t->budgets().served, 64);
  EXPECT_FALSE(t->admitRequest(exchangePeer(100), kNow + 2s));
  EXPECT_FALSE(t->admitRequest(exchangePeer(100), kNow + 59s + 999ms));
  // The window began with the first request at kNow. Peer 100 was refused just 1 ms earlier, so a
  // refusal for lack of budget does not start the 500 ms wait either.
  EXPECT_TRUE(t->admitRequest(exchangePeer(100), kNow + 60s));
}

TEST(PeerTable, MinuteBudgetWindows) {
  struct Step {
    std::chrono::milliseconds at;
    bool granted;
  };
  minuteBudget b;
  // With a limit of 2, the window opened at 0 ms is spent after 1 ms and refuses at 59999 ms.
  // 60000 ms opens the next one, which is spent at 60001 ms. 30000 ms lies before that start, so
  // it opens a window of its own: two grants, then a refusal.
  const Step steps[] = {{0ms, true},     {1ms, true},     {59999ms, false},
                        {60000ms, true}, {60001ms, true}, {30000ms, true},  // clock set back
                        {30000ms, true}, {30001ms, false}};
  for (const auto& s : steps) EXPECT_EQ(b.take(kNow + s.at, 2), s.granted) << s.at.count();
}

TEST(PeerTable, OwnAdvertisementIsResignedOnlyWhenDue) {
  std::vector<std::string> addrs = {"/ip4/1.2.3.4/tcp/9/p2p/" + idOf(200),
                                    "/ip4/10.0.0.1/tcp/9/p2p/" + idOf(200),  // private: left out
                                    "/ip4/1.2.3.5/tcp/9/p2p/" + idOf(200),
                                    "/ip4/1.2.3.0/tcp/9/p2p/" + idOf(200)};  // a third: left out
  exchangeSettings s;
  s.network = "devnet-v2";
  s.genesis = kExchangeGenesis;
  s.storage = true;
  // Captured by reference, so the edits to addrs below are what the next selfAdvertisement call
  // sees.
  s.addresses = [&] { return addrs; };
  peerExchange x(nullptr, testing::keyOf(200), s);
  auto a = *x.selfAdvertisement(kNow + 100ms);
  EXPECT_EQ(a.Addresses, (std::vector<std::string>{addrs[0], addrs[2]}));
  EXPECT_TRUE(a.Storage);
  EXPECT_TRUE(validateAdvertisement("devnet-v2", kExchangeGenesis, false, kNow, a));
  auto b = *x.selfAdvertisement(kNow + 59s);
  EXPECT_EQ(b, a);
  // The addresses have not changed; age alone makes a new signature due here, while at 59 s the
  // stored advertisement came back as it was.
  auto c = *x.selfAdvertisement(kNow + 60s);
  EXPECT_GT(c.Sequence, a.Sequence);
  addrs.erase(addrs.begin());
  auto d = *x.selfAdvertisement(kNow + 61s);
  EXPECT_EQ(d.Addresses, (std::vector<std::string>{addrs[2], addrs[1]}));  // sorted
  // A clock set back still moves the sequence on.
  auto e = *x.selfAdvertisement(kNow - 3600s);
  // Peers skip a lower sequence, so one that followed the clock back would leave them holding the
  // old advertisement.
  EXPECT_EQ(e.Sequence, d.Sequence + 1);
  EXPECT_EQ(e.IssuedAt, kExchangeAt + 61);
  addrs.clear();
  auto f = *x.selfAdvertisement(kNow + 62s);
  EXPECT_FALSE(f.Addresses);  // absent, written null
}

TEST(PeerTable, ShuffleIsUniformEnoughAndKeepsEveryID) {
  std::map<std::vector<std::string>, int> orders;
  for (int i = 0; i < 600; ++i) {
    std::vector<PeerId> ids{exchangePeer(1), exchangePeer(2), exchangePeer(3)};
    shuffledIDs(ids);
    std::vector<std::string> text;
    for (const auto& id : ids) text.push_back(id.ToString());
    ++orders[text];
  }
  // Three IDs have 3! = 6 orders, so 600 shuffles average 100 each. The bound of 50 is more than
  // five standard deviations (about 9) below that, so chance failures are very rare.
  ASSERT_EQ(orders.size(), 6u);
  for (const auto& [order, n] : orders) EXPECT_GT(n, 50);
}

}  // namespace
}  // namespace ekv::p2p
