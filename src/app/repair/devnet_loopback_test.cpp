// The owner's replica check on a loopback development network: a pinned
// validator and four hosts, all keeping copies, and an owner, each a real
// node service. The owner's
// clock is the test's, so that 48 hours of a holder's downtime pass in
// seconds; the validator's runs three days behind, each hour it is moved on
// closing a slot.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <random>
#include <thread>

#include "app/catalog/catalog.hpp"
#include "app/operations/operations.hpp"
#include "app/repair/owner.hpp"
#include "app/state/state.hpp"
#include "app/upload/quotes.hpp"
#include "repair/tracker.hpp"
#include "rewards/engine.hpp"
#include "support/lab_network.hpp"

namespace ekv::app {
namespace {

using namespace std::chrono_literals;
using testing::LabNetwork;
using testing::LabNode;
using testing::RunOn;

constexpr size_t kHosts = 4;

int64_t unixNow() {
  return std::chrono::floor<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A lab node whose service runs on the given clock.
std::unique_ptr<LabNode> nodeOn(const base::Clock* clock) {
  auto n = std::make_unique<LabNode>();
  ServiceOptions o;
  o.fs = &n->disk;
  o.clock = clock;
  n->svc = std::make_unique<Service>(n->folder, std::move(o));
  return n;
}

class DevNetwork {
 public:
  base::IoThreads io{4};
  base::FakeClock validator_clock = base::FakeClock::AtUnix(unixNow() - 72 * 3600);
  // Where the validator starts, so that the owner's lease is not ahead of it.
  base::FakeClock owner_clock = base::FakeClock::AtUnix(unixNow() - 72 * 3600);
  std::unique_ptr<LabNode> validator = nodeOn(&validator_clock);
  std::vector<std::unique_ptr<LabNode>> hosts;
  std::unique_ptr<LabNode> owner = nodeOn(&owner_clock);

  DevNetwork() {
    ::setenv("EKV_LISTEN", "/ip4/127.0.0.1/tcp/0", 1);
    ::setenv("EKV_ALLOW_PRIVATE", "true", 1);
    EXPECT_TRUE(RunOn(io, GenerateWallet(*validator->svc, {})));
    start(*validator, "", "");
    network_file_ = validator->Path("network-profile.json");
    {
      std::lock_guard lk(validator->svc->mu_);
      auto text = json::Encode(validator->svc->cfg_.network);
      EXPECT_TRUE(localfs::AtomicWrite(network_file_, base::AsBytes(*text)));
    }
    for (size_t i = 0; i < kHosts; ++i) {
      hosts.push_back(std::make_unique<LabNode>());
      join(*hosts.back());
    }
    join(*owner);
    // A development network's hosts take writes from the uploaders their
    // users allow.
    for (auto* n :
         {validator.get(), hosts[0].get(), hosts[1].get(), hosts[2].get(), hosts[3].get()}) {
      base::Status allowed = run(AllowUploader(*n->svc, {}, peerOf(*owner)));
      EXPECT_TRUE(allowed) << allowed.error().Message();
    }
    // Blocks for whatever the validator holds; the owner's clock keeps pace
    // with the real one until the test takes it over.
    ticker_ = std::thread([this] {
      std::shared_ptr<rewards::Engine> engine;
      {
        std::lock_guard lk(validator->svc->mu_);
        engine = validator->svc->engine_;
      }
      while (!done_) {
        if (engine && engine->HasLabWork()) validator_clock.Advance(1h);
        if (owner_follows_) owner_clock.Advance(100ms);
        std::this_thread::sleep_for(100ms);
      }
    });
  }
  ~DevNetwork() {
    done_ = true;
    if (ticker_.joinable()) ticker_.join();
    owner->stop();
    for (auto& h : hosts) h->stop();
    validator->stop();
    ::unsetenv("EKV_ALLOW_PRIVATE");
  }
  DevNetwork(const DevNetwork&) = delete;
  DevNetwork& operator=(const DevNetwork&) = delete;

  template <class T>
  T run(base::Task<T> t) {
    return RunOn(io, std::move(t));
  }
  void takeOwnerClock() { owner_follows_ = false; }

  void welcome(const std::string& address) {
    std::lock_guard lk(validator->svc->mu_);
    ASSERT_TRUE(validator->svc->engine_->ClaimWelcome(address));
  }
  static std::string peerOf(LabNode& n) {
    std::lock_guard lk(n.svc->mu_);
    return n.svc->node_ ? n.svc->node_->ID() : "";
  }
  // The validator keeps copies too.
  LabNode* byPeer(const std::string& peer) {
    if (peerOf(*validator) == peer) return validator.get();
    for (auto& n : hosts) {
      if (peerOf(*n) == peer) return n.get();
    }
    return nullptr;
  }

 private:
  std::string network_file_;
  std::atomic<bool> done_{false};
  std::atomic<bool> owner_follows_{true};
  std::thread ticker_;

  void join(LabNode& n) {
    auto w = wallet::Wallet::Generate();
    ASSERT_TRUE(w);
    auto restored = run(RestoreWallet(*n.svc, {}, w->Mnemonic()));
    ASSERT_TRUE(restored) << restored.error().Message();
    start(n, validator->listen, network_file_);
  }
  void start(LabNode& n, const std::string& bootstrap, const std::string& network) {
    auto st = run(StartNode(*n.svc, {}, std::string(testing::kLabPassword), 5, bootstrap, network));
    ASSERT_TRUE(st) << st.error().Message();
    n.io = &io;
    std::lock_guard lk(n.svc->mu_);
    n.address = n.svc->wallet_->Address();
    n.listen = n.svc->node_->Addresses().front();
  }
};

FileRecord recordOf(Service& s, const std::string& id) {
  std::lock_guard lk(s.mu_);
  const FileMap& files = filesLocked(s);
  const auto it = files.find(id);
  return it == files.end() ? FileRecord{} : it->second;
}

std::string logOf(Service& s) {
  std::string out;
  for (const std::string& line : s.logLines()) out.append(line).append("\n");
  return out;
}

bool holds(const FileRecord& r, const std::string& peer) {
  return std::ranges::any_of(r.Placements, [&](const Placement& p) {
    return std::ranges::any_of(p.Replicas, [&](const p2p::Replica& h) { return h.PeerID == peer; });
  });
}

TEST(DevelopmentRepair, TheOwnersCheckReplacesAHolderDownFor48Hours) {
  DevNetwork net;
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  Service& owner = *net.owner->svc;
  net.welcome(net.owner->address);
  ASSERT_TRUE(support::Eventually([&] { return net.owner->balance() > 0; }, 60s, 200ms))
      << "the grant never reached the owner";

  std::mt19937 rng(48);
  base::Bytes data(4'194'288);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  const std::string path = net.owner->Path("kept.bin");
  {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }
  auto q = net.run(QuotePath(owner, {}, path));
  ASSERT_TRUE(q) << q.error().Message();
  auto up = net.run(Upload(owner, {}, q->Token, 3));
  ASSERT_TRUE(up) << up.error().Message() << "\n" << logOf(owner);
  const std::string row = LabNetwork::awaitStatus(owner, up->id, "Stored", 120s);
  ASSERT_TRUE(row.starts_with("Stored")) << row << "\n" << logOf(owner);
  ASSERT_TRUE(support::Eventually(
      [&] {
        const FileRecord r = recordOf(owner, up->id);
        auto l = net.owner->ledger();
        return !r.Placements.empty() && !r.RevisionPending && l &&
               l->StoragePaidBy(r.Lease.ID, net.owner->address);
      },
      120s, 200ms))
      << "the payment never confirmed\n"
      << logOf(owner);
  const FileRecord before = recordOf(owner, up->id);
  // A holder other than the validator, which makes the blocks.
  std::string dead;
  for (const p2p::Replica& h : before.Placements.front().Replicas) {
    if (h.PeerID != DevNetwork::peerOf(*net.validator)) dead = h.PeerID;
  }
  LabNode* victim = net.byPeer(dead);
  ASSERT_NE(victim, nullptr);
  victim->stop();

  // Checks every 4 minutes of the owner's time, each one gap of the uptime
  // record apart at most, until the holder has been down for 48 hours; the
  // scheduler's own pass stays out while the test holds the operation lock.
  net.takeOwnerClock();
  ASSERT_TRUE(owner.op_.TryLock());
  Held op(owner.op_, Held::kExclusive);
  const base::TimePoint down = net.owner_clock.Now();
  int checks = 0;
  FileRecord after = before;
  while (holds(after, dead) && net.owner_clock.Now() - down <= 49h) {
    net.run(checkReplicas(owner, base::WithTimeout(60s), nodeOwnerRepair(owner)));
    ++checks;
    after = recordOf(owner, up->id);
    net.owner_clock.Advance(4min);
  }
  RecordProperty("checks", checks);
  ASSERT_FALSE(holds(after, dead)) << logOf(owner);
  const auto offline = net.owner_clock.Now() - 4min - down;
  EXPECT_GE(offline, 48h) << "replaced too early";
  for (const Placement& p : after.Placements) {
    EXPECT_EQ(p.Replicas.size(), before.Placements.front().Replicas.size());
  }
  EXPECT_GT(after.Lease.Revision, before.Lease.Revision);
  for (const rewards::Assignment& a : after.Lease.Assignments) EXPECT_NE(a.PeerID, dead);
  for (const Placement& p : after.Placements) {
    for (const p2p::Replica& h : p.Replicas) {
      LabNode* n = net.byPeer(h.PeerID);
      ASSERT_NE(n, nullptr) << h.PeerID;
      std::lock_guard lk(n->svc->mu_);
      EXPECT_TRUE(n->svc->vault_->Has(p.Hash)) << h.PeerID;
    }
  }
  op.Release();

  const std::string out = net.owner->Path("kept-back.bin");
  base::Status back = net.run(DownloadTo(owner, {}, up->id, out));
  ASSERT_TRUE(back) << back.error().Message();
  std::ifstream f(out, std::ios::binary);
  EXPECT_TRUE(base::Bytes(std::istreambuf_iterator<char>(f), {}) == data);
}

}  // namespace
}  // namespace ekv::app
