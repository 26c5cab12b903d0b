// The owner's repair on a loopback committee network: five hosts, three of
// them the seats (each the validator of a test kit), and an owner, each a
// real node service. The lab nodes of the shared fixture, started here with the kit
// signer the seats need.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>

#include "app/catalog/catalog.hpp"
#include "app/operations/operations.hpp"
#include "app/repair/delegated.hpp"
#include "app/upload/quotes.hpp"
#include "app/welcome/welcome.hpp"
#include "rewards/engine.hpp"
#include "support/lab_network.hpp"

namespace ekv::app {
namespace {

using namespace std::chrono_literals;
using testing::LabNetwork;
using testing::LabNode;
using testing::RunOn;

constexpr size_t kSeats = 3;
constexpr size_t kHosts = 2;  // beside the seats
constexpr int kRounds = 4;

class CommitteeLab {
 public:
  base::IoThreads io{4};
  std::vector<std::unique_ptr<LabNode>> seats;
  std::vector<std::unique_ptr<LabNode>> hosts;
  std::unique_ptr<LabNode> owner;

  CommitteeLab() {
    ::setenv("EKV_LISTEN", "/ip4/127.0.0.1/tcp/0", 1);
    ::setenv("EKV_ALLOW_PRIVATE", "true", 1);
    std::vector<std::shared_ptr<const wallet::Wallet>> kits;
    for (size_t i = 0; i < kSeats; ++i) {
      auto w = wallet::Wallet::Generate();
      EXPECT_TRUE(w);
      if (!w) return;
      kits.push_back(std::make_shared<const wallet::Wallet>(std::move(*w)));
    }
    seats.push_back(std::make_unique<LabNode>());
    network_file_ = seats.front()->Path("committee-network.json");
    writeNetwork(kits);
    for (size_t i = 0; i < kSeats; ++i) {
      if (i > 0) seats.push_back(std::make_unique<LabNode>());
      LabNode& n = *seats.back();
      // The user's wallet is the seat's own, so that its peer is the one
      // the network names.
      ServiceOptions o;
      o.fs = &n.disk;
      o.test_kit_signer = kits[i];
      n.svc = std::make_unique<Service>(n.folder, std::move(o));
      start(n, kits[i]->Mnemonic(), i == 0 ? "" : seats.front()->listen);
    }
    for (size_t i = 0; i < kHosts; ++i) hosts.push_back(join());
    owner = join();
  }
  ~CommitteeLab() {
    if (owner) owner->stop();
    for (auto& h : hosts) h->stop();
    for (auto it = seats.rbegin(); it != seats.rend(); ++it) (*it)->stop();
    ::unsetenv("EKV_ALLOW_PRIVATE");
  }
  CommitteeLab(const CommitteeLab&) = delete;
  CommitteeLab& operator=(const CommitteeLab&) = delete;

  template <class T>
  T run(base::Task<T> t) {
    return RunOn(io, std::move(t));
  }

  std::unique_ptr<LabNode> join() {
    auto n = std::make_unique<LabNode>();
    auto w = wallet::Wallet::Generate();
    EXPECT_TRUE(w);
    if (w) start(*n, w->Mnemonic(), seats.front()->listen);
    return n;
  }
  void start(LabNode& n, const std::string& phrase, const std::string& bootstrap) {
    auto restored = run(RestoreWallet(*n.svc, {}, phrase));
    ASSERT_TRUE(restored) << restored.error().Message();
    auto st =
        run(StartNode(*n.svc, {}, std::string(testing::kLabPassword), 5, bootstrap, network_file_));
    ASSERT_TRUE(st) << st.error().Message();
    n.address = restored->address;
    n.io = &io;
    std::lock_guard lk(n.svc->mu_);
    n.listen = n.svc->node_->Addresses().front();
  }
  static std::shared_ptr<rewards::Engine> engineOf(LabNode& n) {
    std::lock_guard lk(n.svc->mu_);
    return n.svc->engine_;
  }
  static std::string peerOf(LabNode& n) {
    std::lock_guard lk(n.svc->mu_);
    return n.svc->node_ ? n.svc->node_->ID() : "";
  }
  LabNode* byPeer(const std::string& peer) {
    for (auto* list : {&seats, &hosts}) {
      for (auto& n : *list) {
        if (peerOf(*n) == peer) return n.get();
      }
    }
    return nullptr;
  }
  bool isSeat(const std::string& peer) {
    return std::ranges::any_of(seats, [&](auto& n) { return peerOf(*n) == peer; });
  }

 private:
  std::string network_file_;

