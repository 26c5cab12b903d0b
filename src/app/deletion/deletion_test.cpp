/*
 * Tests deletions and their background retries through a real Service on a temporary directory and
 * a loopback p2p node, with the chain calls answered by a scripted FakeChain. Tests put records
 * into the catalog, script the revoke and purge answers, and compare the status text with the
 * catalog in memory, the catalog on disk and the marker file. Crashes are covered in two ways: a
 * fault file system that fails at each call in turn, and a child process killed at random moments.
 * A RunningNode must outlive each Svc built on it.
 */
#include "app/deletion/deletion.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "app/catalog/testing.hpp"
#include "app/lifecycle/lifecycle.hpp"
#include "app/lifecycle/testing.hpp"
#include "app/upload/stage.hpp"
#include "ledger/testing.hpp"
#include "localfs/fault_fs.hpp"
#include "localfs/localfs.hpp"
#include "p2p/node.hpp"
#include "p2p/testing.hpp"
#include "platform/base/pool.hpp"
#include "rewards/custody.hpp"
#include "rewards/testing.hpp"
#include "support/run_on.hpp"
#include "wallet/wallet.hpp"

namespace ekv::app {
namespace {

using namespace std::chrono_literals;
using localfs::testing::FaultFs;
using rewards::testing::Hex64;
using testing::MakeRecord;

// One fixed wallet signs the records from confirmed() and opens the catalog on disk, so those
// records pass the owner check in DeleteFile.
const wallet::Wallet& owner() { return ledger::testing::W('a'); }
ledger::Config network() { return ledger::testing::Devnet(); }

// Polls f for at least 10 s, 2000 times 5 ms, and asks once more at the end so that a condition
// met during the last sleep still counts.
bool eventually(const std::function<bool()>& f) {
  for (int i = 0; i < 2000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return f();
}

// The validators' and hosts' side, scripted; every call is recorded.
class FakeChain final : public DeletionChain {
 public:
  using RevokeFn = std::function<base::Result<std::vector<rewards::Assignment>>()>;
  using PurgeFn = std::function<base::Result<std::vector<std::string>>(
      const std::string& host, const std::vector<std::string>& hashes)>;

  base::Task<base::Result<std::vector<rewards::Assignment>>> RevokeStorage(
      chainnet::CallContext, std::string, rewards::Lease lease) override {
    // The script is copied under mu and called after unlocking, so it may take its time or look at
    // the fake itself without a deadlock.
    RevokeFn fn;
    {
      std::lock_guard lk(mu);
      revoked.push_back(lease.ID);
      fn = revoke;
    }
    if (!fn) co_return std::vector<rewards::Assignment>{};
    co_return fn();
  }
  base::Task<base::Result<std::vector<std::string>>> PurgeStorage(
      chainnet::CallContext, std::string host, std::string,
      std::vector<std::string> hashes) override {
    PurgeFn fn;
    {
      std::lock_guard lk(mu);
      purges.emplace_back(host, hashes.size());
      fn = purge;
    }
    // Without a script the host acknowledges the whole batch, as an empty list means that no hash
    // was unattributed.
    if (!fn) co_return std::vector<std::string>{};
    co_return fn(host, hashes);
  }
  size_t calls() {
    std::lock_guard lk(mu);
    return revoked.size() + purges.size();
  }

  std::mutex mu;
  RevokeFn revoke;
  PurgeFn purge;
  std::vector<std::string> revoked;                    // lease IDs
  std::vector<std::pair<std::string, size_t>> purges;  // host, hashes asked
};

// Builds n locations on one host, with hashes numbered from first. copiesOn("peerB", 3, 100) gives
// hashes 100 to 102, so copiesOn("peerB", 1, 101) repeats the second of them.
std::vector<rewards::Assignment> copiesOn(const std::string& host, int n, int first = 0) {
  std::vector<rewards::Assignment> out;
  for (int i = 0; i < n; ++i) {
    rewards::Assignment a;
    a.Hash = Hex64(first + i);
    a.PeerID = host;
    out.push_back(std::move(a));
  }
  return out;
}

// A loopback node for the services to count as running.
struct RunningNode {
  base::IoThreads io;
  std::shared_ptr<p2p::Node> node;
  RunningNode() {
    auto made = support::RunOn(
        io, p2p::Node::New(
                {}, p2p::testing::loopback(network().ChainID, ledger::GenesisID(network()))));
    if (!made) {
      ADD_FAILURE() << made.error().Message();
      return;
    }
    node = *made;
  }
  ~RunningNode() {
    // Closed on io while its threads still run; node is declared after io and is therefore
    // destroyed before it.
    if (node) (void)support::RunOn(io, node->Close());
  }
};

// A running service of wallet a on the development network, under the fault
// file system, with the fake chain as its deletion's.
struct Svc {
  RunningNode& running;
  localfs::testing::TempDir dir{"ekv-deletion"};
  // Declared before svc, whose options point at it, so that it is destroyed only after the
  // service.
  FaultFs fs;
  std::unique_ptr<Service> svc;
  std::shared_ptr<FakeChain> chain = std::make_shared<FakeChain>();
  DeletionParts parts;
  base::CancelSource node_ctx;

  explicit Svc(RunningNode& r) : running(r) {
    ServiceOptions o;
    o.fs = &fs;
    svc = std::make_unique<Service>(dir.path(), std::move(o));
    parts.chain = chain;
    // Fills in by hand what DeleteFile reads from a started service: the network, the wallet, the
    // node context and the node.
    std::lock_guard lk(svc->mu_);
    svc->cfg_.network.ledger = network();
    svc->cfg_.network.genesis_id = ledger::GenesisID(network());
    // The aliasing constructor with an empty owner gives a shared_ptr that never deletes, as
    // owner() returns a reference to a wallet that isn't the service's to free.
    svc->wallet_ = std::shared_ptr<const wallet::Wallet>(std::shared_ptr<void>(), &owner());
    svc->ctx_ = node_ctx.Get();
    svc->node_ = running.node;
  }
  ~Svc() {
    std::lock_guard lk(svc->mu_);
    svc->node_.reset();
  }
  template <class T>
  T go(base::Task<T> t) {
    return support::RunOn(running.io, std::move(t));
  }
  base::Result<std::string> remove(const std::string& id) {
    return go(DeleteFile(*svc, {}, id, &parts));
  }
  void retry(std::string& last) { go(retryFileDeletion(*svc, node_ctx.Get(), last, &parts)); }
  // Puts records into memory and onto the disk.
  void hold(const std::vector<FileRecord>& records) {
    // A failed ASSERT_TRUE leaves only hold, not the calling test, which goes on with its failure
    // recorded.
    for (const FileRecord& r : records) ASSERT_TRUE(storeRecord(*svc, r));
  }
  std::optional<FileRecord> memory(const std::string& id) {
    std::lock_guard lk(svc->mu_);
    const FileMap& files = filesLocked(*svc);
    auto it = files.find(id);
    if (it == files.end()) return std::nullopt;
    return it->second;
  }
  FileMap disk() {
    // Reads through the plain file system instead of fs, so that injected faults can't disturb the
    // check and the result is what the directory really holds.
    auto os = localfs::OsFileSystem();
    base::Result<FileMap> files = loadCatalog(dir.Path("catalog.enc"), owner(), *os);
    EXPECT_TRUE(files) << files.error().Message();
    return files ? *files : FileMap{};
  }
  // Returns nothing when the marker is absent and its exact bytes otherwise, so that a truncated
  // marker can be told from a missing one.
  std::optional<std::string> marker(const std::string& id) {
    const std::string path = dir.Path("deleted-file-ids/" + id);
    if (!std::filesystem::exists(path)) return std::nullopt;
    std::ifstream f(path, std::ios::binary);
    std::stringstream text;
    text << f.rdbuf();
    return text.str();
  }
};

FileRecord confirmed(int n = 0) {
  return MakeRecord(owner(), network(), {.content = "deletion test " + std::to_string(n)});
}

// The first three cases satisfy several rules at once, to pin down their order: Unavailable goes
// before a remaining target, a missing revocation before 4 unattributed claims, and 2 remaining
// targets before 4 unattributed claims.
TEST(DeletionStatus, FirstRuleThatApplies) {
  const PurgeTarget t{"peer", Hex64(1)};
  const struct {
    FileDeletion d;
    const char* want;
  } cases[] = {
      {{.Revoked = true, .Unavailable = true, .Remaining = {t}},
       "Deletion pending · local recovery data removed; historic custody unavailable"},
      {{.Unattributed = 4}, "Deletion pending · awaiting network confirmation (automatic retry)"},
      {{.Revoked = true, .Unattributed = 4, .Remaining = {t, t}},
       "Deletion pending · 2 replica acknowledgements outstanding"},
      {{.Revoked = true}, "Deletion pending · finishing local cleanup"},
      {{.Revoked = true, .Unattributed = 2},
       "Deletion pending · 2 legacy replica claims could not be verified"},
  };
  for (const auto& c : cases) EXPECT_EQ(deletionStatus(c.d), c.want);
}

TEST(DeleteFile, RefusalsWriteNothing) {
  RunningNode node;
  const wallet::Wallet& stranger = ledger::testing::W('b');
  ledger::Config other = network();
  other.ChainID = "ekv-dev-another";
  const struct {
    const char* what;
    FileRecord record;  // held in memory only; empty ID: none
    const base::Sentinel* want;
  } cases[] = {
      {"unknown file", {}, &ErrFileNotFound},
      {"another wallet's lease", MakeRecord(stranger, network()), &ErrDeletionLease},
      {"another network's lease", MakeRecord(owner(), other), &ErrDeletionLease},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Svc s(node);
    std::string id = std::string(32, 'e');
    if (!c.record.ID.empty()) {
      id = c.record.ID;
      // Planted in memory without storeRecord, so that the refused deletion would be the first to
      // write anything.
      std::lock_guard lk(s.svc->mu_);
      s.svc->files_ = std::make_shared<Catalog>();
      s.svc->files_->Files[id] = c.record;
    }
    // A refusal has to come before the first counted file system call, the marker directory and
    // any chain call; all three are checked below.
    const int calls = s.fs.Calls();
    base::Result<std::string> st = s.remove(id);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(*c.want)) << st.error().Message();
    EXPECT_EQ(s.fs.Calls(), calls);
    EXPECT_FALSE(std::filesystem::exists(s.dir.Path("deleted-file-ids")));
    EXPECT_EQ(s.chain->calls(), 0u);
    if (!c.record.ID.empty()) {
      EXPECT_EQ(s.memory(id), c.record);
    }
  }
}

TEST(DeleteFile, AQueuedUploadNeverReservedGoesAtOnceWithoutTheNetwork) {
  RunningNode node;
  Svc s(node);
  FileRecord r = confirmed();
  // Queued but without a reservation, the record gets Revoked set by deletionRecordOf. With no
  // targets remaining, the deletion then runs from the local cleanup straight to the finished
  // line.
  markQueued(r);
  r.PaymentID.clear();
  r.PaymentNonce = 0;
  s.hold({r});
  const std::string stage = uploadStage(s.dir.path(), r.Lease.ID);
  std::filesystem::create_directories(stage);
  std::ofstream(stage + "/" + Hex64(1)) << "ciphertext";

  base::Result<std::string> st = s.remove(r.ID);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(*st, "Deleted from My Files. All known storage replicas acknowledged release.");
  EXPECT_EQ(s.chain->calls(), 0u);
  EXPECT_EQ(s.marker(r.ID), std::string("deleted\n", 8));
  EXPECT_FALSE(std::filesystem::exists(stage));
  EXPECT_FALSE(s.memory(r.ID));
  EXPECT_TRUE(s.disk().empty());
}

TEST(DeleteFile, PurgesInBatchesOfOneHostAndKeepsWhatFailed) {
  RunningNode node;
  Svc s(node);
  const FileRecord r = confirmed();
  s.hold({r});
  // Three hashes on peerB come first, then forty on peerA, then hash 101 on peerB again: 44
  // locations reported, 43 targets once the duplicate is dropped, and peerA sorted ahead of peerB.
  std::vector<rewards::Assignment> held = copiesOn("peerB", 3, 100);
  for (rewards::Assignment& a : copiesOn("peerA", 40)) held.push_back(std::move(a));
  held.push_back(copiesOn("peerB", 1, 101).front());  // the same copy, reported twice
  s.chain->revoke = [held] { return held; };
  s.chain->purge = [](const std::string& host,
                      const std::vector<std::string>&) -> base::Result<std::vector<std::string>> {
    if (host == "peerB") return base::Fail("host unreachable");
    return std::vector<std::string>{};
  };

  base::Result<std::string> st = s.remove(r.ID);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(*st, "Deletion pending · 3 replica acknowledgements outstanding");
  EXPECT_EQ(s.chain->revoked, std::vector<std::string>{r.Lease.ID});
  // kPurgeBatchTargets is 32, so peerA's 40 hashes split into 32 and 8. The second batch isn't
  // filled up with peerB's 3, as a batch goes to one host.
  EXPECT_EQ(s.chain->purges, (std::vector<std::pair<std::string, size_t>>{
                                 {"peerA", 32}, {"peerA", 8}, {"peerB", 3}}));
  const FileDeletion want{
      .Revoked = true,
      .Remaining = {{"peerB", Hex64(100)}, {"peerB", Hex64(101)}, {"peerB", Hex64(102)}}};
  const FileMap disk = s.disk();
  ASSERT_EQ(disk.count(r.ID), 1u);
  const FileRecord& kept = disk.at(r.ID);
  EXPECT_EQ(kept.Deletion, want);
  EXPECT_EQ(kept, *s.memory(r.ID));
  // Only what a deletion needs is kept of the record.
  EXPECT_EQ(kept.Name, "Deleted document");
  EXPECT_TRUE(kept.Manifest.empty() && kept.Placements.empty() && kept.PaymentID.empty());
  EXPECT_EQ(kept.Lease, r.Lease);
  EXPECT_EQ(kept.Price, r.Price);
  EXPECT_EQ(kept.Created, r.Created);
  EXPECT_EQ(kept.PaymentNonce, r.PaymentNonce);

  // Deleting again continues: no second revocation, only host B again.
  s.chain->purge = nullptr;
  st = s.remove(r.ID);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(*st, "Deleted from My Files. All known storage replicas acknowledged release.");
  EXPECT_EQ(s.chain->revoked.size(), 1u);
  EXPECT_EQ(s.chain->purges.back(), (std::pair<std::string, size_t>{"peerB", 3}));
  EXPECT_FALSE(s.memory(r.ID));
  EXPECT_TRUE(s.disk().empty());
}

TEST(DeleteFile, WhatTheValidatorsAnswerDecidesTheRevocation) {
  RunningNode node;
  struct Case {
    const char* what;
    FakeChain::RevokeFn revoke;
    const char* want;  // the status, or null for the failure below
    const base::Sentinel* fails;
    std::optional<FileDeletion> stored;  // the record's deletion afterwards
  };
  const Case cases[] = {
      {"no quorum", [] { return base::Fail("revocation requires a connected validator quorum"); },
       "Deletion pending · awaiting network confirmation (automatic retry)", nullptr,
       FileDeletion{}},
      {"no custody record",
       []() -> base::Result<std::vector<rewards::Assignment>> {
         // Wrapped on purpose: the error must still be recognised by its identity, while the next
         // case has only similar text and must not be.
         return base::Fail(base::Error::Wrap("validator", rewards::ErrNoCustodyRecord()));
       },
       "Deletion pending · local recovery data removed; historic custody unavailable", nullptr,
       FileDeletion{.Unavailable = true}},
      {"the same text under another identity",
       [] { return base::Fail("no registered custody record for this storage lease"); },
       "Deletion pending · awaiting network confirmation (automatic retry)", nullptr,
       FileDeletion{}},
      {"a location without a valid hash",
       [] {
         std::vector<rewards::Assignment> held = copiesOn("peerA", 2);
         // Uppercase hex has the right length but fails lowerHex, which takes only 0-9 and a-f.
         // The other location is well formed, yet the whole answer is refused.
         held[1].Hash = std::string(64, 'A');
         return held;
       },
       nullptr, &ErrCustodyHistory, FileDeletion{}},
      {"a location without a host",
       [] {
         std::vector<rewards::Assignment> held = copiesOn("peerA", 2);
         // The bad location is the first one here and the last one above, so the check has to
         // cover both ends of the list.
         held[0].PeerID.clear();
         return held;
       },
       nullptr, &ErrCustodyHistory, FileDeletion{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Svc s(node);
    const FileRecord r = confirmed();
    s.hold({r});
    s.chain->revoke = c.revoke;
    base::Result<std::string> st = s.remove(r.ID);
    if (c.want) {
      ASSERT_TRUE(st) << st.error().Message();
      EXPECT_EQ(*st, c.want);
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().Is(*c.fails)) << st.error().Message();
    }
    EXPECT_EQ(s.disk().at(r.ID).Deletion, c.stored);
    EXPECT_EQ(s.marker(r.ID), "deleted\n") << "written before the network was asked";
    EXPECT_TRUE(s.chain->purges.empty());

    // The background attempt tries again and reports a local failure.
    std::string last;
    s.retry(last);
    EXPECT_EQ(last, r.ID);
    // One call came from remove and one from the retry: with Revoked still false, each attempt
    // asks the validators again.
    EXPECT_EQ(s.chain->revoked.size(), 2u);
    const std::vector<std::string> logs = s.svc->logLines();
    if (c.fails) {
      ASSERT_EQ(logs.size(), 1u);
      EXPECT_EQ(logs[0].substr(10),
                "Storage deletion needs retry: invalid custody history from validator");
    } else {
      EXPECT_TRUE(logs.empty());
    }
  }
}

TEST(DeleteFile, ALaterRevocationClearsUnavailable) {
  RunningNode node;
  Svc s(node);
  const FileRecord r = confirmed();
  s.hold({r});
  s.chain->revoke = []() -> base::Result<std::vector<rewards::Assignment>> {
    return base::Fail(rewards::ErrNoCustodyRecord);
  };
  ASSERT_TRUE(s.remove(r.ID));
  // Counted after the first answer has stored Unavailable. The same answer again changes nothing
  // in the record, and the marker already exists, so the count may not rise.
  const int calls = s.fs.Calls();
  base::Result<std::string> again = s.remove(r.ID);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, "Deletion pending · local recovery data removed; historic custody unavailable");
  EXPECT_EQ(s.fs.Calls(), calls) << "nothing written again";

  // Now the revocation succeeds, which clears Unavailable. The single target is purged but comes
  // back unattributed, so the record ends with Revoked set and Unattributed at 1.
  s.chain->revoke = [] { return copiesOn("peerA", 1); };
  s.chain->purge = [](const std::string&, const std::vector<std::string>& hashes) {
    return hashes;  // none of them attributable
  };
  base::Result<std::string> st = s.remove(r.ID);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(*st, "Deletion pending · 1 legacy replica claims could not be verified");
  EXPECT_EQ(s.disk().at(r.ID).Deletion, (FileDeletion{.Revoked = true, .Unattributed = 1}));
}

TEST(RetryFileDeletion, UnattributedCopiesAreFinalAndNoLongerPicked) {
  RunningNode node;
  Svc s(node);
  const FileRecord r = confirmed();
  s.hold({r});
  s.chain->revoke = [] { return copiesOn("peerA", 5); };
  s.chain->purge = [](const std::string&, const std::vector<std::string>& hashes) {
    // The host returns two of the five hashes as unattributed. The batch still counts as answered,
    // so Remaining ends empty and Unattributed at 2.
    return std::vector<std::string>(hashes.end() - 2, hashes.end());
  };
  base::Result<std::string> st = s.remove(r.ID);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(*st, "Deletion pending · 2 legacy replica claims could not be verified");

  const size_t calls = s.chain->calls();
  std::string last;
  s.retry(last);
  // A pick would have written its ID into last; the empty string shows that the record was passed
  // over.
  EXPECT_EQ(last, "");
  EXPECT_EQ(s.chain->calls(), calls);
  st = s.remove(r.ID);
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, "Deletion pending · 2 legacy replica claims could not be verified");
  EXPECT_EQ(s.chain->calls(), calls);
  EXPECT_TRUE(s.memory(r.ID));
}

TEST(RetryFileDeletion, TakesThePendingFilesInTurnAfterTheLastOne) {
  RunningNode node;
  Svc s(node);
  std::vector<FileRecord> records;
  for (int i = 0; i < 3; ++i) records.push_back(deletionRecordOf(confirmed(i)));
  // Sorted by ID, the order in which retryFileDeletion walks the catalog, so that a, b and c are
  // the expected turns.
  std::ranges::sort(records, {}, &FileRecord::ID);
  s.hold(records);
  s.chain->revoke = [] { return base::Fail("no quorum"); };
  const std::string a = records[0].ID, b = records[1].ID, c = records[2].ID;
  const std::string lease_a = records[0].Lease.ID, lease_c = records[2].Lease.ID;

  // After b the next pending ID is c; after c no greater one is left, and the search wraps round
  // to a.
  std::string last = b;
  s.retry(last);
  EXPECT_EQ(last, c);
  s.retry(last);
  EXPECT_EQ(last, a);
  EXPECT_EQ(s.chain->revoked, (std::vector<std::string>{lease_c, lease_a}));

  // A busy stripe or a lifecycle change holding op: the turn passes or waits.
  ASSERT_TRUE(s.svc->fileWork(b).TryLock());
  // With b's stripe held, last still moves to b although no chain call is made, so the following
  // turn would be c's.
  s.retry(last);
  EXPECT_EQ(last, b);
  s.svc->fileWork(b).Unlock();
  ASSERT_TRUE(s.svc->op_.TryLock());
  // With op_ held exclusively the attempt returns before it picks a file, so last stays where it
  // was.
  s.retry(last);
  EXPECT_EQ(last, b);
  s.svc->op_.Unlock();
  EXPECT_EQ(s.chain->revoked.size(), 2u);
}

TEST(ResumeFileDeletions, OneAttemptAtOnceThenEveryFiveSeconds) {
  RunningNode node;
  base::FakeClock clock = base::FakeClock::AtUnix(1'800'000'000);
  localfs::testing::TempDir dir{"ekv-deletion"};
  ServiceOptions o;
  o.clock = &clock;
  Service svc(dir.path(), std::move(o));
  auto chain = std::make_shared<FakeChain>();
  chain->revoke = [] { return base::Fail("no quorum"); };
  DeletionParts parts{.chain = chain};
  std::vector<FileRecord> records;
  for (int i = 0; i < 2; ++i) records.push_back(deletionRecordOf(confirmed(i)));
  {
    std::lock_guard lk(svc.mu_);
    svc.cfg_.network.ledger = network();
    svc.wallet_ = std::shared_ptr<const wallet::Wallet>(std::shared_ptr<void>(), &owner());
    svc.node_ = node.node;
    svc.files_ = std::make_shared<Catalog>();
    for (const FileRecord& r : records) svc.files_->Files[r.ID] = r;
  }
  base::CancelSource cancel;
  // A recheck of 1 ms instead of the default second lets the task notice the jumps of the fake
  // clock soon.
  auto done = asio::co_spawn(node.io.Executor(),
                             resumeFileDeletions(svc, cancel.Get(), &parts, 1ms), asio::use_future);
  auto attempts = [&] {
    std::lock_guard lk(chain->mu);
    return chain->revoked.size();
  };
  ASSERT_TRUE(eventually([&] { return attempts() == 1; }));
  // 4900 ms is just short of the five-second period, and the sleep gives a premature attempt time
  // to show itself. The 100 ms added below complete the period.
  clock.Advance(4900ms);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(attempts(), 1u);
  clock.Advance(100ms);
  ASSERT_TRUE(eventually([&] { return attempts() == 2; }));
  clock.Advance(5s);
  ASSERT_TRUE(eventually([&] { return attempts() == 3; }));
  cancel.Cancel();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  {
    std::lock_guard lk(chain->mu);
    // Two pending files take turns, so the third attempt is on the same file as the first.
    EXPECT_EQ(chain->revoked[0], chain->revoked[2]);
    EXPECT_NE(chain->revoked[0], chain->revoked[1]);
  }
  std::lock_guard lk(svc.mu_);
  svc.node_.reset();
}

// An upload that holds the file's stripe until it is cancelled.
base::Task<void> uploading(Service& s, std::string id, base::Context ctx, std::atomic<int>* phase) {
  // The lock wait has a context of its own, so cancelling ctx can't break it off and leave Held
  // releasing a stripe that was never taken.
  const base::Context forever;
  auto lock = s.lockFileWork(forever, id);
  (void)co_await std::move(lock);
  Held work(s.fileWork(id));
  // Phase 1 says that the stripe is held; phase 2 says that the cancel has arrived and the stripe
  // is about to be released.
  phase->store(1);
  co_await base::AsyncWaitDone(ctx, base::kAsTuple);
  phase->store(2);
}

TEST(DeleteFile, CancelsARunningUploadFirst) {
  RunningNode node;
  Svc s(node);
  const FileRecord r = confirmed();
  s.hold({r});
  base::CancelSource upload;
  std::atomic<int> phase{0};
  auto up = asio::co_spawn(s.running.io.Executor(), uploading(*s.svc, r.ID, upload.Get(), &phase),
                           asio::use_future);
  // Without this wait the deletion could take the stripe before the upload does, and the order of
  // the two would go untested.
  ASSERT_TRUE(eventually([&] { return phase.load() == 1; }));
  std::atomic<int> cancelled{0};
  s.parts.upload_cancel = [&](Service&, const std::string& id) -> std::function<void()> {
    if (id != r.ID) return {};
    return [&] {
      ++cancelled;
      upload.Cancel();
    };
  };
  const std::string stage = uploadStage(s.dir.path(), r.Lease.ID);
  std::filesystem::create_directories(stage);
  std::atomic<int> phase_at_revoke{-1};
  std::optional<std::string> marker_at_revoke;
  bool stage_at_revoke = true;
  // The revocation is the first chain call of a deletion, so what it sees here is what had been
  // done by then: the upload ended, the marker written, the stage removed.
  s.chain->revoke = [&] {
    phase_at_revoke = phase.load();
    marker_at_revoke = s.marker(r.ID);
    stage_at_revoke = std::filesystem::exists(stage);
    return std::vector<rewards::Assignment>{};
  };
  base::Result<std::string> st = s.remove(r.ID);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(*st, "Deleted from My Files. All known storage replicas acknowledged release.");
  EXPECT_EQ(cancelled.load(), 1);
  EXPECT_EQ(phase_at_revoke.load(), 2) << "the upload had let the file go";
  EXPECT_EQ(marker_at_revoke, "deleted\n") << "the marker comes before the network";
  EXPECT_FALSE(stage_at_revoke);
  EXPECT_EQ(up.wait_for(10s), std::future_status::ready);
}

TEST(DeleteFile, AStartedDeletionSurvivesAPowerCutAndABackupImport) {
  RunningNode node;
  const FileRecord r = confirmed();
  base::Bytes backup;
  {
    // The backup dates from before the deletion and holds the whole record, so importing it is an
    // attempt to bring the file back.
    FileMap files;
    files[r.ID] = r;
    backup = *encodeCatalog(files, owner());
  }
  bool finished = false;
  // Run n makes the n-th file system call of the deletion fail. The loop ends with the first run
  // in which no fault fired, because n then lies beyond the deletion's last call; the limit of 100
  // only stops an endless loop.
  for (int n = 1; !finished; ++n) {
    SCOPED_TRACE(n);
    ASSERT_LT(n, 100);
    Svc s(node);
    s.hold({r});
    s.chain->revoke = [] { return base::Fail("no quorum"); };
    // Calls() already includes what hold did, so the fault is placed relative to the start of the
    // deletion.
    s.fs.FailAt(s.fs.Calls() + n, true);
    base::Result<std::string> st = s.remove(r.ID);
    finished = !s.fs.Fired();
    // The fault is disarmed here, so that it can't strike later, during the import.
    s.fs.FailAt(0, false);
    s.fs.PowerCut();

    const FileMap disk = s.disk();
    ASSERT_EQ(disk.count(r.ID), 1u);
    const std::optional<std::string> marker = s.marker(r.ID);
    if (marker) {
      EXPECT_EQ(*marker, "deleted\n");
    }
    // A status was returned, so the deletion was accepted: both its record and its marker must
    // have survived the power cut.
    if (st) {
      EXPECT_EQ(*st, "Deletion pending · awaiting network confirmation (automatic retry)");
      EXPECT_TRUE(disk.at(r.ID).Deletion);
      EXPECT_TRUE(marker);
    } else {
      // After an error the fault may have struck before or after the reduced record replaced the
      // whole one. Either is accepted, but no mixture of the two.
      EXPECT_TRUE(disk.at(r.ID) == r || disk.at(r.ID) == deletionRecordOf(r));
    }

    // What a restart loads, then the user's backup.
    {
      std::lock_guard lk(s.svc->mu_);
      s.svc->files_->Files = disk;
    }
    ASSERT_TRUE(localfs::AtomicWrite(s.dir.Path("backup.enc"), backup));
    ASSERT_TRUE(s.go(ImportCatalog(*s.svc, {}, s.dir.Path("backup.enc"))));
    if (st) {
      EXPECT_EQ(s.memory(r.ID), deletionRecordOf(r));
    }
  }

  // Once the deletion has finished, the marker alone keeps the backup's copy out.
  Svc s(node);
  s.hold({r});
  ASSERT_TRUE(s.remove(r.ID));
  EXPECT_FALSE(s.memory(r.ID));
  ASSERT_TRUE(localfs::AtomicWrite(s.dir.Path("backup.enc"), backup));
  ASSERT_TRUE(s.go(ImportCatalog(*s.svc, {}, s.dir.Path("backup.enc"))));
  EXPECT_FALSE(s.memory(r.ID));
  EXPECT_TRUE(s.disk().empty());
}

constexpr const char* kChildDir = "EKV_DELETION_CHILD_DIR";
constexpr const char* kChildFd = "EKV_DELETION_CHILD_FD";
constexpr int kKilledFiles = 40;

// Sends one note of exactly 33 bytes: the tag, then up to 32 bytes of the ID, padded with zeros.
// The fixed size lets the reader split the stream into notes, and a short or failed write ends the
// child at once.
void tell(int fd, char tag, const std::string& id) {
  char rec[33] = {};
  rec[0] = tag;
  std::copy_n(id.data(), std::min<size_t>(id.size(), 32), rec + 1);
  if (::write(fd, rec, sizeof rec) != sizeof rec) ::_exit(4);
}

// The child's half of KilledDeletion.NothingAcknowledgedComesBack: deletes
// the catalog's files one after another, telling each finished one, until it
// is killed.
TEST(KilledDeletion, Child) {
  const char* dir = std::getenv(kChildDir);
  if (dir == nullptr) GTEST_SKIP() << "run by KilledDeletion.NothingAcknowledgedComesBack";
  const int fd = std::atoi(std::getenv(kChildFd));
  RunningNode node;
  if (!node.node) ::_exit(2);
  Service svc(dir);
  auto chain = std::make_shared<FakeChain>();
  // Each file has three copies on each of two hosts, so a deletion makes one revocation and two
  // purges, which gives the kill more places to land.
  chain->revoke = [] {
    std::vector<rewards::Assignment> held = copiesOn("peerA", 3);
    for (rewards::Assignment& a : copiesOn("peerB", 3, 10)) held.push_back(std::move(a));
    return held;
  };
  const DeletionParts parts{.chain = chain};
  base::CancelSource node_ctx;
  std::vector<std::string> ids;
  {
    std::lock_guard lk(svc.mu_);
    svc.cfg_.network.ledger = network();
    svc.wallet_ = std::shared_ptr<const wallet::Wallet>(std::shared_ptr<void>(), &owner());
    svc.ctx_ = node_ctx.Get();
    svc.node_ = node.node;
    auto files = loadCatalog(svc.DataDir() + "/catalog.enc", owner(), localfs::Os());
    if (!files) ::_exit(3);
    svc.files_ = std::make_shared<Catalog>();
    svc.files_->Files = std::move(*files);
    // The IDs are collected first because the deletions below erase entries from this map.
    for (const auto& [id, r] : svc.files_->Files) ids.push_back(id);
  }
  // This note ends the parent's wait, so the random delay before the kill starts after the setup
  // and not during it.
  tell(fd, 'r', "");
  for (const std::string& id : ids) {
    base::Result<std::string> st = support::RunOn(node.io, DeleteFile(svc, {}, id, &parts));
    if (st && *st == kDeletedLine) tell(fd, 'd', id);
  }
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

// Killed at random moments while it deletes: every file it acknowledged stays
// deleted, also against a backup of them all; every other file is whole or a
// deletion record, and its marker, if any, whole.
TEST(KilledDeletion, NothingAcknowledgedComesBack) {
  RunningNode node;
  FileMap originals;
  for (int i = 0; i < kKilledFiles; ++i) {
    FileRecord r = confirmed(i);
    std::string id = r.ID;
    originals.emplace(std::move(id), std::move(r));
  }
  // The same encoded catalog is the child's starting state in each round and, after the kill, the
  // backup that is imported.
  const base::Bytes backup = *encodeCatalog(originals, owner());
  std::mt19937 rng(std::random_device{}());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Svc s(node);
    ASSERT_TRUE(localfs::AtomicWrite(s.dir.Path("catalog.enc"), backup));
    const testing::SelfChild child = testing::SpawnSelf(
        "KilledDeletion.Child", {std::string(kChildDir) + "=" + s.dir.path()}, kChildFd);
    std::mutex mu;
    std::condition_variable told;
    std::vector<std::pair<char, std::string>> notes;
    bool ended = false;
    // Reads until the pipe closes, which the child's death brings about. Setting ended then wakes
    // the waiting test even if no note ever came.
    std::thread reader([&] {
      char rec[33];
      while (::read(child.fd, rec, sizeof rec) == sizeof rec) {
        std::lock_guard lk(mu);
        notes.emplace_back(rec[0], std::string(rec + 1, 32));
        told.notify_all();
      }
      std::lock_guard lk(mu);
      ended = true;
      told.notify_all();
    });
    {
      std::unique_lock lk(mu);
      // Either the first note or the end of the stream ends the wait, so a child that dies early
      // doesn't cost the full 60 s.
      EXPECT_TRUE(told.wait_for(lk, 60s, [&] { return ended || !notes.empty(); }));
    }
    // A delay of 0 to 150 ms lets the rounds stop at different points among the 40 files.
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 150)(rng)));
    ::kill(child.pid, SIGKILL);
    const int status = testing::Reap(child.pid);
    // Joined before the descriptor is closed under the reader and before notes is read below
    // without the lock.
    reader.join();
    ::close(child.fd);
    // Another way of ending, such as _exit(3) for a catalog that can't be loaded, means that the
    // child failed by itself and the round proves nothing.
    ASSERT_TRUE(testing::KilledBySigkill(status)) << status;

