// The meeting-point state (own contact, received contacts, samples, hints)
// and the meeting loop against a fake node and a fake bridge provider.
#include "p2p/meeting.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <thread>

#include "onion/tor.hpp"
#include "p2p/node.hpp"
#include "p2p/testing.hpp"
#include "platform/libp2p/host/testing.hpp"

namespace ekv::p2p {
namespace {

using namespace std::chrono_literals;
using peercontact::Record;

const std::string kMeetingGenesis(64, 'a');
const SystemTime t0{std::chrono::seconds(1'800'000'000)};

// A mesh node's identity as contacts are signed with it.
struct Who {
  crypto::SecretBytes priv;
  std::string peer;
  std::string host;
};
Who who(uint8_t seed) {
  Bytes s(32, seed);
  auto key = *crypto::Ed25519PrivateKey::FromSeed(s);
  Who w{crypto::SecretBytes(64), testing::idOf(seed), onion::HostFromKey(crypto::Sha256(s))};
  std::copy(s.begin(), s.end(), w.priv.data());
  std::copy(key.PublicKey().begin(), key.PublicKey().end(), w.priv.data() + 32);
  return w;
}
Record contact(uint8_t seed, SystemTime at = t0, const std::string& genesis = kMeetingGenesis) {
  auto w = who(seed);
  return *peercontact::Sign(w.priv.view(), genesis, w.host, at);
}

struct Point {
  std::shared_ptr<peercontact::Book> book;
  std::unique_ptr<walletContactExchange> x;
};
Point point(uint8_t seed, std::vector<Record> seeds = {}) {
  Point p;
  p.book = std::shared_ptr<peercontact::Book>(*peercontact::Book::Open("", kMeetingGenesis, t0));
  auto w = who(seed);
  p.x = std::make_unique<walletContactExchange>(std::move(seeds), p.book, std::move(w.priv),
                                                kMeetingGenesis, w.peer);
  return p;
}

TEST(MeetingPoint, StartsOnceAtATime) {
  auto p = point(1);
  EXPECT_FALSE(p.x->own(t0));
  ASSERT_TRUE(p.x->start(who(1).host, t0));
  auto again = p.x->start(who(1).host, t0);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "wallet meeting point already started");
  p.x->stop();
  EXPECT_FALSE(p.x->running());
  EXPECT_FALSE(p.x->own(t0));
  EXPECT_TRUE(p.x->start(who(1).host, t0 + 1s));
}

TEST(MeetingPoint, OwnContactIsSignedAgainAfterAnHour) {
  auto p = point(1);
  ASSERT_TRUE(p.x->start(who(1).host, t0));
  auto first = p.x->own(t0 + 3599s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->IssuedAt, unixSeconds(t0));
  EXPECT_TRUE(first->Verify(kMeetingGenesis, t0 + 3599s));
  auto fresh = p.x->own(t0 + 3600s);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->IssuedAt, unixSeconds(t0 + 3600s));
  EXPECT_GE(fresh->ExpiresAt - unixSeconds(t0 + 3600s), 6 * 86400);
  EXPECT_EQ(p.x->contactOf(who(1).peer, t0 + 3601s), fresh);
}

TEST(MeetingPoint, ReceivedBatchesAreTakenWholeOrNotAtAll) {
  const auto from = who(2).peer;
  std::vector<Record> nine;
  for (uint8_t s = 10; s < 19; ++s) nine.push_back(contact(s));
  struct Case {
    std::string name;
    std::optional<Record> contact;
    std::vector<Record> contacts;
    std::string error;  // empty: accepted
  } cases[] = {
      {"nothing", std::nullopt, {}, ""},
      {"own and two others", contact(2), {contact(3), contact(4)}, ""},
      {"nine contacts", std::nullopt, nine, "invalid wallet introduction response"},
      {"contact of another peer", contact(3), {}, "invalid wallet introduction response"},
      {"this node's contact",
       contact(2),
       {contact(3), contact(1)},
       "duplicate or self wallet introduction"},
      {"a peer twice",
       contact(2),
       {contact(3), contact(3, t0 + 1s)},
       "duplicate or self wallet introduction"},
      {"the answering peer twice",
       contact(2),
       {contact(2)},
       "duplicate or self wallet introduction"},
      {"other network",
       contact(2),
       {contact(3), contact(4, t0, std::string(64, 'b'))},
       "invalid Tor contact identity or network"},
  };
  for (const auto& c : cases) {
    auto p = point(1);
    ASSERT_TRUE(p.x->start(who(1).host, t0));
    auto st = p.x->receive(from, c.contact, c.contacts, t0 + 1s);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Message();
      continue;
    }
    ASSERT_FALSE(st) << c.name;
    EXPECT_NE(st.error().Message().find(c.error), std::string::npos)
        << c.name << ": " << st.error().Message();
    EXPECT_TRUE(p.book->List(t0 + 1s).empty()) << c.name << ": something was stored";
  }
}

TEST(MeetingPoint, AcceptedContactsAreStoredAndWakeTheLoop) {
  auto p = point(1);
  ASSERT_TRUE(p.x->start(who(1).host, t0));
  auto wake = p.x->refresh();
  ASSERT_TRUE(wake->arm()) << "nothing pending yet";
  ASSERT_TRUE(p.x->receive(who(2).peer, contact(2), {contact(3)}, t0 + 1s));
  EXPECT_EQ(p.book->List(t0 + 1s).size(), 2u);
  EXPECT_FALSE(wake->arm()) << "a wake-up is pending";
  EXPECT_TRUE(p.x->contactOf(who(3).peer, t0 + 1s));
  EXPECT_FALSE(p.x->contactOf(who(4).peer, t0 + 1s));

  // Without a book nothing is taken, but an empty answer still passes.
  walletContactExchange bookless({}, nullptr, who(1).priv.Clone(), kMeetingGenesis, who(1).peer);
  EXPECT_TRUE(bookless.receive(who(2).peer, std::nullopt, {}, t0));
  auto st = bookless.receive(who(2).peer, contact(2), {}, t0);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "invalid wallet introduction response");
}

