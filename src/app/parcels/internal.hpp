// What the folder's sources and tests share.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/parcels/parcels.hpp"
#include "ledger/ledger.hpp"
#include "p2p/node.hpp"
#include "p2p/priority.hpp"
#include "platform/base/pool.hpp"
#include "wallet/wallet.hpp"

namespace ekv::app {

// What the parcel client uses of the running node, read under mu.
struct ParcelParts {
  std::shared_ptr<const wallet::Wallet> wallet;
  std::shared_ptr<ledger::Ledger> ledger;
  ledger::Config profile;
  std::string genesis;
  std::string authority;
  base::Context node_ctx;
  std::shared_ptr<p2p::Priority> priority;
};
base::Result<ParcelParts> parcelParts(Service& s);

std::shared_ptr<ParcelChain> chainOf(Service& s);
std::filesystem::path outboxDir(const Service& s);
std::filesystem::path outboxPath(const Service& s, const std::string& name);

// Bulk transfers narrow while a payment travels; undone on destruction.
class PaymentMark {
 public:
  explicit PaymentMark(const std::shared_ptr<p2p::Priority>& p) {
    if (p) end_ = p->BeginPayment();
  }
  PaymentMark(const PaymentMark&) = delete;
  PaymentMark& operator=(const PaymentMark&) = delete;
  ~PaymentMark() {
    if (end_) end_();
  }

 private:
  p2p::EndFunc end_;
};

// Runs a body that waits on the disk off the I/O threads.
template <class F>
auto offDisk(F body) -> base::Task<std::invoke_result_t<F&>> {
  auto job = base::RunOn(base::BlockingPool(), std::move(body));
  co_return co_await std::move(job);
}

// Holds spend for the length of body, run off the I/O threads.
template <class F>
auto underSpendLock(Service& s, base::Context ctx, F body) -> base::Task<std::invoke_result_t<F&>> {
  EKV_CO_CHECK(co_await s.spend_.Lock(ctx));
  Held spend(s.spend_);
  co_return co_await offDisk(std::move(body));
}

// Whether <name> names an existing file; a failure other than absence is one.
base::Result<bool> outboxHas(Service& s, const std::string& name);
// Removes an outbox file and flushes the folder; absence is no failure.
base::Status outboxRemove(Service& s, const std::string& name);
// The size of an outbox file, when it can be seen.
std::optional<int64_t> outboxSize(Service& s, const std::string& name);

// Listing status of a record.
std::string outboxStatus(const PaidParcel& r, const ledger::Ledger& l, const std::string& owner);

// A signed payment that no submission has taken off this node yet.
void notePaymentSigned(Service& s, const std::string& txid);
void notePaymentLeaving(Service& s, const std::string& txid);
bool paymentNeverLeft(Service& s, const std::string& txid);

base::Task<StepAnswer> advanceQueued(Service& s, base::Context ctx, std::string commitment);
base::Task<StepAnswer> signQueuedDelivery(Service& s, base::Context ctx, std::string commitment,
                                          std::optional<ledger::Transaction>& signed_tx);
base::Result<std::string> enqueueDelivery(Service& s, const PendingParcel& p);

// The loop's bookkeeping, apart from its timer so that tests step it.
struct DeliveryOutcome {
  std::string id;
  bool done = false;
  std::optional<base::TimePoint> retry_at;
};
struct DeliveryLoop {
  std::set<std::string> done;
  std::set<std::string> in_flight;
  std::map<std::string, base::TimePoint> retry_after;
  std::string large;
  std::string last;
};
struct DeliveryEntry {
  std::string id;
  bool large = false;
};
// What one tick starts, given the listing, in order; marks them in flight.
std::vector<DeliveryEntry> planDeliveries(DeliveryLoop& loop,
                                          const std::vector<std::pair<std::string, int64_t>>& due,
                                          base::TimePoint now, size_t slots);
void takeOutcome(DeliveryLoop& loop, const DeliveryOutcome& o);
DeliveryOutcome outcomeOf(const std::string& id, const StepAnswer& a, base::TimePoint t0);

}  // namespace ekv::app
