/*
 * Exposes the desktop operations to the web page as named calls that take JSON arguments and give
 * JSON answers. One static table pairs each name and its argument kinds with a handler, and both
 * Bind and Shapes read that table. A bound call first has its arguments checked, then the
 * readiness of the app unless its row says otherwise, and only then reaches its handler, which
 * forwards to the service and encodes the result. Handlers that need a file ask for a path through
 * the dialogs set up by Startup, where an empty path means the user cancelled.
 */
#include "desktop/app/app.hpp"

#include <filesystem>
#include <functional>
#include <utility>

#include "localfs/localfs.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/json/json.hpp"

namespace ekv::desktop {

using base::Result;
using base::Status;
using json::Raw;
using webview::Args;

namespace {

// Turns a value into JSON text and marks it as finished JSON. If encoding fails, the caller gets
// that error instead of an answer.
template <class T>
Result<Raw> encoded(const T& v) {
  std::string text = EKV_TRY(json::Encode(v));
  return Raw{std::move(text)};
}

// A bare string is not valid JSON, so it goes through the encoder for its quotes and escapes.
Result<Raw> text(std::string_view s) { return encoded(std::string(s)); }

// The wording completes the "argument N must be ..." message in check.
const char* kindName(ArgKind k) {
  switch (k) {
    case ArgKind::kText:
      return "a text";
    case ArgKind::kWhole:
      return "a whole number";
    case ArgKind::kFlag:
      return "true or false";
  }
  return "?";
}

// Decides whether a JSON value may be passed for an argument kind. For kWhole it also demands that
// AsInt yields a value, because n() later dereferences that result without looking.
bool fits(ArgKind k, const json::Value& v) {
  switch (k) {
    case ArgKind::kText:
      return v.kind() == json::Kind::kString;
    case ArgKind::kWhole:
      return v.kind() == json::Kind::kNumber && v.AsInt().has_value();
    case ArgKind::kFlag:
      return v.kind() == json::Kind::kBool;
  }
  return false;
}

}  // namespace

// The handlers and their table. Nested in App, they can use its private members, and as static
// functions of one signature they fit a plain function pointer.
struct App::Calls {
  using Fn = Result<Raw> (*)(App&, const Args&);
  // The rows of the table are filled by position, so the order of these fields matters.
  struct Entry {
    MethodShape shape;
    bool ready = true;  // runs the readiness check first
    Fn fn;
  };

  // t and n check nothing themselves. They rely on check having compared the arguments with the
  // row's shape, so an index used here must exist there with the matching kind.
  static std::string t(const Args& a, size_t i) { return a[i].text(); }
  static int64_t n(const Args& a, size_t i) { return *a[i].AsInt(); }