TEST(MeetingPoint, SampleLeavesOutTheRequesterAndItself) {
  auto p = point(1);
  for (uint8_t s = 2; s < 14; ++s) ASSERT_TRUE(p.book->Put(contact(s), t0));
  ASSERT_TRUE(p.book->Put(contact(1), t0));
  std::set<std::string> seen;
  for (int round = 0; round < 20; ++round) {
    auto sample = p.x->sample(who(2).peer, t0 + 1s);
    ASSERT_EQ(sample.size(), 8u);
    for (const auto& r : sample) {
      EXPECT_NE(r.PeerID, who(1).peer);
      EXPECT_NE(r.PeerID, who(2).peer);
      seen.insert(r.PeerID);
    }
  }
  EXPECT_GT(seen.size(), 8u) << "the sample is shuffled";
  EXPECT_LE(seen.size(), 11u);
}

TEST(MeetingPoint, CandidatesAreRoutesThenUnnamedSeeds) {
  auto seedOf = [](uint8_t s) { return Record{.PeerID = who(s).peer, .Hostname = who(s).host}; };
  auto p = point(1, {seedOf(2), seedOf(5)});
  ASSERT_TRUE(p.book->Put(contact(2), t0));
  ASSERT_TRUE(p.book->Put(contact(3), t0));
  auto c = p.x->candidates(t0 + 1s);
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[2].PeerID, who(5).peer);
  EXPECT_EQ(c[2].Hostname, who(5).host);
  EXPECT_TRUE(p.x->isSeed(who(5).peer));
  EXPECT_FALSE(p.x->isSeed(who(3).peer));
}

TEST(MeetingPoint, HintsOnlyWhileRunning) {
  auto p = point(1);
  auto before = p.x->hints(t0);
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().Message(), "Wait for the local Tor service to start, then try again.");
  ASSERT_TRUE(p.x->start(who(1).host, t0));
  auto file = p.x->hints(t0);
  ASSERT_TRUE(file) << file.error().Message();
  auto live = peercontact::LiveHints(*file, kMeetingGenesis, t0 + 364 * 24h);
  ASSERT_TRUE(live) << live.error().Message();
  ASSERT_EQ(live->size(), 1u);
  EXPECT_EQ((*live)[0].PeerID, who(1).peer);
  EXPECT_EQ((*live)[0].Hostname, who(1).host);
}

