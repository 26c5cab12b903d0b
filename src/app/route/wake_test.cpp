// A route change and the storage queue: an upload placed under "relay" waits
// while the route is "tor", and the change to "relay" starts it at once, on
// a clock that never moves and before the queue's next tick.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "app/catalog/catalog.hpp"
#include "app/route/route.hpp"
#include "app/upload/stage.hpp"
#include "app/upload/upload.hpp"
#include "ledger/ledger.hpp"
#include "ledger/testing.hpp"
#include "localfs/fault_fs.hpp"
#include "localfs/localfs.hpp"
#include "p2p/node.hpp"
#include "p2p/testing.hpp"
#include "platform/base/pool.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/encoding/encoding.hpp"
#include "rewards/testing.hpp"
#include "support/run_on.hpp"

namespace ekv::app {
namespace {

namespace lt = ledger::testing;
namespace rt = rewards::testing;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr int64_t kNow = 1'800'000'000;

// Notes when each queue pass began (every pass asks for peers first) and
// which pass first synced for an upload; the sync fails, so the upload backs
// off on a clock that never moves and is not tried again.
class PassChain final : public StorageChain {
 public:
  size_t ConnectedPeers() override {
    std::lock_guard lk(mu_);
    passes_.push_back(Steady::now());
    return 1;
  }
  bool UploadReservationsEnabled() override { return false; }
  base::Task<base::Status> Sync(base::Context) override {
    {
      std::lock_guard lk(mu_);
      if (synced_in_ == 0) synced_in_ = passes_.size();
      ++syncs_;
    }
    co_return base::Fail("ledger replica unreachable");
  }
  base::Task<base::Result<std::string>> Register(base::Context, rewards::Lease,
                                                 ledger::Transaction) override {
    co_return base::Fail("not reached");
  }
  base::Task<base::Status> ReserveUpload(base::Context, rewards::Lease, ledger::Amount) override {
    co_return base::Fail("not reached");
  }
  base::Task<base::Status> CheckUploadProofs(base::Context, std::string) override {
    co_return base::Fail("not reached");
  }

  size_t passes() {
    std::lock_guard lk(mu_);
    return passes_.size();
  }
  Steady::time_point began(size_t pass) {
    std::lock_guard lk(mu_);
    return passes_.at(pass - 1);
  }
  int syncs() {
    std::lock_guard lk(mu_);
    return syncs_;
  }
  // 1-based; 0 before any sync.
  size_t syncedIn() {
    std::lock_guard lk(mu_);
    return synced_in_;
  }