  static Result<Raw> getState(App& app, const Args&) { return encoded(app.service_->State()); }
  static Result<Raw> generateWallet(App& app, const Args&) {
    return encoded(EKV_TRY(app.service_->GenerateWallet()));
  }
  static Result<Raw> restoreWallet(App& app, const Args& a) {
    return encoded(EKV_TRY(app.service_->RestoreWallet(t(a, 0))));
  }
  static Result<Raw> startNode(App& app, const Args& a) {
    return encoded(EKV_TRY(app.service_->StartNode(t(a, 0), n(a, 1), t(a, 2), t(a, 3))));
  }
  static Result<Raw> unlock(App& app, const Args& a) {
    return encoded(EKV_TRY(app.service_->UnlockDesktop(t(a, 0))));
  }
  // An empty Raw is the answer of calls that have nothing to report beyond success.
  static Result<Raw> shutdownNode(App& app, const Args&) {
    EKV_CHECK(app.service_->Close());
    return Raw{};
  }
  // Answers with the state read after the resize, so the page needs no second call to show it.
  static Result<Raw> resizeAllocation(App& app, const Args& a) {
    EKV_CHECK(app.service_->ResizeAllocation(n(a, 0)));
    return encoded(app.service_->State());
  }
  // Cancelling gives an empty text here, not an error. It does not touch the service, so its row
  // can skip the readiness check.
  static Result<Raw> pickNetworkConfig(App& app, const Args&) {
    return text(EKV_TRY(app.OpenLocalFile("Join a Kestrowin development network",
                                          {{"Network configuration", "*.json"}})));
  }
  static Result<Raw> chooseUpload(App& app, const Args&) {
    std::string path = EKV_TRY(app.OpenLocalFile("Choose a file to encrypt and store", {}));
    // Here cancelling is an error, since without a path there is nothing to quote.
    if (path.empty()) return base::Fail("file selection cancelled");
    return encoded(EKV_TRY(app.service_->QuoteStorage(std::move(path))));
  }
  static Result<Raw> quoteDroppedFile(App& app, const Args& a) {
    return encoded(EKV_TRY(app.service_->QuoteStorage(t(a, 0))));
  }
  static Result<Raw> requoteStorage(App& app, const Args& a) {
    return encoded(EKV_TRY(app.service_->RequoteStorage(t(a, 0), a[1].AsBool())));
  }
  // The backup is handed to saveNew as a result that may have failed, and saveNew looks at that
  // before it asks for a path. The last text becomes the error when the user cancels.
  static Result<Raw> backupCatalog(App& app, const Args&) {
    return text(EKV_TRY(app.saveNew(app.service_->CatalogBackup(),
                                    "Back up encrypted file recovery metadata",
                                    "kestrowin-catalog.enc", "backup cancelled")));
  }
  static Result<Raw> importCatalog(App& app, const Args&) {
    std::string path = EKV_TRY(app.OpenLocalFile("Restore an encrypted file catalog",
                                                 {{"Encrypted Kestrowin catalog", "*.enc"}}));
    if (path.empty()) return base::Fail("restore cancelled");
    EKV_CHECK(app.service_->ImportCatalog(std::move(path)));
    return text(kCatalogRestored);
  }
  static Result<Raw> pickParcelAttachment(App& app, const Args&) {
    return text(EKV_TRY(app.OpenLocalFile("Choose attachment (maximum 50 MB)", {})));
  }
  // The empty last argument makes cancelling a success with an empty path, unlike backupCatalog.
  static Result<Raw> exportPeerHints(App& app, const Args&) {
    return text(EKV_TRY(app.saveNew(app.service_->PublicPeerHints(),
                                    "Export this computer's public Tor contact for one year",
                                    "kestrowin-peers.json", {})));
  }

  static Result<Raw> deleteFile(App& app, const Args& a) {
    return text(EKV_TRY(app.service_->DeleteFile(t(a, 0))));
  }
  static Result<Raw> claimWelcomeBonus(App& app, const Args&) {
    return text(EKV_TRY(app.service_->ClaimWelcomeBonus()));
  }

  static Result<Raw> prepareParcel(App& app, const Args& a) {
    return encoded(EKV_TRY(app.service_->PrepareParcel(t(a, 0), t(a, 1), t(a, 2), t(a, 3))));
  }
  static Result<Raw> payParcel(App& app, const Args& a) {
    return encoded(EKV_TRY(app.service_->PayParcel(t(a, 0))));
  }
  static Result<Raw> parcelOutbox(App& app, const Args&) {
    return encoded(EKV_TRY(app.service_->ParcelOutbox()));
  }
  static Result<Raw> retryParcel(App& app, const Args& a) {
    return text(EKV_TRY(app.service_->RetryParcel(t(a, 0))));
  }
  static Result<Raw> recallParcel(App& app, const Args& a) {
    return text(EKV_TRY(app.service_->RecallParcel(t(a, 0))));
  }
  static Result<Raw> deleteOutboxParcel(App& app, const Args& a) {
    EKV_CHECK(app.service_->DeleteOutboxParcel(t(a, 0)));
    return Raw{};
  }
  static Result<Raw> parcelInbox(App& app, const Args&) {
    return encoded(EKV_TRY(app.service_->ParcelInbox()));
  }
  static Result<Raw> readParcel(App& app, const Args& a) {
    return encoded(EKV_TRY(app.service_->ReadParcel(t(a, 0))));
  }
  // The parcel first: one without an attachment opens no dialog.
  static Result<Raw> saveParcelAttachment(App& app, const Args& a) {
    const app::ParcelPreview p = EKV_TRY(app.service_->ReadParcel(t(a, 0)));
    if (p.Name.empty()) return base::Fail("no attachment");
    // filename() keeps only the last part of the attachment's name, so "docs/a.pdf" is suggested
    // as "a.pdf" and folders in it do not steer the dialog.
    std::string path =
        EKV_TRY(app.saveFile("Save verified attachment (never opens automatically)",
                             std::filesystem::path(p.Name).filename().string()));
    // Cancelling returns the empty path as a success, where download reports an error.
    if (path.empty()) return text(path);
    EKV_CHECK(app.service_->SaveParcelAttachment(t(a, 0), path));
    return text(path);
  }
  static Result<Raw> deleteInboxParcel(App& app, const Args& a) {
    EKV_CHECK(app.service_->DeleteInboxParcel(t(a, 0)));
    return Raw{};
  }

