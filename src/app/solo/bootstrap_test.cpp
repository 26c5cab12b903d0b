/*
 * Runs bootstrapWith on a real Service whose node is replaced by FakeBootstrap. Devnet sets up the
 * service's configuration and wallet directly, and its bootstrap() runs the coroutine on two I/O
 * threads while the test waits. The fake counts uploads and keeps the leases it accepted, so the
 * tests can tell work done again from work reused. They cover refusal, the stored record, retries
 * after failures and the lease IDs.
 */
#include "app/solo/bootstrap.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <deque>
#include <mutex>
#include <set>
#include <sstream>

#include "app/config/config.hpp"
#include "app/service/service.hpp"
#include "filecrypto/filecrypto.hpp"
#include "ledger/testing.hpp"
#include "localfs/fault_fs.hpp"
#include "platform/base/pool.hpp"
#include "rewards/testing.hpp"
#include "support/golden_lines.hpp"
#include "wallet/wallet.hpp"

namespace ekv::app {
namespace {

namespace rt = rewards::testing;
using localfs::testing::FaultFs;

// The network node, chain service and engine as the bootstrap sees them.
class FakeBootstrap final : public BootstrapNode {
 public:
  bool engine = true;
  // The same peer that Devnet pins as authority, so an untouched fake passes the validator check.
  std::string peer_id = rt::Peer(1);
  size_t peers = 3;  // reachable storage peers
  // Guards the call records, since the coroutine runs on the I/O threads. The tests read them
  // after bootstrap() has returned.
  std::mutex mu;
  int replicate_calls = 0;
  // One entry is used up per call, in order. A scripted success goes on to record its lease like
  // an unscripted one.
  std::deque<base::Status> register_script;  // then success
  std::vector<rewards::Lease> registered;

  bool HasEngine() override { return engine; }
  std::string PeerID() override { return peer_id; }
  base::Task<p2p::Replicated> Replicate(base::Context, base::ByteView, int copies) override {
    std::lock_guard lk(mu);
    ++replicate_calls;
    p2p::Replicated out;
    // Holders are Peer(10), Peer(11) and so on, up to the smaller of peers and copies. With peers
    // at 2 and copies at 3, two holders come back together with an error.
    for (size_t i = 0; i < std::min<size_t>(peers, copies); ++i) {
      const std::string peer = rt::Peer(10 + static_cast<int>(i));
      out.Holders.push_back({peer, {"/ip4/127.0.0.1/tcp/4100/p2p/" + peer}});
    }
    if (out.Holders.size() < static_cast<size_t>(copies)) {
      // The text is fixed and so describes just the case of two peers out of three.
      out.Err = base::Fail("stored on 2 of 3 peers");
    }
    co_return out;
  }
  base::Task<base::Result<chainnet::Identity>> GetIdentity(base::Context,
                                                           std::string peer) override {
    chainnet::Identity id;
    id.PeerID = peer;
    // The range matches the peers Replicate hands out for three copies; another peer would get an
    // identity without a public key set.
    for (int n = 10; n < 13; ++n) {
      if (rt::Peer(n) == peer) id.PublicKey = rt::Key(n);
    }
    co_return id;
  }
  base::Status RegisterTrustedBootstrap(const rewards::Lease& lease) override {
    std::lock_guard lk(mu);
    if (!register_script.empty()) {
      base::Status st = std::move(register_script.front());
      register_script.pop_front();
      // A scripted failure returns before the lease is recorded, so registered holds accepted
      // leases and not attempts.
      if (!st) return st;
    }
    registered.push_back(lease);
    return base::Ok();
  }
};

// A development network's validator service, with its wallet, on a fault
// file system.
struct Devnet {
  localfs::testing::TempDir dir{"ekv-bootstrap"};
  FaultFs fs;
  base::IoThreads io{2};
  wallet::Wallet owner = *wallet::Wallet::Generate();
  // Declared after fs and owner, and so destroyed before them: the service is given plain pointers
  // to both.
  std::unique_ptr<Service> svc;
  FakeBootstrap node;