// ---- the loop ----

class fakePeers final : public meetingPeers {
 public:
  explicit fakePeers(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  std::mutex mu;
  std::vector<Record> cands;
  std::set<std::string> connected, unrenewable, forgotten;
  std::vector<std::string> attempted;
  std::map<std::string, std::shared_ptr<base::CancelSource>> gates;  // open attempts
  std::atomic<int> running{0};

  std::string selfID() override { return who(1).peer; }
  std::vector<Record> candidates(SystemTime) override {
    std::lock_guard lock(mu);
    return cands;
  }
  bool hasConnection(const std::string& peer) override {
    std::lock_guard lock(mu);
    return connected.contains(peer);
  }
  bool renew(const std::string& peer, SystemTime) override {
    std::lock_guard lock(mu);
    return !unrenewable.contains(peer);
  }
  void forget(const std::string& peer) override {
    std::lock_guard lock(mu);
    forgotten.insert(peer);
  }
  Task<void> attempt(Context ctx, std::string peer, std::string) override {
    auto gate = std::make_shared<base::CancelSource>();
    {
      std::lock_guard lock(mu);
      attempted.push_back(peer);
      gates[peer] = gate;
    }
    return wait(std::move(ctx), gate, &running);
  }
  bool spawn(Task<void> task) override {
    asio::co_spawn(ex_, std::move(task), asio::detached);
    return true;
  }
  void finish(const std::string& peer) {
    std::lock_guard lock(mu);
    gates.at(peer)->Cancel();
    gates.erase(peer);
  }

 private:
  static Task<void> wait(Context ctx, std::shared_ptr<base::CancelSource> gate,
                         std::atomic<int>* running) {
    ++*running;
    co_await base::FirstOf(base::AsyncWaitDone(gate->Get(), base::kAsTuple),
                           base::AsyncWaitDone(ctx, base::kAsTuple));
    --*running;
  }
  asio::any_io_executor ex_;
};

class fakeBridges final : public WalletOnionBridges {
 public:
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> asked;
  std::set<std::string> refused, forgotten;
  Result<std::string> Bridge(const std::string& peer, const std::string& host) override {
    std::lock_guard lock(mu);
    asked.emplace_back(peer, host);
    if (refused.contains(peer)) return base::Fail("bridge refused");
    return std::string("127.0.0.1:").append(std::to_string(40000 + asked.size()));
  }
  void Forget(const std::string& peer) override {
    std::lock_guard lock(mu);
    forgotten.insert(peer);
  }
  std::vector<std::string> askedPeers() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& [p, h] : asked) out.push_back(p);
    return out;
  }
};