 private:
  std::mutex mu_;
  std::vector<Steady::time_point> passes_;
  size_t synced_in_ = 0;
  int syncs_ = 0;
};

bool waitFor(const std::function<bool()>& cond) {
  for (int i = 0; i < 2'000 && !cond(); ++i) std::this_thread::sleep_for(5ms);
  return cond();
}

// Wallet c's running node on a public development network, its catalog and
// its storage queue over PassChain.
struct Queue {
  localfs::testing::TempDir dir{"ekv-route-wake"};
  base::FakeClock clock = base::FakeClock::AtUnix(kNow);
  ledger::Config g = lt::Devnet();
  base::IoThreads io{2};
  std::unique_ptr<Service> svc;
  std::shared_ptr<p2p::Node> node;
  std::shared_ptr<PassChain> chain = std::make_shared<PassChain>();
  base::CancelSource over;
  std::future<void> done;

  Queue() {
    ServiceOptions o;
    o.clock = &clock;
    o.public_testnet = true;
    svc = std::make_unique<Service>(dir.path(), std::move(o));
    LocalConfig cfg;
    cfg.network.ledger = g;
    cfg.network.genesis_id = ledger::GenesisID(g);
    svc->setConfig(cfg);
    auto made = support::RunOn(
        io, p2p::Node::New({}, p2p::testing::loopback("ekv-route-wake", cfg.network.genesis_id)));
    EXPECT_TRUE(made) << made.error().Message();
    if (made) node = *made;
    std::lock_guard lk(svc->mu_);
    svc->node_ = node;
    svc->wallet_ = std::shared_ptr<const wallet::Wallet>(std::shared_ptr<void>(), &lt::W('c'));
    svc->ledger_ = std::shared_ptr<ledger::Ledger>(std::move(*ledger::Ledger::New(g)));
    svc->files_ = std::make_shared<Catalog>();
  }
  ~Queue() {
    over.Cancel();
    if (done.valid()) done.get();
    {
      std::lock_guard lk(svc->mu_);
      svc->node_.reset();
    }
    if (node) (void)support::RunOn(io, node->Close());
  }
  void start() {
    uploadRun(*svc)->chain = chain;
    done = asio::co_spawn(io.Executor(), resumeStorageQueue(*svc, over.Get()), asio::use_future);
  }

  // A queued upload of one staged piece for host 1, placed under `mode`.
  void queued(std::string mode) {
    FileRecord r;
    r.ID = std::string(32, 'a');
    r.Name = "notes.txt";
    r.FileMode = std::move(mode);
    r.Lease.ID = std::string(64, 'a');
    r.Lease.ChainID = g.ChainID;
    r.Lease.LogicalBytes = 84;
    r.Lease.StartSlot = svc->currentSlot(clock.Now());
    r.Lease.EndSlot = r.Lease.StartSlot + 720;
    const std::string stage = uploadStage(svc->DataDir(), r.Lease.ID);
    ASSERT_TRUE(localfs::PrivateDir(stage));
    const base::Bytes piece(100, 0x5a);
    const std::string hash = encoding::HexEncode(crypto::Sha256(piece));
    ASSERT_TRUE(localfs::AtomicWrite(localfs::Path(stage) / hash, piece));
    r.Lease.Assignments.push_back(
        {hash, rt::Hex64(100), static_cast<uint32_t>(piece.size()), rt::Peer(1), rt::Payee(1), {}});
    r.Placements.push_back(Placement{hash, 1, {p2p::Replica{rt::Peer(1), {}}}});
    base::Status signed_lease = r.Lease.Sign(g, &lt::W('c'));
    ASSERT_TRUE(signed_lease) << signed_lease.error().Message();
    r.Size = 84;
    std::shared_ptr<ledger::Ledger> l;
    {
      std::lock_guard lk(svc->mu_);
      l = svc->ledger_;
    }
    r.Price = ledger::FormatAmount(*l->StoragePriceForTerm(84, false));
    r.Created = uploadCreatedTime(clock.Now());
    markQueued(r);
    ASSERT_TRUE(storeRecord(*svc, r));
  }
};

TEST(FileRouteWake, APausedUploadStartsAtOnceWhenTheRouteAllowsIt) {
  Queue q;
  q.queued("relay");
  if (::testing::Test::HasFatalFailure()) return;
  q.start();

  // Passed over, tick after tick, while the route is "tor".
  ASSERT_TRUE(waitFor([&] { return q.chain->passes() >= 3; }));
  EXPECT_EQ(q.chain->syncs(), 0);

  // Changed just after a pass has passed the upload over, so that without a
  // wake the upload would wait for the queue's next tick.
  const size_t k = q.chain->passes() + 1;
  ASSERT_TRUE(waitFor([&] { return q.chain->passes() >= k; }));
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(support::RunOn(q.io, SetFileTransport(*q.svc, base::Context::Background(), "relay")));
  ASSERT_TRUE(waitFor([&] { return q.chain->syncs() > 0; }));
  const size_t synced = q.chain->syncedIn();
  ASSERT_GT(synced, k) << "the pass before the change saw the new route";
  EXPECT_LT(q.chain->began(synced) - q.chain->began(k), kQueueTick)
      << "the upload waited for the tick";
}

}  // namespace
}  // namespace ekv::app
