/*
 * Exercises the chain network service over in-process clusters of libp2p hosts, from construction
 * and protocol registration to lanes, slot accounting, closing and error text. Most tests build a
 * Cluster, run a coroutine on its loop to send a framed request from one member to another, then
 * look at the Exchange for an answer or a silent reset. Where a request has to stay in progress, a
 * Gate or Burst replaces the service's router before the first call. The test thread watches
 * atomics and slot counts while handlers run on the loop, so tests wait for a state before acting
 * on it. The load tests end by checking that handlers, slots and peer entries are back at zero.
 */
#include "chainnet/service/service.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <asio/steady_timer.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

#include <unistd.h>

#include "chainnet/service/testing.hpp"
#include "parcel/contact.hpp"
#include "platform/crypto/crypto.hpp"

namespace ekv::chainnet {
namespace {

using ledger::testing::Addr;
using ledger::testing::W;
using testing::Cluster;
using testing::Exchange;
using testing::Start;

// Answers every request with its method name, except "hold", which waits
// until released or until its request context ends.
class Gate {
 public:
  // "committee-prepare" is held just like "hold", because the round lane test needs a method that
  // this lane accepts in order to fill its slots.
  base::Task<response> serve(base::Context ctx, request r) {
    if (r.Method != "hold" && r.Method != "committee-prepare") {
      response out;
      out.Accepted = r.Method;
      co_return out;
    }
    // Raised before the wait and matched by left after it, so a test that sees entered == 3 knows
    // three handlers are inside the gate and still occupy their slots.
    ++entered;
    base::Context both = release_.Get();
    // Two things can end this wait. If the release comes first, st holds success and the answer
    // says "released"; if the request context ends first, st holds an error and the answer says
    // "ended".
    auto st = co_await base::WithDeadline(ctx, waitFor(both));
    response out;
    out.Accepted = st ? "released" : "ended";
    ++left;
    co_return out;
  }
  void Release() { release_.Cancel(); }
  // The router keeps a pointer to this gate, so a test must see the service's handlers gone before
  // the gate leaves scope.
  ServiceTestAccess::Router Router() {
    return [this](base::Context ctx, std::string, request r) { return serve(ctx, std::move(r)); };
  }
  // Atomic because handlers change them on the loop while the test thread polls them.
  std::atomic<int> entered{0}, left{0};

