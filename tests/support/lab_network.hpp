// A laboratory network on loopback: a pinned validator and its hosts, each a
// real node service of this process on its own port, with its own folder and
// a sparse vault; more nodes join it as the test needs. Lab slots last ten
// seconds on the real clock, so the validator confirms within a slot or two.
// On a development chain instead the validator runs on a clock of its own,
// three days behind, and each hour the test moves it on closes a slot for
// everyone else and makes a block. On a committee chain the seats, each the
// validator of a test kit, agree on the blocks.
// Header only: the tests that use it link the app's lifecycle.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "app/catalog/catalog.hpp"
#include "app/config/config.hpp"
#include "app/lifecycle/lifecycle.hpp"
#include "app/lifecycle/testing.hpp"
#include "app/service/service.hpp"
#include "app/state/state.hpp"
#include "ledger/genesis.hpp"
#include "ledger/ledger.hpp"
#include "localfs/fault_fs.hpp"
#include "localfs/localfs.hpp"
#include "p2p/node.hpp"
#include "platform/base/async.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/pool.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/encoding/encoding.hpp"
#include "platform/json/json.hpp"
#include "platform/libp2p/core/peer_id.hpp"
#include "rewards/engine.hpp"
#include "support/eventually.hpp"
#include "wallet/wallet.hpp"

namespace ekv::app::testing {

inline constexpr std::string_view kLabPassword = "correct-pony-lab";

template <class T>
T RunOn(base::IoThreads& io, base::Task<T> t) {
  return asio::co_spawn(io.Executor(), std::move(t), asio::use_future).get();
}

// The service's chain caught up with its network's authority now, rather than
// at its next round.
inline base::Status SyncNow(base::IoThreads& io, Service& s) {
  std::shared_ptr<chainnet::Service> rpc;
  std::string authority;
  {
    std::lock_guard lk(s.mu_);
    rpc = s.rpc_;
    authority = s.cfg_.network.authority_peer_id;
  }
  if (!rpc) return base::Fail(ErrNotRunning);
  chainnet::CallContext c(base::Context{}.WithTimeout(std::chrono::seconds(5)));
  return RunOn(io, rpc->Sync(c, authority)).second;
}

// The service's record of the file, empty when it has none.
inline FileRecord RecordOf(Service& s, const std::string& id) {
  std::lock_guard lk(s.mu_);
  const FileMap& files = filesLocked(s);
  const auto it = files.find(id);
  return it == files.end() ? FileRecord{} : it->second;
}

// The service's log, one line each, for a failed assertion to print.
inline std::string LogOf(Service& s) {
  std::string out;
  for (const std::string& line : s.logLines()) out.append(line).append("\n");
  return out;
}

inline std::shared_ptr<ledger::Ledger> LedgerOf(Service& s) {
  std::lock_guard lk(s.mu_);
  return s.ledger_;
}

// The same bytes for the same seed, so that a failure repeats.
inline base::Bytes SeededBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  base::Bytes out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// The whole file, empty when it cannot be read.
inline base::Bytes ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return base::Bytes(std::istreambuf_iterator<char>(f), {});
}

// What a node's service is given beside its folder and disk.
struct LabNodeOptions {
  const base::Clock* clock = nullptr;            // the real one when null
  std::shared_ptr<const wallet::Wallet> signer;  // a committee seat's kit
  std::vector<std::string> tor_args;             // its meeting point's, as ServiceOptions's
};

// One node's folder and service; started by LabNetwork.
struct LabNode {
  std::optional<localfs::testing::TempDir> own;
  std::string folder;
  SparseDisk disk;
  std::unique_ptr<Service> svc;
  std::string address;            // its wallet's
  std::string listen;             // its first listen address
  base::IoThreads* io = nullptr;  // the network's, once started there
  const base::Clock* clock = nullptr;  // the service's, when not the real one
  std::shared_ptr<const wallet::Wallet> signer;
  std::vector<std::string> tor_args;

