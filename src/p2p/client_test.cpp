#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "localfs/fault_fs.hpp"
#include "p2p/lanes.hpp"
#include "p2p/testing.hpp"
#include "p2p/testing_nodes.hpp"
#include "p2p/verifier.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/libp2p/host/testing.hpp"

namespace ekv::p2p {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

using testing::lan;

Bytes randomBytes(size_t n) {
  Bytes b(n);
  EXPECT_TRUE(crypto::RandomBytes(b));
  return b;
}

const std::string kLease(64, 'e');

// What one scripted holder does with a request it read; it may read and
// write more on the stream. The stream is closed after it returns.
using Script = std::function<Task<void>(std::shared_ptr<libp2p::Stream>, shardRequest)>;

struct Arrival {
  std::string op;
  SteadyClock::time_point at;
};

Task<void> reply(libp2p::Stream& s, shardResponse r) { (void)co_await writeFrame(s, r); }

shardResponse failure(const char* code) {
  shardResponse r;
  r.Error = code;
  return r;
}

shardResponse header(const std::string& hash, size_t size) {
  shardResponse r;
  r.OK = true;
  r.Hash = hash;
  r.Size = static_cast<uint32_t>(size);
  return r;
}

// Stands in for the peer exchange's view of storage hosts.
struct FakeFinder final : HostFinder {
  std::vector<std::string> known, discovered;
  std::atomic<int> discoveries{0};
  bool hang = false;  // Discover answers only when its context ends
  // How hanging discoveries ended: at their own deadline, or cut short.
  std::atomic<int> timed_out{0}, cut{0};
  std::vector<std::string> KnownStorageProviders() override { return known; }
  Task<Result<std::vector<std::string>>> Discover(Context ctx) override {
    ++discoveries;
    if (hang) {
      co_await base::AsyncWaitDone(ctx, base::kAsTuple);
      ++(ctx.Err().error().Is(base::ErrTimeout) ? timed_out : cut);
    }
    co_return discovered;
  }
};

class ClientTest : public testing::NodeFixture {
 protected:
  void SetUp() override {
    auto cfg = lan(1);
    cfg.Deroz = vault(8);
    ASSERT_TRUE(cfg.Deroz);
    server_ = start(cfg);
    client_ = start(lan(2));
    ASSERT_TRUE(server_->SetWriteAllowlist({client_->ID()}));
    connect(server_);
  }
  void TearDown() override {
    done_.Cancel();
    closeNodes();
  }
  void connect(const std::shared_ptr<Node>& to) { ASSERT_TRUE(NodeFixture::connect(client_, to)); }
  // A node without vault whose shard protocol runs `script`, connected to the client.
  std::shared_ptr<Node> scripted(Script script) {
    auto n = start(lan(static_cast<uint8_t>(100 + nodes_.size())));
    auto log = arrivals_;
    // The handler only starts a named coroutine: the lambda may be dropped
    // at Close while the coroutine still runs.
    n->Host()->SetStreamHandler(n->Protocol(), [script, log](std::shared_ptr<libp2p::Stream> s) {
      return serveScripted(script, log, std::move(s));
    });
    connect(n);
    return n;
  }
  // A holder that serves `data`, stalling for `stall` after `after` bytes.
  std::shared_ptr<Node> holder(Bytes data, size_t after = SIZE_MAX,
                               std::chrono::milliseconds stall = 0ms) {
    auto shared = std::make_shared<Bytes>(std::move(data));
    Context done = done_.Get();
    return scripted([shared, after, stall, done](std::shared_ptr<libp2p::Stream> s,
                                                 shardRequest req) -> Task<void> {
      co_await reply(*s, header(req.Hash, shared->size()));
      const size_t first = std::min(after, shared->size());
      if (!co_await s->Write(ByteView(*shared).first(first))) co_return;
      if (first == shared->size()) co_return;
      asio::steady_timer t(co_await asio::this_coro::executor, stall);
      // A stall ends with the test, so that closing the node need not wait for it.
      co_await base::FirstOf(t.async_wait(base::kAsTuple),
                             base::AsyncWaitDone(done, base::kAsTuple));
      if (done.Done()) co_return;
      (void)co_await s->Write(ByteView(*shared).subspan(first));
    });
  }
  struct Log;
  static Task<void> serveScripted(Script script, std::shared_ptr<Log> log,
                                  std::shared_ptr<libp2p::Stream> s) {
    auto body = co_await readFrameBody(*s);
    shardRequest req;
    if (!body || !decodeFrame(*body, req)) {
      s->Reset();
      co_return;
    }
    {
      std::lock_guard lock(log->mu);
      log->list.push_back({req.Op, SteadyClock::now()});
    }
    co_await script(s, req);
    (void)co_await s->Close();
  }
  size_t count(const std::string& op) {
    std::lock_guard lock(arrivals_->mu);
    return static_cast<size_t>(std::count_if(arrivals_->list.begin(), arrivals_->list.end(),
                                             [&](const Arrival& a) { return a.op == op; }));
  }
  std::vector<Arrival> arrivals() {
    std::lock_guard lock(arrivals_->mu);
    return arrivals_->list;
  }
  // Runs task on the loop without waiting for it.
  template <class T>
  std::future<T> spawn(Task<T> task) {
    auto p = std::make_shared<std::promise<T>>();
    auto f = p->get_future();
    asio::co_spawn(
        loop_.Ctx(),
        [](Task<T> t, std::shared_ptr<std::promise<T>> p) -> Task<void> {
          p->set_value(co_await std::move(t));
        }(std::move(task), p),
        asio::detached);
    return f;
  }