 private:
  static base::Task<void> waitFor(base::Context c) {
    co_await base::AsyncWaitDone(c, base::kAsTuple);
  }
  base::CancelSource release_;
};

// Polls for up to 2000 × 5 ms, about ten seconds, and then evaluates the condition once more. A
// fatal assertion returns only from the function it stands in, so after a timeout the test is
// marked failed but the caller carries on with its next line.
void serviceWaitUntil(const std::function<bool()>& cond) {
  for (int i = 0; i < 2000 && !cond(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(cond());
}

request method(std::string m) {
  request r;
  r.Method = std::move(m);
  return r;
}

// Skips the four-byte length header and decodes the rest. A stream that never opened, a reply
// shorter than the header and a body that does not decode all give nullopt, so callers needing to
// tell these apart must look at the Exchange itself.
std::optional<response> answer(const Exchange& e) {
  if (!e.opened || e.received.size() < 4) return std::nullopt;
  response r;
  if (!decodeBody(std::string_view(e.received).substr(4), r)) return std::nullopt;
  return r;
}

// Protocols the host registers for itself are filtered out by prefix, and the sort makes the
// result independent of registration order, so it can be compared with a sorted list.
std::vector<std::string> ledgerProtocols(libp2p::Host& h) {
  std::vector<std::string> out;
  for (auto& p : h.Protocols())
    if (p.starts_with("/ekv/")) out.push_back(p);
  std::sort(out.begin(), out.end());
  return out;
}

ledger::Config starterNet(uint8_t economy) {
  ledger::Config c;
  c.ChainID = "ekv-lab-public-v2-start";
  c.GenesisTime = 1'700'000'000;
  c.EconomyVersion = economy;
  c.CommitteeAddresses = {Addr('a'), Addr('b'), Addr('c')};
  std::sort(c.CommitteeAddresses.begin(), c.CommitteeAddresses.end());
  // Taken after the sort, so the starter is the lowest address of the committee and not
  // necessarily that of 'a'.
  c.TestStarter = c.CommitteeAddresses[0];
  return c;
}

// Takes the configuration by value, so the caller's fixture keeps its own economy version.
ledger::Config withEconomy(ledger::Config c, uint8_t v) {
  c.EconomyVersion = v;
  return c;
}

TEST(ServiceNew, MissingDependencyRegistersNothing) {
  libp2p::testing::Loop loop;
  auto host = libp2p::testing::makeHost(loop, 9);
  testing::HostNode node(host);
  auto led = std::move(*ledger::Ledger::New(ledger::testing::Devnet()));
  // Snapshot taken before the first attempt; comparing it after all three failures shows that none
  // of them left a handler behind.
  const auto before = host->Protocols();
  struct Case {
    Node* node;
    const wallet::Wallet* wallet;
    ledger::Ledger* ledger;
  };
  // Each case leaves out exactly one dependency and supplies the other two, so every null check is
  // reached on its own.
  for (const auto& c : {Case{nullptr, &W('a'), led.get()}, Case{&node, nullptr, led.get()},
                        Case{&node, &W('a'), nullptr}}) {
    auto svc = Service::New(c.node, c.wallet, c.ledger, nullptr, "/tmp/x/ledger.json");
    ASSERT_FALSE(svc);
    EXPECT_TRUE(svc.error().Is(ErrMissingDependency));
    EXPECT_EQ(svc.error().Message(), "missing ledger network dependency");
  }
  EXPECT_EQ(host->Protocols(), before);
}

TEST(ServiceNew, RegistersByNetworkKindAndLedgerPath) {
  struct Case {
    const char* name;
    ledger::Config config;
    bool ledger_path;
    std::vector<std::string> suffixes;  // after "/ekv/<genesis>"
  };
  // The ledger path adds the mailbox and parcel protocols with their short forms, while a
  // committee adds the round and wallet lanes. Neither depends on the other: the committee case
  // has no path and gets no mailbox.
  const Case cases[] = {
      {"development network", ledger::testing::Devnet(), false, {"/ledger/3"}},
      {"development network with a ledger path",
       ledger::testing::Devnet(),
       true,
       {"/ledger/3", "/mailbox/1", "/mailbox/1/short", "/parcel/1", "/parcel/1/short"}},
      {"committee network",
       ledger::testing::Keys(),
       false,
       {"/ledger/3", "/ledger/3/round", "/ledger/3/wallet"}},
  };
  for (const auto& c : cases) {
    Cluster cl({.members = 1, .config = c.config, .ledger_path = c.ledger_path});
    const std::string g = "/ekv/" + ledger::GenesisID(c.config);
    std::vector<std::string> want;
    // The genesis ID is part of every protocol name, so the expected names have to be built per
    // configuration; two chains with different genesis IDs share no protocol.
    for (const auto& s : c.suffixes) want.push_back(g + s);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(ledgerProtocols(*cl[0].host), want) << c.name;
    EXPECT_EQ(ServiceTestAccess::HasShortIngress(*cl[0].service), c.ledger_path) << c.name;
    // Close has to take back everything that New registered, hence the empty list below.
    cl.loop().Run(testing::Done(cl[0].service->Close()));
    EXPECT_TRUE(ledgerProtocols(*cl[0].host).empty()) << c.name;
  }
}

TEST(ServiceNew, CapacityLoopRunsOnlyWhereTheEngineProves) {
  struct Case {
    const char* name;
    ledger::Config config;
    bool engine;
    bool runs;
  };
  // The cases vary one condition at a time. With an engine, economy 3 runs the loop on a committee
  // and economy 2 does so only when a test starter is configured; economy 1 and the development
  // network never start it.
  const Case cases[] = {
      {"economy 3 committee", ledger::testing::Pair(), true, true},
      {"economy 3 committee without engine", ledger::testing::Pair(), false, false},
      {"economy 2 with a test starter", starterNet(2), true, true},
      {"economy 2 without a test starter", ledger::testing::Keys(), true, false},
      {"economy 1 committee", withEconomy(ledger::testing::Keys(), 1), true, false},
      {"development network", ledger::testing::Devnet(), true, false},
  };
  for (const auto& c : cases) {
    Cluster cl({.members = 1, .config = c.config, .engine = c.engine});
    if (c.engine) {
      // The loop starts asynchronously, so its count is awaited before it is compared. Where no
      // loop is expected there is no event to wait for, and the count is read directly.
      if (c.runs) serviceWaitUntil([&] { return cl[0].engine->loops_running == 1; });
      EXPECT_EQ(cl[0].engine->loops_started, c.runs ? 1 : 0) << c.name;
    }
    cl.loop().Run(testing::Done(cl[0].service->Close()));
    if (c.engine) {
      // Checked right after Close without polling: the loop must have ended by the time Close
      // completes.
      EXPECT_EQ(cl[0].engine->loops_running, 0) << c.name;
    }
  }
}

// Closes the descriptor that holds the file at path, behind its owner's back,
// so that the owner's own close of it fails.
bool closeBehindOwner(const std::filesystem::path& path) {
  // The links under /proc/self/fd point to resolved paths, so a temporary directory reached
  // through a symbolic link would not match without this.
  const std::filesystem::path want = std::filesystem::canonical(path);
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // The error_code overload keeps an entry that cannot be read from throwing; it yields an empty
    // path, which does not equal want, and the search goes on.
    if (std::filesystem::read_symlink(e.path(), ec) == want) {
      // Entries in this directory are named after the descriptor number, so "17" is closed as
      // descriptor 17. The function returns at once, since the directory being walked has just
      // changed.
      return ::close(std::stoi(e.path().filename())) == 0;
    }
  }
  return false;
}

TEST(ServiceClose, ReportsAVoterItCouldNotRelease) {
  Cluster cl({.members = 1, .config = ledger::testing::Keys(), .wallets = "a"});
  localfs::testing::TempDir dir{"chainnet-voter"};
  auto voter = ledger::OpenVoter(dir.path(), cl[0].ledger.get(), &W('a'));
  ASSERT_TRUE(voter) << voter.error().Message();
  ASSERT_TRUE(cl[0].service->EnableCommittee(std::move(*voter), &W('a')));
  // Has to come after the service has taken over the voter and directly before Close. The
  // service's own close fails only while the descriptor number stays free, and any file opened in
  // between could be given that number.
  ASSERT_TRUE(closeBehindOwner(std::filesystem::path(dir.path()) / ledger::kVoterLockFile));
  base::Status closed = cl.loop().Run(cl[0].service->Close());
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().Message().starts_with("release the committee voter"))
      << closed.error().Message();
  // Only the first close has anything to report.
  EXPECT_TRUE(cl.loop().Run(cl[0].service->Close()));
}

TEST(ServiceClose, ResetsARequestInProgressAndWaitsForItsHandler) {
  Cluster cl({.members = 2});
  Gate gate;
  auto& svc = *cl[1].service;
  ServiceTestAccess::SetRouter(svc, gate.Router());
  auto held = Start(cl.loop(), cl.call(0, 1, svc.protocol(), method("hold")));
  // Without this wait Close could run before the request reaches its handler, and the test would
  // not cover a request in progress.
  serviceWaitUntil([&] { return gate.entered == 1; });

  // The gate is never released here, so the handler can finish only because Close ends its request
  // context.
  cl.loop().Run(testing::Done(svc.Close()));
  EXPECT_EQ(gate.left, 1);  // the handler ended before Close returned
  EXPECT_EQ(ServiceTestAccess::Handlers(svc), 0u);
  EXPECT_EQ(ServiceTestAccess::LaneActive(svc, kMainLane), 0u);
  EXPECT_EQ(ServiceTestAccess::LanePeers(svc, kMainLane), 0u);
  EXPECT_TRUE(held.get().ResetSilently());

  // A second Close has nothing left to wait for; the time limit catches one that would sit through
  // a grace period again.
  const auto t0 = std::chrono::steady_clock::now();
  cl.loop().Run(testing::Done(svc.Close()));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(200));
  // Nothing is registered any more: the stream cannot even be opened.
  auto after = cl.loop().Run(cl.call(0, 1, svc.protocol(), method("blocks")));
  EXPECT_FALSE(after.opened);
}

// A null kind leaves the transaction unset, which is how the tests send a submit that carries
// none.
request submitting(const char* m, const char* kind) {
  request r = method(m);
  if (kind != nullptr) {
    r.Transaction.emplace();
    r.Transaction->Kind = kind;
  }
  return r;
}

// The organizer is left at its defaults. Its presence alone decides the lane: "committee-member"
// belongs to the round lane with it and to the wallet lane without it.
request withOrganizer(request r) {
  r.Organizer.emplace();
  return r;
}

// Sends every request on all three lanes. The gate would answer any method here, so a reset can
// only come from the service refusing the request before the router is called.
TEST(ServiceLanes, EachLaneServesOnlyItsMethods) {
  Cluster cl({.members = 2, .config = ledger::testing::Keys()});
  Gate gate;
  auto& svc = *cl[1].service;
  ServiceTestAccess::SetRouter(svc, gate.Router());
  struct Case {
    request req;
    bool main, round, wallet;
  };
  // The main lane takes everything. For submissions the transaction kind counts as well as the
  // method: "committee-submit" with a "transfer" may use the wallet lane, with a "storage_payment"
  // it may not.
  const Case cases[] = {
      {method("committee-accept"), true, true, false},
      {method("committee-sample"), true, true, false},
      {withOrganizer(method("committee-member")), true, true, false},
      {method("committee-member"), true, false, true},
      {submitting("committee-submit", "storage_payment"), true, false, false},
      {submitting("committee-submit", "transfer"), true, false, true},
      {submitting("submit", nullptr), true, false, true},
      {submitting("submit", "storage_price_vote"), true, false, true},
      {method("blocks"), true, false, true},
      {method("block-page"), true, false, true},
      {method("mail-capacity"), true, false, true},
      {method("register"), true, false, false},
      {method("identity"), true, false, false},
  };
  for (const auto& c : cases) {
    // Indexed below by the lane constants, so the order main, round, wallet must follow their
    // values.
    const bool served[] = {c.main, c.round, c.wallet};
    for (int lane : {kMainLane, kRoundLane, kWalletLane}) {
      auto e = cl.loop().Run(cl.call(0, 1, svc.laneProtocol(lane), c.req));
      auto r = answer(e);
      const std::string what = c.req.Method + " on lane " + std::to_string(lane);
      if (served[lane]) {
        ASSERT_TRUE(r) << what;
        EXPECT_EQ(r->Accepted, c.req.Method) << what;
        // An answered stream must also end cleanly: EOF shows the service closed its side after
        // the answer instead of resetting it.
        EXPECT_TRUE(!e.ended && e.ended.error().Is(base::ErrEOF)) << what;
      } else {
        EXPECT_TRUE(e.ResetSilently()) << what << " got " << e.received.size() << " bytes";
      }
    }
  }
  EXPECT_EQ(ServiceTestAccess::Handlers(svc), 0u);
}

namespace {

// Answers one request, counting whether the caller's side had ended by then.
base::Task<void> answerAfterEnd(std::shared_ptr<libp2p::Stream> s, std::atomic<int>* served,
                                std::atomic<int>* ended_first) {
  ++*served;
  // Bounds only a caller that never closes.
  s->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(30));
  auto body = co_await readFrameBody(*s);
  if (!body) {
    s->Reset();
    co_return;
  }
  // This read returns only when the caller closes, sends more or runs into the deadline. EOF
  // therefore proves that the caller's side ended before any answer was written. In the other
  // cases the answer still goes out, and the test fails on the count rather than on a hanging
  // call.
  std::array<uint8_t, 1> more{};
  auto next = co_await s->ReadSome(more);
  if (!next && next.error().Is(base::ErrEOF)) ++*ended_first;
  response out;
  out.Accepted = "ok";
  if (auto st = co_await writeFrame(*s, out); st) co_await s->Close();
}

}  // namespace

