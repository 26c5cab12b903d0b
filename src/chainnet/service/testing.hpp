// Test support: a node over a real libp2p host on loopback, an engine that
// only counts its loop, and a cluster of services on 127.0.0.1 with an
// injectable committee clock and the fault file system. Tests only.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "chainnet/service/internal.hpp"
#include "chainnet/service/service.hpp"
#include "ledger/testing.hpp"
#include "ledger/voter.hpp"
#include "localfs/fault_fs.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/encoding/encoding.hpp"
#include "platform/libp2p/host/testing.hpp"
#include "storage/vault.hpp"

namespace ekv::chainnet::testing {

inline const base::Sentinel ErrStorageUnavailable{"storage unavailable"};

// The network node's duties over a bare host: no vault, no peer exchange.
class HostNode : public Node {
 public:
  explicit HostNode(std::shared_ptr<libp2p::Host> host) : host_(std::move(host)) {}
  libp2p::Host& host() { return *host_; }

  void SetStreamHandler(const std::string& protocol, libp2p::StreamHandler h) override {
    host_->SetStreamHandler(protocol, std::move(h));
  }
  void RemoveStreamHandler(const std::string& protocol) override {
    host_->RemoveStreamHandler(protocol);
  }
  std::vector<std::string> ConnectedPeers() const override {
    std::vector<std::string> out;
    for (const auto& p : host_->Peers()) out.push_back(p.ToString());
    for (size_t i = 0; i < phantoms.load(); ++i) out.push_back("phantom-" + std::to_string(i));
    return out;
  }
  // Connected peers that only this list shows, as a crowd of strangers.
  std::atomic<size_t> phantoms{0};
  size_t ConnsToPeer(const std::string& peer) const override {
    auto id = libp2p::PeerId::Parse(peer);
    return id ? host_->ConnsToPeer(*id).size() : 0;
  }
  asio::any_io_executor Executor() const override { return host_->Executor(); }
  std::string ID() const override { return host_->Id().ToString(); }
  size_t Peers() const override { return host_->Peers().size(); }

  // Streams opened and peers resolved, for tests that must see none.
  std::atomic<int> opened{0}, resolved{0};

  base::Task<base::Result<std::shared_ptr<libp2p::Stream>>> OpenStream(
      base::Context ctx, std::string peer, std::vector<std::string> protocols) override {
    ++opened;
    auto id = libp2p::PeerId::Parse(peer);
    if (!id) co_return base::Fail("invalid peer");
    if (isUnreachable(peer)) co_return base::Fail("peer unreachable");
    libp2p::Marks marks;
    marks.AllowLimited("ledger protocol");
    co_return co_await host_->NewStream(*id, std::move(protocols), ctx, marks);
  }
  base::Task<base::Status> ResolvePeer(base::Context, std::string peer) override {
    ++resolved;
    auto id = libp2p::PeerId::Parse(peer);
    if (!id) co_return base::Fail("invalid peer");
    if (isUnreachable(peer)) co_return base::Fail("peer not found");
    if (*id == host_->Id() || host_->Connected(*id) || !host_->Addrs(*id).empty())
      co_return base::Ok();
    co_return base::Fail("peer not found");
  }
  base::Status Remember(const std::vector<Replica>& replicas) override {
    if (replicas.size() > 128) return base::Fail("too many replica hints");
    for (const auto& r : replicas) {
      auto id = libp2p::PeerId::Parse(r.PeerID);
      if (!id) return base::Fail("invalid replica peer ID");
      if (r.Addresses.size() > 16) return base::Fail("too many replica addresses");
      std::vector<libp2p::Multiaddr> addrs;
      for (const auto& a : r.Addresses) {
        auto m = EKV_TRY(libp2p::Multiaddr::Parse(a));
        auto trailing = m.TrailingPeer();
        if (!trailing || *trailing != *id) return base::Fail("replica address identity mismatch");
        addrs.push_back(std::move(m));
      }
      if (!addrs.empty()) host_->AddAddrs(*id, addrs, std::chrono::hours(24));
    }
    return base::Ok();
  }
  base::Task<base::Result<std::vector<PeerRecord>>> Discover(base::Context) override {
    co_return known();
  }
  base::Task<base::Result<std::vector<PeerRecord>>> DiscoverContacts(base::Context) override {
    co_return known();
  }