  struct Log {
    std::mutex mu;
    std::vector<Arrival> list;
  };
  base::CancelSource done_;
  std::shared_ptr<Node> server_, client_;
  std::shared_ptr<Log> arrivals_ = std::make_shared<Log>();
};

// ---- uploads ----

TEST_F(ClientTest, UploadStoresAndReturnsTheHolder) {
  Bytes data = randomBytes(kMaxShard);
  uint64_t progressed = 0;
  auto r = loop_.Run(
      client_->PutForLeaseTimed(base::WithTimeout(20s), server_->ID(), data, {}, [&](uint64_t n) {
        EXPECT_LE(n, kPayloadPiece);
        progressed += n;
      }));
  ASSERT_TRUE(r.Holder) << r.Holder.error().Message();
  EXPECT_EQ(r.Holder->PeerID, server_->ID());
  EXPECT_EQ(r.Holder->Addresses, server_->Addresses());
  EXPECT_EQ(r.Timing.FailureStage, 0);
  for (auto d : {r.Timing.Open, r.Timing.Admission, r.Timing.Write, r.Timing.Receipt})
    EXPECT_GT(d.count(), 0);
  EXPECT_EQ(progressed, data.size());
  EXPECT_TRUE(vault_->Has(hashData(data)));

  // Under a lease once the host asks the validators.
  server_->SetUploadAuthorizer([](Context, std::string, std::string, std::string,
                                  uint32_t) -> Task<Status> { co_return base::Ok(); });
  Bytes leased = randomBytes(5000);
  ASSERT_TRUE(loop_.Run(client_->PutForLease({}, server_->ID(), leased, kLease)));
  EXPECT_TRUE(server_->HasLeaseReplica(hashData(leased), kLease));
  EXPECT_FALSE(client_->HasLeaseReplica(hashData(leased), kLease)) << "no vault";
}

TEST_F(ClientTest, UploadFailuresAndTheirStages) {
  auto busy = scripted([](std::shared_ptr<libp2p::Stream> s, shardRequest) -> Task<void> {
    co_await reply(*s, failure("busy"));
  });
  auto off_by_one = scripted([](std::shared_ptr<libp2p::Stream> s, shardRequest req) -> Task<void> {
    shardResponse ready;
    ready.OK = true;
    co_await reply(*s, ready);
    Bytes buf(req.Size);
    if (!co_await libp2p::ReadFull(*s, buf)) co_return;
    co_await reply(*s, header(req.Hash, req.Size + 1));
  });
  const Bytes data(1000, 7);
  struct Case {
    const char* name;
    std::string peer;
    Bytes data;
    std::string lease;
    std::string err;
    int64_t stage;
    bool ran[4];  // open, admission, write, receipt
  };
  const Case cases[] = {
      {"upper-case lease", server_->ID(), data, std::string(64, 'E'), "invalid lease id", 1, {}},
      {"too big", server_->ID(), Bytes(kMaxShard + 1), {}, "invalid shard size", 1, {}},
      {"empty", server_->ID(), Bytes{}, {}, "invalid shard size", 1, {}},
      {"own ID",
       client_->ID(),
       data,
       {},
       "remote operation cannot target this node",
       1,
       {true, false, false, false}},
      {"bad peer ID",
       "12D3KooWnot-a-peer",
       data,
       {},
       "invalid peer ID",
       1,
       {true, false, false, false}},
      {"busy host",
       busy->ID(),
       data,
       {},
       "host rejected upload: busy",
       2,
       {true, true, false, false}},
      {"receipt off by one",
       off_by_one->ID(),
       data,
       {},
       "host did not acknowledge the exact shard",
       4,
       {true, true, true, true}},
      {"not allowed",
       server_->ID(),
       data,
       kLease,
       "host rejected upload: upload_not_authorized",
       2,
       {true, true, false, false}},
  };
  for (const auto& c : cases) {
    auto r = loop_.Run(client_->PutForLeaseTimed(base::WithTimeout(10s), c.peer, c.data, c.lease));
    ASSERT_FALSE(r.Holder) << c.name;
    EXPECT_EQ(r.Holder.error().Message(), c.err) << c.name;
    EXPECT_EQ(r.Timing.FailureStage, c.stage) << c.name;
    const std::chrono::nanoseconds d[] = {r.Timing.Open, r.Timing.Admission, r.Timing.Write,
                                          r.Timing.Receipt};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(d[i].count() > 0, c.ran[i]) << c.name << " stage " << i;
  }
}

TEST_F(ClientTest, ReplicateWalksDiscoveredHosts) {
  auto refuse = [this] {
    return scripted([](std::shared_ptr<libp2p::Stream> s, shardRequest) -> Task<void> {
      co_await reply(*s, failure("storage_write_failed"));
    });
  };
  auto bad1 = refuse(), bad2 = refuse();
  auto finder = std::make_shared<FakeFinder>();
  client_->SetHostFinder(finder);
  const Bytes data(3000, 3);

  finder->discovered = {bad1->ID(), server_->ID()};
  auto few = loop_.Run(client_->Replicate({}, data, 3));
  EXPECT_EQ(few.Err.error().Message(), "need 3 distinct storage peers; discovered 2");

  auto one = loop_.Run(client_->Replicate({}, data, 2));
  ASSERT_FALSE(one.Err);
  EXPECT_EQ(one.Err.error().Message(),
            "insufficient acknowledged replicas: 1 of 2: host rejected upload: "
            "storage_write_failed");
  ASSERT_EQ(one.Holders.size(), 1u);
  EXPECT_EQ(one.Holders[0].PeerID, server_->ID());

  finder->discovered = {bad1->ID(), server_->ID(), bad2->ID()};
  auto done = loop_.Run(client_->Replicate({}, data, 1));
  ASSERT_TRUE(done.Err) << done.Err.error().Message();
  EXPECT_EQ(done.Holders.size(), 1u);
  EXPECT_EQ(count("put"), 2u) << "bad1 twice; bad2 is never asked once n holders acknowledged";
  EXPECT_EQ(loop_.Run(client_->Replicate({}, data, 5)).Err.error().Message(),
            "redundancy must be between 1 and 4");
}

// ---- lanes ----

TEST_F(ClientTest, FifthUploadWaitsWhileAProbePasses) {
  auto gate = std::make_shared<base::CancelSource>();
  auto host = scripted([gate](std::shared_ptr<libp2p::Stream> s, shardRequest req) -> Task<void> {
    if (req.Op == "probe") {
      shardResponse ok;
      ok.OK = true;
      co_await reply(*s, ok);
      co_return;
    }
    co_await base::AsyncWaitDone(gate->Get(), base::kAsTuple);
    co_await reply(*s, failure("busy"));
  });
  std::vector<std::future<Result<Replica>>> uploads;
  const Bytes data(100, 1);
  for (int i = 0; i < 5; ++i)
    uploads.push_back(spawn(client_->Put(base::WithTimeout(15s), host->ID(), data)));
  for (int i = 0; i < 100 && count("put") < 4; ++i) std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(count("put"), 4u) << "4 data lanes per destination";
  auto t0 = SteadyClock::now();
  EXPECT_TRUE(loop_.Run(client_->Probe(base::WithTimeout(5s), host->ID())));
  EXPECT_LT(SteadyClock::now() - t0, 2s);
  gate->Cancel();
  for (auto& u : uploads) EXPECT_EQ(u.get().error().Message(), "host rejected upload: busy");
  EXPECT_EQ(count("put"), 5u);
}

TEST_F(ClientTest, At128DestinationsTheNextFailsAtOnce) {
  std::vector<EndFunc> held;
  std::vector<PeerId> peers;
  for (int i = 0; i < 128; ++i) {
    peers.push_back(libp2p::testing::seeded(static_cast<uint8_t>(i)).Id());
    auto r = loop_.Run(client_->acquireOutgoing({}, peers.back(), true));
    ASSERT_TRUE(r) << i;
    held.push_back(*r);
  }
  auto extra = libp2p::testing::seeded(200).Id();
  auto t0 = SteadyClock::now();
  auto refused = loop_.Run(client_->acquireOutgoing(base::WithTimeout(5s), extra, false));
  EXPECT_TRUE(refused.error().Is(ErrTooManyDestinations));
  EXPECT_LT(SteadyClock::now() - t0, 1s);
  // One of the 128 waits for its busy control lane, then gets it once freed.
  auto waited = loop_.Run(client_->acquireOutgoing(base::WithTimeout(200ms), peers[0], true));
  EXPECT_TRUE(waited.error().Is(base::ErrTimeout));
  auto later = spawn(client_->acquireOutgoing(base::WithTimeout(5s), peers[0], true));
  std::this_thread::sleep_for(100ms);
  held[0]();
  held[0]();  // a second call gives nothing back twice
  auto got = later.get();
  ASSERT_TRUE(got);
  (*got)();
  for (auto& r : held) r();
  EXPECT_TRUE(loop_.Run(client_->acquireOutgoing({}, extra, false)).has_value())
      << "gates leave with their last user";
}

TEST_F(ClientTest, CancellationResetsTheLaneAtOnce) {
  // A host that admits the put and then reads nothing.
  auto stuck = scripted([](std::shared_ptr<libp2p::Stream> s, shardRequest) -> Task<void> {
    shardResponse ready;
    ready.OK = true;
    co_await reply(*s, ready);
    asio::steady_timer t(co_await asio::this_coro::executor, 3s);
    co_await t.async_wait(base::kAsTuple);
  });
  base::CancelSource cancel;
  const Bytes data(kMaxShard, 1);
  auto f = spawn(client_->PutForLeaseTimed(cancel.Get(), stuck->ID(), data, {}));
  std::this_thread::sleep_for(500ms);
  auto t0 = SteadyClock::now();
  cancel.Cancel();
  auto r = f.get();
  EXPECT_LT(SteadyClock::now() - t0, 1s);
  EXPECT_TRUE(r.Holder.error().Is(base::ErrCanceled)) << r.Holder.error().Message();
  EXPECT_EQ(r.Timing.FailureStage, 3);
  // The lane came back.
  EXPECT_TRUE(
      loop_.Run(client_->acquireOutgoing(base::WithTimeout(1s), stuck->Host()->Id(), false)));

  // A deadline shorter than the shard limit ends the stream.
  auto t1 = SteadyClock::now();
  auto late = loop_.Run(client_->PutForLeaseTimed(base::WithTimeout(300ms), stuck->ID(), data, {}));
  EXPECT_FALSE(late.Holder);
  EXPECT_LT(SteadyClock::now() - t1, 2s);
}

// ---- downloads ----

TEST_F(ClientTest, FetchChecksEveryHolderAndTheLocalVault) {
  Bytes data = randomBytes(300 * 1024);
  const std::string h = hashData(data);
  Bytes other = randomBytes(data.size());
  auto liar = scripted([other](std::shared_ptr<libp2p::Stream> s, shardRequest req) -> Task<void> {
    co_await reply(*s, header(req.Hash, other.size()));
    (void)co_await s->Write(other);
  });
  auto good = holder(data);
  uint64_t progressed = 0;
  std::vector<Replica> holders{{liar->ID(), {}}, {liar->ID(), {}}, {good->ID(), {}}};
  auto got = loop_.Run(client_->FetchProgress(base::WithTimeout(20s), h, holders,
                                              [&](uint64_t n) { progressed += n; }));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, data);
  EXPECT_EQ(progressed, data.size()) << "the liar's bytes are not counted again";
  EXPECT_EQ(count("get"), 2u) << "a holder listed twice is tried once";