// The caller sends nothing after its request, so its close goes with it:
// sent after the answer, it would leave alone ahead of the next call.
TEST(ServiceCall, CallerClosesItsSideBeforeTheAnswer) {
  Cluster cl({.members = 2});
  std::atomic<int> served{0}, ended_first{0};
  // Replaces the handler of the service on member 1, so the calling side of member 0's service is
  // tested against a peer that answers only after looking for the end of the request.
  cl[1].node->SetStreamHandler(cl[1].service->protocol(),
                               [&served, &ended_first](std::shared_ptr<libp2p::Stream> s) {
                                 return answerAfterEnd(std::move(s), &served, &ended_first);
                               });
  auto [out, st] = cl.loop().Run(
      ServiceTestAccess::Call(*cl[0].service, CallContext{}, cl[1].id(), method("blocks")));
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(out.Accepted, "ok");
  EXPECT_EQ(served.load(), 1);
  EXPECT_EQ(ended_first.load(), 1);
}

TEST(ServiceLanes, UnreadableFramesAreResetWithoutAnAnswer) {
  Cluster cl({.members = 2});
  auto& svc = *cl[1].service;
  // The lengths are big-endian. The second frame announces 0x00800001 bytes, one more than 8 MiB,
  // and the last announces 16 but carries 2. Between them are well-framed bodies that must fail in
  // decoding: an unknown field, a second value after the first, and 31 arrays opened one inside
  // the other.
  const std::string cases[] = {
      std::string("\0\0\0\0", 4),
      std::string("\0\x80\0\x01", 4) + "{}",
      *encodeFrame(R"({"method":"blocks","unknown_field":1})"),
      *encodeFrame(R"({"method":"blocks"} {})"),
      *encodeFrame("[" + std::string(30, '[')),
      std::string("\0\0\0\x10{}", 6),  // the body ends early
  };
  for (const auto& bytes : cases) {
    auto e = cl.loop().Run(cl.exchange(0, 1, {svc.protocol()}, bytes));
    EXPECT_TRUE(e.ResetSilently()) << e.received.size();
  }
  // A frame of the largest size is read and answered.
  std::string body = R"({"method":"blocks"})";
  // JSON allows white space after a value, so the padding brings the body to exactly the limit
  // without changing its meaning, unlike the extra "{}" refused above.
  body.resize(kMaxFrameBody, ' ');
  auto e = cl.loop().Run(cl.exchange(0, 1, {svc.protocol()}, *encodeFrame(body)));
  auto r = answer(e);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Error, "");  // up to date: the empty answer
  EXPECT_TRUE(r->Blocks.empty());
}