  // A vault of `slots` pieces for mailbox custody; without one the node
  // holds nothing. After `stores_left` more stores, every store fails.
  void EnableMailVault(uint64_t slots) {
    std::lock_guard lk(mu_);
    vault_ = true;
    slots_ = slots;
  }
  std::atomic<int> stores_left{-1};
  // Pieces held, and the leases held on one of them.
  size_t MailPieces() {
    std::lock_guard lk(mu_);
    return pieces_.size();
  }
  std::set<std::string> MailLeases(const std::string& hash) {
    std::lock_guard lk(mu_);
    auto it = pieces_.find(hash);
    return it == pieces_.end() ? std::set<std::string>{} : it->second.second;
  }
  // Peers this node cannot reach, as for a recipient that is offline.
  void SetUnreachable(const std::string& peer, bool off) {
    std::lock_guard lk(mu_);
    if (off) {
      unreachable_.insert(peer);
    } else {
      unreachable_.erase(peer);
    }
  }

  // What the vault would advertise without a mail vault; set before any request.
  std::atomic<uint64_t> free_slots{0};
  uint64_t FreeStorageSlots() override {
    std::lock_guard lk(mu_);
    return vault_ ? slots_ - std::min<uint64_t>(slots_, pieces_.size()) : free_slots.load();
  }
  // The vault a test pretends to have: its reserved bytes, and the digest
  // every challenge gets (none: no vault).
  std::atomic<uint64_t> reserved{0};
  std::optional<std::array<uint8_t, 32>> digest;
  std::atomic<int> sampled{0};
  uint64_t LocalReservedBytes() override { return reserved.load(); }
  base::Task<Readiness> SampleReservation(std::array<uint8_t, 32>) override {
    ++sampled;
    if (!digest) co_return Readiness{0, std::nullopt};
    co_return Readiness{reserved.load(), digest};
  }
  base::Task<base::Status> StoreMailChunk(base::Bytes piece, std::string lease) override {
    const std::string hash = encoding::HexEncode(crypto::Sha256(piece));
    std::lock_guard lk(mu_);
    if (!vault_) co_return base::Fail(ErrStorageUnavailable);
    if (stores_left == 0) co_return base::Fail("injected vault failure");
    if (stores_left > 0) --stores_left;
    auto it = pieces_.find(hash);
    if (it == pieces_.end()) {
      if (pieces_.size() >= slots_) co_return base::Fail("vault full");
      it = pieces_.emplace(hash, std::make_pair(std::move(piece), std::set<std::string>{})).first;
    }
    it->second.second.insert(std::move(lease));
    co_return base::Ok();
  }
  base::Task<base::Result<base::Bytes>> ReadMailChunk(std::string hash) override {
    std::lock_guard lk(mu_);
    if (!vault_) co_return base::Fail(ErrStorageUnavailable);
    auto it = pieces_.find(hash);
    if (it == pieces_.end()) co_return base::Fail("piece not found");
    co_return it->second.first;
  }
  base::Task<base::Status> ReleaseMailChunk(std::string hash, std::string lease) override {
    std::lock_guard lk(mu_);
    if (!vault_) co_return base::Fail(ErrStorageUnavailable);
    auto it = pieces_.find(hash);
    if (it != pieces_.end()) {
      it->second.second.erase(lease);
      if (it->second.second.empty()) pieces_.erase(it);
    }
    co_return base::Ok();
  }
  void SetUploadAuthorizer(UploadAuthorizer a) override {
    std::lock_guard lk(mu_);
    authorizer_ = std::move(a);
  }
  UploadAuthorizer authorizer() {
    std::lock_guard lk(mu_);
    return authorizer_;
  }
  // No vault write: the piece is only put to the authorizer, when one is set.
  base::Task<base::Status> StoreRepair(base::Context ctx, std::string uploader,
                                       std::string lease_id, base::Bytes piece,
                                       UploadAuthorizer admit) override {
    UploadAuthorizer a;
    {
      std::lock_guard lk(mu_);
      a = authorizer_;
    }
    if (!a) co_return base::Fail("invalid local repair write");
    if (admit) a = std::move(admit);
    const std::string hash = encoding::HexEncode(crypto::Sha256(piece));
    co_return co_await a(std::move(ctx), std::move(uploader), std::move(lease_id), hash,
                         static_cast<uint32_t>(piece.size()));
  }
  // Pieces the vault holds, as hash + "/" + lease ID; set before any request.
  std::set<std::string> held;
  void ProtectSeat(const std::string& peer) override {
    std::lock_guard lk(mu_);
    seated_.insert(peer);
  }
  // Peers protected as seat holders.
  std::set<std::string> Seated() {
    std::lock_guard lk(mu_);
    return seated_;
  }
  base::Task<bool> HasLease(std::string hash, std::string lease_id) override {
    co_return held.contains(hash + "/" + lease_id);
  }
  // Releases as the vault does, after the check: a piece in `unattributed`
  // is held without a lease to show for it; one in `held` loses its lease.
  // Set before any request.
  std::set<std::string> unattributed;
  std::atomic<int> purges{0};
  base::Task<base::Status> PurgeAuthorized(base::Context ctx, std::string lease_id,
                                           std::string hash,
                                           PurgeAuthorization authorize) override {
    ++purges;
    if (!authorize) co_return base::Fail("invalid replica release");
    if (auto st = co_await authorize(ctx); !st) co_return st;
    if (unattributed.contains(hash)) co_return base::Fail(storage::ErrUnattributed);
    std::lock_guard lk(mu_);
    released.push_back(hash + "/" + lease_id);
    co_return base::Ok();
  }
  std::vector<std::string> releasedPieces() {
    std::lock_guard lk(mu_);
    return released;
  }
  std::function<void()> BeginMessage() override {
    ++messages_;
    return [this] { --messages_; };
  }
  base::Task<base::Status> writeBulk(base::Context, libp2p::ByteStream& w, base::ByteView data,
                                     std::function<void(size_t)> progress) override {
    auto st = co_await w.Write(data);
    if (st && progress) progress(data.size());
    co_return st;
  }