class MeetingLoop : public ::testing::Test {
 protected:
  MeetingLoop() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {
    peers_ = std::make_shared<fakePeers>(io_.get_executor());
  }
  ~MeetingLoop() override {
    stop();
    work_.reset();
    thread_.join();
  }
  void run(meetingTiming timing = {.tick = std::chrono::hours(1)}) {
    asio::co_spawn(io_, loop(timing), asio::detached);
  }
  Task<void> loop(meetingTiming timing) {
    co_await meetingLoop(ctx_.Get(), peers_, bridges_, wake_, clock_, timing);
    ended_ = true;
  }
  void stop() {
    ctx_.Cancel();
    for (int i = 0; i < 2000 && !ended_; ++i) std::this_thread::sleep_for(5ms);
  }
  // Waits until the bridge provider was asked n times, then a little more
  // to catch any further request.
  std::vector<std::string> askedAfter(size_t n) {
    for (int i = 0; i < 2000 && bridges_->askedPeers().size() < n; ++i)
      std::this_thread::sleep_for(2ms);
    std::this_thread::sleep_for(50ms);
    return bridges_->askedPeers();
  }
  // What was asked once the loop has had time for any further request.
  std::vector<std::string> settled() {
    std::this_thread::sleep_for(100ms);
    return bridges_->askedPeers();
  }
  void setCandidates(std::vector<uint8_t> seeds, uint8_t changed_host = 0) {
    std::lock_guard lock(peers_->mu);
    peers_->cands.clear();
    for (uint8_t s : seeds)
      peers_->cands.push_back(
          {.PeerID = who(s).peer, .Hostname = who(s == changed_host ? 200 : s).host});
  }
  std::vector<std::string> ids(std::vector<uint8_t> seeds) {
    std::vector<std::string> out;
    for (uint8_t s : seeds) out.push_back(who(s).peer);
    return out;
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  base::CancelSource ctx_;
  std::atomic<bool> ended_{false};
  std::shared_ptr<fakePeers> peers_;
  std::shared_ptr<fakeBridges> bridges_ = std::make_shared<fakeBridges>();
  std::shared_ptr<wakeSignal> wake_ = std::make_shared<wakeSignal>();
  base::FakeClock clock_{t0};
};

TEST_F(MeetingLoop, ThreeAttemptsAtATimeInListOrderAndAPauseAfterEach) {
  setCandidates({2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
  run();
  EXPECT_EQ(askedAfter(3), ids({2, 3, 4}));
  wake_->notify();  // a pass with three in flight starts nothing
  EXPECT_EQ(settled().size(), 3u);

  peers_->finish(who(2).peer);
  EXPECT_EQ(askedAfter(4), ids({2, 3, 4, 5}));
  for (uint8_t s : {3, 4, 5}) peers_->finish(who(s).peer);
  auto asked = askedAfter(7);
  ASSERT_EQ(asked.size(), 7u);
  EXPECT_EQ(std::vector(asked.begin() + 4, asked.end()), ids({6, 7, 8}));
  for (uint8_t s : {6, 7, 8}) peers_->finish(who(s).peer);
  EXPECT_EQ(askedAfter(10).size(), 10u);
  for (uint8_t s : {9, 10, 11}) peers_->finish(who(s).peer);
  // Everyone was tried within the last 8 s.
  wake_->notify();
  EXPECT_EQ(settled().size(), 10u);

  clock_.Advance(7999ms);
  wake_->notify();
  EXPECT_EQ(settled().size(), 10u);
  clock_.Advance(1ms);
  wake_->notify();
  asked = askedAfter(13);
  ASSERT_EQ(asked.size(), 13u);
  EXPECT_EQ(std::vector(asked.begin() + 10, asked.end()), ids({2, 3, 4}));
}

TEST_F(MeetingLoop, SkipsItselfConnectedPeersAndCountsRefusedBridges) {
  setCandidates({1, 2, 3, 4, 5, 6});
  {
    std::lock_guard lock(peers_->mu);
    peers_->connected.insert(who(2).peer);
  }
  bridges_->refused = {who(3).peer, who(4).peer};
  run();
  EXPECT_EQ(askedAfter(3), ids({3, 4, 5})) << "refused bridges count as attempts";
  std::lock_guard lock(peers_->mu);
  EXPECT_EQ(peers_->attempted, ids({5}));
}

TEST_F(MeetingLoop, ChangedHostOrLostRouteDropsTheBridge) {
  setCandidates({2, 3});
  run();
  EXPECT_EQ(askedAfter(2), ids({2, 3}));
  peers_->finish(who(2).peer);
  peers_->finish(who(3).peer);
  EXPECT_EQ(settled().size(), 2u);
  {
    std::lock_guard lock(bridges_->mu);
    EXPECT_TRUE(bridges_->forgotten.empty()) << "live routes stay";
  }

  // Peer 2's contact moved to another host; peer 3's connection did not
  // come up, so its route cannot be renewed.
  setCandidates({2, 3}, 2);
  {
    std::lock_guard lock(peers_->mu);
    peers_->unrenewable.insert(who(3).peer);
  }
  clock_.Advance(8s);
  wake_->notify();
  auto asked = askedAfter(4);
  ASSERT_EQ(asked.size(), 4u);
  {
    std::lock_guard lock(bridges_->mu);
    EXPECT_EQ(bridges_->forgotten, std::set<std::string>({who(2).peer, who(3).peer}));
    EXPECT_EQ(bridges_->asked[2], std::pair(who(2).peer, who(200).host));
  }
  std::lock_guard lock(peers_->mu);
  EXPECT_EQ(peers_->forgotten, std::set<std::string>({who(2).peer, who(3).peer}));
}

TEST_F(MeetingLoop, EndWaitsForAttemptsAndForgetsEveryBridge) {
  setCandidates({2, 3});
  run();
  ASSERT_EQ(askedAfter(2).size(), 2u);
  peers_->finish(who(2).peer);
  settled();
  stop();
  ASSERT_TRUE(ended_);
  EXPECT_EQ(peers_->running, 0) << "an attempt outlived the loop";
  std::lock_guard lock(bridges_->mu);
  EXPECT_EQ(bridges_->forgotten, std::set<std::string>({who(2).peer, who(3).peer}));
}

// ---- on a node ----

TEST(MeetingNode, NeedsParticipantModeBookAndProvider) {
  libp2p::testing::Loop loop;
  NodeConfig c;
  c.Listen = {"/ip4/127.0.0.1/tcp/0"};
  c.AllowPrivate = true;
  c.LanOnly = true;
  c.Book = std::shared_ptr<peercontact::Book>(*peercontact::Book::Open("", kMeetingGenesis));
  c.GenesisHash = kMeetingGenesis;
  auto n = loop.Run(Node::New({}, c));
  ASSERT_TRUE(n) << n.error().Message();
  auto st = loop.Run((*n)->RunWalletContacts({}, who(1).host, std::make_shared<fakeBridges>()));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "wallet onion discovery requires a private Tor node and a contact book");
  EXPECT_FALSE((*n)->ownWalletContact());
  auto hints = (*n)->PublicPeerHints();
  ASSERT_FALSE(hints);
  EXPECT_EQ(hints.error().Message(), "Wait for the local Tor service to start, then try again.");
  loop.Run((*n)->Close());
}

// Contacts travel on the wallet-contacts protocol of the peer exchange: each
// side stores the other's own contact, and a third node gets a sample.
TEST(MeetingNode, ExchangeCarriesOwnContactsAndSamples) {
  libp2p::testing::Loop loop;
  std::vector<std::shared_ptr<Node>> nodes;
  for (uint8_t s : {1, 2, 3}) {
    NodeConfig c;
    c.Listen = {"/ip4/127.0.0.1/tcp/0"};
    c.Identity = Bytes(32, s);
    c.AllowPrivate = true;
    c.LanOnly = true;
    c.GenesisHash = kMeetingGenesis;
    c.Book = std::shared_ptr<peercontact::Book>(*peercontact::Book::Open("", kMeetingGenesis));
    auto n = loop.Run(Node::New({}, c));
    ASSERT_TRUE(n) << n.error().Message();
    nodes.push_back(*n);
    ASSERT_TRUE((*n)->meetingState().start(who(s).host, std::chrono::system_clock::now()));
  }
  auto peersIn = [&](int i) {
    std::set<std::string> out;
    for (const auto& r : nodes[i]->meetingState().candidates(std::chrono::system_clock::now()))
      out.insert(r.PeerID);
    return out;
  };
  ASSERT_TRUE(loop.Run(nodes[1]->Connect(base::WithTimeout(10s), nodes[0]->Addresses().at(0))));
  EXPECT_EQ(peersIn(0), std::set<std::string>({who(2).peer}));
  EXPECT_EQ(peersIn(1), std::set<std::string>({who(1).peer}));
  ASSERT_TRUE(loop.Run(nodes[2]->Connect(base::WithTimeout(10s), nodes[0]->Addresses().at(0))));
  EXPECT_EQ(peersIn(2), std::set<std::string>({who(1).peer, who(2).peer}));
  EXPECT_EQ(peersIn(0), std::set<std::string>({who(2).peer, who(3).peer}));
  for (auto& n : nodes) loop.Run(n->Close());
}

}  // namespace
}  // namespace ekv::p2p