// Opens a stream on the main lane, sends `bytes` and holds the stream open;
// how long until the service ends it.
base::Task<std::chrono::steady_clock::duration> stall(Cluster& cl, std::string bytes) {
  std::vector<std::string> protocols{cl[1].service->protocol()};
  base::Context within = base::WithTimeout(std::chrono::seconds(30));
  std::string to = cl[1].id();
  auto s = co_await cl[0].node->OpenStream(within, to, protocols);
  const auto start = std::chrono::steady_clock::now();
  // The largest duration makes the caller's upper bound fail, so a stream that never opened cannot
  // pass for a quick reset.
  if (!s) co_return std::chrono::steady_clock::duration::max();
  (void)co_await (*s)->Write(
      base::ByteView(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  std::vector<uint8_t> buf(64);
  // Nothing more is written and the stream is not closed from this side, so the loop ends only
  // when a read fails.
  while (co_await (*s)->ReadSome(buf)) {
  }
  co_return std::chrono::steady_clock::now() - start;
}

// The header announces 0x40, or 64, bytes of body and only 10 follow, so the service is left
// waiting for the rest while the request holds a main lane slot.
TEST(ServiceLanes, AStalledRequestFreesItsSlotAfterTheGraceNotTheWholeDeadline) {
  Cluster cl({.members = 2});
  auto& svc = *cl[1].service;
  // A header and part of a body, then nothing.
  auto took = cl.loop().Run(stall(cl, std::string("\0\0\0\x40{\"method\"", 14)));
  // The service may start counting slightly before the caller reads its clock, so the measured
  // time can fall a little short of the grace; 100 ms allows for that.
  EXPECT_GE(took, kRequestGrace - std::chrono::milliseconds(100));
  EXPECT_LT(took, kRequestGrace + std::chrono::seconds(3));
  // The caller can see the stream end before the handler has given its slot back, so the count is
  // polled.
  serviceWaitUntil([&] { return ServiceTestAccess::LaneActive(svc, kMainLane) == 0; });
}

TEST(ServiceLanes, StreamIsServedOnlyWithItsMemoryReserved) {
  // One byte below the reservation and exactly the reservation: the first must be refused before
  // any answer, the second is just enough.
  for (uint64_t limit : {kStreamMemory - 1, kStreamMemory}) {
    libp2p::ResourceLimits limits;
    limits.stream.memory = limit;
    Cluster cl({.members = 2, .resources = limits});
    auto& svc = *cl[1].service;
    auto e = cl.loop().Run(cl.call(0, 1, svc.protocol(), method("blocks")));
    if (limit < kStreamMemory) {
      EXPECT_TRUE(e.ResetSilently()) << limit;
    } else {
      EXPECT_TRUE(answer(e)) << limit;
    }
    serviceWaitUntil([&] { return ServiceTestAccess::Handlers(svc) == 0; });
    // The reservation must be returned whether the stream was refused or served, or repeated
    // requests would use up the host's memory budget.
    EXPECT_EQ(cl[1].host->Resources()->System().memory, 0u) << limit;
  }
}

TEST(ServiceLanes, FourthStreamOfAPeerIsResetWhileAnotherPeerIsServed) {
  Cluster cl({.members = 3});
  Gate gate;
  auto& svc = *cl[2].service;
  ServiceTestAccess::SetRouter(svc, gate.Router());
  std::vector<std::future<Exchange>> held;
  for (int i = 0; i < 3; ++i)
    held.push_back(Start(cl.loop(), cl.call(0, 2, svc.protocol(), method("hold"))));
  // All three slots of the peer must be taken before the fourth call starts; otherwise that call
  // could win one of them and be answered.
  serviceWaitUntil([&] { return gate.entered == 3; });

  auto fourth = cl.loop().Run(cl.call(0, 2, svc.protocol(), method("blocks")));
  EXPECT_TRUE(fourth.ResetSilently());
  // The same lane still serves member 1, so the refusal above comes from the limit per peer and
  // not from a full lane.
  auto other = answer(cl.loop().Run(cl.call(1, 2, svc.protocol(), method("blocks"))));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->Accepted, "blocks");

  gate.Release();
  for (auto& h : held) {
    auto r = answer(h.get());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Accepted, "released");
  }
  serviceWaitUntil([&] { return ServiceTestAccess::Handlers(svc) == 0; });
  EXPECT_EQ(ServiceTestAccess::LaneActive(svc, kMainLane), 0u);
  EXPECT_EQ(ServiceTestAccess::LanePeers(svc, kMainLane), 0u);
}