 private:
  bool isUnreachable(const std::string& peer) {
    std::lock_guard lk(mu_);
    return unreachable_.contains(peer);
  }
  std::vector<PeerRecord> known() const {
    std::vector<PeerRecord> out;
    for (const auto& p : host_->Peers()) {
      PeerRecord r{p.ToString(), {}};
      for (const auto& a : host_->Addrs(p)) r.Addrs.push_back(a.ToString());
      out.push_back(std::move(r));
    }
    return out;
  }
  std::shared_ptr<libp2p::Host> host_;
  std::mutex mu_;
  UploadAuthorizer authorizer_;
  std::vector<std::string> released;                                             // under mu_
  std::set<std::string> seated_;                                                 // under mu_
  bool vault_ = false;                                                           // under mu_
  uint64_t slots_ = 0;                                                           // under mu_
  std::map<std::string, std::pair<base::Bytes, std::set<std::string>>> pieces_;  // under mu_
  std::set<std::string> unreachable_;                                            // under mu_
  std::atomic<int> messages_{0};
};

// Counts how often the service starts the capacity-proof loop and whether it
// still runs; everything else refuses or answers nothing.
class FakeEngine final : public Engine {
 public:
  std::atomic<int> loops_started{0};
  std::atomic<int> loops_running{0};

  base::Task<void> RunCapacityProofs(base::Context ctx) override {
    ++loops_started;
    ++loops_running;
    co_await base::AsyncWaitDone(ctx, base::kAsTuple);
    --loops_running;
  }
  base::Status Submit(const ledger::Transaction&) override {
    ++submitted;
    return base::Ok();
  }
  base::Status Register(const rewards::Lease&, const ledger::Transaction&) override {
    ++registered;
    return base::Ok();
  }
  base::Status Revise(const rewards::Lease&) override { return base::Ok(); }
  base::Status ReserveUpload(const rewards::Lease&, const rewards::UploadReservation&) override {
    return base::Ok();
  }
  bool UploadReady(const std::string&) override { return false; }

  // Repair, standby and spread decisions of a test; set before any request.
  std::function<base::Result<std::vector<rewards::Assignment>>(const std::string&,
                                                               const std::string&)>
      on_repair_locations;
  std::function<std::pair<rewards::LeaseEvidence, bool>(const std::string&)> on_evidence;
  std::function<base::Status(const std::string&, const std::string&, const std::string&,
                             const std::string&, uint32_t)>
      on_standby;
  std::function<std::vector<rewards::SpreadOffer>(const std::string&, const std::string&)>
      on_offers;
  std::function<std::vector<rewards::Assignment>(const std::string&, const std::string&,
                                                 const std::string&, int64_t)>
      on_plan;
  std::function<base::Status(const std::string&, const std::string&, const std::string&, int64_t,
                             const std::string&, uint32_t)>
      on_spread;
  std::function<std::vector<rewards::Assignment>(const std::string&, const std::string&)>
      on_spread_locations;

