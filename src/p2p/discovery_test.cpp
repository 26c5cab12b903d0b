// Exchanges, rounds and peer queries between real nodes on loopback.
#include <gtest/gtest.h>

#include <asio/use_future.hpp>
#include <atomic>
#include <thread>

#include "p2p/exchange.hpp"
#include "p2p/node.hpp"
#include "p2p/testing.hpp"
#include "p2p/testing_nodes.hpp"
#include "platform/libp2p/host/testing.hpp"

namespace ekv::p2p {
namespace {

using namespace std::chrono_literals;
using testing::idOf;
using testing::resigned;
using testing::signedAd;
using Clock = std::chrono::system_clock;

PeerId pid(uint8_t seed) { return testing::keyOf(seed).Id(); }
int64_t nowSeconds() { return unixSeconds(Clock::now()); }

// The system picks the port, and the acceptor closes on return, so nothing of ours listens there
// afterwards.
uint16_t freePort() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

NodeConfig lanConfig(uint8_t seed) {
  NodeConfig c;
  c.Listen = {"/ip4/127.0.0.1/tcp/0"};
  // The identity follows from the seed, so a test can sign as a running node, as resigned(twin,
  // 92) does for start(92).
  c.Identity = base::Bytes(32, seed);
  c.AllowPrivate = true;
  c.LanOnly = true;
  return c;
}

peerExchange& px(const std::shared_ptr<Node>& n) {
  // The cast to a reference throws std::bad_cast if the node runs another kind of discovery.
  return dynamic_cast<peerExchange&>(n->Discovery());
}

// An advertisement of a peer that nobody runs, at a closed loopback port.
advertisement deadPeer(uint8_t seed, bool storage = false) {
  return signedAd(seed, nowSeconds(),
                  {"/ip4/127.0.0.1/tcp/" + std::to_string(freePort()) + "/p2p/{id}"}, storage);
}

// Answers nothing for 2 s, then resets.
Task<void> stall(std::shared_ptr<libp2p::Stream> s) {
  // 2 s is under the 5 s limit of an exchange, so the starting side sees a reset and not its own
  // timeout.
  asio::steady_timer t(co_await asio::this_coro::executor, 2s);
  co_await t.async_wait(base::kAsTuple);
  s->Reset();
}

class DiscoveryTest : public testing::NodeFixture {
 protected:
  std::shared_ptr<Node> start(uint8_t seed) { return NodeFixture::start(lanConfig(seed)); }
  // A request that the server accepts as it stands; cases spoil one field at a time. The nonce is
  // fixed because only its length and its echo are checked.
  exchangeRequest requestOf(const std::shared_ptr<Node>& from) {
    exchangeRequest r;
    r.Version = 2;
    r.Network = from->NetworkName();
    r.GenesisHash = from->GenesisHash();
    r.Nonce = Bytes(32, 0x5a);
    r.Self = *px(from).selfAdvertisement(Clock::now());
    return r;
  }
  // One raw request; a reset comes back as a failure.
  static Task<Result<exchangeResponse>> ask(std::shared_ptr<Node> from, PeerId to,
                                            std::string protocol, exchangeRequest req) {
    // Goes around exchange(), so the client's own pauses and budgets do not hold back what the
    // test sends.
    std::vector<std::string> protocols{std::move(protocol)};
    auto s = co_await from->OpenStream(base::WithTimeout(10s), to, protocols);
    if (!s) co_return base::Fail(s.error());
    EKV_CO_CHECK(co_await writeFrame(**s, req));
    // The server resets without a word, so a refusal shows up here as a failed read.
    auto body = co_await readFrameBody(**s);
    if (!body) co_return base::Fail(body.error());
    exchangeResponse resp;
    EKV_CO_CHECK(decodeFrame(*body, resp));
    (void)co_await (*s)->Close();
    co_return resp;
  }
  Result<exchangeResponse> askNow(const std::shared_ptr<Node>& from,
                                  const std::shared_ptr<Node>& to, exchangeRequest req) {
    return loop_.Run(ask(from, to->Host()->Id(), to->ExchangeProtocol(), std::move(req)));
  }
  // Replaces a node's exchange handler by one that answers with `script`.
  using Script = std::function<exchangeResponse(const exchangeRequest&)>;
  static void scripted(const std::shared_ptr<Node>& n, Script script) {
    // The script is captured by value and lives as long as the handler, but what the script itself
    // captures by reference must outlive the exchange.
    n->Host()->SetStreamHandler(n->ExchangeProtocol(), [script](std::shared_ptr<libp2p::Stream> s) {
      return answer(script, std::move(s));
    });
  }
  static Task<void> answer(Script script, std::shared_ptr<libp2p::Stream> s) {
    auto body = co_await readFrameBody(*s);
    exchangeRequest req;
    // Mirrors serve(): a request that cannot be read is reset, so a script sees decoded requests
    // only.
    if (!body || !decodeFrame(*body, req)) {
      s->Reset();
      co_return;
    }
    (void)co_await writeFrame(*s, script(req));
    (void)co_await s->Close();
  }
};

// Covers the direct swap between two nodes and the passing on of a third: B's advertisement
// reaches C inside A's answer, though B and C have not met.
TEST_F(DiscoveryTest, ExchangesFillTablesWithSignedAdvertisements) {
  auto a = start(1), b = start(2), c = start(3);
  ASSERT_TRUE(connect(b, a));
  // Comparing with a new call works because selfAdvertisement() returns the same signed copy for
  // under 60 s while the addresses stay the same.
  EXPECT_EQ(px(a).entry(b->Host()->Id()), *px(b).selfAdvertisement(Clock::now()));
  EXPECT_EQ(px(b).entry(a->Host()->Id()), *px(a).selfAdvertisement(Clock::now()));
  // C learns of B from A's answer, and can then reach it by that alone.
  ASSERT_TRUE(connect(c, a));
  EXPECT_EQ(px(c).entry(b->Host()->Id()), *px(b).selfAdvertisement(Clock::now()));
  EXPECT_FALSE(c->connected(b->Host()->Id()));
  // The record from A is enough here: resolving hands its addresses to the host without
  // connecting, as the checks before and after show.
  EXPECT_TRUE(loop_.Run(c->ResolvePeer({}, b->ID())));
  EXPECT_FALSE(c->Host()->Addrs(b->Host()->Id()).empty());
  ASSERT_TRUE(loop_.Run(px(c).exchange(base::WithTimeout(10s), b->Host()->Id(), true)));
  EXPECT_TRUE(c->connected(b->Host()->Id()));
  // Just the dial to B is counted; connecting to A drew nothing from the discovery dial budget.
  EXPECT_EQ(px(c).budgets().dialled, 1);
}

// Sends raw requests with one thing wrong each. The server must answer the valid one and reset the
// others, and its table must come out unchanged.
TEST_F(DiscoveryTest, ServerResetsRequestsThatDoNotBind) {
  auto server = start(10), client = start(11);
  ASSERT_TRUE(connect(client, server));
  struct Case {
    const char* name;
    std::function<void(exchangeRequest&)> edit;
    bool answered;
    // Off for the one case that must fall inside the pause left by the valid request before it.
    bool pause_first = true;
  };
  const Case cases[] = {
      {"valid", [](auto&) {}, true},
      {"again within 500 ms", [](auto&) {}, false, false},
      {"31-byte nonce", [](auto& r) { r.Nonce.pop_back(); }, false},
      {"self of another peer",
       [&](auto& r) { r.Self = signedAd(77, nowSeconds(), {}, false, 0, server->GenesisHash()); },
       false},
      {"version 1", [](auto& r) { r.Version = 1; }, false},
      {"other genesis", [](auto& r) { r.GenesisHash = std::string(64, 'a'); }, false},
      {"contact on the plain protocol", [](auto& r) { r.Contact.emplace(); }, false},
      {"self no longer signed", [](auto& r) { r.Self.Storage = !r.Self.Storage; }, false},
  };
  for (const auto& c : cases) {
    // Admission comes before decoding, so even a refused request starts the 500 ms pause. Without
    // this sleep the later cases would be reset for the pause and not for their own fault.
    if (c.pause_first) std::this_thread::sleep_for(550ms);
    auto req = requestOf(client);
    c.edit(req);
    // The request is copied in, as its nonce is compared with the answer below.
    auto resp = askNow(client, server, req);
    ASSERT_EQ(bool(resp), c.answered) << c.name;
    if (!resp) continue;
    EXPECT_EQ(resp->Version, 2) << c.name;
    EXPECT_EQ(resp->Nonce, req.Nonce) << c.name;
    EXPECT_EQ(resp->Self, *px(server).selfAdvertisement(Clock::now())) << c.name;
    ASSERT_TRUE(resp->Peers) << c.name;  // [] rather than null
  }
  // The spoiled requests left the client's first record in place, and the advertisement of peer 77
  // was turned away before it reached accept().
  EXPECT_EQ(px(server).entry(client->Host()->Id()), requestOf(client).Self);
  EXPECT_FALSE(px(server).entry(pid(77)));
}

// The fake node answers with a script, each case breaking one rule that talk() or accept() checks.
// The client must report the right failure and store just what that failure allows.
TEST_F(DiscoveryTest, ClientRefusesResponsesThatDoNotBind) {
  auto client = start(20), fake = start(21);
  const auto self = *px(fake).selfAdvertisement(Clock::now());
  // With the responder's own advertisement these make a batch of nine, the most that one response
  // can bring.
  std::vector<advertisement> eight;
  for (uint8_t i = 0; i < 8; ++i) eight.push_back(deadPeer(static_cast<uint8_t>(40 + i)));
  struct Case {
    const char* name;
    std::function<void(exchangeResponse&)> edit;
    std::string err;  // empty: accepted
  };
  const std::string binding = "authenticated peer exchange: peer exchange response binding failed";
  // The order matters: the cases that must store nothing run first, since the contacts case leaves
  // nine records behind and the later counts include them.
  const Case cases[] = {
      {"nine peers", [&](auto& r) { r.Peers->push_back(deadPeer(48)); }, binding},
      {"other nonce", [](auto& r) { r.Nonce[0] ^= 1; }, binding},
      {"short nonce", [](auto& r) { r.Nonce.pop_back(); }, binding},
      {"version 1", [](auto& r) { r.Version = 1; }, binding},
      {"self of another peer", [&](auto& r) { r.Self = eight[0]; }, binding},
      {"one peer unsigned", [](auto& r) { (*r.Peers)[3].Storage = true; },
       "authenticated peer exchange: invalid advertisement signature"},
      {"contacts on the plain protocol", [](auto& r) { r.Contacts.emplace_back(); },
       "authenticated peer exchange: unnegotiated wallet introductions"},
      {"eight peers", [](auto&) {}, ""},
  };
  for (const auto& c : cases) {
    // The failed case before dropped its connection; let that finish first.
    for (int i = 0; i < 400 && client->connected(fake->Host()->Id()); ++i)
      std::this_thread::sleep_for(5ms);
    scripted(fake, [&](const exchangeRequest& req) {
      exchangeResponse r;
      r.Version = 2;
      r.Nonce = req.Nonce;
      r.Self = self;
      r.Peers = eight;
      c.edit(r);
      return r;
    });
    // Connecting runs an exchange, so a failure of the exchange comes back as the failure of
    // connect().
    auto st = connect(client, fake);
    if (c.err.empty()) {
      ASSERT_TRUE(st) << c.name << ": " << st.error().Message();
      // The fake node itself and its eight peers.
      EXPECT_EQ(px(client).budgets().records, 9u);
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Message(), c.err) << c.name;
      // A binding or validation failure stores nothing; a refused wallet
      // introduction keeps the advertisements.
      const bool contacts = std::string(c.name).starts_with("contacts");
      EXPECT_EQ(px(client).budgets().records, contacts ? 9u : 0u) << c.name;
    }
  }
}

// Peers at closed ports make every dial fail, which shows that the budget counts attempts and not
// connections.
TEST_F(DiscoveryTest, DialsOnlySignedHintsAndAtMostEightAWindow) {
  auto a = start(30);
  std::vector<advertisement> dead;
  for (uint8_t i = 0; i < 10; ++i) dead.push_back(deadPeer(static_cast<uint8_t>(50 + i)));
  // Nine and then one, because accept() caps the size of a batch.
  ASSERT_TRUE(px(a).accept({dead.begin(), dead.begin() + 9}, Clock::now()));
  ASSERT_TRUE(px(a).accept({dead.back()}, Clock::now()));
  const std::string exhausted = "no signed dial hint or discovery dial budget exhausted";
  // A peer without a record gives the same message but costs no dial, because the budget is drawn
  // only after addresses are found. All eight dials are still there for the loop below.
  EXPECT_EQ(loop_.Run(px(a).exchange(base::WithTimeout(10s), pid(99), true)).error().Message(),
            exhausted);
  for (uint8_t i = 0; i < 10; ++i) {
    auto st = loop_.Run(px(a).exchange(base::WithTimeout(10s), pid(50 + i), true));
    ASSERT_FALSE(st);
    // Peers 50 to 57 get as far as a refused connection and fail with its error. Peers 58 and 59
    // find the budget used up.
    if (i < 8)
      EXPECT_NE(st.error().Message(), exhausted) << int(i);
    else
      EXPECT_EQ(st.error().Message(), exhausted) << int(i);
  }
  // The two refused attempts are not counted.
  EXPECT_EQ(px(a).budgets().dialled, 8);
}

// First a node that knows only unconnected peers, then one with more connections than a round
// takes.
TEST_F(DiscoveryTest, RoundsTakeFourPeersAndDialAtMostTwo) {
  auto lonely = start(31);
  std::vector<advertisement> dead;
  for (uint8_t i = 0; i < 9; ++i) dead.push_back(deadPeer(static_cast<uint8_t>(60 + i)));
  ASSERT_TRUE(px(lonely).accept(dead, Clock::now()));
  // Nine peers are listed and none is connected: two are dialled and fail, the other seven are
  // passed over, so started and dialled both end at 2.
  ASSERT_TRUE(loop_.Run(px(lonely).refreshRound({}, false)));
  EXPECT_EQ(px(lonely).budgets().dialled, 2);
  EXPECT_EQ(px(lonely).budgets().started, 2);

  auto hub = start(32);
  for (uint8_t i = 0; i < 5; ++i) ASSERT_TRUE(connect(hub, start(static_cast<uint8_t>(33 + i))));
  ASSERT_TRUE(px(hub).accept(dead, Clock::now()));
  // One exchange for each connect. Taking in the dead peers started none.
  EXPECT_EQ(px(hub).budgets().started, 5);
  // A waiting round waits out the pauses of the connects just made.
  ASSERT_TRUE(loop_.Run(px(hub).refreshRound({}, true)));
  // Five before and four in this round. Connected peers come first and fill the round, so the dead
  // ones are not reached and no dial is made.
  EXPECT_EQ(px(hub).budgets().started, 9);
  EXPECT_EQ(px(hub).budgets().dialled, 0);
}

// Runs a slow waiting round beside a call that does not wait, then checks the spacing between
// rounds.
TEST_F(DiscoveryTest, DiscoverGivesWayAndContactsWait) {
  auto a = start(70), b = start(71), slow = start(72);
  ASSERT_TRUE(connect(a, b));
  ASSERT_TRUE(connect(a, slow));
  const auto host = deadPeer(73, true);
  ASSERT_TRUE(px(a).accept({host}, Clock::now()));
  // Nodes b and slow are known too but do not offer storage, so the dead host alone is listed.
  ASSERT_EQ(a->KnownStorageProviders().size(), 1u);
  EXPECT_EQ(a->KnownStorageProviders()[0].ID, pid(73));
  EXPECT_EQ(a->KnownStorageProviders()[0].Addrs.size(), 1u);

  // A round held up by a peer that answers only after 2 s.
  slow->Host()->SetStreamHandler(slow->ExchangeProtocol(), stall);
  // Lets the spacing and the pauses from the connects run out, so the next round starts without
  // delay.
  std::this_thread::sleep_for(600ms);
  const auto started = px(a).budgets().started;
  auto round = asio::co_spawn(loop_.Ctx(), px(a).DiscoverContacts({}), asio::use_future);
  while (px(a).budgets().started == started) std::this_thread::sleep_for(5ms);
  const auto t0 = std::chrono::steady_clock::now();
  auto found = loop_.Run(a->Discover({}));
  // Far below the 2 s stall: the call returned the held records without joining the running round.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 300ms);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].ID, pid(73));
  // The reset from the slow peer does not fail the round; its old record stays and is still
  // listed.
  auto contacts = round.get();
  ASSERT_TRUE(contacts);
  EXPECT_EQ(contacts->size(), 3u);  // b, slow and the storage host, storage or not

  // Two rounds 100 ms apart: the second exchanges with nobody; a waiting one
  // runs 500 ms after the last and once every pause has ended.
  loop_.Run(slow->Close());
  std::this_thread::sleep_for(600ms);
  ASSERT_TRUE(loop_.Run(a->Discover({})));
  const auto after_first = px(a).budgets().started;
  const auto first_at = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(loop_.Run(a->Discover({})));
  // 100 ms is inside the 500 ms spacing, so this round returned Ok without an exchange.
  EXPECT_EQ(px(a).budgets().started, after_first);
  ASSERT_TRUE(loop_.Run(a->DiscoverContacts({})));
  EXPECT_GE(std::chrono::steady_clock::now() - first_at, 500ms);
  EXPECT_GT(px(a).budgets().started, after_first);
}

// Knows the contacts that a test names and has no onion connection to any of them, so resolve()
// must fall through to its error messages.
struct fakeWallet final : WalletContacts {
  std::set<std::string> contacts;
  // Atomic because the loop's thread raises it while the test's thread reads it.
  std::atomic<int> refreshed{0};
  Status receiveContacts(const PeerId&, const std::optional<peercontact::Record>&,
                         const std::vector<peercontact::Record>&) override {
    return base::Ok();
  }
  std::optional<peercontact::Record> ownWalletContact() override { return std::nullopt; }
  std::vector<peercontact::Record> contactSample(const PeerId&) override { return {}; }
  bool HasWalletOnionConnection(const std::string&) override { return false; }
  bool WalletOnionContact(const std::string& peer) override { return contacts.contains(peer); }
  void refreshWalletRoutes() override { ++refreshed; }
};

// The same failed lookup must read differently for an unknown peer and for a wallet that is merely
// away.
TEST_F(DiscoveryTest, ResolveNamesWhyAPeerCannotBeReached) {
  auto a = start(80);
  EXPECT_EQ(loop_.Run(a->ResolvePeer({}, idOf(81))).error().Message(),
            "peer has no authenticated discovery hint");

  // On a mesh participant, known wallets are offline rather than unknown.
  auto wallet = std::make_shared<fakeWallet>();
  wallet->contacts = {idOf(82)};
  exchangeSettings s;
  s.network = a->NetworkName();
  s.genesis = a->GenesisHash();
  s.allow_private = true;
  s.participant = true;
  s.seeds = {idOf(83)};
  s.wallet = wallet;
  // A second exchange on top of the running node, with its own records and budgets, since the
  // node's own one is not set up as a participant.
  peerExchange mesh(a.get(), a->Host()->Identity(), s);
  struct Case {
    uint8_t peer;
    std::string err;
  };
  // Peer 82 is known through the wallet, 83 as a seed, and 84 through neither.
  const Case cases[] = {{82, "known wallet is offline or reconnecting"},
                        {83, "known wallet is offline or reconnecting"},
                        {84, "peer has no authenticated discovery hint"}};
  // Each lookup runs a waiting round first, so the second and third can be held up by the 500 ms
  // spacing.
  for (const auto& c : cases)
    EXPECT_EQ(loop_.Run(mesh.resolve({}, pid(c.peer))).error().Message(), c.err) << int(c.peer);
  // Once for 82 and once for 83; the unknown peer asks for no new routes.
  EXPECT_EQ(wallet->refreshed, 2);
}

// Sends requests as fast as they go, every second one with a conflicting advertisement. The pause
// must bound the answers and the first record must survive.
TEST_F(DiscoveryTest, HostilePeerCannotFloodOrEquivocate) {
  auto a = start(90), b = start(91), hostile = start(92);
  ASSERT_TRUE(connect(b, a));
  ASSERT_TRUE(connect(hostile, a));
  const auto honest_h = *px(hostile).selfAdvertisement(Clock::now());
  ASSERT_EQ(px(a).entry(hostile->Host()->Id()), honest_h);
  // The same sequence with other content, signed by the same key.
  auto twin = honest_h;
  twin.Storage = !twin.Storage;
  // Signed again after the change, so it passes the signature check and can be caught only by its
  // sequence.
  twin = resigned(twin, 92);

  const auto served_before = px(a).budgets().served;
  const auto t0 = std::chrono::steady_clock::now();
  int answered = 0;
  for (int i = 0; i < 200; ++i) {
    auto req = requestOf(hostile);
    if (i % 2) req.Self = twin;
    auto resp = askNow(hostile, a, req);
    if (resp) {
      ++answered;
      EXPECT_EQ(i % 2, 0) << "a conflicting advertisement was answered";
    }
  }
  const auto elapsed = std::chrono::steady_clock::now() - t0;
  // One request is admitted each 500 ms. After 1.2 s the bound is 2 + 2 = 4, one above the three
  // that fit at 0, 0.5 and 1.0 s.
  const int bound = 2 + static_cast<int>(elapsed / 500ms);
  EXPECT_LE(answered, bound);
  // Admitted requests with the twin are refused later but still draw on the budget, so this may
  // exceed the answers.
  EXPECT_LE(px(a).budgets().served - served_before, bound);
  EXPECT_LE(px(a).budgets().served, 64);
  EXPECT_EQ(px(a).entry(hostile->Host()->Id()), honest_h);

  // The honest nodes still meet, and agree on what they hold.
  std::this_thread::sleep_for(550ms);
  ASSERT_TRUE(loop_.Run(px(b).exchange(base::WithTimeout(10s), a->Host()->Id(), false)));
  // B has this from A's answer, so the conflicting twin did not spread.
  EXPECT_EQ(px(b).entry(hostile->Host()->Id()), honest_h);
  EXPECT_EQ(px(b).entry(a->Host()->Id()), *px(a).selfAdvertisement(Clock::now()));
  EXPECT_EQ(px(a).entry(b->Host()->Id()), *px(b).selfAdvertisement(Clock::now()));
}

// The one known host is dead, yet the message counts it: the check is on how many hosts were
// found, before two copies can be placed.
TEST_F(DiscoveryTest, UploadsFindHostsThroughTheExchangeByDefault) {
  auto a = start(74);
  ASSERT_TRUE(px(a).accept({deadPeer(75, true)}, Clock::now()));
  const Bytes data(3000, 3);
  auto r = loop_.Run(a->Replicate(base::WithTimeout(20s), data, 2));
  ASSERT_FALSE(r.Err);
  EXPECT_EQ(r.Err.error().Message(), "need 2 distinct storage peers; discovered 1");
}

}  // namespace
}  // namespace ekv::p2p
