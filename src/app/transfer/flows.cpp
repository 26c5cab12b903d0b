/*
 * Paces bulk transfers and reports their progress. A flow takes a slot from the pool for its
 * direction, feeds byte counts to add(), which about once a second turns them into a smoothed rate
 * and a width, and gives the slot back with release(). The manager owns both pools and the shared
 * priority object, which flows hold by reference, so it must outlive them. Pools, flows and
 * manager each guard their state with their own mutex.
 */
#include "app/transfer/flows.hpp"

#include <algorithm>
#include <asio/steady_timer.hpp>

#include "app/transfer/internal.hpp"

namespace ekv::app {

namespace {

constexpr int kMinWidth = 4;
constexpr int kMaxWidth = 8;
constexpr int kPoolSize = 8;
constexpr auto kSampleSpan = std::chrono::seconds(1);
constexpr auto kRateStale = std::chrono::seconds(3);
constexpr auto kReceiptRateAfter = std::chrono::milliseconds(100);

double secondsOf(base::TimePoint::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

// Folds one throughput sample into the state. The width shrinks below 75% of the old rate, grows
// from 95% up, and holds in between. With rate 1000 and d 700, the width drops by one and the rate
// becomes (1000 + 1400) / 3 = 800. A zero old rate counts as no history, so d is taken whole.
FlowRate nextRate(FlowRate s, int64_t d) {
  // The peak loses 3% per sample unless d exceeds what is left.
  s.peak = std::max(d, s.peak * 97 / 100);
  const int64_t old = s.rate;
  if (old > 0 && d * 100 < old * 75)
    s.width = std::max(s.width - 1, kMinWidth);
  else if (old == 0 || d * 100 >= old * 95)
    s.width = std::min(s.width + 1, kMaxWidth);
  s.rate = old == 0 ? d : (old + 2 * d) / 3;
  return s;
}

base::Task<base::Status> BulkSlots::acquire(base::Context ctx, p2p::Priority& priority) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  for (;;) {
    EKV_CO_CHECK(ctx.Err());
    base::Context released;
    p2p::Priority::Admission admission;
    {
      std::lock_guard lock(mu_);
      admission = priority.BulkAdmission(kPoolSize);
      if (active_ < admission.limit) {
        ++active_;
        co_return base::Ok();
      }
      // The token is taken under the same lock as the failed check, so a release() that lands
      // before the wait starts has already cancelled it and the wakeup is not lost.
      if (!changed_) changed_ = std::make_shared<base::CancelSource>();
      released = changed_->Get();
    }
    if (admission.wait.count() > 0) {
      asio::steady_timer timer(ex, admission.wait);
      auto race = base::FirstOf(timer.async_wait(base::kAsTuple),
                                base::AsyncWaitDone(released, base::kAsTuple),
                                base::AsyncWaitDone(admission.changed, base::kAsTuple),
                                base::AsyncWaitDone(ctx, base::kAsTuple));
      (void)co_await std::move(race);
    } else {
      auto race = base::FirstOf(base::AsyncWaitDone(released, base::kAsTuple),
                                base::AsyncWaitDone(admission.changed, base::kAsTuple),
                                base::AsyncWaitDone(ctx, base::kAsTuple));
      (void)co_await std::move(race);
    }
  }
}

// Call once per successful acquire. Cancelling wakes every waiter to compete again, and the reset
// makes later waiters create a fresh source instead of spinning on a cancelled one.
void BulkSlots::release() {
  std::lock_guard lock(mu_);
  --active_;
  if (changed_) {
    changed_->Cancel();
    changed_.reset();
  }
}

BulkFlow::BulkFlow(p2p::Priority& priority, BulkSlots& slots, const base::Clock& clock,
                   std::string_view direction, int64_t total, int64_t acknowledged)
    : priority_(priority), slots_(slots), clock_(clock) {
  progress_.direction = std::string(direction);
  progress_.total = total;
  progress_.bytes = acknowledged;
  progress_.acknowledged = acknowledged;
  // Kept so that the receipt rate leaves out bytes acknowledged before this flow began.
  initial_ = acknowledged;
  opened_ = start_ = last_ = clock_.Now();
}

void BulkFlow::add(int64_t n) {
  const base::TimePoint now = clock_.Now();
  std::lock_guard lock(mu_);
  progress_.bytes = std::min(progress_.total, progress_.bytes + n);
  sample_bytes_ += n;
  last_ = now;
  // Short samples keep accumulating, so the divisor below is at least one second: 3000 bytes over
  // 1.5 s gives 2000.
  if (now - start_ < kSampleSpan) return;
  const auto d = static_cast<int64_t>(static_cast<double>(sample_bytes_) / secondsOf(now - start_));
  rate_ = nextRate(rate_, d);
  progress_.target = rate_.peak;
  progress_.rate = rate_.rate;
  start_ = now;
  sample_bytes_ = 0;
}

void BulkFlow::acknowledge(int64_t n) {
  std::lock_guard lock(mu_);
  progress_.acknowledged = std::min(progress_.total, progress_.acknowledged + n);
}

int BulkFlow::window() const {
  std::lock_guard lock(mu_);
  return priority_.BulkWindow(rate_.width);
}

base::Task<base::Status> BulkFlow::acquire(base::Context ctx) {
  co_return co_await slots_.acquire(std::move(ctx), priority_);
}

void BulkFlow::release() { slots_.release(); }

void BulkFlow::describeRoute(std::string_view route, int64_t hosts) {
  std::lock_guard lock(mu_);
  progress_.transport = route.empty() ? std::string("tor") : std::string(route);
  progress_.hosts = hosts;
}

TransferSnapshot BulkFlow::snapshot() const {
  const base::TimePoint now = clock_.Now();
  std::lock_guard lock(mu_);
  TransferSnapshot p = progress_;
  // Only the copy is zeroed; the stored rate and width survive a stall.
  if (now - last_ > kRateStale) p.rate = 0;
  if (p.direction == kDirectionUpload && now - opened_ >= kReceiptRateAfter)
    p.receipt_rate = static_cast<int64_t>(static_cast<double>(p.acknowledged - initial_) /
                                          secondsOf(now - opened_));
  return p;
}

BulkManager::BulkManager(const base::Clock& clock) : clock_(clock), priority_(clock) {}

BulkManager::Started BulkManager::startFlow(const std::string& file_id, std::string_view direction,
                                            int64_t total, int64_t acknowledged) {
  BulkSlots& slots = direction == kDirectionDownload ? down_ : up_;
  auto flow = std::make_shared<BulkFlow>(priority_, slots, clock_, direction, total, acknowledged);
  {
    std::lock_guard lock(mu_);
    current_[file_id] = flow;
  }
  // Weak, so holding the callback doesn't keep the flow alive.
  std::weak_ptr<BulkFlow> mine = flow;
  auto finish = [this, file_id, mine] {
    std::lock_guard lock(mu_);
    auto it = current_.find(file_id);
    // A second start with the same id replaces the entry, so the older flow's finish must not
    // erase the newer one.
    if (it != current_.end() && it->second == mine.lock()) current_.erase(it);
  };
  return Started{std::move(flow), std::move(finish)};
}

std::optional<std::map<std::string, TransferSnapshot>> BulkManager::snapshots() const {
  std::lock_guard lock(mu_);
  if (current_.empty()) return std::nullopt;
  std::map<std::string, TransferSnapshot> out;
  // Takes each flow's lock while holding the manager's; keep that order.
  for (const auto& [id, flow] : current_) out.emplace(id, flow->snapshot());
  return out;
}

size_t BulkManager::activeFlows() const {
  std::lock_guard lock(mu_);
  return current_.size();
}

}  // namespace ekv::app