  base::Result<std::vector<rewards::Assignment>> RepairLocations(
      const std::string& owner, const std::string& lease_id) override {
    if (on_repair_locations) return on_repair_locations(owner, lease_id);
    return Engine::RepairLocations(owner, lease_id);
  }
  std::pair<rewards::LeaseEvidence, bool> LeaseEvidence(const std::string& lease_id) override {
    if (on_evidence) return on_evidence(lease_id);
    return {};
  }
  base::Status AuthorizeStandby(const std::string& peer, const std::string& wallet,
                                const std::string& lease_id, const std::string& hash,
                                uint32_t size) override {
    if (on_standby) return on_standby(peer, wallet, lease_id, hash, size);
    return Engine::AuthorizeStandby(peer, wallet, lease_id, hash, size);
  }
  std::vector<rewards::SpreadOffer> SpreadOffers(const std::string& host,
                                                 const std::string& address) override {
    return on_offers ? on_offers(host, address) : std::vector<rewards::SpreadOffer>{};
  }
  std::vector<rewards::Assignment> SpreadPlan(const std::string& host, const std::string& address,
                                              const std::string& lease_id,
                                              int64_t bucket) override {
    if (on_plan) return on_plan(host, address, lease_id, bucket);
    return {};
  }
  base::Status AuthorizeSpread(const std::string& host, const std::string& address,
                               const std::string& lease_id, int64_t bucket, const std::string& hash,
                               uint32_t size) override {
    if (on_spread) return on_spread(host, address, lease_id, bucket, hash, size);
    return Engine::AuthorizeSpread(host, address, lease_id, bucket, hash, size);
  }
  std::vector<rewards::Assignment> SpreadLocations(const std::string& owner,
                                                   const std::string& lease_id) override {
    if (on_spread_locations) return on_spread_locations(owner, lease_id);
    return {};
  }
  // Custody of a test: the digest (empty: none to vouch for), the heads
  // served after a cursor, which heads are needed, and what rebuilds and
  // installs do. Set before any request; the lists under custody_mu.
  std::function<std::string()> on_custody;
  std::function<std::vector<rewards::LeaseHead>(const std::string&)> on_heads;
  std::function<bool(const rewards::LeaseHead&)> on_needs;
  std::function<base::Status(const rewards::LeaseHead&)> on_install;
  std::mutex custody_mu;
  std::vector<std::string> heads_after, rebuilt, installed;
  std::string CustodyDigest() override { return on_custody ? on_custody() : std::string(); }
  std::vector<rewards::LeaseHead> LeaseHeads(const std::string& after) override {
    {
      std::lock_guard lk(custody_mu);
      heads_after.push_back(after);
    }
    return on_heads ? on_heads(after) : std::vector<rewards::LeaseHead>{};
  }
  bool NeedsLease(const rewards::LeaseHead& head) override { return on_needs && on_needs(head); }
  base::Status RecoverConfirmedLease(const std::string& lease_id,
                                     const rewards::LeaseEvidence&) override {
    std::lock_guard lk(custody_mu);
    rebuilt.push_back(lease_id);
    return base::Ok();
  }
  base::Status RecoverCertifiedCustody(const rewards::LeaseHead& head,
                                       const rewards::LeaseEvidence&) override {
    if (on_install)
      if (auto st = on_install(head); !st) return st;
    std::lock_guard lk(custody_mu);
    installed.push_back(head.ID);
    return base::Ok();
  }
  std::vector<std::string> custodyList(const std::vector<std::string>& list) {
    std::lock_guard lk(custody_mu);
    return list;
  }

  // What a welcome claim does; nothing by default.
  std::function<base::Status(const std::string&)> on_welcome;
  std::atomic<int> submitted{0}, registered{0};
  base::Status ClaimWelcome(const std::string& address) override {
    return on_welcome ? on_welcome(address) : base::Ok();
  }
  bool RecordedBinding(const std::string&, const std::string&, const std::string&) override {
    return false;
  }
  // Admission, revocation and purge decisions; set before any request.
  std::function<base::Status(const std::string&, const std::string&, const std::string&,
                             const std::string&, uint32_t)>
      on_authorize;
  std::function<base::Result<std::vector<rewards::Assignment>>(
      const std::string&, const rewards::Lease&, const std::optional<rewards::LeaseRevocation>&)>
      on_revoke;
  std::function<bool(const std::string&, const std::string&, const std::string&,
                     const std::string&)>
      on_allow_purge;
  std::atomic<int> authorized{0}, purge_checks{0};
  base::Status AuthorizeUpload(const std::string& owner, const std::string& host,
                               const std::string& lease_id, const std::string& hash,
                               uint32_t size) override {
    ++authorized;
    if (on_authorize) return on_authorize(owner, host, lease_id, hash, size);
    return base::Fail("shard not authorized by funded lease");
  }
  base::Result<std::vector<rewards::Assignment>> RevokeWithEvidence(
      const std::string& owner, const rewards::Lease& lease,
      const std::optional<rewards::LeaseRevocation>& revocation) override {
    if (on_revoke) return on_revoke(owner, lease, revocation);
    return Engine::RevokeWithEvidence(owner, lease, revocation);
  }
  bool AllowPurge(const std::string& owner, const std::string& lease_id, const std::string& hash,
                  const std::string& peer) override {
    ++purge_checks;
    return on_allow_purge && on_allow_purge(owner, lease_id, hash, peer);
  }
  bool AllowsUserPayment(const ledger::Transaction&) override { return true; }
  // What the engine holds proven for any slot; set before any request.
  std::vector<ledger::Transaction> ready;
  std::vector<ledger::HostWeight> weights;
  // Runs on every ReadyCapacity call, before the answer is taken.
  std::function<void(uint64_t)> on_ready;
  std::pair<std::vector<ledger::Transaction>, std::vector<ledger::HostWeight>> ReadyCapacity(
      uint64_t slot) override {
    if (on_ready) on_ready(slot);
    return {ready, weights};
  }
  std::function<base::Result<ledger::Block>(uint64_t)> on_prepare;
  base::Task<base::Result<ledger::Block>> PrepareCommitteeStorage(base::Context,
                                                                  uint64_t slot) override {
    if (on_prepare) co_return on_prepare(slot);
    co_return base::Fail("not a committee ledger");
  }
  std::atomic<bool> lab_work{false};
  bool HasLabWork() override { return lab_work.load(); }
  // Every NoteReservations call, as (slot, hosts).
  std::mutex noted_mu;
  std::vector<std::pair<uint64_t, std::vector<std::string>>> noted;
  void NoteReservations(uint64_t slot, const std::vector<std::string>& hosts) override {
    std::lock_guard lk(noted_mu);
    noted.emplace_back(slot, hosts);
  }
};

// Wallets a to d of the ledger's tests, and beyond them further fixed
// wallets for larger committees.
inline const wallet::Wallet& TestWallet(char name) {
  if (name >= 'a' && name <= 'd') return ledger::testing::W(name);
  static std::mutex mu;
  static auto* extra = new std::map<char, wallet::Wallet>();
  std::lock_guard lk(mu);
  auto it = extra->find(name);
  if (it == extra->end()) {
    auto w = wallet::Wallet::FromMnemonic(
        "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
        "about",
        std::string(1, name));
    it = extra->emplace(name, std::move(*w)).first;
  }
  return it->second;
}

class Cluster;

// Durable voters for cluster members, in folders removed at the end.
class Voters {
 public:
  ~Voters() {
    for (const auto& f : folders_) std::filesystem::remove_all(f);
  }
  void enable(Cluster& cl, size_t i, const wallet::Wallet& w);