  auto lied = loop_.Run(client_->ReadReplica({}, liar->ID(), h));
  EXPECT_EQ(lied.error().Message(), "downloaded shard hash mismatch");
  EXPECT_EQ(loop_.Run(client_->ReadReplica({}, good->ID(), h)).value(), data);

  // A node that holds the shard itself serves it without traffic.
  ASSERT_TRUE(vault_->Put(data));
  const size_t before = count("get");
  std::vector<Replica> mine{{good->ID(), {}}, {server_->ID(), {}}};
  EXPECT_EQ(loop_.Run(server_->Fetch({}, h, mine)).value(), data);
  EXPECT_EQ(loop_.Run(server_->ReadReplica({}, server_->ID(), h)).value(), data);
  EXPECT_EQ(count("get"), before);
  EXPECT_EQ(loop_.Run(client_->ReadReplica({}, client_->ID(), h)).error().Message(),
            "remote operation cannot target this node");

  const std::string upper = std::string(64, 'A');
  EXPECT_EQ(loop_.Run(client_->Fetch({}, upper, holders)).error().Message(), "invalid shard hash");
  EXPECT_EQ(loop_.Run(client_->ReadReplica({}, good->ID(), upper)).error().Message(),
            "invalid shard hash");
  EXPECT_EQ(count("get"), before);
}