  LabNode() : LabNode(LabNodeOptions{}) {}
  explicit LabNode(LabNodeOptions o)
      : own(std::in_place, "ekv-lab-node"),
        folder(own->path()),
        clock(o.clock),
        signer(std::move(o.signer)),
        tor_args(std::move(o.tor_args)) {
    open();
  }
  // A folder made by another node of the same wallet (a killed child's):
  // left where it is when this one goes.
  explicit LabNode(std::string at) : folder(std::move(at)) { open(); }
  // A node left running by a failed assertion still stops before its folder goes.
  ~LabNode() { stop(); }
  LabNode(const LabNode&) = delete;
  LabNode& operator=(const LabNode&) = delete;
  std::string Path(const std::string& name) const { return folder + "/" + name; }
  bool running() {
    std::lock_guard lk(svc->mu_);
    return svc->node_ != nullptr;
  }
  void stop() {
    if (io != nullptr && running()) {
      EXPECT_TRUE(RunOn(*io, Close(*svc)));
    }
  }
  void open() {
    ServiceOptions o;
    o.fs = &disk;
    o.clock = clock;
    o.test_kit_signer = signer;
    o.tor_args = tor_args;
    svc = std::make_unique<Service>(folder, std::move(o));
  }
  std::shared_ptr<ledger::Ledger> ledger() { return LedgerOf(*svc); }
  std::shared_ptr<rewards::Engine> engine() {
    std::lock_guard lk(svc->mu_);
    return svc->engine_;
  }
  // Its peer id, empty while stopped.
  std::string peer() {
    std::lock_guard lk(svc->mu_);
    return svc->node_ ? svc->node_->ID() : "";
  }
  ledger::Amount balance() {
    auto l = ledger();
    return l ? l->Balance(address) : 0;
  }
};

// The validator's chain: the pinned lab chain, or a development chain on the
// validator's own clock, which tick() moves on.
enum class Chain { kLab, kDev };

// A lab chain of `seats` test kits instead of one validator.
struct Committee {
  size_t seats = 3;
};

class LabNetwork {
 public:
  base::IoThreads io{4};
  std::unique_ptr<base::FakeClock> dev_clock;  // before the validator, which reads it
  LabNode validator;                           // on a committee chain its first seat
  std::vector<std::unique_ptr<LabNode>> seats;  // the committee's other seats
  std::vector<std::unique_ptr<LabNode>> hosts;
  std::string network_file;

  // The validator and `host_count` hosts, all started.
  explicit LabNetwork(size_t host_count) : LabNetwork(host_count, Chain::kLab) {}
  LabNetwork(size_t host_count, Chain chain) {
    ::setenv("EKV_LISTEN", "/ip4/127.0.0.1/tcp/0", 1);
    ::setenv("EKV_ALLOW_PRIVATE", "true", 1);
    auto w = wallet::Wallet::Generate();
    EXPECT_TRUE(w);
    if (!w) return;
    if (chain == Chain::kDev) {
      startDev(*w);
    } else {
      network_file = validator.Path("lab-network.json");
      writeNetwork(*w);
      start(validator, w->Mnemonic(), "");
    }
    for (size_t i = 0; i < host_count; ++i) hosts.push_back(join());
  }
  // The seats, each started with its kit as the node's own wallet so that its
  // peer is the one the chain names, then `host_count` hosts.
  LabNetwork(size_t host_count, Committee committee) {
    ::setenv("EKV_LISTEN", "/ip4/127.0.0.1/tcp/0", 1);
    ::setenv("EKV_ALLOW_PRIVATE", "true", 1);
    std::vector<std::shared_ptr<const wallet::Wallet>> kits;
    for (size_t i = 0; i < committee.seats; ++i) {
      auto w = wallet::Wallet::Generate();
      EXPECT_TRUE(w);
      if (!w) return;
      kits.push_back(std::make_shared<const wallet::Wallet>(std::move(*w)));
    }
    network_file = validator.Path("committee-network.json");
    writeCommittee(kits);
    validator.signer = kits.front();
    validator.open();
    start(validator, kits.front()->Mnemonic(), "");
    for (size_t i = 1; i < kits.size(); ++i) {
      seats.push_back(std::make_unique<LabNode>(LabNodeOptions{.signer = kits[i]}));
      start(*seats.back(), kits[i]->Mnemonic(), validator.listen);
    }
    for (size_t i = 0; i < host_count; ++i) hosts.push_back(join());
  }
  ~LabNetwork() {
    for (auto& h : hosts) stop(*h);
    for (auto it = seats.rbegin(); it != seats.rend(); ++it) stop(**it);
    stop(validator);
    ::unsetenv("EKV_ALLOW_PRIVATE");
  }
  LabNetwork(const LabNetwork&) = delete;
  LabNetwork& operator=(const LabNetwork&) = delete;