    std::set<std::string> acknowledged;
    for (const auto& [tag, id] : notes) {
      if (tag == 'd') acknowledged.insert(id);
    }
    const FileMap disk = s.disk();
    for (const auto& [id, original] : originals) {
      SCOPED_TRACE(id);
      const std::optional<std::string> marker = s.marker(id);
      if (marker) {
        EXPECT_EQ(*marker, "deleted\n");
      }
      auto it = disk.find(id);
      // An acknowledged file must have its marker and be gone from the disk. A file that is gone
      // without a note is accepted as well, since the kill can fall between the catalog save and
      // tell.
      if (acknowledged.contains(id)) {
        EXPECT_TRUE(marker);
        EXPECT_EQ(it, disk.end());
      } else if (it != disk.end()) {
        EXPECT_TRUE(it->second == original || it->second.Deletion);
      }
    }
    {
      std::lock_guard lk(s.svc->mu_);
      s.svc->files_ = std::make_shared<Catalog>();
      s.svc->files_->Files = disk;
    }
    ASSERT_TRUE(localfs::AtomicWrite(s.dir.Path("backup.enc"), backup));
    ASSERT_TRUE(s.go(ImportCatalog(*s.svc, {}, s.dir.Path("backup.enc"))));
    for (const std::string& id : acknowledged) EXPECT_FALSE(s.memory(id)) << id;
  }
}