// Holds two round lane streams from each of two peers. Member 0 is then refused on the round lane
// but answered on the main lane, which shows that the lanes count their slots separately.
TEST(ServiceLanes, FullRoundLaneRefusesWhileTheMainLaneIsIdle) {
  Cluster cl({.members = 3, .config = ledger::testing::Keys()});
  Gate gate;
  auto& svc = *cl[2].service;
  ServiceTestAccess::SetRouter(svc, gate.Router());
  const std::string round = svc.laneProtocol(kRoundLane);
  std::vector<std::future<Exchange>> held;
  for (size_t from : {0, 0, 1, 1})
    held.push_back(Start(cl.loop(), cl.call(from, 2, round, method("committee-prepare"))));
  serviceWaitUntil([&] { return gate.entered == 4; });
  EXPECT_EQ(ServiceTestAccess::LaneActive(svc, kRoundLane), 4u);

  auto fifth = cl.loop().Run(cl.call(0, 2, round, method("committee-prepare")));
  EXPECT_TRUE(fifth.ResetSilently());
  auto main = answer(cl.loop().Run(cl.call(0, 2, svc.protocol(), method("blocks"))));
  ASSERT_TRUE(main);
  EXPECT_EQ(main->Accepted, "blocks");

  gate.Release();
  for (auto& h : held) EXPECT_TRUE(answer(h.get()));
  serviceWaitUntil([&] { return ServiceTestAccess::Handlers(svc) == 0; });
  for (int lane : {kMainLane, kRoundLane, kWalletLane}) {
    EXPECT_EQ(ServiceTestAccess::LaneActive(svc, lane), 0u);
    EXPECT_EQ(ServiceTestAccess::LanePeers(svc, lane), 0u);
  }
}