TEST_F(ClientTest, HedgedFetchStartsASecondHolderAfterQuiet) {
  Bytes data = randomBytes(2 * 1024 * 1024);
  const std::string h = hashData(data);
  auto stalls = holder(data, 1024 * 1024, 20s);
  auto good = holder(data);
  auto idle = holder(data);
  uint64_t progressed = 0, calls = 0;
  std::vector<Replica> holders{{stalls->ID(), {}}, {good->ID(), {}}};
  auto t0 = SteadyClock::now();
  auto got = loop_.Run(client_->FetchProgress(base::WithTimeout(20s), h, holders, [&](uint64_t n) {
    progressed += n;
    ++calls;
  }));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, data);
  EXPECT_EQ(progressed, data.size()) << "never a byte twice";
  auto log = arrivals();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_GE(log[1].at - t0, 900ms);
  EXPECT_LT(log[1].at - t0, 3s);

  // A holder that streams steadily leaves the second alone.
  std::vector<Replica> steady{{good->ID(), {}}, {idle->ID(), {}}};
  ASSERT_TRUE(loop_.Run(client_->Fetch(base::WithTimeout(20s), h, steady)));
  EXPECT_EQ(count("get"), 3u);
}

TEST_F(ClientTest, HedgedFetchDropsTheStalerOfTwoAfterThreeSeconds) {
  Bytes data = randomBytes(1024 * 1024);
  const std::string h = hashData(data);
  auto a = holder(data, 256 * 1024, 60s), b = holder(data, 0, 60s), c = holder(data);
  std::vector<Replica> holders{{a->ID(), {}}, {b->ID(), {}}, {c->ID(), {}}};
  auto t0 = SteadyClock::now();
  auto got = loop_.Run(client_->Fetch(base::WithTimeout(20s), h, holders));
  ASSERT_TRUE(got) << got.error().Message();
  auto log = arrivals();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_GE(log[2].at - t0, 3s);
  EXPECT_LT(log[2].at - t0, 5s);
}

TEST_F(ClientTest, HedgedFetchDropsALoneStallAfterFifteenSeconds) {
  Bytes data = randomBytes(200 * 1024);
  auto stalls = holder(data, 100 * 1024, 60s);
  auto finder = std::make_shared<FakeFinder>();
  client_->SetHostFinder(finder);
  auto t0 = SteadyClock::now();
  std::vector<Replica> holders{{stalls->ID(), {}}};
  auto got = loop_.Run(client_->Fetch(base::WithTimeout(30s), hashData(data), holders));
  EXPECT_EQ(got.error().Message(), "no online peer returned a valid shard");
  EXPECT_GE(SteadyClock::now() - t0, 15s);
  EXPECT_LT(SteadyClock::now() - t0, 17s);
  EXPECT_EQ(finder->discoveries.load(), 1);
}