  static Result<Raw> monitorStatus(App& app, const Args&) {
    return text(app.service_->MonitorStatus());
  }
  // The status first: a node that cannot be monitored opens no dialog.
  static Result<Raw> importMonitor(App& app, const Args&) {
    if (app.service_->MonitorStatus() == "unsupported") return base::Fail(ErrNoMonitor);
    // Kept as a result rather than passed on at once, because any dialog failure is answered with
    // one fixed text.
    auto path = app.OpenLocalFile("Choose Kestrowin-Server.json exported by your server",
                                  {{"Kestrowin Server profile", "*.json"}});
    if (!path) return base::Fail(std::string(kNoFilePicker));
    // Cancelling changes nothing and gives the same empty answer as a finished import.
    if (path->empty()) return Raw{};
    // The read is bounded by kMonitorProfileLimit, and whatever the cause of a failure the page
    // gets ErrMonitorRead.
    base::Result<base::Bytes> profile = localfs::Read(*path, kMonitorProfileLimit, app.fs_);
    if (!profile) return base::Fail(ErrMonitorRead);
    // Placed before the import so that the guard also covers the return taken when ImportMonitor
    // fails.
    crypto::CleanseOnExit wipe(*profile);
    EKV_CHECK(app.service_->ImportMonitor(*profile));
    return Raw{};
  }
  static Result<Raw> removeMonitor(App& app, const Args&) {
    EKV_CHECK(app.service_->RemoveMonitor());
    return Raw{};
  }

  static Result<Raw> upload(App& app, const Args& a) {
    return encoded(EKV_TRY(app.service_->Upload(t(a, 0))));
  }
  static Result<Raw> retryStorage(App& app, const Args& a) {
    return text(EKV_TRY(app.service_->RetryStorage(t(a, 0))));
  }
  // The name first: a file that cannot be downloaded opens no dialog.
  static Result<Raw> download(App& app, const Args& a) {
    const std::string name = EKV_TRY(app.service_->FileName(t(a, 0)));
    // As with attachments, only the last part of the stored name is suggested. The user's choice
    // decides the real path.
    std::string path = EKV_TRY(app.saveFile("Save a verified decrypted copy",
                                            std::filesystem::path(name).filename().string()));
    if (path.empty()) return base::Fail("download cancelled");
    EKV_CHECK(app.service_->DownloadTo(t(a, 0), path));
    return text(path);
  }
  static Result<Raw> send(App& app, const Args& a) {
    return encoded(EKV_TRY(app.service_->Send(t(a, 0), t(a, 1))));
  }

  static Result<Raw> getFileTransport(App& app, const Args&) {
    return text(app.service_->GetFileTransport());
  }
  static Result<Raw> setFileTransport(App& app, const Args& a) {
    EKV_CHECK(app.service_->SetFileTransport(t(a, 0)));
    return Raw{};
  }

  static Result<Raw> getPriceGovernance(App& app, const Args&) {
    return encoded(EKV_TRY(app.service_->GetPriceGovernance()));
  }
  static Result<Raw> voteStoragePrice(App& app, const Args& a) {
    return text(EKV_TRY(app.service_->VoteStoragePrice(t(a, 0), n(a, 1))));
  }

  static Result<Raw> cancelQueuedTransfer(App& app, const Args& a) {
    EKV_CHECK(app.service_->CancelQueuedTransfer(t(a, 0)));
    return Raw{};
  }

  static Result<Raw> createTestNetwork(App& app, const Args& a) {
    return encoded(EKV_TRY(app.service_->CreateTestNetwork(t(a, 0), n(a, 1))));
  }
  static Result<Raw> joinTestNetwork(App& app, const Args&) {
    std::string path = EKV_TRY(
        app.OpenLocalFile("Open public network invitation", {{"Kestrowin invitation", "*.json"}}));
    // Cancelling is no error: the page gets the current state back, and no invitation is read.
    if (path.empty()) return encoded(app.service_->State());
    base::Bytes invitation = EKV_TRY(localfs::Read(path, kInvitationLimit, app.fs_));
    return encoded(EKV_TRY(app.service_->JoinTestNetwork(std::string(base::AsText(invitation)))));
  }
  static Result<Raw> exportNetworkInvite(App& app, const Args&) {
    return text(EKV_TRY(app.saveNew(app.service_->NetworkInvite(), "Save public network invitation",
                                    "kestrowin-network.json", {})));
  }
  static Result<Raw> importTestStarter(App& app, const Args&) {
    auto path = app.OpenLocalFile("Choose private-test-seat.json from the Mac M2 kit",
                                  {{"Mac test starter", "*.json"}});
    // A failed dialog gives the fixed text, as in importMonitor, while a cancelled one gives the
    // current state.
    if (!path) return base::Fail(std::string(kNoFilePicker));
    if (path->empty()) return encoded(app.service_->State());
    return encoded(EKV_TRY(app.service_->ImportTestStarter(std::move(*path))));
  }

