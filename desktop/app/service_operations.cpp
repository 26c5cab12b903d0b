/*
 * Turns the service's coroutine interface into the blocking Operations interface that the App
 * calls. A method hands its arguments to a service task, runs that task on threads owned by the
 * adapter and blocks the caller until the result is there; a few plain reads call the service
 * directly on the caller's thread. Results and errors pass through unchanged, apart from small
 * conversions for invitations, parcel steps and price votes. The adapter owns both the service and
 * the threads, and its teardown closes the service before the threads go.
 */
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <utility>

#include "app/catalog/catalog.hpp"
#include "app/distribution/distribution.hpp"
#include "app/deletion/deletion.hpp"
#include "app/monitor/monitor.hpp"
#include "app/onboarding/onboarding.hpp"
#include "app/onboarding/starter.hpp"
#include "app/parcels/parcels.hpp"
#include "app/payments/governance.hpp"
#include "app/welcome/welcome.hpp"
#include "app/payments/payments.hpp"
#include "app/route/route.hpp"
#include "desktop/app/app.hpp"
#include "platform/base/pool.hpp"

namespace ekv::desktop {

namespace {

// Methods block their caller, so they must not be called from one of io_'s own threads: the wait
// would occupy a thread that its own task may need.
class Real final : public Operations {
 public:
  // The pointer must not be null, because the methods and the destructor dereference it without a
  // test. BuildApp checks for that before it calls ServiceOperations.
  explicit Real(std::unique_ptr<app::Service> s) : s_(std::move(s)) {}
  // The service's tasks run on io_: they must have ended before it goes.
  ~Real() override {
    (void)wait(app::Close(*s_));
    // The service is released only after its Close task has finished and while io_ still exists.
    // The result of Close is dropped, as a destructor has no way to return it.
    s_.reset();
  }