// Holds every request a little while and records the most slots each lane
// had taken whenever a request came in.
class Burst {
 public:
  explicit Burst(Service& svc) : svc_(svc) {}
  base::Task<response> serve(base::Context ctx, request r) {
    // The router is not told which lane a request came in on, so all three are sampled each time.
    for (int lane : {kMainLane, kRoundLane, kWalletLane}) {
      size_t now = ServiceTestAccess::LaneActive(svc_, lane);
      size_t seen = peak[lane].load();
      // Raises the peak without a lock. A failed exchange reloads seen: with now at 5 and seen at
      // 2, if another handler has stored 4 meanwhile, seen becomes 4 and the exchange is tried
      // again; had it stored 6, the loop would stop and leave 6 in place.
      while (now > seen && !peak[lane].compare_exchange_weak(seen, now)) {
      }
    }
    // The short hold makes requests overlap, so slots really compete; it is cut short when the
    // request context ends.
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(30));
    (void)co_await base::WithDeadline(ctx, t.async_wait(base::kAsTuple));
    response out;
    out.Accepted = r.Method;
    co_return out;
  }
  ServiceTestAccess::Router Router() {
    return [this](base::Context ctx, std::string, request r) { return serve(ctx, std::move(r)); };
  }
  std::array<std::atomic<size_t>, 3> peak{};

 private:
  Service& svc_;
};

