// What the upload folder's sources and tests share.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/base/async.hpp"
#include "platform/base/context.hpp"

namespace ekv::app {

struct FileRecord;
struct UploadRun;
class Service;
class StorageChain;
class UploadHostNetwork;

// The run's override, else a binding to the running node for one step; null
// while no node runs.
std::shared_ptr<StorageChain> storageChain(Service& s, const UploadRun& run);
std::shared_ptr<UploadHostNetwork> uploadHosts(Service& s, const UploadRun& run);

// Every placement holds a receipt from each of its holders.
bool receiptsCompleteFor(const FileRecord& r);
// sendStagedShards with the run's parts and the record's staging folder.
base::Task<base::Status> sendMissingPieces(Service& s, UploadRun& run, base::Context ctx,
                                           FileRecord& r);

// Sleeps for d, or less when ctx ends first.
inline base::Task<void> pauseFor(base::Context ctx, std::chrono::nanoseconds d) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, d);
  auto wait = timer.async_wait(base::kAsTuple);
  (void)co_await base::WithDeadline(ctx, std::move(wait));
}

// Runs t on ex for a caller that is not on ex and may block: the encryptor's
// sink and the decryptor's fetch run on pool threads.
template <class T>
T blockOn(const asio::any_io_executor& ex, base::Task<T> t) {
  return asio::co_spawn(ex, std::move(t), asio::use_future).get();
}

// Results that tasks hand to the one task that collects them. Each push ends
// the collector's current wake-up context, so a wait never misses one.
template <class T>
class Inbox {
 public:
  void push(T v) {
    std::shared_ptr<base::CancelSource> wake;
    {
      std::lock_guard lk(mu_);
      items_.push_back(std::move(v));
      wake = std::move(wake_);
    }
    if (wake) wake->Cancel();
  }
  std::optional<T> take() {
    std::lock_guard lk(mu_);
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }
  // Returns once something is waiting, ctx has ended or `until` has passed.
  base::Task<void> wait(base::Context ctx, std::optional<base::SteadyTime> until = std::nullopt) {
    std::shared_ptr<base::CancelSource> wake;
    {
      std::lock_guard lk(mu_);
      if (!items_.empty()) co_return;
      wake_ = std::make_shared<base::CancelSource>(ctx);
      wake = wake_;
    }
    base::Context w = wake->Get();
    if (until) w = w.WithDeadline(*until);
    co_await base::AsyncWaitDone(w, base::kAsTuple);
  }

 private:
  std::mutex mu_;
  std::deque<T> items_;
  std::shared_ptr<base::CancelSource> wake_;
};

}  // namespace ekv::app
