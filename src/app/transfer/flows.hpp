// Bulk piece traffic of the node: one flow per file transfer, whose window
// follows its measured rate, inside two node-wide slot pools (uploads and
// downloads) that the bulk Priority narrows while rewards or payments run.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "p2p/priority.hpp"
#include "platform/base/async.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/json/json.hpp"

namespace ekv::app {

inline constexpr std::string_view kDirectionUpload = "upload";
inline constexpr std::string_view kDirectionDownload = "download";

// One flow's published progress: a row of the state record's "transfers".
struct TransferSnapshot {
  std::string transport;
  int64_t hosts = 0;
  int64_t acknowledged = 0;
  int64_t receipt_rate = 0;
  std::string direction;
  int64_t bytes = 0;
  int64_t total = 0;
  int64_t rate = 0;
  int64_t target = 0;

  template <class V>
  void Fields(V& v) {
    v("transport", transport, json::kOmitEmpty);
    v("hosts", hosts, json::kOmitEmpty);
    v("acknowledged", acknowledged);
    v("receiptRate", receipt_rate);
    v("direction", direction);
    v("bytes", bytes);
    v("total", total);
    v("rate", rate);
    v("target", target);
  }
};

// The piece transfers of one direction that may run at once on the node.
class BulkSlots {
 public:
  BulkSlots() = default;
  BulkSlots(const BulkSlots&) = delete;
  BulkSlots& operator=(const BulkSlots&) = delete;

  // Sleeps until a slot is free under the priority's limit; never polls.
  base::Task<base::Status> acquire(base::Context ctx, p2p::Priority& priority);
  void release();

 private:
  std::mutex mu_;
  int active_ = 0;
  // Cancelled and dropped at every release, so that each waiter looks again.
  std::shared_ptr<base::CancelSource> changed_;
};

// What a rate sample moves: the window before the priority's limit, the
// smoothed rate and the decaying peak.
struct FlowRate {
  int width = 6;
  int64_t rate = 0;
  int64_t peak = 0;
};

class BulkFlow {
 public:
  BulkFlow(p2p::Priority& priority, BulkSlots& slots, const base::Clock& clock,
           std::string_view direction, int64_t total, int64_t acknowledged);
  BulkFlow(const BulkFlow&) = delete;
  BulkFlow& operator=(const BulkFlow&) = delete;

  // The transport's progress callback; several tasks may call it at once.
  void add(int64_t n);
  void acknowledge(int64_t n);
  // How many of this flow's pieces may be in motion now.
  int window() const;
  // One slot per piece transfer, held from before its first byte until its outcome.
  base::Task<base::Status> acquire(base::Context ctx);
  void release();
  // An empty route is the default one, Tor.
  void describeRoute(std::string_view route, int64_t hosts);

  TransferSnapshot snapshot() const;

 private:
  p2p::Priority& priority_;
  BulkSlots& slots_;
  const base::Clock& clock_;
  mutable std::mutex mu_;
  TransferSnapshot progress_;
  FlowRate rate_;
  base::TimePoint start_;
  base::TimePoint last_;
  base::TimePoint opened_;
  int64_t initial_ = 0;
  int64_t sample_bytes_ = 0;
};

class BulkManager {
 public:
  explicit BulkManager(const base::Clock& clock = base::SystemClock::Instance());
  BulkManager(const BulkManager&) = delete;
  BulkManager& operator=(const BulkManager&) = delete;

  p2p::Priority& priority() { return priority_; }

  struct Started {
    std::shared_ptr<BulkFlow> flow;
    // Call exactly once, after every piece task of the flow has ended.
    std::function<void()> finish;
  };
  // Replaces any flow of the same file; the older one's finish then leaves
  // the newer in place.
  Started startFlow(const std::string& file_id, std::string_view direction, int64_t total,
                    int64_t acknowledged);
  // Absent while no flow runs, so the state record shows no "transfers".
  std::optional<std::map<std::string, TransferSnapshot>> snapshots() const;
  size_t activeFlows() const;

 private:
  const base::Clock& clock_;
  p2p::Priority priority_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<BulkFlow>> current_;
  BulkSlots up_;
  BulkSlots down_;
};

}  // namespace ekv::app