TEST(ServiceLanes, BurstNeverExceedsTheLaneBudgetsAndGivesEverythingBack) {
  constexpr size_t kPeers = 10;
  Cluster cl({.members = kPeers + 1, .config = ledger::testing::Keys()});
  // The last member is the server, and the ten before it are the callers.
  auto& svc = *cl[kPeers].service;
  Burst burst(svc);
  ServiceTestAccess::SetRouter(svc, burst.Router());
  const std::pair<int, const char*> kinds[] = {
      {kMainLane, "identity"}, {kRoundLane, "committee-prepare"}, {kWalletLane, "blocks"}};
  // Connected first: more than 8 handshakes at once from one address are refused.
  for (size_t p = 0; p < kPeers; ++p)
    ASSERT_TRUE(cl.loop().Run(cl[p].host->Connect(cl[kPeers].host->Id())));
  std::vector<std::future<Exchange>> all;
  for (size_t i = 0; i < 10; ++i)
    for (size_t p = 0; p < kPeers; ++p) {
      // Rotates the lanes over peers and rounds, so each peer uses all three. Peer 4 starts on the
      // round lane (4 % 3 = 1) and goes to the wallet lane next. The 100 calls split into 34, 33
      // and 33.
      const auto& [lane, m] = kinds[(i + p) % 3];
      all.push_back(Start(cl.loop(), cl.call(p, kPeers, svc.laneProtocol(lane), method(m))));
    }
  // Timing decides which calls find a free slot, so only the two permitted outcomes are counted:
  // an answer or a silent reset. Any other ending is reported as a failure with its errors.
  size_t answered = 0, reset = 0;
  for (auto& f : all) {
    auto e = f.get();
    if (answer(e)) {
      ++answered;
    } else if (e.ResetSilently()) {
      ++reset;
    } else {
      ADD_FAILURE() << (e.opened ? "" : e.opened.error().Message()) << " | "
                    << (e.ended ? "" : e.ended.error().Message()) << " | " << e.received.size();
    }
  }
  EXPECT_EQ(answered + reset, all.size());
  EXPECT_GT(answered, 0u);
  EXPECT_LE(burst.peak[kMainLane], kMainLaneSlots);
  EXPECT_LE(burst.peak[kRoundLane], kPriorityLaneSlots);
  EXPECT_LE(burst.peak[kWalletLane], kPriorityLaneSlots);
  serviceWaitUntil([&] { return ServiceTestAccess::Handlers(svc) == 0; });
  for (int lane : {kMainLane, kRoundLane, kWalletLane}) {
    EXPECT_EQ(ServiceTestAccess::LaneActive(svc, lane), 0u);
    EXPECT_EQ(ServiceTestAccess::LanePeers(svc, lane), 0u);
  }
}