TEST_F(ClientTest, ADownloadDoesNotWaitForItsDiscovery) {
  // The lone holder goes quiet long enough to start a discovery, then finishes.
  Bytes data = randomBytes(200 * 1024);
  auto slow = holder(data, 100 * 1024, 3500ms);
  auto finder = std::make_shared<FakeFinder>();
  finder->hang = true;
  client_->SetHostFinder(finder);
  auto t0 = SteadyClock::now();
  std::vector<Replica> holders{{slow->ID(), {}}};
  auto got = loop_.Run(client_->Fetch(base::WithTimeout(30s), hashData(data), holders));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(finder->discoveries.load(), 1);
  // Had the result waited for the discovery, the discovery would have run
  // into its own 5 s deadline first; a loaded machine may be slow either way.
  for (int i = 0; i < 200 && finder->cut.load() + finder->timed_out.load() == 0; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(finder->cut.load(), 1);
  EXPECT_EQ(finder->timed_out.load(), 0) << "the 5 s discovery held the result back";
  EXPECT_LT(SteadyClock::now() - t0, 20s);
}

TEST_F(ClientTest, HedgedFetchTriesAtMostEightMorePeersAndDiscoversOnce) {
  Bytes data = randomBytes(1000);
  auto missing = [this] {
    return scripted([](std::shared_ptr<libp2p::Stream> s, shardRequest) -> Task<void> {
      co_await reply(*s, failure("shard_unavailable"));
    });
  };
  auto finder = std::make_shared<FakeFinder>();
  std::vector<std::string> hosts;
  for (int i = 0; i < 10; ++i) hosts.push_back(missing()->ID());
  auto given = missing();
  // Known: 3 hosts, the given holder and this node; discovered: all 10.
  finder->known = {hosts[0], hosts[1], given->ID(), client_->ID(), hosts[2]};
  finder->discovered = hosts;
  client_->SetHostFinder(finder);
  std::vector<Replica> holders{{given->ID(), {}}};
  auto got = loop_.Run(client_->Fetch(base::WithTimeout(20s), hashData(data), holders));
  EXPECT_EQ(got.error().Message(), "no online peer returned a valid shard");
  EXPECT_EQ(count("get"), 9u) << "the given holder and 8 more";
  EXPECT_EQ(finder->discoveries.load(), 1);

  // Nobody at all: the download ends once the one discovery has answered.
  finder->known.clear();
  finder->discovered.clear();
  std::vector<Replica> none;
  EXPECT_EQ(
      loop_.Run(client_->Fetch(base::WithTimeout(20s), hashData(data), none)).error().Message(),
      "no online peer returned a valid shard");
  EXPECT_EQ(finder->discoveries.load(), 2);
}

using Pieces = std::map<std::string, Bytes>;

Task<void> servePiece(std::shared_ptr<const Pieces> pieces, std::shared_ptr<libp2p::Stream> s,
                      shardRequest req) {
  auto it = pieces->find(req.Hash);
  if (it == pieces->end()) {
    co_await reply(*s, failure("shard_unavailable"));
    co_return;
  }
  co_await reply(*s, header(req.Hash, it->second.size()));
  (void)co_await s->Write(it->second);
}

// The hedge's wait on a silent holder follows the longest silence of the
// holders that delivered lately (at least 100 ms, four times it, at most the
// 0.9 s quiet period), and a holder a hedge overtook goes last for 60 s: a
// stall costs that wait once per download of many pieces.
TEST_F(ClientTest, AStalledHolderCostsOneHedgeDelayPerRunOfPieces) {
  constexpr int kPieces = 8;
  auto pieces = std::make_shared<Pieces>();
  std::vector<std::string> hashes;
  for (int i = 0; i < kPieces; ++i) {
    Bytes b = randomBytes(1280 * 1024);
    hashes.push_back(hashData(b));
    (*pieces)[hashes.back()] = std::move(b);
  }
  // Only the stalling holder has this one.
  auto own = std::make_shared<Pieces>(*pieces);
  Bytes extra = randomBytes(64 * 1024);
  (*own)[hashData(extra)] = extra;
  auto serves = [pieces](std::shared_ptr<libp2p::Stream> s, shardRequest req) {
    return servePiece(pieces, std::move(s), std::move(req));
  };
  auto a = scripted(serves), b = scripted(serves);

  struct Case {
    const char* name;
    size_t sends;  // bytes of each piece before the stall; SIZE_MAX: not even the header
  };
  const Case cases[] = {{"accepts and never answers", SIZE_MAX}, {"stalls after 1 MiB", 1 << 20}};
  uint8_t seed = 60;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // It holds the streams of its requests until it recovers, and notes
    // when its first stall began.
    struct Staller {
      std::atomic<int> asked{0};
      std::atomic<bool> recovered{false};
      std::mutex mu;
      std::optional<SteadyClock::time_point> stalled;
    };
    auto st = std::make_shared<Staller>();
    Context done = done_.Get();
    const size_t sends = c.sends;
    auto stalls = scripted(
        [own, st, done, sends](std::shared_ptr<libp2p::Stream> s, shardRequest req) -> Task<void> {
          ++st->asked;
          if (!st->recovered.load()) {
            auto it = own->find(req.Hash);
            if (sends != SIZE_MAX && it != own->end()) {
              co_await reply(*s, header(req.Hash, it->second.size()));
              (void)co_await s->Write(ByteView(it->second).first(sends));
            }
            {
              std::lock_guard lock(st->mu);
              if (!st->stalled) st->stalled = SteadyClock::now();
            }
            co_await base::AsyncWaitDone(done, base::kAsTuple);
            co_return;
          }
          co_await servePiece(own, std::move(s), std::move(req));
        });
    // A client of its own: nothing learnt in an earlier case carries over.
    auto client = start(lan(seed++));
    for (const auto& n : {a, b, stalls}) ASSERT_TRUE(NodeFixture::connect(client, n));

    SteadyClock::duration slowest{0}, fastest = SteadyClock::duration::max();
    auto fetchAll = [&](const std::vector<Replica>& holders) {
      auto t0 = SteadyClock::now();
      for (const auto& h : hashes) {
        const auto p0 = SteadyClock::now();
        auto got = loop_.Run(client->Fetch(base::WithTimeout(20s), h, holders));
        EXPECT_TRUE(got && *got == pieces->at(h));
        slowest = std::max(slowest, SteadyClock::now() - p0);
        fastest = std::min(fastest, SteadyClock::now() - p0);
      }
      return SteadyClock::now() - t0;
    };
    const auto healthy = fetchAll({{a->ID(), {}}, {b->ID(), {}}});
    // No healthy piece went longer than `slowest` without a byte, so the
    // wait the node learnt is at most `hedge`; the slack is how much one
    // piece's fetch varies on this machine right now.
    const auto hedge = std::clamp<SteadyClock::duration>(4 * slowest, 100ms, 900ms);
    const auto spread = slowest - fastest;
    const std::vector<Replica> three{{stalls->ID(), {}}, {a->ID(), {}}, {b->ID(), {}}};
    const size_t logged = arrivals().size();
    const auto stalled = fetchAll(three);
    // Only the first piece started at the staller; every later one went
    // first to a holder that had delivered.
    EXPECT_EQ(st->asked.load(), 1);
    // The first piece left the staller one hedge delay after its last byte
    // arrived (within one piece's fetch of the stall's start); each piece may
    // take up to the spread longer than it did in the healthy run.
    EXPECT_LT(stalled - healthy, hedge + 2 * slowest + kPieces * spread)
        << "one hedge delay for the run, the first piece included";
    auto log = arrivals();
    ASSERT_GE(log.size(), logged + 2);
    std::optional<SteadyClock::time_point> stall;
    {
      std::lock_guard lock(st->mu);
      stall = st->stalled;
    }
    ASSERT_TRUE(stall);
    EXPECT_LT(log[logged + 1].at - *stall, hedge + 2 * slowest)
        << "the hedge waited out the learnt delay, not more";

    // Going last is not being left out: a piece only it holds still comes from
    // it, and a host that delivered is first again.
    st->recovered.store(true);
    auto got = loop_.Run(client->Fetch(base::WithTimeout(20s), hashData(extra), three));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, extra);
    EXPECT_EQ(st->asked.load(), 2);
    ASSERT_TRUE(loop_.Run(client->Fetch(base::WithTimeout(20s), hashes[0], three)));
    EXPECT_EQ(st->asked.load(), 3);
  }
}

