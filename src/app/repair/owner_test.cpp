/*
 * Runs the owner's repair pass against a real service in a temporary directory, with a scripted
 * peer network, a fixed clock and a file system that can be told to fail. The fixture prepares one
 * file on hosts 1 and 2, where host 1 is offline, host 2 answers and host 3 is the only candidate
 * for a new copy. Tests give host 1 a history of downtime, run a pass, and then read the stored
 * record, the log lines and the uptime file. The last test covers loading the uptime record
 * without a pass.
 */
#include "app/repair/owner.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/catalog/catalog.hpp"
#include "app/catalog/testing.hpp"
#include "ledger/testing.hpp"
#include "localfs/fault_fs.hpp"
#include "localfs/localfs.hpp"
#include "platform/base/pool.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/encoding/encoding.hpp"
#include "rewards/testing.hpp"
#include "support/run_on.hpp"
#include "wallet/wallet.hpp"

namespace ekv::app {
namespace {

using namespace std::chrono_literals;
using rewards::testing::Payee;
using rewards::testing::Peer;

const wallet::Wallet& owner() { return ledger::testing::W('a'); }
ledger::Config network() { return ledger::testing::Devnet(); }
const base::TimePoint kNow = base::TimePoint{std::chrono::seconds(1'800'000'000)};

const base::Bytes kOwnerPiece(40, 0x3c);
// Computed from the piece itself, so the scripted Fetch recognises the same hash that the records
// carry.
std::string pieceHash() { return encoding::HexEncode(crypto::Sha256(kOwnerPiece)); }
// Host 3, for example, gets port 4003.
std::string addressOf(int host) { return "/ip4/127.0.0.1/tcp/" + std::to_string(4000 + host); }

// A network whose hosts answer as told.
struct Scripted final : repair::Transport {
  // Peers whose probes succeed; any other peer is unreachable.
  std::set<std::string> online;
  // Host numbers offered by Discover and accepted by Put.
  std::vector<int> candidates;
  bool discovery_fails = false;
  std::vector<std::string> probed;
  int discovered = 0;
  int fetched = 0;

  base::Task<base::Result<std::vector<p2p::Replica>>> Discover(base::Context) override {
    ++discovered;
    if (discovery_fails) co_return base::Fail("no peers known");
    std::vector<p2p::Replica> out;
    // Candidates come without addresses, so an address found in a repaired placement can only be
    // the one returned by Put.
    for (int c : candidates) out.push_back({Peer(c), {}});
    co_return out;
  }
  base::Task<base::Result<base::Bytes>> Fetch(base::Context, std::string hash,
                                              std::vector<p2p::Replica>) override {
    ++fetched;
    if (hash != pieceHash()) co_return base::Fail("unknown piece");
    co_return kOwnerPiece;
  }
  base::Task<base::Status> Probe(base::Context, std::string peer) override {
    // Recorded before the answer is chosen, so failed probes count too and the order of probing
    // can be compared.
    probed.push_back(peer);
    if (online.contains(peer)) co_return base::Ok();
    co_return base::Fail("unreachable");
  }
  base::Task<base::Result<p2p::Replica>> Put(base::Context, std::string peer,
                                             base::Bytes data) override {
    // An upload succeeds only with the exact bytes that Fetch handed out.
    if (data != kOwnerPiece) co_return base::Fail("wrong bytes");
    for (int c : candidates) {
      if (Peer(c) == peer) co_return p2p::Replica{peer, {addressOf(c) + "/p2p/" + peer}};
    }
    co_return base::Fail("not a candidate");
  }
  base::Status Remember(const std::vector<p2p::Replica>&) override { return base::Ok(); }
};

// A stored file of one piece on hosts 1 and 2, paid by the owner.
FileRecord twoCopies() {
  FileRecord r = testing::MakeRecord(owner(), network());
  const std::string hash = pieceHash();
  const auto size = static_cast<uint32_t>(kOwnerPiece.size());
  const std::string root = rewards::testing::Hex64(200);
  // The empty last field leaves Addresses unset, matching the placements below, whose replicas
  // have no addresses either.
  r.Lease.Assignments = {{hash, root, size, Peer(1), Payee(1), {}},
                         {hash, root, size, Peer(2), Payee(2), {}}};
  r.Placements = {{hash, 2, {{Peer(1), {}}, {Peer(2), {}}}}};
  r.Lease.LogicalBytes = size - rewards::kPieceOverhead;
  // Signing comes last because the assignments and the size above are part of the lease being
  // signed.
  const base::Status st = r.Lease.Sign(network(), &owner());
  EXPECT_TRUE(st) << st.error().Message();
  return r;
}

class OwnerPass : public ::testing::Test {
 protected:
  OwnerPass() {
    ServiceOptions o;
    o.fs = &fs_;
    o.clock = &clock_;
    svc_ = std::make_unique<Service>(dir_.path(), std::move(o));
    // The service's fields are guarded by its mutex, so even the setup takes it.
    std::lock_guard lk(svc_->mu_);
    svc_->cfg_.network.ledger = network();
    // The aliasing constructor with an empty owner gives a pointer that never deletes the wallet,
    // which is not the service's to free.
    svc_->wallet_ = std::shared_ptr<const wallet::Wallet>(std::shared_ptr<void>(), &owner());
    svc_->tracker_ = std::make_shared<NodeUptime>(repair::NewTracker(repair::kDefaultMaxGap));
    net_->online = {Peer(2), Peer(3)};
    net_->candidates = {3};
  }

  repair::Tracker& tracker() { return *svc_->tracker_->record(); }
  // Failed probes every 4 minutes for the 48 hours before now.
  void downFor48h(int host) {
    // Steps of 4 minutes stay below the tracker's gap of 5, so the observations join into one
    // outage. They run from 48 hours to 4 minutes before now, 48 x 60 / 4 = 720 in all, and the
    // pass adds its own failed probe at now.
    for (auto t = kNow - 48h; t < kNow; t += 4min)
      ASSERT_TRUE(tracker().Observe(Peer(host), false, t));
  }
  void put(const FileRecord& r) { ASSERT_TRUE(storeRecord(*svc_, r)); }
  FileRecord stored(const std::string& id) {
    std::lock_guard lk(svc_->mu_);
    // Returns a copy taken under the lock; at() throws when the record is missing.
    return filesLocked(*svc_).at(id);
  }
  void pass(base::Context ctx = {}) {
    OwnerRepairNet net;
    net.transport = net_;
    net.paid = [this](const std::string& lease) { return paid_.contains(lease); };
    net.payout = [](base::Context, std::string peer) -> base::Task<base::Result<std::string>> {
      // Hosts 1 to 3 have an identity, so each holder a repair can leave in the placements has a
      // payout address.
      for (int h = 1; h <= 3; ++h) {
        if (Peer(h) == peer) co_return Payee(h);
      }
      co_return base::Fail("no identity");
    };
    support::RunOn(io_, checkReplicas(*svc_, std::move(ctx), std::move(net)));
  }
  bool logged(std::string_view text) {
    for (const std::string& line : svc_->logLines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  bool uptimeSaved() {
    // Looks through the plain file system and not fs_, so the check neither meets a planned fault
    // nor shifts the call count.
    return localfs::OsFileSystem()->Lstat(dir_.Path("uptime.json")).has_value();
  }

  // The directory, file system and clock are declared before the service, which holds pointers to
  // the latter two, so they are destroyed after it.
  localfs::testing::TempDir dir_{"ekv-owner-repair"};
  localfs::testing::FaultFs fs_;
  base::FakeClock clock_{kNow};
  base::IoThreads io_;
  std::unique_ptr<Service> svc_;
  std::shared_ptr<Scripted> net_ = std::make_shared<Scripted>();
  std::set<std::string> paid_;
};

TEST_F(OwnerPass, ReplacesTheDeadHolderRevisesTheLeaseAndSavesTheUptime) {
  FileRecord r = twoCopies();
  paid_.insert(r.Lease.ID);
  put(r);
  downFor48h(1);
  pass();

  // Holders are probed in ascending order of peer ID, which need not follow the host numbers;
  // hence min and max. Host 3 is not probed at all.
  EXPECT_EQ(net_->probed,
            (std::vector<std::string>{std::min(Peer(1), Peer(2)), std::max(Peer(1), Peer(2))}));
  const FileRecord after = stored(r.ID);
  const std::string new_address = addressOf(3) + "/p2p/" + Peer(3);
  ASSERT_EQ(after.Placements.size(), 1u);
  EXPECT_EQ(after.Placements[0].Replicas,
            (std::vector<p2p::Replica>{{Peer(3), {new_address}}, {Peer(2), {}}}))
      << "the new copy takes the dead holder's place";
  EXPECT_EQ(after.Lease.Revision, r.Lease.Revision + 1);
  ASSERT_EQ(after.Lease.Assignments.size(), 2u);
  EXPECT_EQ(after.Lease.Assignments[0].PeerID, Peer(3));
  EXPECT_EQ(after.Lease.Assignments[0].Address, Payee(3));
  // The address from Put travels through the placement into the assignment, while host 2, which
  // has none, keeps its field unset.
  EXPECT_EQ(after.Lease.Assignments[0].Addresses, std::vector<std::string>{new_address});
  EXPECT_EQ(after.Lease.Assignments[1].PeerID, Peer(2));
  EXPECT_EQ(after.Lease.Assignments[1].Addresses, std::nullopt);
  EXPECT_TRUE(after.Lease.VerifySignature());
  EXPECT_FALSE(after.PlacementsDirty);
  EXPECT_TRUE(after.RevisionPending) << "no chain service took the revision";
  EXPECT_TRUE(logged("Repaired 1 ciphertext replicas after 48 hours of observed downtime."));
  // The fixture starts no node, so the submission is refused after the revision was stored, which
  // is why RevisionPending stays true.
  EXPECT_TRUE(logged("Repaired lease update pending: unlock and start the node first"));
  EXPECT_FALSE(logged("Some shards still have insufficient online replacements."));

  auto saved = repair::LoadTracker(dir_.Path("uptime.json"), repair::kDefaultMaxGap);
  ASSERT_TRUE(saved) << saved.error().Message();
  // Reads the file back from disk: host 1 keeps its 48 hours offline, and the successful probe of
  // host 2 leaves no downtime.
  EXPECT_TRUE((*saved)->Eligible(Peer(1), kNow));
  EXPECT_EQ((*saved)->OfflineFor(Peer(2), kNow), 0ns);
}

TEST_F(OwnerPass, OnlyLiveRecordsPaidByThisWalletAreChecked) {
  // Each row changes one thing in a record that would otherwise be checked, and probing shows
  // whether it was. An end slot of 0 counts as ended at any slot, since the end is exclusive.
  const struct {
    const char* what;
    void (*shape)(FileRecord&);
    bool paid;
    bool checked;
  } cases[] = {
      {"paid", [](FileRecord&) {}, true, true},
      {"unpaid", [](FileRecord&) {}, false, false},
      {"unpaid bootstrap", [](FileRecord& r) { r.Bootstrap = true; }, false, true},
      {"puzzle", [](FileRecord& r) { r.Puzzle = true; }, true, false},
      {"deleting", [](FileRecord& r) { r.Deletion = FileDeletion{}; }, true, false},
      {"delegated", [](FileRecord& r) { r.Lease.AutoRepair = true; }, true, false},
      {"payment pending",
       [](FileRecord& r) { r.PendingUpload = ledger::testing::UnsignedTransfer("c"); }, true,
       false},
      {"lease ended", [](FileRecord& r) { r.Lease.EndSlot = 0; }, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FileRecord r = twoCopies();
    c.shape(r);
    paid_.clear();
    if (c.paid) paid_.insert(r.Lease.ID);
    {
      std::lock_guard lk(svc_->mu_);
      // Without this the record of the previous row would stay in the catalog and could be probed
      // in its place.
      if (svc_->files_) svc_->files_->Files.clear();
    }
    put(r);
    net_->probed.clear();
    pass();
    EXPECT_EQ(!net_->probed.empty(), c.checked);
    EXPECT_TRUE(uptimeSaved()) << "saved after every finished pass";
  }
}

TEST_F(OwnerPass, FailuresOfACheckAreLoggedAndAnEndedPassSavesNothing) {
  FileRecord r = twoCopies();
  paid_.insert(r.Lease.ID);
  put(r);
  downFor48h(1);
  net_->discovery_fails = true;
  pass();
  EXPECT_TRUE(logged("Replica checks pending: repair discovery: no peers known"));
  // The failed discovery must leave the record as it was, including both flags.
  EXPECT_EQ(stored(r.ID), r);
  EXPECT_TRUE(uptimeSaved());

  // Removed so that a file from the previous pass cannot answer for the next one.
  ASSERT_TRUE(localfs::OsFileSystem()->Remove(dir_.Path("uptime.json")));
  net_->discovery_fails = false;
  // Discovery now succeeds but offers nobody, so the dead copy stays unreplaced and the pass
  // reports the shortage.
  net_->candidates = {};
  pass();
  EXPECT_TRUE(logged("Some shards still have insufficient online replacements."));

  ASSERT_TRUE(localfs::OsFileSystem()->Remove(dir_.Path("uptime.json")));
  net_->probed.clear();
  base::CancelSource stopped;
  // Cancelled before the pass begins, so it returns at the first record, before any probe and
  // before the save.
  stopped.Cancel();
  pass(stopped.Get());
  EXPECT_TRUE(net_->probed.empty());
  EXPECT_FALSE(uptimeSaved());
}

TEST_F(OwnerPass, ARepairThatCannotBeStoredEndsThePassWithoutSaving) {
  FileRecord r = twoCopies();
  paid_.insert(r.Lease.ID);
  put(r);
  downFor48h(1);
  // Makes the next call through fs_ fail. In this pass that call belongs to storing the repaired
  // placements, the first thing it writes.
  fs_.FailAt(fs_.Calls() + 1, false);
  pass();
  EXPECT_TRUE(logged("Could not persist repaired locations: "));
  // The pass changed only its own copy of the record, so the catalog still holds the old
  // placements.
  EXPECT_EQ(stored(r.ID), r);
  EXPECT_FALSE(uptimeSaved());
}

// One directory goes through three states: no file, a valid file, and a file the tracker refuses.
TEST(Uptime, LoadsTheSavedRecordStartsEmptyWithoutOneAndRefusesACorruptOne) {
  localfs::testing::TempDir dir{"ekv-uptime"};
  Service s(dir.path());
  {
    auto none = loadUptime(s);
    ASSERT_TRUE(none) << none.error().Message();
    ASSERT_NE((*none)->record(), nullptr);
    EXPECT_EQ((*none)->record()->OfflineFor(Peer(1), kNow), 0ns);
  }
  {
    auto t = repair::NewTracker(repair::kDefaultMaxGap);
    // A single failed probe two minutes before now counts as two minutes offline, which shows that
    // the history came from the file.
    ASSERT_TRUE(t->Observe(Peer(1), false, kNow - 2min));
    ASSERT_TRUE(t->Save(dir.Path("uptime.json")));
    auto loaded = loadUptime(s);
    ASSERT_TRUE(loaded) << loaded.error().Message();
    EXPECT_EQ((*loaded)->record()->OfflineFor(Peer(1), kNow), 2min);
  }
  ASSERT_TRUE(
      localfs::AtomicWrite(dir.Path("uptime.json"), base::AsBytes(R"({"version":2,"peers":{}})")));
  // The refusal reaches the caller as an error instead of turning into an empty tracker.
  auto corrupt = loadUptime(s);
  ASSERT_FALSE(corrupt);
  EXPECT_EQ(corrupt.error().Message(), "invalid tracker state");
}

}  // namespace
}  // namespace ekv::app
