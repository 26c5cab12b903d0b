// The monitor link of a node that holds a test seat: the imported server
// profile "monitor-link.json", a connection to that server kept up while the
// node runs, and the figures every report carries.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/transfer/flows.hpp"
#include "ledger/block.hpp"
#include "ledger/genesis.hpp"
#include "ledger/ledger.hpp"
#include "localfs/fs.hpp"
#include "monitor/monitor.hpp"
#include "p2p/node.hpp"
#include "platform/base/async.hpp"
#include "platform/base/async_rw_lock.hpp"
#include "platform/base/bytes.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"

namespace ekv::onion {
class Participant;
}

namespace ekv::app {

class Service;

inline constexpr int64_t kMonitorProfileLimit = 2'048;
inline constexpr std::chrono::seconds kMonitorRetry{5};
inline constexpr uint64_t kRewardBlocksPerSample = 32;

inline const base::Sentinel ErrMonitorProfileSize{"select a valid monitor profile"};
inline const base::Sentinel ErrMonitorImportRefused{
    "unlock a private test seat to enable monitoring"};
inline const base::Sentinel ErrMonitorProfile{"invalid monitor profile for this network"};
inline const base::Sentinel ErrMonitorSave{"could not save the monitor profile"};
inline const base::Sentinel ErrMonitorRemoveRefused{
    "unlock a private test seat to disconnect monitoring"};
inline const base::Sentinel ErrMonitorRemove{
    "monitor stopped for this session, but the saved profile could not be removed"};
inline constexpr std::string_view kMonitorUnavailableLine =
    "Monitor link unavailable. Import your server profile again in Network settings.";
inline constexpr std::string_view kLeaseRejected =
    "host rejected upload: storage_lease_not_authorized";

// --- the link ---

// One connection to the server: returns when ctx ends or the client gives up.
using MonitorConnect =
    std::function<base::Task<void>(base::Context, monitor::Config, monitor::StatusFunc)>;

class MonitorLink {
 public:
  MonitorLink();
  MonitorLink(const MonitorLink&) = delete;
  MonitorLink& operator=(const MonitorLink&) = delete;

  // Replaces profile and status and wakes the watcher; a running connection
  // is cancelled after the mutex is released.
  void set(std::optional<monitor::Config> profile, std::string status);
  std::string status();
  std::optional<monitor::Config> profile();

  // Keeps a connection up while a profile is set, until ctx ends; waits out
  // `retry` between connections, rereading the clock at least every recheck.
  base::Task<void> watch(base::Context ctx, const base::Clock& clock, MonitorConnect connect,
                         std::chrono::milliseconds retry = kMonitorRetry,
                         std::chrono::milliseconds recheck = std::chrono::seconds(1));

  // Serialises import and removal.
  base::AsyncMutex edit;

 private:
  using Signal = std::shared_ptr<base::CancelSource>;
  // Writes status only while no change came after `seen`.
  void setIf(const Signal& seen, std::string_view status);

  std::mutex mu_;
  std::string status_ = "unsupported";
  std::optional<monitor::Config> profile_;
  Signal changed_;  // closed and replaced at every change
  std::function<void()> cancel_;
};

// --- the figures ---

// Round status codes.
inline constexpr int64_t kRoundNone = 0, kRoundOK = 1, kRoundNoPeer = 2, kRoundQuorum = 3,
                         kRoundDeadline = 4, kRoundFailed = 5;
int64_t roundStatusOf(const base::Status& failure);
// Milliseconds rounded to the nearest, at least 1 when d is positive, else 0.
int64_t stepMillis(std::chrono::nanoseconds d);

struct MonitorEvents {
  // Unix seconds of the last settlement round that waited for a quorum.
  std::atomic<int64_t> quorum{0};
  // Unix seconds of the last piece a host refused for its lease.
  std::atomic<int64_t> rejected{0};
  // The storage queue's figures, in milliseconds: from a file's creation to
  // the funding of its staged upload, and from an upload's receipts to its
  // block confirmation.
  std::atomic<int64_t> queue{0};
  std::atomic<int64_t> confirmed{0};