  // A lab chain of the three seats' keys, without a transport.
  void writeNetwork(const std::vector<std::shared_ptr<const wallet::Wallet>>& kits) {
    const int64_t now = std::chrono::floor<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    NetworkConfig net;
    net.version = kNetworkVersion;
    net.ledger.ChainID = "ekv-lab-loop-" + encoding::HexEncode(*crypto::RandomBytes(8));
    net.ledger.GenesisTime = now - now % 10 - 60;
    for (const auto& w : kits) {
      const crypto::Ed25519PublicKey pub = w->PublicKey();
      net.ledger.Committee.emplace_back(pub.begin(), pub.end());
    }
    std::ranges::sort(net.ledger.Committee);
    net.genesis_id = ledger::GenesisID(net.ledger);
    auto text = json::Encode(net);
    ASSERT_TRUE(text);
    ASSERT_TRUE(localfs::AtomicWrite(network_file_, base::AsBytes(*text)));
  }
};

base::Bytes randomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  base::Bytes out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

base::Bytes readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return base::Bytes(std::istreambuf_iterator<char>(f), {});
}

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

// Whether every placement is back to its copies on live holders, with no
// step of a repair left.
bool repaired(const FileRecord& r, const std::string& dead, size_t copies) {
  if (r.RepairTarget || r.RevisionPending) return false;
  return std::ranges::all_of(r.Placements, [&](const Placement& p) {
    return p.Replicas.size() >= copies &&
           std::ranges::none_of(p.Replicas,
                                [&](const p2p::Replica& h) { return h.PeerID == dead; });
  });
}

TEST(CommitteeRepair, AKilledHolderIsReplacedRevisedAndTheFileStillDownloads) {
  CommitteeLab lab;
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  Service& owner = *lab.owner->svc;
  {
    auto claimed = lab.run(ClaimWelcomeBonus(owner, base::WithTimeout(90s)));
    ASSERT_TRUE(claimed) << claimed.error().Message() << "\n" << logOf(owner);
  }
  ASSERT_TRUE(support::Eventually([&] { return lab.owner->balance() > 0; }, 90s, 200ms))
      << "the lab grant never reached the owner\n"
      << logOf(owner);

  const base::Bytes data = randomBytes(4'194'288, 66);
  const std::string path = lab.owner->Path("kept.bin");
  {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }
  auto q = lab.run(QuotePath(owner, {}, path));
  ASSERT_TRUE(q) << q.error().Message();
  // A host that has not yet heard of the lease from the committee refuses
  // the first send; the record stays and the queue sends again.
  auto up = lab.run(Upload(owner, {}, q->Token, 0));
  std::string id;
  if (up) {
    id = up->id;
  } else {
    const State st = CurrentState(owner);
    ASSERT_TRUE(st.files && st.files->size() == 1u) << up.error().Message();
    id = st.files->front().id;
  }
  const std::string row = LabNetwork::awaitStatus(owner, id, "Stored · payment confirmed", 120s);
  ASSERT_TRUE(row.starts_with("Stored · payment confirmed")) << row << "\n" << logOf(owner);

  const FileRecord before = recordOf(owner, id);
  ASSERT_FALSE(before.Placements.empty());
  // The lab upload chooses its own number of copies; at least three.
  const size_t copies = before.Placements.front().Replicas.size();
  ASSERT_GE(copies, 3u);
  RecordProperty("copies", static_cast<int>(copies));
  // A holder other than the first seat, which the others joined through;
  // two seats of three still agree.
  const std::string first = CommitteeLab::peerOf(*lab.seats.front());
  std::string dead;
  for (const p2p::Replica& h : before.Placements.front().Replicas) {
    if (h.PeerID != first) dead = h.PeerID;
  }
  ASSERT_FALSE(dead.empty());
  RecordProperty("dead_is_seat", lab.isSeat(dead) ? "yes" : "no");
  LabNode* victim = lab.byPeer(dead);
  ASSERT_NE(victim, nullptr);
  victim->stop();

  std::shared_ptr<RepairNet> net = nodeRepairNet(owner);
  ASSERT_TRUE(net);
  policy::RepairObservations history;
  const base::TimePoint t0 = std::chrono::floor<std::chrono::minutes>(owner.clock().Now());
  int rounds = 0;
  FileRecord after;
  while (rounds < kRounds) {
    const base::TimePoint t = t0 + rounds * kRepairRound;
    ++rounds;
    lab.run(committeeOwnerRepairs(owner, *net, base::WithTimeout(kRepairRound), history, t));
    after = recordOf(owner, id);
    if (repaired(after, dead, copies)) break;
  }
  ASSERT_TRUE(repaired(after, dead, copies)) << "after " << rounds << " rounds\n" << logOf(owner);
  RecordProperty("rounds", rounds);
  EXPECT_GT(after.Lease.Revision, before.Lease.Revision);
  for (const rewards::Assignment& a : after.Lease.Assignments) EXPECT_NE(a.PeerID, dead);

  // Each new holder keeps its copy under the lease.
  for (const Placement& p : after.Placements) {
    for (const p2p::Replica& h : p.Replicas) {
      LabNode* n = lab.byPeer(h.PeerID);
      ASSERT_NE(n, nullptr) << h.PeerID;
      std::lock_guard lk(n->svc->mu_);
      EXPECT_TRUE(n->svc->node_->HasLeaseReplica(p.Hash, after.Lease.ID)) << h.PeerID;
    }
  }
  // Every live seat holds the revision.
  for (auto& seat : lab.seats) {
    if (!seat->running()) continue;
    auto engine = CommitteeLab::engineOf(*seat);
    ASSERT_TRUE(engine);
    EXPECT_TRUE(support::Eventually(
        [&] {
          for (const rewards::LeaseHead& h : engine->LeaseHeads("")) {
            if (h.ID == after.Lease.ID) return h.Revision == after.Lease.Revision;
          }
          return false;
        },
        60s, 200ms))
        << "a seat lacks revision " << after.Lease.Revision;
  }

  const std::string out = lab.owner->Path("kept-back.bin");
  base::Status back = lab.run(DownloadTo(owner, {}, id, out));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_TRUE(readFile(out) == data);
  EXPECT_TRUE(std::ranges::none_of(owner.logLines(), [](const std::string& line) {
    return line.find(kLogBackupRestored) != std::string::npos;
  }));
}

}  // namespace
}  // namespace ekv::app
