// The node service: the one record behind the desktop window. Its locks
// order all work, outermost first: op, then one stripe of fileWork or
// deliveryWork, then spend, then mu; nobody waits for an outer one while
// holding an inner one, and nobody waits for anything while holding mu.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/config/config.hpp"
#include "app/service/layout.hpp"
#include "localfs/fs.hpp"
#include "platform/base/async.hpp"
#include "platform/base/async_rw_lock.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/task_group.hpp"

namespace ekv::storage {
class Deroz;
}
namespace ekv::p2p {
class Node;
}
namespace ekv::wallet {
class Wallet;
}
namespace ekv::ledger {
class Ledger;
}
namespace ekv::chainnet {
class Service;
}
namespace ekv::launchproof {
struct Authorities;
}
namespace ekv::rewards {
class Engine;
}
namespace ekv::repair {
class Tracker;
}

namespace ekv::app {

struct Scheduled;
struct NodeUsage;
struct ServiceMonitor;
class BulkManager;

inline constexpr size_t kStripes = 64;
inline constexpr size_t kLogLines = 100;
inline constexpr int64_t kBytesPerGB = 1'000'000'000;
inline constexpr int64_t kMaxAllocationGB = 16'000;
// How long an exclusive taker of op waits for the shared holders: user
// transfers hold it shared for hours, and while a taker waits every later
// call waits behind it.
inline constexpr std::chrono::milliseconds kExclusiveWait{30'000};

class Service;
struct PendingTransfer;  // app/state

// --- lifecycle: the parts of a running node that later concerns build ---
// start installs what their loaders give; a loader left unset gives the
// empty form (a new tracker, an empty queue); the monitor's is the saved
// link (app/monitor), the file route's the saved route (app/route).
class UptimeTracker {
 public:
  virtual ~UptimeTracker() = default;
  // The replica checker's record; none in the empty form.
  virtual repair::Tracker* record() { return nullptr; }
};
class PaymentQueue {
 public:
  virtual ~PaymentQueue() = default;
  // The state record's rows, one per queued transfer. Called without mu: the
  // queue reads the ledger and the outbox to name what it waits on.
  virtual void pendingRows(Service& /*s*/, std::vector<PendingTransfer>& /*out*/) {}
};
struct NodePartLoaders {
  // "uptime.json" of the service directory, with a gap of 5 minutes.
  std::function<base::Result<std::shared_ptr<UptimeTracker>>(Service&)> tracker;
  std::function<base::Result<std::shared_ptr<PaymentQueue>>(Service&, const wallet::Wallet&,
                                                            const ledger::Config&)>
      payments;
  // Run after the install; their answers are the monitor's status text (set
  // on the link without a profile) and the file route.
  std::function<std::string(Service&)> monitor;
  std::function<std::string(Service&)> file_route;
};

// Chains whose ID begins so are lab chains: their uploads are automatic and
// their slots short.
inline constexpr std::string_view kLabChainPrefix = "ekv-lab-";

inline const base::Sentinel ErrNotRunning{"unlock and start the node first"};
inline const base::Sentinel ErrBusy{
    "the node is busy with transfers in progress; try again when they finish"};
inline const base::Sentinel ErrNoVault{"unlock the wallet to adjust storage"};

// The stripe of a stored file's or a parcel's ID: CRC-32, low 6 bits.
size_t stripeOf(std::string_view id);
// n random bytes as 2n lowercase hexadecimal digits.
base::Result<std::string> randomID(size_t n);
// Pieces between line feeds, carriage returns and commas, trimmed, without
// the empty ones.
std::vector<std::string> splitLines(std::string_view text);
// The configuration of a node created now: EKV_LISTEN and EKV_ALLOW_PRIVATE
// are read here and never again.
LocalConfig newLocalConfig(NetworkConfig network, int64_t allocation);

struct Catalog;  // app/catalog/catalog.hpp

// Holds a lock taken before, until released or destroyed.
class Held {
 public:
  enum Mode { kExclusive, kShared };
  Held() = default;
  Held(base::AsyncRwLock& lock, Mode mode) : lock_(&lock), mode_(mode) {}
  explicit Held(base::AsyncMutex& m) : mutex_(&m) {}
  Held(Held&& o) noexcept
      : lock_(std::exchange(o.lock_, nullptr)),
        mutex_(std::exchange(o.mutex_, nullptr)),
        mode_(o.mode_) {}
  Held& operator=(Held&& o) noexcept;
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() { Release(); }
  void Release();

 private:
  base::AsyncRwLock* lock_ = nullptr;
  base::AsyncMutex* mutex_ = nullptr;
  Mode mode_ = kExclusive;
};

// The record the window reads (app/state).
struct State;

struct ServiceOptions {
  std::optional<NetworkConfig> fixed_network;
  localfs::FileSystem* fs = nullptr;   // the real disk when null
  const base::Clock* clock = nullptr;  // the system clock when null
  std::chrono::milliseconds exclusive_wait = kExclusiveWait;
  // What construction for a distribution fixes.
  bool public_testnet = false;
  std::shared_ptr<const wallet::Wallet> test_kit_signer;  // a validator's signing wallet
  std::string desktop_root;                               // private-test distribution: its root
  std::string desktop_data_dir;  // private-test distribution: the data folder it was given
  std::string managed_relay;     // a managed relay operator's folder
  // What launch proofs are checked against and captured from; null: the build's
  // authorities without an issuer fingerprint, which accept no stamp.
  std::shared_ptr<const launchproof::Authorities> launch_authorities;
  // Appended to the command line of the meeting point's tor: how a test
  // points it at a private Tor network. Empty in production.
  std::vector<std::string> tor_args;
};

class Service {
 public:
  explicit Service(std::string dir, ServiceOptions options = {});
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Changes the vault's size to a whole number of decimal gigabytes and
  // saves it in node.json.
  base::Task<base::Status> ResizeAllocation(base::Context ctx, int64_t gigabytes);
  const std::string& DataDir() const { return *dir_.load(std::memory_order_acquire); }
  localfs::FileSystem& fs() const { return fs_; }
  const base::Clock& clock() const { return clock_; }
  const std::shared_ptr<const launchproof::Authorities>& launchAuthorities() const {
    return launch_authorities_;
  }

  // --- shared by the package's folders ---

  // One activity line, "HH:MM:SS  message" in UTC; the last 100 are kept.
  void log(std::string_view message);
  std::vector<std::string> logLines();
  base::Status assertRunning();
  // The ledger slot of t on the configured network; 0 before genesis.
  uint64_t currentSlot(base::TimePoint t) const;
  // Installs cfg (under mu) and the network's slot clock.
  void setConfig(LocalConfig cfg);
  // Copies cfg under mu and writes it outside.
  base::Status saveConfig();
  // Takes over the network a private-test desktop selected, with its service
  // directory; drops the pending wallet. Call with op held exclusively while
  // no node runs.
  void selectNetwork(NetworkConfig network, std::string dir, std::string managed_relay);

  // op exclusively, waiting at most the service's bound: ErrBusy when the
  // bound ends first, ctx's failure when ctx does. Adopt it with Held.
  base::Task<base::Status> lockOpExclusive(base::Context ctx);
  base::AsyncMutex& fileWork(std::string_view file_id) { return file_work_[stripeOf(file_id)]; }
  base::AsyncMutex& deliveryWork(std::string_view parcel_id) {
    return delivery_work_[stripeOf(parcel_id)];
  }
  // Waits for the stored file's stripe.
  base::Task<base::Status> lockFileWork(base::Context ctx, std::string_view file_id);

  // The record, in its order, shared by the package's folders (outside app
  // only the operations are used); the fields of later concerns come with them.
  // fixed_network_ and managed_relay_ change once, when a private-test desktop
  // selects its network (selectNetwork), and test_kit_signer_ once, when a
  // test starter is imported before any start: under op exclusively and mu_.
  std::optional<NetworkConfig> fixed_network_;
  const bool public_testnet_;
  std::shared_ptr<const wallet::Wallet> test_kit_signer_;
  const std::string desktop_root_;
  const std::string desktop_data_dir_;
  std::string managed_relay_;
  const std::vector<std::string> tor_args_;
  std::mutex mu_;
  base::AsyncRwLock op_;
  base::AsyncMutex spend_;
  std::array<base::AsyncMutex, kStripes> file_work_;
  std::array<base::AsyncMutex, kStripes> delivery_work_;
  std::mutex quote_mu_;
  // Every folder the service directory has been, so that a reader of the old
  // one never sees it freed; dir_ names the last.
  std::deque<std::string> dirs_;
  std::atomic<const std::string*> dir_;
  LocalConfig cfg_;                        // under mu_
  std::shared_ptr<storage::Deroz> vault_;  // under mu_
  std::shared_ptr<p2p::Node> node_;        // under mu_; present exactly while running
  std::optional<base::Context> ctx_;       // under mu_; the node context
  std::deque<std::string> logs_;           // under mu_, oldest first
  // Under mu_: the wallet made or restored but not yet saved, and the parts
  // of the running node (all present exactly while node_ is).
  std::shared_ptr<const wallet::Wallet> pending_;
  std::shared_ptr<const wallet::Wallet> wallet_;
  std::shared_ptr<ledger::Ledger> ledger_;
  std::shared_ptr<chainnet::Service> rpc_;
  std::shared_ptr<rewards::Engine> engine_;
  std::shared_ptr<base::CancelSource> cancel_;
  std::function<void()> stop_relay_;
  // Under mu_: ends once the managed relay's supervisor has finished.
  std::optional<base::Context> relay_stopped_;
  std::shared_ptr<base::TaskGroup> wg_;  // the long-running tasks
  // What the running components lean on (views, verifier, contact book);
  // released only after they closed.
  std::shared_ptr<void> supports_;
  bool mesh_sync_ok_ = false;
  bool start_online_ = false;
  // solo: until then the node counts as online for solo rewards; zero: not.
  base::TimePoint solo_online_until_{};
  // route: the current file route, "tor" whenever no node runs; a change
  // holds op shared and route_edit_ (app/route/route.hpp).
  std::string file_route_ = "tor";
  base::AsyncMutex route_edit_;
  // upload: wakes the running storage queue; under mu_, set by the queue task.
  std::function<void()> wake_storage_;
  // monitor: the link to a monitor server and the figures it reports
  // (app/monitor/monitor.hpp); made at its first use under mu_, never replaced.
  std::shared_ptr<ServiceMonitor> monitor_;
  std::shared_ptr<State> starting_;  // the provisional state of a desktop unlock
  std::string startup_error_;
  // Background finishes of desktop unlocks; made on the first one's executor.
  std::shared_ptr<base::TaskGroup> unlocks_;
  // catalog: the stored files, under mu_; absent means none. Installed by a
  // start, dropped at stop.
  std::shared_ptr<Catalog> files_;

  // scheduler: the payouts and the monitor's quorum time of the latest run
  // (app/scheduler/scheduler.hpp); under mu_, null before the first start.
  std::shared_ptr<Scheduled> scheduled_;

  // quotes: the open storage quotes of the running node (app/upload/quotes.hpp),
  // under mu_; absent means none.
  std::shared_ptr<struct StorageQuotes> quotes_;

  // transfer: the bulk flows of the running node's uploads
  // (app/transfer/flows.hpp), under mu_; set by start, null before it.
  std::shared_ptr<BulkManager> bulk_;

  // usage: the tracker's latest copy of the usage history (app/usage/usage.hpp),
  // under mu_; never changed once published, absent while no run has sampled.
  std::shared_ptr<const NodeUsage> usage_;

  // committee: the checkpoint status line (app/committee/committee.hpp), under
  // mu_; empty texts and 0 hours for a plain line.
  std::string launch_line_;
  int64_t launch_hours_ = 0;
  std::string launch_pending_;

  // --- lifecycle ---
  // Under mu_: ends once the Tor bridges of a "tor-relay" node and their tor
  // have ended.
  std::optional<base::Context> bridges_stopped_;
  NodePartLoaders loaders_;                 // set before the first start
  std::shared_ptr<UptimeTracker> tracker_;  // under mu_, while running
  std::shared_ptr<PaymentQueue> payments_;  // under mu_, while running

  // parcels: the open parcel quotes and the client's seams
  // (app/parcels/parcels.hpp); made on first use, under quote_mu_.
  std::shared_ptr<struct ParcelClient> parcels_;

 private:
  localfs::FileSystem& fs_;
  const base::Clock& clock_;
  const std::shared_ptr<const launchproof::Authorities> launch_authorities_;
  const std::chrono::milliseconds exclusive_wait_;
  std::atomic<int64_t> genesis_unix_{0};
  std::atomic<uint64_t> slot_seconds_{0};  // 0 until a network is set
};

}  // namespace ekv::app