TEST(ResumeFileDeletions, AStartedNodeFinishesWhatWasLeft) {
  base::IoThreads io;
  ::setenv("EKV_LISTEN", "/ip4/127.0.0.1/tcp/0", 1);
  localfs::testing::TempDir dir{"ekv-deletion"};
  FaultFs fs;
  testing::SparseDisk sparse{fs};
  ServiceOptions o;
  o.fs = &sparse;
  Service svc(dir.path(), std::move(o));
  ASSERT_TRUE(support::RunOn(io, GenerateWallet(svc, {})));
  auto started = support::RunOn(io, StartNode(svc, {}, "correct-pony", 5, "", ""));
  ASSERT_TRUE(started) << started.error().Message();

  // A deletion that only its local cleanup was left of.
  FileRecord r;
  r.ID = std::string(32, 'd');
  // An ID is enough for this lease: the background attempt doesn't verify the signature, and with
  // Revoked set and nothing remaining no chain call is given the lease.
  r.Lease.ID = Hex64(7);
  r.Name = std::string(kDeletedName);
  r.Deletion = FileDeletion{.Revoked = true};
  // Stored after the node has started, and no deletion is called from here, so only the node's own
  // task can finish it.
  ASSERT_TRUE(storeRecord(svc, r));
  auto gone = [&] {
    std::lock_guard lk(svc.mu_);
    return filesLocked(svc).empty();
  };
  EXPECT_TRUE(eventually(gone)) << "the first attempt 5 s after the start";
  EXPECT_TRUE(std::filesystem::exists(dir.Path("deleted-file-ids/" + r.ID)));
  EXPECT_TRUE(support::RunOn(io, Close(svc)));
}

}  // namespace
}  // namespace ekv::app