  template <class T>
  T run(base::Task<T> t) {
    return RunOn(io, std::move(t));
  }

  // A fresh node with a new wallet, started on the network.
  std::unique_ptr<LabNode> join(LabNodeOptions o = {}) {
    auto n = std::make_unique<LabNode>(std::move(o));
    auto w = wallet::Wallet::Generate();
    EXPECT_TRUE(w);
    if (w) start(*n, w->Mnemonic(), validator.listen);
    return n;
  }
  // The node's wallet from a phrase, started on the network.
  void start(LabNode& n, const std::string& phrase, const std::string& bootstrap) {
    auto restored = run(RestoreWallet(*n.svc, {}, phrase));
    ASSERT_TRUE(restored) << restored.error().Message();
    auto st = run(StartNode(*n.svc, {}, std::string(kLabPassword), 5, bootstrap, network_file));
    ASSERT_TRUE(st) << st.error().Message();
    n.address = restored->address;
    n.io = &io;
    std::lock_guard lk(n.svc->mu_);
    n.listen = n.svc->node_->Addresses().front();
  }
  // A stopped node's start again from its files.
  void unlock(LabNode& n) {
    auto st = run(Unlock(*n.svc, {}, std::string(kLabPassword)));
    ASSERT_TRUE(st) << st.error().Message();
    n.io = &io;
    std::lock_guard lk(n.svc->mu_);
    n.address = n.svc->wallet_->Address();
    n.listen = n.svc->node_->Addresses().front();
  }
  // Starts the stopped node again from its files, listening where it did
  // (the others still have that address).
  void restartInPlace(LabNode& n) {
    auto cfg = readNodeConfig(n.folder, n.disk);
    ASSERT_TRUE(cfg) << cfg.error().Message();
    cfg->listen = {n.listen.substr(0, n.listen.find("/p2p/"))};
    ASSERT_TRUE(writeNodeConfig(n.folder, *cfg, n.disk));
    unlock(n);
  }
  void stop(LabNode& n) { n.stop(); }

  std::shared_ptr<rewards::Engine> engine() { return validator.engine(); }
  // The validator and the other seats.
  std::vector<LabNode*> committee() {
    std::vector<LabNode*> out{&validator};
    for (auto& s : seats) out.push_back(s.get());
    return out;
  }
  // The validator, a seat or a host by its peer id; null for any other.
  LabNode* byPeer(const std::string& peer) {
    for (LabNode* n : committee()) {
      if (n->peer() == peer) return n;
    }
    for (auto& n : hosts) {
      if (n->peer() == peer) return n.get();
    }
    return nullptr;
  }
  // On a development chain: the validator's clock an hour on, closing a slot,
  // when it holds work for a block. Nothing on the lab chain.
  void tick() {
    if (!dev_clock) return;
    std::shared_ptr<rewards::Engine> e = engine();
    if (e && e->HasLabWork()) dev_clock->Advance(std::chrono::hours(1));
  }
  base::Status sync(LabNode& n) { return SyncNow(io, *n.svc); }