  // The methods of this build. The others enter as their operations land;
  // until then the page answers for them itself.
  static const std::vector<Entry>& table() {
    using enum ArgKind;
    // Built on the first call and kept until the program ends. Bind stores pointers to these rows,
    // so the vector must not change afterwards. Each row's kinds must cover what its handler
    // reads: voteStoragePrice uses t(a, 0) and n(a, 1), hence kText, kWhole.
    static const std::vector<Entry> entries = {
        {{"GetState", {}}, true, getState},
        {{"GenerateWallet", {}}, true, generateWallet},
        {{"RestoreWallet", {kText}}, true, restoreWallet},
        {{"StartNode", {kText, kWhole, kText, kText}}, true, startNode},
        {{"Unlock", {kText}}, true, unlock},
        {{"ShutdownNode", {}}, true, shutdownNode},
        {{"ResizeAllocation", {kWhole}}, true, resizeAllocation},
        {{"PickNetworkConfig", {}}, false, pickNetworkConfig},
        {{"ChooseUpload", {}}, true, chooseUpload},
        {{"QuoteDroppedFile", {kText}}, true, quoteDroppedFile},
        {{"RequoteStorage", {kText, kFlag}}, true, requoteStorage},
        {{"BackupCatalog", {}}, true, backupCatalog},
        {{"ImportCatalog", {}}, true, importCatalog},
        {{"PickParcelAttachment", {}}, true, pickParcelAttachment},
        {{"ExportPeerHints", {}}, true, exportPeerHints},
        {{"GetFileTransport", {}}, true, getFileTransport},
        {{"SetFileTransport", {kText}}, true, setFileTransport},
        {{"CancelQueuedTransfer", {kText}}, true, cancelQueuedTransfer},
        {{"CreateTestNetwork", {kText, kWhole}}, true, createTestNetwork},
        {{"JoinTestNetwork", {}}, true, joinTestNetwork},
        {{"ExportNetworkInvite", {}}, true, exportNetworkInvite},
        {{"ImportTestStarter", {}}, true, importTestStarter},
        {{"DeleteFile", {kText}}, true, deleteFile},
        {{"ClaimWelcomeBonus", {}}, true, claimWelcomeBonus},
        {{"PrepareParcel", {kText, kText, kText, kText}}, true, prepareParcel},
        {{"PayParcel", {kText}}, true, payParcel},
        {{"ParcelOutbox", {}}, true, parcelOutbox},
        {{"RetryParcel", {kText}}, true, retryParcel},
        {{"RecallParcel", {kText}}, true, recallParcel},
        {{"DeleteOutboxParcel", {kText}}, true, deleteOutboxParcel},
        {{"ParcelInbox", {}}, true, parcelInbox},
        {{"ReadParcel", {kText}}, true, readParcel},
        {{"SaveParcelAttachment", {kText}}, true, saveParcelAttachment},
        {{"DeleteInboxParcel", {kText}}, true, deleteInboxParcel},
        {{"MonitorStatus", {}}, true, monitorStatus},
        {{"ImportMonitor", {}}, true, importMonitor},
        {{"RemoveMonitor", {}}, true, removeMonitor},
        {{"Upload", {kText}}, true, upload},
        {{"RetryStorage", {kText}}, true, retryStorage},
        {{"Download", {kText}}, true, download},
        {{"Send", {kText, kText}}, true, send},
        {{"GetPriceGovernance", {}}, true, getPriceGovernance},
        {{"VoteStoragePrice", {kText, kWhole}}, true, voteStoragePrice},
    };
    return entries;
  }