 private:
  std::vector<std::filesystem::path> folders_;
};

// An economy-3 committee of seats a, b and c that neither samples vaults nor
// rotates.
inline ledger::Config CommitteeV3() {
  ledger::Config c;
  c.ChainID = "ekv-lab-public-v2-capacity";
  c.GenesisTime = 1'699'999'200;
  c.EconomyVersion = 3;
  c.CommitteeAddresses = {ledger::testing::Addr('a'), ledger::testing::Addr('b'),
                          ledger::testing::Addr('c')};
  std::sort(c.CommitteeAddresses.begin(), c.CommitteeAddresses.end());
  return c;
}

// n certified blocks of a committee profile, one per slot from first_slot;
// another first_slot gives another history of the same heights.
inline std::vector<ledger::Block> CertifiedChain(const ledger::Config& cfg, size_t n,
                                                 uint64_t first_slot = 1) {
  auto l = std::move(*ledger::Ledger::New(cfg));
  std::vector<ledger::Block> out;
  for (size_t i = 0; i < n; ++i) {
    auto b = l->MakeBlock(first_slot + i, {}, {});
    EXPECT_TRUE(b) << b.error().Message();
    if (!b) break;
    ledger::testing::Seal(cfg, *b);
    auto st = l->ApplyBlock(*b, 1'800'000'000);
    EXPECT_TRUE(st) << st.error().Message();
    out.push_back(std::move(*b));
  }
  return out;
}

// For Loop::Run, which needs a value.
inline base::Task<bool> Done(base::Task<void> t) {
  co_await std::move(t);
  co_return true;
}
inline base::Task<bool> Done(base::Task<base::Status> t) {
  co_return static_cast<bool>(co_await std::move(t));
}

// Runs tasks on a loop without waiting for them.
template <class T>
std::future<T> Start(libp2p::testing::Loop& loop, base::Task<T> task) {
  auto p = std::make_shared<std::promise<T>>();
  auto f = p->get_future();
  asio::co_spawn(
      loop.Ctx(),
      [](base::Task<T> t, std::shared_ptr<std::promise<T>> out) -> base::Task<void> {
        out->set_value(co_await std::move(t));
      }(std::move(task), p),
      asio::detached);
  return f;
}

// What a raw client saw of one exchange: whether the stream opened, the
// bytes that came back, and how the stream ended (EOF for a clean close).
struct Exchange {
  base::Status opened;
  std::string received;
  base::Status ended;
  // A reset can reach the opener while it still negotiates the protocol.
  bool ResetSilently() const {
    if (!received.empty()) return false;
    if (!opened) return opened.error().Is(libp2p::ErrReset);
    return !ended && !ended.error().Is(base::ErrEOF);
  }
};

// N services on 127.0.0.1 with real ledgers of one configuration. Member i
// runs with wallet letters[i] of the ledger's fixed wallets.
class Cluster {
 public:
  struct Options {
    size_t members = 2;
    ledger::Config config = ledger::testing::Devnet();
    bool engine = false;
    bool ledger_path = false;
    std::string wallets = "abcd";
    // The wallet whose seat member i's voter signs with, when it is not the
    // member's own wallet.
    std::string signers;
    // On a pair chain: a first certified block, after which the committee
    // is the first `seats` wallets of `wallets`.
    size_t seats = 0;
    // Limits of every member's host; none when empty.
    std::optional<libp2p::ResourceLimits> resources;
    // Every member whose wallet holds a seat runs its durable voter, kept in
    // "committee" beside its ledger, writing through the fault file system.
    bool voters = false;
    // What every member's ledger checks launch and gap pages with; none
    // refuses every page.
    ledger::PageValidator pages;
  };
  struct Member {
    std::shared_ptr<libp2p::Host> host;
    std::unique_ptr<HostNode> node;
    std::unique_ptr<ledger::Ledger> ledger;
    std::unique_ptr<FakeEngine> engine;
    std::shared_ptr<Service> service;
    ledger::Voter* voter = nullptr;  // owned by the service
    std::string ledger_path;
    std::filesystem::path folder;
    std::string id() const { return node->ID(); }
  };

  explicit Cluster(Options o) : opts_(std::move(o)) {
    dir_ = std::filesystem::temp_directory_path() /
           ("chainnet-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    std::filesystem::create_directories(dir_);
    for (size_t i = 0; i < opts_.members; ++i) members_.push_back(makeMember(i));
    for (auto& a : members_)
      for (auto& b : members_)
        if (a.host != b.host) a.host->AddAddrs(b.host->Id(), b.host->ListenAddrs());
  }
  ~Cluster() {
    for (auto& m : members_)
      if (m.service) loop_.Run(Done(m.service->Close()));
    for (auto& m : members_)
      if (m.host) (void)loop_.Run(m.host->Close());
    members_.clear();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  Member& operator[](size_t i) { return members_[i]; }
  size_t size() const { return members_.size(); }
  const wallet::Wallet& wallet(size_t i) const {
    return TestWallet(opts_.wallets[i % opts_.wallets.size()]);
  }

  // Closes member i's service and host, as a node stop does; its folder stays.
  void Stop(size_t i) {
    auto& m = members_[i];
    if (m.service) loop_.Run(Done(m.service->Close()));
    m.service.reset();
    if (m.host) (void)loop_.Run(m.host->Close());
    m.host.reset();
  }
  // Starts member i again from its folder: the same peer key, the ledger
  // file reloaded and the voter reopened.
  void Restart(size_t i) {
    Stop(i);
    members_[i] = makeMember(i);
    for (auto& b : members_) {
      if (!b.host || b.host == members_[i].host) continue;
      members_[i].host->AddAddrs(b.host->Id(), b.host->ListenAddrs());
      // Its old port may now be another member's, and a dial stops at a
      // peer that is not the one asked for.
      b.host->PeerStore().SetAddrs(members_[i].host->Id(), members_[i].host->ListenAddrs(),
                                   libp2p::kPermanentAddrTTL);
    }
  }
  // Connects every pair of running members.
  void ConnectAll() {
    for (size_t a = 0; a < members_.size(); ++a)
      for (size_t b = a + 1; b < members_.size(); ++b) {
        if (!members_[a].host || !members_[b].host) continue;
        auto st = loop_.Run(members_[a].host->Connect(members_[b].host->Id(), {},
                                                      base::WithTimeout(std::chrono::seconds(10))));
        EXPECT_TRUE(st) << st.error().Message();
      }
  }
  libp2p::testing::Loop& loop() { return loop_; }
  localfs::testing::FaultFs& fs() { return fs_; }
  // Committee time of every member; tests move it by hand.
  std::atomic<int64_t>& now() { return now_; }

  // Member i votes with wallet w's seat; its voter lives in the cluster's
  // folder.
  void enableVoter(size_t i, const wallet::Wallet& w) {
    const auto folder = dir_ / ("voter" + std::to_string(i));
    auto v = ledger::OpenVoter(folder, members_[i].ledger.get(), &w);
    ASSERT_TRUE(v) << v.error().Message();
    members_[i].voter = v->get();
    ASSERT_TRUE(members_[i].service->EnableCommittee(std::move(*v), &w));
  }
  // A live connection from `from` to `to`, as committee sampling needs.
  void connect(size_t from, size_t to) {
    auto c = loop_.Run(members_[from].host->Connect(members_[to].host->Id()));
    ASSERT_TRUE(c) << c.error().Message();
  }

  // Opens a stream from `from` to `to`, writes `bytes` and reads until the
  // stream ends.
  base::Task<Exchange> exchange(size_t from, size_t to, std::vector<std::string> protocols,
                                std::string bytes) {
    Exchange out;
    auto s = co_await members_[from].node->OpenStream(base::WithTimeout(std::chrono::seconds(30)),
                                                      members_[to].id(), std::move(protocols));
    if (!s) {
      out.opened = base::Fail(std::move(s).error());
      co_return out;
    }
    auto st = co_await (*s)->Write(
        base::ByteView(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    if (!st) {
      out.ended = st;
      co_return out;
    }
    co_await (*s)->CloseWrite();
    std::vector<uint8_t> buf(64 * 1024);
    for (;;) {
      auto n = co_await (*s)->ReadSome(buf);
      if (!n) {
        out.ended = base::Fail(std::move(n).error());
        break;
      }
      out.received.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    co_return out;
  }

  // One request as a frame; the answer decoded when one came.
  base::Task<Exchange> call(size_t from, size_t to, std::string protocol, request r) {
    auto body = json::Encode(r);
    EXPECT_TRUE(body);
    auto frame = encodeFrame(*body);
    EXPECT_TRUE(frame);
    std::vector<std::string> protocols;
    protocols.push_back(std::move(protocol));
    co_return co_await exchange(from, to, std::move(protocols), std::move(*frame));
  }

 private:
  static std::atomic<int>& counter() {
    static std::atomic<int> c{0};
    return c;
  }
  const wallet::Wallet& signer(size_t i) const {
    return i < opts_.signers.size() ? TestWallet(opts_.signers[i]) : wallet(i);
  }
  Member makeMember(size_t i) {
    Member m;
    libp2p::HostConfig hc;
    if (opts_.resources) hc.resources = libp2p::ResourceManager::New(*opts_.resources);
    m.host = libp2p::testing::makeHost(loop_, static_cast<uint8_t>(i + 1), std::move(hc));
    m.node = std::make_unique<HostNode>(m.host);
    m.ledger = std::move(*ledger::Ledger::New(opts_.config, opts_.pages));
    if (opts_.engine) m.engine = std::make_unique<FakeEngine>();
    m.folder = dir_ / ("node" + std::to_string(i));
    std::filesystem::create_directories(m.folder);
    if (opts_.ledger_path) {
      m.ledger_path = (m.folder / "ledger.json").string();
      if (std::filesystem::exists(m.ledger_path)) {
        auto loaded = ledger::Ledger::Load(m.ledger_path, opts_.config, fs_, opts_.pages);
        EXPECT_TRUE(loaded) << loaded.error().Message();
        if (loaded) m.ledger = std::move(*loaded);
      }
    }
    if (opts_.seats > 0) growCommittee(m);
    const wallet::Wallet& w = wallet(i);
    auto svc = Service::New(m.node.get(), &w, m.ledger.get(), m.engine.get(), m.ledger_path, fs_);
    EXPECT_TRUE(svc) << svc.error().Message();
    m.service = *svc;
    ServiceTestAccess::SetCommitteeClock(*m.service, [this] {
      return std::chrono::system_clock::time_point(std::chrono::seconds(now_.load()));
    });
    const wallet::Wallet& s = signer(i);
    if (opts_.voters && &s != &w && m.ledger->Config().CommitteeIndex(s.PublicKey()).second)
      enableSigner(m, s);
    if (opts_.voters && &s == &w && m.ledger->Config().CommitteeIndex(w.PublicKey()).second) {
      auto v = ledger::OpenVoter(m.folder / "committee", m.ledger.get(), &w, fs_);
      EXPECT_TRUE(v) << v.error().Message();
      if (v) {
        m.voter = v->get();
        auto st = m.service->EnableCommittee(std::move(*v), &w);
        EXPECT_TRUE(st) << st.error().Message();
      }
    }
    return m;
  }

  // A voter whose seat signer is not the member's own wallet.
  void enableSigner(Member& m, const wallet::Wallet& s) {
    auto v = ledger::OpenVoter(m.folder / "committee", m.ledger.get(), &s, fs_);
    EXPECT_TRUE(v) << v.error().Message();
    if (!v) return;
    auto st = m.service->EnableCommittee(std::move(*v), &s);
    EXPECT_TRUE(st) << st.error().Message();
  }
  // The same first block on every member, then the grown committee.
  void growCommittee(Member& m) {
    if (!first_) {
      auto genesis = std::move(*ledger::Ledger::New(opts_.config));
      auto b = genesis->MakeBlock(0, {}, {});
      EXPECT_TRUE(b) << b.error().Message();
      if (!b) return;
      ledger::testing::Seal(opts_.config, *b);
      first_ = std::move(*b);
    }
    if (m.ledger->Height() == 0) {
      auto st = m.ledger_path.empty()
                    ? m.ledger->ApplyBlock(*first_, now_.load())
                    : m.ledger->ApplyBlockAndSave(*first_, now_.load(), m.ledger_path, fs_);
      EXPECT_TRUE(st) << st.error().Message();
    }
    if (m.ledger->Height() != 1) return;  // a later history carries its own seats
    std::vector<std::string> seats;
    for (size_t k = 0; k < opts_.seats; ++k)
      seats.push_back(TestWallet(opts_.wallets[k]).Address());
    ledger::testing::SeatCommittee(*m.ledger, std::move(seats));
  }

  Options opts_;
  std::optional<ledger::Block> first_;
  libp2p::testing::Loop loop_;
  localfs::testing::FaultFs fs_;
  std::atomic<int64_t> now_{1'800'000'000};
  std::filesystem::path dir_;
  std::vector<Member> members_;
};

inline void Voters::enable(Cluster& cl, size_t i, const wallet::Wallet& w) {
  const auto folder =
      std::filesystem::temp_directory_path() /
      ("chainnet-voter-" + std::to_string(::getpid()) + "-" +
       std::to_string(reinterpret_cast<uintptr_t>(this)) + "-" + std::to_string(folders_.size()));
  folders_.push_back(folder);
  auto v = ledger::OpenVoter(folder, cl[i].ledger.get(), &w);
  ASSERT_TRUE(v) << v.error().Message();
  ASSERT_TRUE(cl[i].service->EnableCommittee(std::move(*v), &w));
}

// Three-seat test kits (a, b, c) and the solo observations of their members.
inline ledger::Config SoloKit(uint8_t economy = 2) {
  ledger::Config c;
  c.ChainID = "ekv-lab-public-v2-solo";
  c.GenesisTime = 1'700'000'000;
  c.EconomyVersion = economy;
  c.CommitteeAddresses = {ledger::testing::Addr('a'), ledger::testing::Addr('b'),
                          ledger::testing::Addr('c')};
  std::sort(c.CommitteeAddresses.begin(), c.CommitteeAddresses.end());
  c.TestStarter = c.CommitteeAddresses[0];
  return c;
}

// Certified blocks for l: a welcome of each wallet from slot 0 on (which
// closes the test start), then plain blocks at the given slots.
inline std::vector<ledger::Block> KitBlocks(ledger::Ledger& l, std::string_view welcomed,
                                            std::vector<uint64_t> plain = {}) {
  const ledger::Config cfg = l.Config();
  std::vector<ledger::Block> out;
  for (char w : welcomed) {
    auto [b, st] = l.MakeWelcomeBlock(l.NextWelcomeSlot(), ledger::testing::Addr(w));
    EXPECT_TRUE(st) << st.error().Message();
    ledger::testing::Seal(cfg, b);
    auto applied = l.ApplyBlock(b, 1'800'000'000);
    EXPECT_TRUE(applied) << applied.error().Message();
    out.push_back(std::move(b));
  }
  for (uint64_t slot : plain) {
    auto b = l.MakeCapacityBlock(slot, {}, {}, {});
    EXPECT_TRUE(b) << b.error().Message();
    if (!b) break;
    ledger::testing::Seal(cfg, *b);
    auto applied = l.ApplyBlock(*b, 1'800'000'000);
    EXPECT_TRUE(applied) << applied.error().Message();
    out.push_back(std::move(*b));
  }
  return out;
}

inline void ApplyAll(ledger::Ledger& l, const std::vector<ledger::Block>& blocks) {
  for (const auto& b : blocks) {
    auto st = l.ApplyBlock(b, 1'800'000'000);
    EXPECT_TRUE(st) << st.error().Message();
  }
}

// A signed observation of slot by wallet w (host and seat) for peer,
// anchored to l's tip.
inline capacityReport SoloObservation(const ledger::Ledger& l, const wallet::Wallet& w,
                                      const std::string& peer, uint64_t slot,
                                      uint64_t bytes = 10'000'000'000) {
  capacityReport r;
  r.Genesis = ledger::GenesisID(l.Config());
  r.Slot = slot;
  r.Peer = peer;
  r.Bytes = bytes;
  const auto k = w.PublicKey();
  r.Host.assign(k.begin(), k.end());
  r.Seat = r.Host;
  EXPECT_TRUE(setSoloAnchor(l, r));
  const auto sig = w.Sign(r.payload());
  r.HostSig.assign(sig.begin(), sig.end());
  r.SeatSig = r.HostSig;
  return r;
}

// A committee time at which slot is the latest completed one.
inline int64_t SlotDone(const ledger::Config& cfg, uint64_t slot) {
  return cfg.GenesisTime + static_cast<int64_t>((slot + 1) * cfg.SlotSeconds()) + 1;
}

}  // namespace ekv::chainnet::testing