  explicit Devnet(ledger::Config cfg = ledger::testing::Devnet()) {
    ServiceOptions o;
    o.fs = &fs;
    svc = std::make_unique<Service>(dir.path(), std::move(o));
    LocalConfig lc;
    lc.version = kConfigVersion;
    lc.network.ledger = cfg;
    // The genesis ID is derived from the given ledger settings, so a test that changes them gets
    // another network.
    lc.network.genesis_id = ledger::GenesisID(cfg);
    lc.network.authority_peer_id = rt::Peer(1);
    svc->setConfig(lc);
    std::lock_guard lk(svc->mu_);
    // The empty first argument makes a shared pointer that owns nothing, so dropping it does not
    // delete owner, which is a member of this struct.
    svc->wallet_ = std::shared_ptr<const wallet::Wallet>(std::shared_ptr<void>(), &owner);
  }
  base::Result<std::string> bootstrap() {
    // Blocks the calling thread until the coroutine is done, so the state can be inspected
    // straight afterwards.
    return asio::co_spawn(io.Executor(), bootstrapWith(*svc, {}, node), asio::use_future).get();
  }
  FileMap files() {
    std::lock_guard lk(svc->mu_);
    return filesLocked(*svc);
  }
  bool seeded() {
    std::lock_guard lk(svc->mu_);
    return svc->cfg_.bootstrap_seeded;
  }
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    // Cuts off the ten characters that stand before the message in each log line, leaving text
    // that does not depend on the run.
    for (const std::string& line : svc->logLines()) out.push_back(line.substr(10));
    return out;
  }
};

std::string genesisOf(const Devnet& d) {
  std::lock_guard lk(d.svc->mu_);
  return d.svc->cfg_.network.genesis_id;
}

TEST(Bootstrap, RefusedUnlessTheLocalValidatorAndNothingStored) {
  struct Case {
    const char* name;
    bool engine;
    std::string peer;
  };
  // Each case breaks one condition and keeps the other, so neither check can hide behind the
  // other.
  const Case cases[] = {
      {"another peer", true, rt::Peer(2)},
      {"no rewards engine", false, rt::Peer(1)},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Devnet d;
    d.node.engine = k.engine;
    d.node.peer_id = k.peer;
    const base::Result<std::string> r = d.bootstrap();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrNotDevnetValidator));
    EXPECT_EQ(r.error().Message(),
              "only this devnet's local validator can initialize test storage");
    // No upload, no record and no file on disk: the refusal must come before any work starts.
    EXPECT_EQ(d.node.replicate_calls, 0);
    EXPECT_TRUE(d.files().empty());
    EXPECT_FALSE(std::filesystem::exists(d.dir.Path("catalog.enc")));
    EXPECT_FALSE(std::filesystem::exists(d.dir.Path("node.json")));
  }
}

TEST(Bootstrap, SeedsOnceWithARecordOfThreeCopies) {
  Devnet d;
  const base::Result<std::string> r = d.bootstrap();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r,
            "Encrypted development storage initialized. Hosts can earn the scheduled emission "
            "after the next completed proof round; no coins were credited by this action.");
  EXPECT_EQ(d.messages(),
            std::vector<std::string>{"Development bootstrap ciphertext committed on three peers; "
                                     "no EKV was pre-credited."});

  const FileMap files = d.files();
  ASSERT_EQ(files.size(), 1u);
  const FileRecord& rec = files.begin()->second;
  EXPECT_TRUE(rec.Bootstrap);
  EXPECT_EQ(rec.Name, "devnet-bootstrap.bin");
  EXPECT_EQ(rec.Size, 65'536);
  EXPECT_EQ(rec.Price, "0.00000000");
  EXPECT_EQ(rec.Status, "Devnet bootstrap · awaiting ordinary proof rewards");
  // The length of a time to the second, such as 1970-01-01T00:00:00Z; the value itself depends on
  // the clock.
  EXPECT_EQ(rec.Created.size(), 20u);
  EXPECT_TRUE(rec.PaymentID.empty());
  EXPECT_EQ(rec.Lease.ID, bootstrapLeaseID(genesisOf(d)));
  EXPECT_EQ(rec.Lease.LogicalBytes, 65'536u);
  EXPECT_TRUE(rec.Lease.Verify(ledger::testing::Devnet()));
  const crypto::SecretBytes seed = d.owner.Seed();
  // Opening the manifest with the owner's seed proves that it was sealed under that same seed.
  const auto manifest = filecrypto::OpenManifest(seed.view(), rec.Manifest);
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->ID, rec.ID);
  ASSERT_EQ(rec.Placements.size(), manifest->Shards.size());
  for (const Placement& p : rec.Placements) {
    EXPECT_EQ(p.Copies, 3);
    EXPECT_EQ(p.Replicas.size(), 3u);
  }
  ASSERT_EQ(rec.Lease.Assignments.size(), 3 * manifest->Shards.size());
  // Assignments follow the holders in order, so index 1 is the second holder of the first shard,
  // Peer(11), whose identity carries Key(11).
  EXPECT_EQ(rec.Lease.Assignments[1].Address, wallet::AddressFromPublicKey(rt::Key(11)));
  ASSERT_EQ(d.node.registered.size(), 1u);
  // The engine must get exactly the lease that was stored, signature included.
  EXPECT_EQ(d.node.registered[0], rec.Lease);

  EXPECT_TRUE(d.seeded());
  // Reads node.json back through the operating system's files, so the flag is shown to be saved
  // and not just set in memory.
  auto os = localfs::OsFileSystem();
  auto saved = readNodeConfig(d.dir.path(), *os);
  ASSERT_TRUE(saved) << saved.error().Message();
  EXPECT_TRUE(saved->bootstrap_seeded);

  const base::Result<std::string> again = d.bootstrap();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "devnet reward storage was already initialized");
  // The fake counts one call per piece. The bootstrap data makes a single piece, and the refused
  // second call adds none.
  EXPECT_EQ(d.node.replicate_calls, 1);
}