  // Compares a call's arguments with its shape. The count comes first, since the loop below
  // indexes both lists with the same i.
  static Status check(const MethodShape& shape, const Args& a) {
    if (a.size() != shape.args.size()) {
      // The name is printed by length, so it need not end in a null character.
      return base::Fail(base::Sprintf("%.*s takes %zu arguments, not %zu",
                                      static_cast<int>(shape.name.size()), shape.name.data(),
                                      shape.args.size(), a.size()));
    }
    for (size_t i = 0; i < a.size(); ++i) {
      if (!fits(shape.args[i], a[i])) {
        // Arguments are counted from 1 for the reader: a text as the second argument of StartNode
        // gives "StartNode: argument 2 must be a whole number".
        return base::Fail(base::Sprintf("%.*s: argument %zu must be %s",
                                        static_cast<int>(shape.name.size()), shape.name.data(),
                                        i + 1, kindName(shape.args[i])));
      }
    }
    return base::Ok();
  }
};

// A startup error does not prevent construction. It is kept, and Ready returns it to the calls
// that ask. A null fs selects localfs::Os().
App::App(std::unique_ptr<Operations> service, std::optional<base::Error> startup_err,
         localfs::FileSystem* fs)
    : service_(std::move(service)),
      startup_err_(std::move(startup_err)),
      fs_(fs != nullptr ? *fs : localfs::Os()) {}

// Must run before a dialog can open, unless dialogs_ was already set; one that was set stays in
// use. The context is kept by pointer, so it has to outlive its use here.
void App::Startup(webview::WindowContext& ctx) {
  ctx_ = &ctx;
  window_dialogs_.ctx = &ctx;
  if (dialogs_ == nullptr) dialogs_ = &window_dialogs_;
}

// There may be no service after a failed start. The result of closing is dropped, as this method
// has no way to return it.
void App::Shutdown() {
  if (service_) (void)service_->Close();
}

// The startup error goes first because it names the cause, while ErrNotInitialized says only that
// there is no service.
Status App::Ready() const {
  if (startup_err_) return base::Fail(*startup_err_);
  if (!service_) return base::Fail(ErrNotInitialized);
  return base::Ok();
}

// Without dialogs, as before Startup, this fails with ErrNoWindow rather than using a null
// pointer.
Result<std::string> App::OpenLocalFile(std::string title,
                                       std::vector<webview::FileFilter> filters) {
  if (dialogs_ == nullptr) return base::Fail(ErrNoWindow);
  return dialogs_->OpenFile({std::move(title), std::move(filters)});
}

Result<std::string> App::saveFile(std::string title, std::string default_name) {
  if (dialogs_ == nullptr) return base::Fail(ErrNoWindow);
  return dialogs_->SaveFile({std::move(title), std::move(default_name), {}});
}

// Bytes first: a service that cannot give them opens no dialog.
Result<std::string> App::saveNew(Result<base::Bytes> bytes, std::string title,
                                 std::string default_name, std::string_view on_cancel) {
  if (!bytes) return base::Fail(bytes.error());
  std::string path = EKV_TRY(saveFile(std::move(title), std::move(default_name)));
  // An empty path means cancelled. With a text in on_cancel that becomes the error; without one
  // the empty path is returned as a success, and in both cases nothing is written.
  if (path.empty()) {
    if (!on_cancel.empty()) return base::Fail(std::string(on_cancel));
    return path;
  }
  EKV_CHECK(localfs::WriteNew(path, *bytes, fs_));
  return path;
}

// Registers one function per table row and stops at the first that Add refuses, leaving the
// earlier ones registered.
Status App::Bind(webview::Bindings& b) {
  for (const Calls::Entry& e : Calls::table()) {
    // The functions capture this pointer by value, and it stays valid because the table is static.
    // They also capture the App, which must therefore outlive the bindings' calls.
    const Calls::Entry* entry = &e;
    EKV_CHECK(b.Add(std::string(e.shape.name), [this, entry](const Args& a) -> Result<Raw> {
      // The shape check has to come before the handler, which reads its arguments unchecked. As it
      // also precedes the readiness check, a badly formed call is reported as such even when the
      // app is not ready.
      EKV_CHECK(Calls::check(entry->shape, a));
      if (entry->ready) EKV_CHECK(Ready());
      return entry->fn(*this, a);
    }));
  }
  return base::Ok();
}

// Copies the shapes from the table Bind uses, so the list cannot differ from what is registered
// when Bind succeeds.
std::vector<MethodShape> App::Shapes() {
  std::vector<MethodShape> out;
  for (const Calls::Entry& e : Calls::table()) out.push_back(e.shape);
  return out;
}

}  // namespace ekv::desktop