// A holder whose stream is cut off while it still sends is slow, not gone:
// it gets two more turns, so a download on a loaded machine does not run
// out of holders. One that fell silent first, or a liar, gets none.
TEST_F(ClientTest, AHolderCutOffWhileSendingIsAskedAgain) {
  Bytes data = randomBytes(512 * 1024);
  const std::string h = hashData(data);
  auto finder = std::make_shared<FakeFinder>();
  client_->SetHostFinder(finder);
  struct Case {
    const char* name;
    int cuts;                        // requests cut off before it serves
    std::chrono::milliseconds wait;  // silence after half the piece, before the cut
    bool ok;
    int asked;
  };
  const Case cases[] = {
      {"cut off once", 1, 0ms, true, 2},
      {"cut off every time", 100, 0ms, false, 3},
      {"silent before the cut", 100, 1200ms, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto asked = std::make_shared<std::atomic<int>>(0);
    const Case cc = c;
    auto cut = scripted(
        [data, asked, cc](std::shared_ptr<libp2p::Stream> s, shardRequest req) -> Task<void> {
          if (++*asked > cc.cuts) {
            co_await reply(*s, header(req.Hash, data.size()));
            (void)co_await s->Write(data);
            co_return;
          }
          co_await reply(*s, header(req.Hash, data.size()));
          (void)co_await s->Write(ByteView(data).first(data.size() / 2));
          asio::steady_timer t(co_await asio::this_coro::executor, cc.wait);
          co_await t.async_wait(base::kAsTuple);
          s->Reset();
        });
    auto got = loop_.Run(client_->Fetch(base::WithTimeout(30s), h, {{cut->ID(), {}}}));
    EXPECT_EQ(bool(got), c.ok) << (got ? "" : got.error().Message());
    if (got) {
      EXPECT_EQ(*got, data);
    }
    EXPECT_EQ(asked->load(), c.asked);
  }
}

// A holder stopped after 3 s of silence so that the next could be tried is
// asked again once the holders not yet asked have failed: a loaded machine
// whose holders all go quiet for seconds still gets the piece.
TEST_F(ClientTest, AHolderStoppedForAnotherIsAskedAgainWhenTheRestFail) {
  Bytes data = randomBytes(256 * 1024);
  const std::string h = hashData(data);
  Context done = done_.Get();
  // Silent on its first request (until the test ends), serving after.
  auto quietFirst = [&](std::shared_ptr<std::atomic<int>> asked) {
    return scripted(
        [data, asked, done](std::shared_ptr<libp2p::Stream> s, shardRequest req) -> Task<void> {
          if (++*asked == 1) {
            co_await base::AsyncWaitDone(done, base::kAsTuple);
            co_return;
          }
          co_await reply(*s, header(req.Hash, data.size()));
          (void)co_await s->Write(data);
        });
  };
  auto asked_a = std::make_shared<std::atomic<int>>(0);
  auto asked_b = std::make_shared<std::atomic<int>>(0);
  auto a = quietFirst(asked_a), b = quietFirst(asked_b);
  auto missing = scripted([](std::shared_ptr<libp2p::Stream> s, shardRequest) -> Task<void> {
    co_await reply(*s, failure("shard_unavailable"));
  });
  // a, then b after the quiet period; a stopped at 3 s for the missing one,
  // which fails at once; b alone would only be dropped at 15 s.
  auto got = loop_.Run(client_->Fetch(base::WithTimeout(20s), h,
                                      {{a->ID(), {}}, {b->ID(), {}}, {missing->ID(), {}}}));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, data);
  EXPECT_EQ(asked_a->load(), 2);
  EXPECT_GE(asked_b->load(), 1) << "a is only stopped while a second attempt runs";
}

// What a holder taught the hedge does not outlast a stall of its own: a
// winner that kept the download waiting sets the wait back to the quiet
// period, so a slow but healthy holder is not hedged against at every piece.
TEST_F(ClientTest, ALongSilenceOfAWinnerRestoresTheQuietPeriod) {
  auto pieces = std::make_shared<Pieces>();
  std::vector<std::string> hashes;
  for (int i = 0; i < 3; ++i) {
    Bytes p = randomBytes(256 * 1024);
    hashes.push_back(hashData(p));
    (*pieces)[hashes.back()] = std::move(p);
  }
  auto serves = [pieces](std::shared_ptr<libp2p::Stream> s, shardRequest req) {
    return servePiece(pieces, std::move(s), std::move(req));
  };
  auto fast = scripted(serves);
  // Half a piece, then 1.2 s of nothing, then the rest: slow, not dead.
  Context done = done_.Get();
  auto slow = scripted([pieces, done](std::shared_ptr<libp2p::Stream> s,
                                      shardRequest req) -> Task<void> {
    const Bytes& p = pieces->at(req.Hash);
    co_await reply(*s, header(req.Hash, p.size()));
    if (!co_await s->Write(ByteView(p).first(p.size() / 2))) co_return;
    asio::steady_timer t(co_await asio::this_coro::executor, 1200ms);
    co_await base::FirstOf(t.async_wait(base::kAsTuple), base::AsyncWaitDone(done, base::kAsTuple));
    if (done.Done()) co_return;
    (void)co_await s->Write(ByteView(p).subspan(p.size() / 2));
  });
  // The fast holder teaches a short wait; the slow one, alone, wins after
  // its pause; then with both, the slow one first, the fast one is asked only
  // after the whole quiet period.
  ASSERT_TRUE(loop_.Run(client_->Fetch(base::WithTimeout(20s), hashes[0], {{fast->ID(), {}}})));
  ASSERT_TRUE(loop_.Run(client_->Fetch(base::WithTimeout(20s), hashes[1], {{slow->ID(), {}}})));
  const size_t before = arrivals().size();
  const auto t0 = SteadyClock::now();
  std::vector<Replica> both{{slow->ID(), {}}, {fast->ID(), {}}};
  ASSERT_TRUE(loop_.Run(client_->Fetch(base::WithTimeout(20s), hashes[2], both)));
  auto log = arrivals();
  ASSERT_EQ(log.size(), before + 2);
  EXPECT_GE(log.back().at - t0, 900ms);
}