TEST(Bootstrap, AfterAnEngineFailureTheStoredRecordIsReused) {
  Devnet d;
  // Fails the first registration only. By then the record has been stored, which is the state the
  // second call has to pick up.
  d.node.register_script = {base::Fail("engine state unavailable")};
  const base::Result<std::string> first = d.bootstrap();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Message(), "engine state unavailable");
  EXPECT_FALSE(d.seeded());
  const FileMap stored = d.files();
  ASSERT_EQ(stored.size(), 1u);

  ASSERT_TRUE(d.bootstrap());
  EXPECT_EQ(d.node.replicate_calls, 1) << "no second encryption or upload";
  // Encrypting again would draw new random bytes, so equal files also show that the record was not
  // remade.
  EXPECT_EQ(d.files(), stored);
  ASSERT_EQ(d.node.registered.size(), 1u);
  EXPECT_EQ(d.node.registered[0], stored.begin()->second.Lease);
  EXPECT_TRUE(d.seeded());
}

TEST(Bootstrap, AFailedConfigurationWriteLeavesTheFlagClear) {
  Devnet d;
  // Every change fails from the first write of node.json on: the catalog
  // save comes first and passes.
  d.node.register_script = {base::Fail("engine state unavailable")};
  // This run stores the record and fails at registration. The next one therefore has no catalog to
  // save, and its first change on disk belongs to node.json.
  ASSERT_FALSE(d.bootstrap());
  d.fs.FailAt(d.fs.Calls() + 1, true);
  const base::Result<std::string> r = d.bootstrap();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(localfs::testing::ErrInjected)) << r.error().Message();
  // The flag was set before the save and has to be cleared again when the save fails.
  EXPECT_FALSE(d.seeded());
  EXPECT_FALSE(std::filesystem::exists(d.dir.Path("node.json")));
}

TEST(Bootstrap, FewerThanThreePeersStoreNothing) {
  Devnet d;
  // Two holders are reported along with the error; they must not end up in a record or a lease.
  d.node.peers = 2;
  const base::Result<std::string> r = d.bootstrap();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "stored on 2 of 3 peers");
  EXPECT_TRUE(d.files().empty());
  EXPECT_TRUE(d.node.registered.empty());
  EXPECT_FALSE(d.seeded());
}

TEST(Bootstrap, LeaseIDsFollowTheGenesisAsTheEncoderWrites) {
  std::set<std::string> seen;
  for (const auto& [genesis, lease] :
       support::GoldenLines(EKV_SOURCE_DIR "/src/app/solo/golden/bootstrap_ids.txt")) {
    // The expected values come from a file and not from the code under test, so a change to the
    // prefix or the hashing shows up here.
    EXPECT_EQ(bootstrapLeaseID(genesis), lease) << genesis;
    seen.insert(lease);
  }
  EXPECT_EQ(seen.size(), 2u) << "two genesis IDs, two lease IDs";

  ledger::Config other = ledger::testing::Devnet();
  other.ChainID = "ekv-dev-other";
  // The two networks differ in chain ID alone, which must be enough to give them different genesis
  // IDs and so different leases.
  Devnet a, b(other);
  ASSERT_TRUE(a.bootstrap());
  ASSERT_TRUE(b.bootstrap());
  EXPECT_NE(a.files().begin()->second.Lease.ID, b.files().begin()->second.Lease.ID);
}

}  // namespace
}  // namespace ekv::app
