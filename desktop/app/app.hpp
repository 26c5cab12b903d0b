// The object the page calls: one table of methods, each checking its
// arguments and the start-up outcome, then forwarding to one operation of the
// node service, with a native dialog where the table says so.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/lifecycle/lifecycle.hpp"
#include "app/operations/operations.hpp"
#include "app/parcels/parcels.hpp"
#include "app/state/state.hpp"
#include "app/upload/quotes.hpp"
#include "ledger/governance.hpp"
#include "localfs/fs.hpp"
#include "platform/base/bytes.hpp"
#include "platform/base/error.hpp"
#include "platform/webview/bindings.hpp"
#include "platform/webview/window.hpp"

namespace ekv::desktop {

inline const base::Sentinel ErrNotInitialized{"application initialization failed"};
inline const base::Sentinel ErrNoWindow{"the window is not open"};

inline constexpr std::string_view kCatalogRestored = "Encrypted recovery catalog restored.";
inline constexpr std::string_view kNoFilePicker = "could not open the file picker";
// The most of an invitation file the window reads.
inline constexpr int64_t kInvitationLimit = 1'048'576;
// The most of a monitor server profile the window reads.
inline constexpr int64_t kMonitorProfileLimit = 2'048;
inline const base::Sentinel ErrNoMonitor{"monitoring requires an active test validator"};
inline const base::Sentinel ErrMonitorRead{
    "could not read the server profile. Choose Kestrowin-Server.json"};

// The node service as the methods see it: each call waits for its operation
// on the calling thread (a blocking-pool thread of the window or the host).
class Operations {
 public:
  virtual ~Operations() = default;
  virtual app::State State() = 0;
  virtual base::Result<app::WalletPreview> GenerateWallet() = 0;
  virtual base::Result<app::WalletPreview> RestoreWallet(std::string phrase) = 0;
  virtual base::Result<app::State> StartNode(std::string password, int64_t gigabytes,
                                             std::string bootstrap, std::string network_file) = 0;
  virtual base::Result<app::State> UnlockDesktop(std::string password) = 0;
  virtual base::Status Close() = 0;
  virtual base::Status ResizeAllocation(int64_t gigabytes) = 0;
  virtual base::Result<app::Quote> QuoteStorage(std::string path) = 0;
  virtual base::Result<app::Quote> RequoteStorage(std::string token, bool until_deleted) = 0;
  virtual base::Result<base::Bytes> CatalogBackup() = 0;
  virtual base::Status ImportCatalog(std::string path) = 0;
  virtual base::Result<base::Bytes> PublicPeerHints() = 0;
  virtual std::string GetFileTransport() = 0;
  virtual base::Status SetFileTransport(std::string route) = 0;
  virtual base::Status CancelQueuedTransfer(std::string id) = 0;
  virtual base::Result<app::State> CreateTestNetwork(std::string password, int64_t gigabytes) = 0;
  virtual base::Result<app::State> JoinTestNetwork(std::string invitation) = 0;
  virtual base::Result<base::Bytes> NetworkInvite() = 0;
  virtual base::Result<app::State> ImportTestStarter(std::string path) = 0;
  virtual base::Result<std::string> DeleteFile(std::string file_id) = 0;
  virtual base::Result<std::string> ClaimWelcomeBonus() = 0;
  virtual base::Result<app::ParcelQuote> PrepareParcel(std::string recipient, std::string text,
                                                       std::string attachment,
                                                       std::string gift) = 0;
  virtual base::Result<app::SendResult> PayParcel(std::string token) = 0;
  virtual base::Result<std::vector<app::OutboxItem>> ParcelOutbox() = 0;
  // A step's status, or its failure when it has one.
  virtual base::Result<std::string> RetryParcel(std::string id) = 0;
  virtual base::Result<std::string> RecallParcel(std::string id) = 0;
  virtual base::Status DeleteOutboxParcel(std::string id) = 0;
  virtual base::Result<std::vector<chainnet::InboxItem>> ParcelInbox() = 0;
  virtual base::Result<app::ParcelPreview> ReadParcel(std::string id) = 0;
  virtual base::Status SaveParcelAttachment(std::string id, std::string destination) = 0;
  virtual base::Status DeleteInboxParcel(std::string id) = 0;
  virtual std::string MonitorStatus() = 0;
  // Takes the bytes; the caller wipes its copy afterwards.
  virtual base::Status ImportMonitor(const base::Bytes& profile) = 0;
  virtual base::Status RemoveMonitor() = 0;
  virtual base::Result<app::FileSummary> Upload(std::string token) = 0;
  virtual base::Result<std::string> RetryStorage(std::string file_id) = 0;
  virtual base::Result<std::string> FileName(std::string file_id) = 0;
  virtual base::Status DownloadTo(std::string file_id, std::string destination) = 0;
  virtual base::Result<app::SendResult> Send(std::string to, std::string amount) = 0;
  virtual base::Result<ledger::PriceGovernance> GetPriceGovernance() = 0;
  virtual base::Result<std::string> VoteStoragePrice(std::string price, int64_t window_start) = 0;
};

// The operations of a real service, run on event-loop threads of their own
// that outlive every task the service starts.
std::unique_ptr<Operations> ServiceOperations(std::unique_ptr<app::Service> service);

enum class ArgKind { kText, kWhole, kFlag };

struct MethodShape {
  std::string_view name;
  std::vector<ArgKind> args;
};

class App {
 public:
  // What building the service gave: a service, a failure, or (wrongly) neither.
  App(std::unique_ptr<Operations> service, std::optional<base::Error> startup_err,
      localfs::FileSystem* fs = nullptr);
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The window's hooks.
  void Startup(webview::WindowContext& ctx);
  void Shutdown();

  // Dialogs from somewhere other than the window (tests, the loopback host).
  void UseDialogs(webview::DialogProvider* dialogs) { dialogs_ = dialogs; }
  webview::WindowContext* Window() const { return ctx_; }
  Operations* Service() const { return service_.get(); }

  base::Status Ready() const;
  // The chosen path, empty when cancelled; a failure of the dialog as it came.
  base::Result<std::string> OpenLocalFile(std::string title,
                                          std::vector<webview::FileFilter> filters);

  // Adds every method of the table.
  base::Status Bind(webview::Bindings& b);
  // The names and argument kinds of the table, in its order.
  static std::vector<MethodShape> Shapes();

  // The methods, after their arguments were checked.
  struct Calls;

 private:
  base::Result<std::string> saveFile(std::string title, std::string default_name);
  base::Result<std::string> saveNew(base::Result<base::Bytes> bytes, std::string title,
                                    std::string default_name, std::string_view on_cancel);

  class ContextDialogs final : public webview::DialogProvider {
   public:
    webview::WindowContext* ctx = nullptr;
    base::Result<std::string> OpenFile(const webview::OpenFileRequest& r) override {
      return ctx->OpenFile(r);
    }
    base::Result<std::string> SaveFile(const webview::SaveFileRequest& r) override {
      return ctx->SaveFile(r);
    }
  };

  const std::unique_ptr<Operations> service_;
  const std::optional<base::Error> startup_err_;
  localfs::FileSystem& fs_;
  webview::WindowContext* ctx_ = nullptr;
  ContextDialogs window_dialogs_;
  webview::DialogProvider* dialogs_ = nullptr;
};

}  // namespace ekv::desktop