  std::mutex mu;
  int64_t round_millis = 0;           // under mu
  int64_t round_unix = 0;             // under mu
  int64_t round_status = kRoundNone;  // under mu
  monitor::Sample last;               // under mu: the last piece sent

  void reset();
  void observeRound(int64_t now_unix, std::chrono::nanoseconds duration,
                    const base::Status& failure);
  void recordShard(int64_t now_unix, int64_t target, int64_t bytes, const p2p::ShardTiming& t,
                   const base::Status& failure);
};

// --- the reward window ---

// The ledger as the reward window reads it.
class RewardHistory {
 public:
  virtual ~RewardHistory() = default;
  virtual std::pair<ledger::Block, bool> BlockAt(uint64_t height) const = 0;
  virtual std::pair<ledger::PayoutMap, bool> PayoutsAt(uint64_t height) const = 0;
};

class LedgerHistory final : public RewardHistory {
 public:
  explicit LedgerHistory(const ledger::Ledger& l) : l_(l) {}
  std::pair<ledger::Block, bool> BlockAt(uint64_t height) const override {
    return l_.BlockAt(height);
  }
  std::pair<ledger::PayoutMap, bool> PayoutsAt(uint64_t height) const override {
    return l_.PayoutsAt(height);
  }

 private:
  const ledger::Ledger& l_;
};

// The wallet's reward credits since the connection began, caught up at most
// kRewardBlocksPerSample blocks per sample.
struct RewardWindow {
  bool initialised = false;
  uint64_t cursor = 0;  // the last height examined
  uint64_t next_slot = 0;
  int64_t since = 0;
  int64_t credits = 0;
  int64_t missed = 0;
  int64_t gaps = 0;
  int64_t last_credit = 0;

  void sample(monitor::Sample& out, const RewardHistory& history, const std::string& address,
              uint64_t slot, uint64_t height, const ledger::Config& g);
};

// --- on the service ---

// What the monitor reads of parts that have no place on the service yet;
// unset, they give no transfers and no active upload.
struct MonitorSources {
  // The bulk manager's snapshots of the flows in motion, by file ID; called
  // before mu_ is taken.
  std::function<std::optional<std::map<std::string, TransferSnapshot>>()> snapshots;
  // An upload step of the storage queue runs for the file now. Called with
  // the service's mu_ held, as what it reads is guarded by mu_.
  std::function<bool(const std::string& file_id)> upload_active;
};

struct ServiceMonitor {
  MonitorLink link;
  MonitorEvents events;

  void setSources(MonitorSources sources);
  MonitorSources sources();

 private:
  std::mutex mu_;
  MonitorSources sources_;
};

// The service's monitor part, made at its first use.
ServiceMonitor& monitorOf(Service& s);

bool monitorAllowed(Service& s);
// Replaces "monitor-link.json" of dir with the profile's bytes, as they are.
base::Status saveMonitorProfile(const std::string& dir, base::ByteView profile,
                                localfs::FileSystem& fs);
// The start's loader: resets the figures and reads the saved profile;
// answers the status it set. Waits on the disk.
std::string loadMonitor(Service& s);
std::string MonitorStatus(Service& s);
base::Task<base::Status> ImportMonitor(Service& s, base::Context ctx, base::Bytes profile);
base::Task<base::Status> RemoveMonitor(Service& s, base::Context ctx);
// Beside the meeting point's participant, until ctx ends.
base::Task<void> runMonitor(Service& s, base::Context ctx,
                            std::shared_ptr<onion::Participant> participant);
// runMonitor with another connection, for tests.
base::Task<void> runMonitor(Service& s, base::Context ctx, MonitorConnect connect);

monitor::Sample monitorSample(Service& s, RewardWindow& window);
void monitorQueue(Service& s, monitor::Sample& out, uint64_t nonce, uint64_t slot);
// After every piece sent: peer, piece size in bytes, its timings and outcome.
void recordShard(Service& s, const std::string& peer, int64_t bytes, const p2p::ShardTiming& t,
                 const base::Status& failure);
// After every settlement round.
void observeRound(Service& s, std::chrono::nanoseconds duration, const base::Status& failure);

}  // namespace ekv::app