  // Read directly, without a task, so it does not queue behind work on io_.
  app::State State() override { return app::CurrentState(*s_); }
  base::Result<app::WalletPreview> GenerateWallet() override {
    // The {} here and in the methods below is a fresh context. No handle to it is kept on this
    // side, so a caller cannot cancel the task and waits until the service ends it.
    return wait(app::GenerateWallet(*s_, {}));
  }
  base::Result<app::WalletPreview> RestoreWallet(std::string phrase) override {
    return wait(app::RestoreWallet(*s_, {}, std::move(phrase)));
  }
  base::Result<app::State> StartNode(std::string password, int64_t gigabytes, std::string bootstrap,
                                     std::string network_file) override {
    return wait(app::StartNode(*s_, {}, std::move(password), gigabytes, std::move(bootstrap),
                               std::move(network_file)));
  }
  base::Result<app::State> UnlockDesktop(std::string password) override {
    return wait(app::UnlockDesktop(*s_, {}, std::move(password)));
  }
  // The destructor calls app::Close again, so a service closed through this method is asked to
  // close a second time.
  base::Status Close() override { return wait(app::Close(*s_)); }
  base::Status ResizeAllocation(int64_t gigabytes) override {
    return wait(s_->ResizeAllocation({}, gigabytes));
  }
  base::Result<app::Quote> QuoteStorage(std::string path) override {
    return wait(app::quoteStorage(*s_, {}, std::move(path), std::nullopt));
  }
  base::Result<app::Quote> RequoteStorage(std::string token, bool until_deleted) override {
    return wait(app::RequoteStorage(*s_, {}, std::move(token), until_deleted));
  }
  base::Result<base::Bytes> CatalogBackup() override { return wait(app::CatalogBackup(*s_, {})); }
  base::Status ImportCatalog(std::string path) override {
    return wait(app::ImportCatalog(*s_, {}, std::move(path)));
  }
  base::Result<base::Bytes> PublicPeerHints() override { return app::PublicPeerHints(*s_); }
  std::string GetFileTransport() override { return app::GetFileTransport(*s_); }
  base::Status SetFileTransport(std::string route) override {
    return wait(app::SetFileTransport(*s_, {}, std::move(route)));
  }
  base::Status CancelQueuedTransfer(std::string id) override {
    return wait(app::CancelQueuedTransfer(*s_, {}, std::move(id)));
  }
  base::Result<app::State> CreateTestNetwork(std::string password, int64_t gigabytes) override {
    return wait(app::CreateTestNetwork(*s_, {}, std::move(password), gigabytes));
  }
  base::Result<app::State> JoinTestNetwork(std::string invitation) override {
    return wait(app::JoinTestNetwork(*s_, {}, std::move(invitation)));
  }
  base::Result<base::Bytes> NetworkInvite() override {
    // EKV_TRY returns a failure from this method at once; otherwise the invitation's text is
    // handed on as bytes.
    return base::ToBytes(EKV_TRY(app::NetworkInvite(*s_)));
  }
  base::Result<app::State> ImportTestStarter(std::string path) override {
    return wait(app::ImportTestStarter(*s_, {}, std::move(path)));
  }
  base::Result<std::string> DeleteFile(std::string file_id) override {
    return wait(app::DeleteFile(*s_, {}, std::move(file_id)));
  }
  base::Result<std::string> ClaimWelcomeBonus() override {
    return wait(app::ClaimWelcomeBonus(*s_, {}));
  }
  base::Result<app::ParcelQuote> PrepareParcel(std::string recipient, std::string text,
                                               std::string attachment, std::string gift) override {
    return wait(app::PrepareParcel(*s_, {}, std::move(recipient), std::move(text),
                                   std::move(attachment), std::move(gift)));
  }
  base::Result<app::SendResult> PayParcel(std::string token) override {
    return wait(app::PayParcel(*s_, {}, std::move(token)));
  }
  base::Result<std::vector<app::OutboxItem>> ParcelOutbox() override {
    return wait(app::Outbox(*s_, {}));
  }
  base::Result<std::string> RetryParcel(std::string id) override {
    // A parcel step yields an error and a status side by side; answer() folds them into one
    // Result.
    return answer(wait(app::RetryParcel(*s_, {}, std::move(id))));
  }
  base::Result<std::string> RecallParcel(std::string id) override {
    return answer(wait(app::RecallParcel(*s_, {}, std::move(id))));
  }
  base::Status DeleteOutboxParcel(std::string id) override {
    return wait(app::DeleteOutboxParcel(*s_, {}, std::move(id)));
  }
  base::Result<std::vector<chainnet::InboxItem>> ParcelInbox() override {
    return wait(app::ParcelInbox(*s_, {}));
  }
  base::Result<app::ParcelPreview> ReadParcel(std::string id) override {
    return wait(app::ReadParcel(*s_, {}, std::move(id)));
  }
  base::Status SaveParcelAttachment(std::string id, std::string destination) override {
    return wait(app::SaveParcelAttachment(*s_, {}, std::move(id), std::move(destination)));
  }
  base::Status DeleteInboxParcel(std::string id) override {
    return wait(app::DeleteInboxParcel(*s_, {}, std::move(id)));
  }
  std::string MonitorStatus() override { return app::MonitorStatus(*s_); }
  base::Status ImportMonitor(const base::Bytes& profile) override {
    // The profile is passed on without a copy here, and blocking in wait() keeps the caller's
    // bytes alive until the task has ended.
    return wait(app::ImportMonitor(*s_, {}, profile));
  }
  base::Status RemoveMonitor() override { return wait(app::RemoveMonitor(*s_, {})); }
  base::Result<app::FileSummary> Upload(std::string token) override {
    // The copy count is the service's to choose.
    return wait(app::Upload(*s_, {}, std::move(token), 0));
  }
  base::Result<std::string> RetryStorage(std::string file_id) override {
    return wait(app::RetryStorage(*s_, {}, std::move(file_id)));
  }
  base::Result<std::string> FileName(std::string file_id) override {
    return app::FileName(*s_, file_id);
  }
  base::Status DownloadTo(std::string file_id, std::string destination) override {
    return wait(app::DownloadTo(*s_, {}, std::move(file_id), std::move(destination)));
  }
  base::Result<app::SendResult> Send(std::string to, std::string amount) override {
    return wait(app::Send(*s_, {}, std::move(to), std::move(amount)));
  }
  base::Result<ledger::PriceGovernance> GetPriceGovernance() override {
    return wait(app::GetPriceGovernance(*s_, {}));
  }
  // Without the sign test, -1 and -2 would convert to two different huge slots; here both become
  // UINT64_MAX, while 7 stays 7.
  base::Result<std::string> VoteStoragePrice(std::string price, int64_t window_start) override {
    // A negative slot names no window: the window check refuses it.
    const uint64_t slot = window_start < 0 ? UINT64_MAX : static_cast<uint64_t>(window_start);
    return wait(app::VoteStoragePrice(*s_, {}, std::move(price), slot));
  }

 private:
  template <class T>
  T wait(base::Task<T> t) {
    // use_future turns the coroutine's completion into a std::future, and get() blocks on it. An
    // exception that escapes the task is rethrown here, on the caller's thread.
    return asio::co_spawn(io_.Executor(), std::move(t), asio::use_future).get();
  }
  // A step's failure, when it has one, before its status.
  static base::Result<std::string> answer(app::StepAnswer a) {
    // A status that arrives together with an error is dropped, so callers never take a failed step
    // for a finished one.
    if (!a.err) return base::Fail(a.err.error());
    return std::move(a.status);
  }

  // Declared before s_, so it is constructed first and destroyed last; swapping the two members
  // would reverse that.
  base::IoThreads io_{4};
  std::unique_ptr<app::Service> s_;
};

}  // namespace

// Takes over the service, which must not be null; the caller reaches it afterwards only through
// the returned Operations.
std::unique_ptr<Operations> ServiceOperations(std::unique_ptr<app::Service> service) {
  return std::make_unique<Real>(std::move(service));
}

}  // namespace ekv::desktop