TEST_F(ClientTest, PuzzlePieceRetriesAfter125And450Milliseconds) {
  Bytes data = randomBytes(512 * 1024);
  auto tries = std::make_shared<std::atomic<int>>(0);
  auto shaky =
      scripted([tries, data](std::shared_ptr<libp2p::Stream> s, shardRequest req) -> Task<void> {
        co_await reply(*s, header(req.Hash, data.size()));
        if (++*tries < 3) {
          (void)co_await s->Write(ByteView(data).first(128 * 1024));
          s->Reset();
          co_return;
        }
        (void)co_await s->Write(data);
      });
  uint64_t progressed = 0;
  auto got =
      loop_.Run(client_->FetchPuzzlePiece(base::WithTimeout(10s), hashData(data), {shaky->ID(), {}},
                                          [&](uint64_t n) { progressed += n; }));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(progressed, data.size());
  auto log = arrivals();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_GE(log[1].at - log[0].at, 125ms);
  EXPECT_GE(log[2].at - log[1].at, 450ms);

  auto gone = scripted([](std::shared_ptr<libp2p::Stream> s, shardRequest) -> Task<void> {
    co_await reply(*s, failure("shard_unavailable"));
  });
  auto failed = loop_.Run(client_->FetchPuzzlePiece({}, hashData(data), {gone->ID(), {}}, {}));
  EXPECT_EQ(failed.error().Message(),
            "a required puzzle host is unavailable; retry when all hosts are connected: host "
            "could not retrieve shard");
  EXPECT_EQ(loop_.Run(client_->FetchPuzzlePiece({}, hashData(data), {client_->ID(), {}}, {}))
                .error()
                .Message(),
            "invalid puzzle holder or hash");
}

// ---- probes and proofs ----

TEST_F(ClientTest, ProbeAndProofsAgainstTheServer) {
  EXPECT_TRUE(loop_.Run(client_->Probe({}, client_->ID())));
  EXPECT_TRUE(loop_.Run(client_->Probe(base::WithTimeout(5s), server_->ID())));
  auto old = scripted([](std::shared_ptr<libp2p::Stream> s, shardRequest) -> Task<void> {
    co_await reply(*s, failure("unsupported_version"));
  });
  EXPECT_EQ(loop_.Run(client_->Probe({}, old->ID())).error().Message(), "peer probe rejected");

  Bytes data = randomBytes(5 * 4096 + 17);
  ASSERT_TRUE(vault_->Put(data));
  const std::string h = hashData(data), root = proof::MerkleRoot(data);
  NodeVerifier verifier(client_);
  auto one = loop_.Run(verifier.RequestProof({}, server_->ID(), h, 4));
  ASSERT_TRUE(one) << one.error().Message();
  EXPECT_EQ(one->Index, 4u);
  EXPECT_TRUE(proof::Verify(root, *one));
  auto batch = loop_.Run(verifier.RequestProofs({}, server_->ID(), h, {5, 0, 5}));
  ASSERT_TRUE(batch) << batch.error().Message();
  ASSERT_EQ(batch->size(), 3u);
  for (auto& p : *batch) EXPECT_TRUE(proof::Verify(root, p));
  EXPECT_EQ((*batch)[1].Index, 0u);
  // The host itself builds them from its vault.
  auto local = loop_.Run(server_->RequestProofs({}, server_->ID(), h, {2}));
  ASSERT_TRUE(local);
  EXPECT_TRUE(proof::Verify(root, local->at(0)));

  struct Case {
    const char* name;
    Result<std::vector<proof::Proof>> got;
    const char* err;
  };
  Case cases[] = {
      {"index 1,024", loop_.Run(client_->RequestProofs({}, server_->ID(), h, {1024})),
       "invalid proof index"},
      {"five", loop_.Run(client_->RequestProofs({}, server_->ID(), h, {0, 0, 0, 0, 0})),
       "invalid proof batch"},
      {"none", loop_.Run(client_->RequestProofs({}, server_->ID(), h, {})), "invalid proof batch"},
      {"past the last leaf", loop_.Run(client_->RequestProofs({}, server_->ID(), h, {6})),
       "invalid proof batch response"},
  };
  for (auto& c : cases) EXPECT_EQ(c.got.error().Message(), c.err) << c.name;
  EXPECT_EQ(loop_.Run(client_->RequestProof({}, server_->ID(), h, 1024)).error().Message(),
            "invalid proof request");
  EXPECT_EQ(loop_.Run(client_->RequestProof({}, server_->ID(), h, 6)).error().Message(),
            "invalid proof response");
}

TEST_F(ClientTest, BatchedProofsFallBackOnlyOnUnknownOperation) {
  Bytes data = randomBytes(8 * 4096);
  const std::string h = hashData(data), root = proof::MerkleRoot(data);
  auto answering = [&](const char* batch_error, uint32_t shift) {
    return scripted([data, batch_error, shift](std::shared_ptr<libp2p::Stream> s,
                                               shardRequest req) -> Task<void> {
      if (req.Op == "proofs") {
        (void)co_await readFrameBody(*s);
        co_await reply(*s, failure(batch_error));
        co_return;
      }
      shardResponse r;
      r.OK = true;
      r.Hash = req.Hash;
      r.Proof = *proof::Build(data, req.Index + shift);
      co_await reply(*s, r);
    });
  };
  auto older = answering("unknown_operation", 0);
  auto busy = answering("busy", 0);
  auto shifted = answering("unknown_operation", 1);
  auto got = loop_.Run(client_->RequestProofs({}, older->ID(), h, {3, 1, 7}));
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].Index, 3u);
  EXPECT_EQ((*got)[1].Index, 1u);
  EXPECT_EQ((*got)[2].Index, 7u);
  for (auto& p : *got) EXPECT_TRUE(proof::Verify(root, p));
  EXPECT_EQ(count("proofs"), 1u);
  EXPECT_EQ(count("proof"), 3u);

  EXPECT_EQ(loop_.Run(client_->RequestProofs({}, busy->ID(), h, {3})).error().Message(),
            "invalid proof batch response");
  EXPECT_EQ(count("proof"), 3u) << "no fallback after busy";
  EXPECT_EQ(loop_.Run(client_->RequestProofs({}, shifted->ID(), h, {3})).error().Message(),
            "invalid proof response");
  EXPECT_TRUE(
      loop_.Run(client_->remoteProofs({}, older->ID(), h, {3})).error().Is(ErrNoBatchedProofs));
}