// The lists are in order of preference, with the main protocol last as the fallback for a peer
// that does not offer the lane.
TEST(ServiceLanes, ClientOffersTheLaneFirstOnlyOnCommitteeChains) {
  Cluster committee({.members = 1, .config = ledger::testing::Keys()});
  Cluster dev({.members = 1});
  auto& c = *committee[0].service;
  auto& d = *dev[0].service;
  const auto P = c.protocol();
  using V = std::vector<std::string>;
  const CallContext plain;
  const CallContext marked = WithWalletPriority(base::Context{});
  // A read such as "blocks" goes to the wallet lane only when the call context carries the wallet
  // mark; without it, the main lane is the only offer.
  EXPECT_EQ(c.protocolsFor(marked, method("blocks")), (V{P + "/wallet", P}));
  EXPECT_EQ(c.protocolsFor(plain, method("blocks")), (V{P}));
  EXPECT_EQ(c.protocolsFor(plain, method("committee-prepare")), (V{P + "/round", P}));
  // The round lane wins over the wallet mark once an organizer is present.
  EXPECT_EQ(c.protocolsFor(marked, withOrganizer(method("committee-member"))),
            (V{P + "/round", P}));
  // Submitting a transfer gets the wallet lane even without the mark, whereas "register" below
  // stays on the main lane even with it.
  EXPECT_EQ(c.protocolsFor(plain, submitting("submit", "transfer")), (V{P + "/wallet", P}));
  EXPECT_EQ(c.protocolsFor(marked, method("register")), (V{P}));
  EXPECT_EQ(d.protocolsFor(marked, method("blocks")), (V{d.protocol()}));
  EXPECT_EQ(d.protocolsFor(plain, method("committee-prepare")), (V{d.protocol()}));
}

TEST(ServiceLanes, AnnouncedContactMustNameTheSender) {
  // A stored contact needs the directory beside the ledger file.
  Cluster cl({.members = 2, .config = ledger::testing::Keys(), .ledger_path = true});
  auto& svc = *cl[1].service;
  const std::string genesis = ledger::GenesisID(ledger::testing::Keys());
  auto enc = *crypto::X25519PrivateKey::Generate();
  const auto& w = W('a');
  const auto pub = w.PublicKey();
  // Every contact is signed by the same wallet and differs only in the peer it names, so the case
  // with another peer's contact carries a valid signature and must be refused for the name alone.
  auto contact_for = [&](const std::string& peer) {
    auto c = parcel::NewContact(
        genesis, peer, {}, &enc, [&](base::ByteView m) { return w.Sign(m); },
        base::ByteView(pub.data(), pub.size()));
    EXPECT_TRUE(c) << c.error().Message();
    return *c;
  };
  struct Case {
    const char* name;
    std::optional<parcel::Contact> contact;
    const char* accepted;
    const char* error;
  };
  auto forged = contact_for(cl[0].id());
  // Flips one bit and leaves the peer name correct, so only the signature check can refuse this
  // contact.
  forged.Signature[0] ^= 1;
  const Case cases[] = {
      {"own contact", contact_for(cl[0].id()), "ok", ""},
      {"another peer's contact", contact_for(cl[1].id()), "", "invalid wallet contact"},
      {"no contact", std::nullopt, "", "invalid wallet contact"},
      {"broken signature", forged, "", "invalid wallet contact"},
  };
  for (const auto& c : cases) {
    request r = method("announce-contact");
    r.MailContact = c.contact;
    // A refused contact is still a readable request: the service answers with an error text
    // instead of resetting the stream.
    auto got = answer(cl.loop().Run(cl.call(0, 1, svc.laneProtocol(kWalletLane), r)));
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->Accepted, c.accepted) << c.name;
    EXPECT_EQ(got->Error, c.error) << c.name;
  }
}

TEST(RemoteError, LocalFileFailuresHideTheirPaths) {
  // The process ID keeps test processes running at the same time out of each other's directory.
  const auto dir =
      std::filesystem::temp_directory_path() / ("chainnet-remote-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "plain") << "x";
  auto led = std::move(*ledger::Ledger::New(ledger::testing::Devnet()));
  // The ledger's folder is a regular file: every write under it fails.
  auto saved = led->Save((dir / "plain" / "ledger.json").string());
  ASSERT_FALSE(saved);
  // The raw error has to contain the path; otherwise the checks below would pass without anything
  // having been hidden.
  ASSERT_NE(saved.error().Message().find(dir.string()), std::string::npos);
  EXPECT_EQ(remoteError(saved.error()), kStorageFailureText);
  // Wrapping must not disguise a file failure: the fixed text replaces the whole message,
  // including the "apply block" prefix.
  EXPECT_EQ(remoteError(base::Error::Wrap("apply block", saved.error())), kStorageFailureText);
  EXPECT_EQ(errorResponse(saved.error()).Error, kStorageFailureText);
  // An error that does not come from a file is passed on word for word, so callers still learn
  // what was wrong with their request.
  EXPECT_EQ(remoteError(base::Error("transaction required")), "transaction required");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ekv::chainnet