  // The lab grant for the wallet, in the validator's next block.
  void welcome(const std::string& address) {
    std::shared_ptr<rewards::Engine> engine;
    {
      std::lock_guard lk(validator.svc->mu_);
      engine = validator.svc->engine_;
    }
    ASSERT_TRUE(engine);
    ASSERT_TRUE(engine->ClaimWelcome(address));
  }
  // Waits until the node's own ledger shows the wallet funded.
  bool funded(LabNode& n, std::chrono::seconds limit = std::chrono::seconds(60)) {
    return support::Eventually(
        [&] {
          if (dev_clock) {
            tick();
            (void)sync(n);
          }
          return n.balance() > 0;
        },
        limit, std::chrono::milliseconds(200));
  }

  // The node's row of the file as the window reads it, empty when none.
  static std::string fileStatus(Service& s, const std::string& id) {
    const State st = CurrentState(s);
    if (!st.files) return "";
    for (const FileSummary& f : *st.files) {
      if (f.id == id) return f.status;
    }
    return "";
  }
  // Waits until the row starts with `want`; the last row seen otherwise.
  static std::string awaitStatus(Service& s, const std::string& id, std::string_view want,
                                 std::chrono::seconds limit) {
    std::string last;
    support::Eventually(
        [&] {
          last = fileStatus(s, id);
          return last.starts_with(want);
        },
        limit, std::chrono::milliseconds(200));
    return last;
  }

 private:
  // A new development chain of the validator's own wallet, on its own clock;
  // its network profile in network_file for the others.
  void startDev(const wallet::Wallet& w) {
    const int64_t now = std::chrono::floor<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    dev_clock =
        std::make_unique<base::FakeClock>(base::TimePoint{std::chrono::seconds(now - 72 * 3600)});
    validator.clock = dev_clock.get();
    validator.open();
    auto restored = run(RestoreWallet(*validator.svc, {}, w.Mnemonic()));
    ASSERT_TRUE(restored) << restored.error().Message();
    auto st = run(StartNode(*validator.svc, {}, std::string(kLabPassword), 5, "", ""));
    ASSERT_TRUE(st) << st.error().Message();
    validator.address = restored->address;
    validator.io = &io;
    network_file = validator.Path("network-profile.json");
    std::lock_guard lk(validator.svc->mu_);
    validator.listen = validator.svc->node_->Addresses().front();
    auto text = json::Encode(validator.svc->cfg_.network);
    ASSERT_TRUE(text);
    ASSERT_TRUE(localfs::AtomicWrite(network_file, base::AsBytes(*text)));
  }
  // The pinned validator's lab chain, without a transport.
  void writeNetwork(const wallet::Wallet& w) {
    auto key = w.DeriveKey(wallet::kContextP2PIdentity, {});
    ASSERT_TRUE(key);
    auto id = crypto::Ed25519PrivateKey::FromSeed(key->view());
    ASSERT_TRUE(id);
    const int64_t now = std::chrono::floor<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    const crypto::Ed25519PublicKey pub = w.PublicKey();
    NetworkConfig net;
    net.version = kNetworkVersion;
    net.ledger.ChainID = "ekv-lab-loop-" + encoding::HexEncode(*crypto::RandomBytes(8));
    net.ledger.GenesisTime = now - now % 10 - 60;
    net.ledger.ValidatorPublicKey.assign(pub.begin(), pub.end());
    net.authority_peer_id = libp2p::PeerId::FromEd25519(id->PublicKey()).ToString();
    net.genesis_id = ledger::GenesisID(net.ledger);
    auto text = json::Encode(net);
    ASSERT_TRUE(text);
    ASSERT_TRUE(localfs::AtomicWrite(network_file, base::AsBytes(*text)));
  }
  // A lab chain of the seats' keys, without a transport.
  void writeCommittee(const std::vector<std::shared_ptr<const wallet::Wallet>>& kits) {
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
    ASSERT_TRUE(localfs::AtomicWrite(network_file, base::AsBytes(*text)));
  }
};

}  // namespace ekv::app::testing