// ---- repair and purge ----

TEST_F(ClientTest, StoreRepairRemoteAndLocal) {
  Bytes data = randomBytes(9000);
  const std::string h = hashData(data);
  // Aimed at this node without an authorizer: nothing is stored.
  EXPECT_EQ(loop_.Run(server_->StoreRepair({}, server_->ID(), kLease, data)).error().Message(),
            "local repair admission unavailable");
  EXPECT_FALSE(vault_->Has(h));
  for (auto [lease, size] :
       {std::pair{std::string(), size_t{10}}, std::pair{std::string(64, 'E'), size_t{10}},
        std::pair{kLease, kMaxShard + 1}, std::pair{kLease, size_t{0}}})
    EXPECT_EQ(
        loop_.Run(server_->StoreRepair({}, server_->ID(), lease, Bytes(size, 1))).error().Message(),
        "invalid local repair write");
  EXPECT_EQ(loop_.Run(client_->StoreRepair({}, client_->ID(), kLease, data)).error().Message(),
            "invalid local repair write")
      << "no vault";

  struct Call {
    std::string peer, lease, hash;
    uint32_t size;
  };
  auto calls = std::make_shared<std::vector<Call>>();
  auto verdict = std::make_shared<std::atomic<bool>>(true);
  server_->SetUploadAuthorizer([calls, verdict](Context, std::string peer, std::string lease,
                                                std::string hash, uint32_t size) -> Task<Status> {
    calls->push_back({peer, lease, hash, size});
    if (!verdict->load()) co_return base::Fail("spread seat not granted");
    co_return base::Ok();
  });
  ASSERT_TRUE(loop_.Run(server_->StoreRepair({}, server_->ID(), kLease, data)));
  EXPECT_TRUE(server_->HasLeaseReplica(h, kLease));
  ASSERT_EQ(calls->size(), 1u);
  EXPECT_EQ(calls->at(0).peer, server_->ID());
  EXPECT_EQ(calls->at(0).hash, h);
  EXPECT_EQ(calls->at(0).size, data.size());
  *verdict = false;
  Bytes refused = randomBytes(100);
  EXPECT_EQ(loop_.Run(server_->StoreRepair({}, server_->ID(), kLease, refused)).error().Message(),
            "spread seat not granted");
  EXPECT_FALSE(vault_->Has(hashData(refused)));

  // Aimed elsewhere it is an upload; the client's own authorizer is not asked.
  *verdict = true;
  auto client_asked = std::make_shared<std::atomic<int>>(0);
  client_->SetUploadAuthorizer(
      [client_asked](Context, std::string, std::string, std::string, uint32_t) -> Task<Status> {
        ++*client_asked;
        co_return base::Ok();
      });
  Bytes remote = randomBytes(7000);
  ASSERT_TRUE(loop_.Run(client_->StoreRepair({}, server_->ID(), kLease, remote)));
  EXPECT_TRUE(vault_->HasLease(hashData(remote), kLease));
  EXPECT_EQ(client_asked->load(), 0);
}

TEST_F(ClientTest, PurgeReleasesOnlyWhenAuthorized) {
  Bytes data = randomBytes(4096);
  const std::string h = hashData(data), other(64, 'a');
  ASSERT_TRUE(vault_->PutForLease(data, kLease));
  ASSERT_TRUE(vault_->PutForLease(data, other));
  auto allow = [](Context) -> Task<Status> { co_return base::Ok(); };
  auto deny = [](Context) -> Task<Status> { co_return base::Fail("purge not permitted"); };

  EXPECT_EQ(loop_.Run(server_->PurgeAuthorized({}, kLease, h, deny)).error().Message(),
            "purge not permitted");
  EXPECT_TRUE(vault_->HasLease(h, kLease));
  EXPECT_TRUE(vault_->HasLease(h, other));

  // A context that ends while the permission is checked releases nothing.
  base::CancelSource cancel;
  auto slow = [&cancel](Context ctx) -> Task<Status> {
    cancel.Cancel();
    co_return ctx.Err().has_value() ? Status(base::Ok()) : Status(base::Ok());
  };
  auto cut = loop_.Run(server_->PurgeAuthorized(cancel.Get(), kLease, h, slow));
  EXPECT_TRUE(cut.error().Is(base::ErrCanceled));
  EXPECT_TRUE(vault_->HasLease(h, kLease));

  const std::string stranger(64, 'b');
  EXPECT_TRUE(loop_.Run(server_->PurgeAuthorized({}, stranger, h, allow)))
      << "a lease that does not hold the shard";
  EXPECT_TRUE(vault_->Has(h));
  ASSERT_TRUE(loop_.Run(server_->PurgeAuthorized({}, kLease, h, allow)));
  EXPECT_TRUE(vault_->Has(h)) << "another lease still holds it";
  ASSERT_TRUE(loop_.Run(server_->PurgeAuthorized({}, other, h, allow)));
  EXPECT_FALSE(vault_->Has(h)) << "the last lease is gone";

  EXPECT_EQ(loop_.Run(server_->PurgeAuthorized({}, "", h, allow)).error().Message(),
            "invalid replica release");
  EXPECT_EQ(loop_.Run(client_->PurgeAuthorized({}, kLease, h, allow)).error().Message(),
            "invalid replica release")
      << "no vault";
  EXPECT_EQ(loop_.Run(server_->PurgeAuthorized({}, kLease, h, {})).error().Message(),
            "invalid replica release");
}

}  // namespace
}  // namespace ekv::p2p
