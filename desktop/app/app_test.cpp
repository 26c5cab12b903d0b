/*
 * Checks the page's method table from the outside: calls go by name through real bindings into an
 * App whose node service and dialogs are test doubles that record what reached them. The fake
 * service and the scripted dialogs are set up first, the call is made, then the recorded calls,
 * the recorded dialogs and the answer's JSON text are compared. That lets a test prove what did
 * not happen as well, such as a dialog opened before a failed check or an operation run after a
 * cancel. The tests of saving, the invitation and the monitor profile also use real files in
 * temporary folders, and the last test puts a real service behind the same table.
 */
#include "desktop/app/app.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "app/lifecycle/testing.hpp"
#include "localfs/fault_fs.hpp"
#include "platform/json/json.hpp"

namespace ekv::desktop {
namespace {

using base::Result;
using json::Raw;
using webview::Args;

// What the page may call in this build, written out here rather than read
// from the table under test.
struct Shape {
  std::string name;
  // The letters stand in argument order, so their count is also the number of arguments: "tntt" is
  // text, a whole number, then two texts.
  std::string kinds;  // one letter per argument: t text, n whole number, b boolean
};
// A method added to or taken from the table must change here too, or the first test fails. The
// letters feed valueOf and wrongValuesFor, so a wrong letter makes a good call look bad and the
// reverse.
const std::vector<Shape> kMethods = {
    {"GetState", ""},
    {"GenerateWallet", ""},
    {"RestoreWallet", "t"},
    {"StartNode", "tntt"},
    {"Unlock", "t"},
    {"ShutdownNode", ""},
    {"ResizeAllocation", "n"},
    {"PickNetworkConfig", ""},
    {"ChooseUpload", ""},
    {"QuoteDroppedFile", "t"},
    {"RequoteStorage", "tb"},
    {"BackupCatalog", ""},
    {"ImportCatalog", ""},
    {"PickParcelAttachment", ""},
    {"ExportPeerHints", ""},
    {"GetFileTransport", ""},
    {"SetFileTransport", "t"},
    {"CancelQueuedTransfer", "t"},
    {"CreateTestNetwork", "tn"},
    {"JoinTestNetwork", ""},
    {"ExportNetworkInvite", ""},
    {"ImportTestStarter", ""},
    {"DeleteFile", "t"},
    {"ClaimWelcomeBonus", ""},
    {"PrepareParcel", "tttt"},
    {"PayParcel", "t"},
    {"ParcelOutbox", ""},
    {"RetryParcel", "t"},
    {"RecallParcel", "t"},
    {"DeleteOutboxParcel", "t"},
    {"ParcelInbox", ""},
    {"ReadParcel", "t"},
    {"SaveParcelAttachment", "t"},
    {"DeleteInboxParcel", "t"},
    {"MonitorStatus", ""},
    {"ImportMonitor", ""},
    {"RemoveMonitor", ""},
    {"Upload", "t"},
    {"RetryStorage", "t"},
    {"Download", "t"},
    {"Send", "tt"},
    {"GetPriceGovernance", ""},
    {"VoteStoragePrice", "tn"},
};

// Records every operation; answers what the test set.
class FakeService final : public Operations {
 public:
  // Guards calls alone. The concurrency test has two calls inside the service at once, both
  // appending. The other fields are plain settings a test changes while no call is running.
  std::mutex mu;
  std::vector<std::string> calls;
  // State, GetFileTransport and MonitorStatus answer as usual even when this is set, because their
  // return types have no room for a failure.
  std::optional<base::Error> fail;  // every operation's failure when set
  // What CatalogBackup, PublicPeerHints and NetworkInvite give. The save test changes it between
  // two writes to tell which bytes ended up in the file.
  base::Bytes bytes = base::ToBytes("sealed bytes");
  // Holds ImportCatalog until released.
  std::promise<void> release;
  // Must stay declared after release: members are initialised in declaration order, and this one
  // takes its future from the promise. A shared future can be waited on more than once, and it
  // stays ready after the one set_value.
  std::shared_future<void> released = release.get_future().share();
  // Read without the lock, so it has to be set before the call that should block is started on
  // another thread.
  bool hold = false;

  // Gives a copy made under the lock, so a test can search it while another thread is still adding
  // calls.
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }

  // The screen "network" is what the concurrency test looks for in the answer. Methods that end by
  // asking for the current state also show up as "State" in the calls.
  app::State State() override {
    note("State");
    app::State s;
    s.screen = "network";
    return s;
  }
  Result<app::WalletPreview> GenerateWallet() override {
    // Noted before the failure is considered, here and in the operations below, so a call that
    // fails is still recorded as having arrived.
    note("GenerateWallet");
    // Leaves with the set failure, if there is one; the made-up answer below is given only when
    // fail is empty.
    EKV_CHECK(failure());
    return app::WalletPreview{"one two", "addr"};
  }
  Result<app::WalletPreview> RestoreWallet(std::string phrase) override {
    note("RestoreWallet(" + phrase + ")");
    EKV_CHECK(failure());
    return app::WalletPreview{phrase, "addr"};
  }
  Result<app::State> StartNode(std::string password, int64_t gb, std::string bootstrap,
                               std::string network_file) override {
    // Arguments are joined by commas with nothing in place of an empty text: ("pw", 12, "", "") is
    // recorded as "StartNode(pw,12,,)". A swap or a dropped argument therefore changes the
    // recorded string.
    note("StartNode(" + password + "," + std::to_string(gb) + "," + bootstrap + "," + network_file +
         ")");
    EKV_CHECK(failure());
    app::State s;
    s.screen = "dashboard";
    return s;
  }
  Result<app::State> UnlockDesktop(std::string password) override {
    note("UnlockDesktop(" + password + ")");
    EKV_CHECK(failure());
    app::State s;
    s.starting = true;
    return s;
  }
  // Reached through the page's ShutdownNode; the names of table and service differ here, as with
  // Unlock and UnlockDesktop.
  base::Status Close() override {
    note("Close");
    return failure();
  }
  base::Status ResizeAllocation(int64_t gb) override {
    note("ResizeAllocation(" + std::to_string(gb) + ")");
    return failure();
  }
  Result<app::Quote> QuoteStorage(std::string path) override {
    note("QuoteStorage(" + path + ")");
    EKV_CHECK(failure());
    return app::Quote{.Token = "tok", .Name = "a.txt"};
  }
  Result<app::Quote> RequoteStorage(std::string token, bool until_deleted) override {
    note("RequoteStorage(" + token + "," + (until_deleted ? "true" : "false") + ")");
    EKV_CHECK(failure());
    // Gives the flag back in the quote and a token other than "tok", so the answer can be told
    // from that of QuoteStorage.
    return app::Quote{.UntilDeleted = until_deleted, .Token = "tok2"};
  }
  Result<base::Bytes> CatalogBackup() override {
    note("CatalogBackup");
    EKV_CHECK(failure());
    return bytes;
  }
  base::Status ImportCatalog(std::string path) override {
    // The note comes before the wait, since the concurrency test watches the calls to learn that
    // this one is inside. It also has let go of the lock by then; waiting with the lock held would
    // block State's own note.
    note("ImportCatalog(" + path + ")");
    if (hold) released.wait();
    return failure();
  }
  Result<base::Bytes> PublicPeerHints() override {
    note("PublicPeerHints");
    EKV_CHECK(failure());
    return bytes;
  }
  std::string GetFileTransport() override {
    note("GetFileTransport");
    return "auto";
  }
  base::Status SetFileTransport(std::string route) override {
    note("SetFileTransport(" + route + ")");
    return failure();
  }
  base::Status CancelQueuedTransfer(std::string id) override {
    note("CancelQueuedTransfer(" + id + ")");
    return failure();
  }
  Result<app::State> CreateTestNetwork(std::string password, int64_t gb) override {
    note("CreateTestNetwork(" + password + "," + std::to_string(gb) + ")");
    EKV_CHECK(failure());
    return app::State{};
  }
  Result<app::State> JoinTestNetwork(std::string invitation) override {
    note("JoinTestNetwork(" + invitation + ")");
    EKV_CHECK(failure());
    return app::State{};
  }
  Result<base::Bytes> NetworkInvite() override {
    note("NetworkInvite");
    EKV_CHECK(failure());
    return bytes;
  }
  Result<app::State> ImportTestStarter(std::string path) override {
    note("ImportTestStarter(" + path + ")");
    EKV_CHECK(failure());
    return app::State{};
  }
  Result<std::string> DeleteFile(std::string id) override {
    note("DeleteFile(" + id + ")");
    EKV_CHECK(failure());
    return std::string("Deletion pending");
  }
  Result<std::string> ClaimWelcomeBonus() override {
    note("ClaimWelcomeBonus");
    EKV_CHECK(failure());
    return std::string("claimed");
  }
  Result<app::ParcelQuote> PrepareParcel(std::string to, std::string text, std::string file,
                                         std::string gift) override {
    note("PrepareParcel(" + to + "," + text + "," + file + "," + gift + ")");
    EKV_CHECK(failure());
    return app::ParcelQuote{};
  }
  Result<app::SendResult> PayParcel(std::string token) override {
    note("PayParcel(" + token + ")");
    EKV_CHECK(failure());
    return app::SendResult{.txid = "p1", .status = "Payment saved"};
  }
  Result<std::vector<app::OutboxItem>> ParcelOutbox() override {
    note("ParcelOutbox");
    EKV_CHECK(failure());
    return std::vector<app::OutboxItem>{};
  }
  Result<std::string> RetryParcel(std::string id) override {
    note("RetryParcel(" + id + ")");
    EKV_CHECK(failure());
    return std::string("Delivered");
  }
  Result<std::string> RecallParcel(std::string id) override {
    note("RecallParcel(" + id + ")");
    EKV_CHECK(failure());
    return std::string("Recall pending");
  }
  base::Status DeleteOutboxParcel(std::string id) override {
    note("DeleteOutboxParcel(" + id + ")");
    return failure();
  }
  Result<std::vector<chainnet::InboxItem>> ParcelInbox() override {
    note("ParcelInbox");
    EKV_CHECK(failure());
    return std::vector<chainnet::InboxItem>{};
  }
  // Has a folder in it so that a test can see the proposed file name cut down to "photo.png". An
  // empty text stands for a parcel without an attachment.
  std::string attachment = "inbox/photo.png";
  Result<app::ParcelPreview> ReadParcel(std::string id) override {
    note("ReadParcel(" + id + ")");
    EKV_CHECK(failure());
    app::ParcelPreview p;
    p.Text = "hello";
    p.Name = attachment;
    return p;
  }
  base::Status SaveParcelAttachment(std::string id, std::string to) override {
    note("SaveParcelAttachment(" + id + "," + to + ")");
    return failure();
  }
  base::Status DeleteInboxParcel(std::string id) override {
    note("DeleteInboxParcel(" + id + ")");
    return failure();
  }
  // With "off" ImportMonitor goes on to its dialog; a test sets "unsupported" to have it stop
  // before that.
  std::string monitor = "off";
  std::string MonitorStatus() override {
    note("MonitorStatus");
    return monitor;
  }
  base::Status ImportMonitor(const base::Bytes& profile) override {
    // Records the size and not the content: a profile of 2,048 bytes appears as
    // "ImportMonitor(2048)".
    note("ImportMonitor(" + std::to_string(profile.size()) + ")");
    return failure();
  }
  base::Status RemoveMonitor() override {
    note("RemoveMonitor");
    return failure();
  }
  Result<app::FileSummary> Upload(std::string token) override {
    note("Upload(" + token + ")");
    EKV_CHECK(failure());
    return app::FileSummary{.id = "f1", .name = "a.txt", .status = "Upload pending"};
  }
  Result<std::string> RetryStorage(std::string id) override {
    note("RetryStorage(" + id + ")");
    EKV_CHECK(failure());
    return std::string("Upload resumed");
  }
  Result<std::string> FileName(std::string id) override {
    note("FileName(" + id + ")");
    EKV_CHECK(failure());
    // A stored name with a folder, from which Download is expected to propose "report.pdf".
    return std::string("docs/report.pdf");
  }
  base::Status DownloadTo(std::string id, std::string to) override {
    note("DownloadTo(" + id + "," + to + ")");
    return failure();
  }
  Result<app::SendResult> Send(std::string to, std::string amount) override {
    note("Send(" + to + "," + amount + ")");
    EKV_CHECK(failure());
    return app::SendResult{.txid = "tx1", .status = "Queued locally"};
  }
  Result<ledger::PriceGovernance> GetPriceGovernance() override {
    note("GetPriceGovernance");
    EKV_CHECK(failure());
    ledger::PriceGovernance v;
    v.Status = "Locked";
    v.WindowStartSlot = 12;
    return v;
  }
  Result<std::string> VoteStoragePrice(std::string price, int64_t slot) override {
    note("VoteStoragePrice(" + price + "," + std::to_string(slot) + ")");
    EKV_CHECK(failure());
    return std::string("txid");
  }

 private:
  // The single place where calls grows. The lock is held for the append only, so a blocked
  // operation does not keep others from being recorded.
  void note(std::string c) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(c));
  }
  base::Status failure() {
    // The stored failure is left in place, so each later operation fails with the same text until
    // the test clears it.
    if (fail) return base::Fail(*fail);
    return base::Ok();
  }
};

// Answers dialogs from a queue (a path, "" for cancel, or a failure) and
// records what was asked.
class ScriptedDialogs final : public webview::DialogProvider {
 public:
  // Open dialogs have no default name and are recorded with an empty one.
  struct Asked {
    std::string kind, title, default_name;
    std::vector<std::pair<std::string, std::string>> filters;
  };
  // Held while a dialog is answered. The tests fill answers before a call and read asked after it,
  // without the lock.
  std::mutex mu;
  std::deque<Result<std::string>> answers;
  std::vector<Asked> asked;

  Result<std::string> OpenFile(const webview::OpenFileRequest& r) override {
    return answer({"open", r.title, "", pairs(r.filters)});
  }
  Result<std::string> SaveFile(const webview::SaveFileRequest& r) override {
    return answer({"save", r.title, r.default_name, pairs(r.filters)});
  }

 private:
  // Turns the filters into plain pairs, which can be compared with an expected list in one check.
  static std::vector<std::pair<std::string, std::string>> pairs(
      const std::vector<webview::FileFilter>& f) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& x : f) out.emplace_back(x.name, x.pattern);
    return out;
  }
  Result<std::string> answer(Asked a) {
    std::lock_guard lock(mu);
    // Recorded before the queue is looked at, so a dialog nobody expected still counts in asked.
    asked.push_back(std::move(a));
    // An unplanned dialog fails at once instead of waiting, and its text differs from the ones the
    // tests expect.
    if (answers.empty()) return base::Fail("no scripted answer");
    Result<std::string> r = std::move(answers.front());
    // Answers are used up in the order they were queued, one for each dialog.
    answers.pop_front();
    return r;
  }
};

// One acceptable value for a kind letter; every letter other than 't' and 'n' is taken as a
// boolean.
json::Value valueOf(char kind) {
  switch (kind) {
    case 't':
      return json::Value::String("x");
    case 'n':
      return json::Value::Int(7);
    default:
      return json::Value::Bool(true);
  }
}

// A value of every other kind than the one asked for, and the number
// forms a whole number must refuse.
std::vector<json::Value> wrongValuesFor(char kind) {
  // These three are wrong for each kind. With the additions below, a text or boolean argument gets
  // 5 wrong values and a whole number gets 8.
  std::vector<json::Value> out = {json::Value::Null(), json::Value::Array(), json::Value::Object()};
  // A text that reads like a number must be refused as a number, not converted.
  if (kind != 't') out.push_back(json::Value::String("7"));
  if (kind != 'n') out.push_back(json::Value::Int(1));
  if (kind == 'n') {
    // Number forms have to be given as text, because an integer value could not express them. 7.5
    // has a fraction; 1e3 equals a thousand but is not written as a whole number.
    out.push_back(json::Value::NumberText("7.5"));
    out.push_back(json::Value::NumberText("1e3"));
    // Twenty digits, beyond the largest 64-bit signed value of 9,223,372,036,854,775,807, so it
    // must be refused rather than wrapped or cut off.
    out.push_back(json::Value::NumberText("99999999999999999999"));
  }
  if (kind != 'b') out.push_back(json::Value::Bool(false));
  return out;
}

// An App with its doubles, ready to be called. The order of members matters: they are destroyed in
// reverse, so dialogs outlives app, which keeps a plain pointer to it.
struct Fixture {
  // Borrowed: the App owns the service, so this is valid only as long as app is. It is null when
  // the fixture was made without a service.
  FakeService* service = nullptr;
  ScriptedDialogs dialogs;
  std::unique_ptr<App> app;
  webview::Bindings bindings;

  // The defaults give an App that started well. Passing false with no error builds the case of
  // neither a service nor a failure. A given fs is not owned and must outlive the fixture.
  explicit Fixture(std::optional<base::Error> startup_err = std::nullopt, bool with_service = true,
                   localfs::FileSystem* fs = nullptr) {
    std::unique_ptr<FakeService> s;
    if (with_service) {
      s = std::make_unique<FakeService>();
      // Taken before the move below, after which s no longer holds the service.
      service = s.get();
    }
    app = std::make_unique<App>(std::move(s), std::move(startup_err), fs);
    app->UseDialogs(&dialogs);
    // An EXPECT because the fatal ASSERT forms cannot be used in a constructor.
    EXPECT_TRUE(app->Bind(bindings));
  }
  // Goes in by name, as the page does, so that the argument and start-up checks run before the
  // method itself.
  Result<Raw> call(std::string_view name, Args args = {}) { return bindings.Invoke(name, args); }
};

// The JSON form of a text, quotes included, to compare with a raw answer: Delivered becomes
// "Delivered" with its quotation marks.
std::string jsonText(std::string_view s) { return json::Encode(std::string(s)).value(); }

// Two promises: the bound names are exactly the list above, and a call with a wrong number or kind
// of arguments fails before it reaches the service or a dialog.
TEST(DesktopMethods, TheTableIsTheBuildsMethodListAndCheckedCallsReachNothing) {
  Fixture f;
  std::vector<std::string> want;
  for (const Shape& m : kMethods) want.push_back(m.name);
  std::vector<std::string> got = f.bindings.Names();
  // Both lists are sorted because their order is not compared. A missing, extra or doubled name
  // still makes them differ.
  std::ranges::sort(want);
  std::ranges::sort(got);
  EXPECT_EQ(got, want);
  // Shapes is compared by its count only; the kinds are proved by the calls below.
  ASSERT_EQ(App::Shapes().size(), kMethods.size());

  for (const Shape& m : kMethods) {
    SCOPED_TRACE(m.name);
    Args good;
    for (char k : m.kinds) good.push_back(valueOf(k));
    std::vector<Args> bad;
    // One argument too few. A method without arguments is skipped, since there is no last element
    // to leave out.
    if (!good.empty()) bad.push_back(Args(good.begin(), good.end() - 1));
    Args more = good;
    // One argument too many; for a method without arguments this is its one bad call.
    more.push_back(json::Value::String("extra"));
    bad.push_back(more);
    // One position is spoiled at a time while the others stay good, so a refusal can only come
    // from that argument. StartNode, "tntt", gets 5 + 8 + 5 + 5 such calls, and 25 bad calls with
    // the two of wrong length.
    for (size_t i = 0; i < good.size(); ++i) {
      for (const json::Value& wrong : wrongValuesFor(m.kinds[i])) {
        Args a = good;
        a[i] = wrong;
        bad.push_back(a);
      }
    }
    for (const Args& a : bad) {
      auto r = f.call(m.name, a);
      ASSERT_FALSE(r) << json::Encode(a).value();
    }
    // The fixture is shared by all methods, so a call that slipped through also fails this check
    // for those after it; the first method named in the output is the one to look at.
    EXPECT_TRUE(f.service->Calls().empty());
    EXPECT_TRUE(f.dialogs.asked.empty());
  }
}

// The successful path: good arguments and a chosen path lead to exactly the expected operations,
// in order, and to the expected answer.
TEST(DesktopMethods, EachForwardsItsArgumentsToItsOperation) {
  struct Case {
    std::string method;
    Args args;
    std::vector<Result<std::string>> dialog;  // answers queued first
    std::vector<std::string> calls;           // what reached the service
    std::string value;                        // the answer's JSON, checked when not empty
  };
  const std::string phrase = "alpha beta";
  // Rows with more than one call pin an order: Download needs the name before it can ask where to
  // save, and ResizeAllocation is followed by State to answer with the new state. The saving
  // methods, JoinTestNetwork and ImportMonitor are left to tests of their own that use real files.
  const std::vector<Case> cases = {
      {"GetState", {}, {}, {"State"}, ""},
      {"GenerateWallet", {}, {}, {"GenerateWallet"}, R"({"mnemonic":"one two","address":"addr"})"},
      {"RestoreWallet", {json::Value::String(phrase)}, {}, {"RestoreWallet(alpha beta)"}, ""},
      {"StartNode",
       {json::Value::String("pw"), json::Value::Int(12), json::Value::String(""),
        json::Value::String("")},
       {},
       {"StartNode(pw,12,,)"},
       ""},
      {"Unlock", {json::Value::String("pw")}, {}, {"UnlockDesktop(pw)"}, ""},
      {"ShutdownNode", {}, {}, {"Close"}, ""},
      {"ResizeAllocation", {json::Value::Int(40)}, {}, {"ResizeAllocation(40)", "State"}, ""},
      {"ChooseUpload", {}, {std::string("/d/a.txt")}, {"QuoteStorage(/d/a.txt)"}, ""},
      {"QuoteDroppedFile", {json::Value::String("/drop/b")}, {}, {"QuoteStorage(/drop/b)"}, ""},
      {"RequoteStorage",
       {json::Value::String("tok"), json::Value::Bool(true)},
       {},
       {"RequoteStorage(tok,true)"},
       ""},
      {"ImportCatalog",
       {},
       {std::string("/d/c.enc")},
       {"ImportCatalog(/d/c.enc)"},
       jsonText("Encrypted recovery catalog restored.")},
      {"PickNetworkConfig", {}, {std::string("/d/n.json")}, {}, jsonText("/d/n.json")},
      {"PickParcelAttachment", {}, {std::string("/d/p.bin")}, {}, jsonText("/d/p.bin")},
      {"GetFileTransport", {}, {}, {"GetFileTransport"}, jsonText("auto")},
      {"SetFileTransport", {json::Value::String("relay")}, {}, {"SetFileTransport(relay)"}, ""},
      {"CancelQueuedTransfer", {json::Value::String("q1")}, {}, {"CancelQueuedTransfer(q1)"}, ""},
      {"CreateTestNetwork",
       {json::Value::String("pw"), json::Value::Int(20)},
       {},
       {"CreateTestNetwork(pw,20)"},
       ""},
      {"ImportTestStarter",
       {},
       {std::string("/kit/seat.json")},
       {"ImportTestStarter(/kit/seat.json)"},
       ""},
      {"Upload", {json::Value::String("tok")}, {}, {"Upload(tok)"}, ""},
      {"RetryStorage",
       {json::Value::String("f1")},
       {},
       {"RetryStorage(f1)"},
       jsonText("Upload resumed")},
      {"Download",
       {json::Value::String("f1")},
       {std::string("/d/report.pdf")},
       {"FileName(f1)", "DownloadTo(f1,/d/report.pdf)"},
       jsonText("/d/report.pdf")},
      {"Send",
       {json::Value::String("ekv1x"), json::Value::String("0.5")},
       {},
       {"Send(ekv1x,0.5)"},
       R"({"txid":"tx1","status":"Queued locally"})"},
      {"DeleteFile", {json::Value::String("f1")}, {}, {"DeleteFile(f1)"}, jsonText("Deletion pending")},
      {"ClaimWelcomeBonus", {}, {}, {"ClaimWelcomeBonus"}, jsonText("claimed")},
      {"PrepareParcel",
       {json::Value::String("ekv1x"), json::Value::String("hi"), json::Value::String(""),
        json::Value::String("0")},
       {},
       {"PrepareParcel(ekv1x,hi,,0)"},
       ""},
      {"PayParcel",
       {json::Value::String("q1")},
       {},
       {"PayParcel(q1)"},
       R"({"txid":"p1","status":"Payment saved"})"},
      {"ParcelOutbox", {}, {}, {"ParcelOutbox"}, ""},
      {"RetryParcel", {json::Value::String("p1")}, {}, {"RetryParcel(p1)"}, jsonText("Delivered")},
      {"RecallParcel",
       {json::Value::String("p1")},
       {},
       {"RecallParcel(p1)"},
       jsonText("Recall pending")},
      {"DeleteOutboxParcel", {json::Value::String("p1")}, {}, {"DeleteOutboxParcel(p1)"}, ""},
      {"ParcelInbox", {}, {}, {"ParcelInbox"}, ""},
      {"ReadParcel", {json::Value::String("p2")}, {}, {"ReadParcel(p2)"}, ""},
      {"SaveParcelAttachment",
       {json::Value::String("p2")},
       {std::string("/d/photo.png")},
       {"ReadParcel(p2)", "SaveParcelAttachment(p2,/d/photo.png)"},
       jsonText("/d/photo.png")},
      {"DeleteInboxParcel", {json::Value::String("p2")}, {}, {"DeleteInboxParcel(p2)"}, ""},
      {"GetPriceGovernance", {}, {}, {"GetPriceGovernance"}, ""},
      {"VoteStoragePrice",
       {json::Value::String("0.55"), json::Value::Int(12)},
       {},
       {"VoteStoragePrice(0.55,12)"},
       jsonText("txid")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    // A new fixture for each row, so the calls and dialogs recorded are those of this method
    // alone.
    Fixture f;
    for (const auto& d : c.dialog) f.dialogs.answers.push_back(d);
    auto r = f.call(c.method, c.args);
    // The text after << is evaluated only when the check fails, so error() is not asked of a
    // successful result.
    ASSERT_TRUE(r) << r.error().Message();
    // Compares the whole list, so an additional call or a different order fails as well as a
    // missing one.
    EXPECT_EQ(f.service->Calls(), c.calls);
    if (!c.value.empty()) {
      EXPECT_EQ(r->text, c.value);
    }
    // Every queued answer was used, and a method without one opened no dialog.
    EXPECT_EQ(f.dialogs.asked.size(), c.dialog.size());
  }
  // No value for a method with only a failure; the service's failure text unchanged.
  Fixture f;
  auto none = f.call("ShutdownNode");
  ASSERT_TRUE(none);
  // The text is empty, which is different from a JSON null or an empty JSON string.
  EXPECT_EQ(none->text, "");
  // Set only now, after the successful call. The quotation marks in it would reveal a text that
  // was escaped or wrapped on its way out.
  f.service->fail = base::Error("node is already running: \"x\"");
  auto failed = f.call("StartNode", {json::Value::String("pw"), json::Value::Int(5),
                                     json::Value::String(""), json::Value::String("")});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "node is already running: \"x\"");
}

// The start-up outcome is decided before anything else is touched. PickNetworkConfig is the
// exception because it only returns a chosen path and needs no service.
TEST(DesktopReadiness, AStartupFailureAnswersEveryMethodButPickNetworkConfig) {
  struct Case {
    std::optional<base::Error> err;
    bool with_service;
    std::string text;
  };
  // The last row has neither a service nor a failure, for which the App supplies a text of its
  // own.
  const std::vector<Case> cases = {
      {base::Error("Kestrowin 1.0.0 needs kestrowin-public.json"), false,
       "Kestrowin 1.0.0 needs kestrowin-public.json"},
      // Both kept as they came: the failure wins over a service.
      {base::Error("incompatible launch profile"), true, "incompatible launch profile"},
      {std::nullopt, false, "application initialization failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Fixture f(c.err, c.with_service);
    for (const Shape& m : kMethods) {
      if (m.name == "PickNetworkConfig") continue;
      SCOPED_TRACE(m.name);
      Args a;
      // The arguments are good ones, so the refusal can come only from the start-up outcome and
      // not from the argument check.
      for (char k : m.kinds) a.push_back(valueOf(k));
      auto r = f.call(m.name, a);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.text);
    }
    EXPECT_TRUE(f.dialogs.asked.empty());
    if (f.service != nullptr) {
      EXPECT_TRUE(f.service->Calls().empty());
    }

    // Queued after the loop, so the check above has already shown that none of the refused methods
    // opened a dialog.
    f.dialogs.answers.push_back(std::string("/net/dev.json"));
    auto picked = f.call("PickNetworkConfig");
    ASSERT_TRUE(picked) << picked.error().Message();
    EXPECT_EQ(picked->text, jsonText("/net/dev.json"));
    ASSERT_EQ(f.dialogs.asked.size(), 1u);
    EXPECT_EQ(f.dialogs.asked[0].title, "Join a Kestrowin development network");
  }
}

// The status first: no dialog where the node cannot be monitored; the read is
// bounded at 2,048 bytes and any read failure has one text.
TEST(DesktopDialogs, ImportMonitorChecksTheStatusAndBoundsTheRead) {
  localfs::testing::TempDir dir("ekv-monitor-profile");
  // One file of exactly the allowed size and one a single byte larger, so a bound that is off by
  // one is caught. The sizes are written out, not taken from kMonitorProfileLimit, so a changed
  // limit fails here.
  const std::string fits = dir.path() + "/fits.json", over = dir.path() + "/over.json";
  ASSERT_TRUE(localfs::WriteNew(fits, base::Bytes(2'048, 'x')));
  ASSERT_TRUE(localfs::WriteNew(over, base::Bytes(2'049, 'x')));
  {
    Fixture f;
    // With this status the method must stop after asking for it, even though no answer is queued
    // for a dialog.
    f.service->monitor = "unsupported";
    auto r = f.call("ImportMonitor");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "monitoring requires an active test validator");
    EXPECT_TRUE(f.dialogs.asked.empty());
  }
  struct Case {
    Result<std::string> answer;
    std::vector<std::string> calls;
    std::string error;  // empty: success
  };
  // In order: a profile that fits is handed on; one too large and one that does not exist give the
  // same text; a cancel succeeds without importing; a failed dialog gives the window's own text,
  // not the portal's.
  const Case cases[] = {
      {fits, {"MonitorStatus", "ImportMonitor(2048)"}, ""},
      {over, {"MonitorStatus"}, "could not read the server profile. Choose Kestrowin-Server.json"},
      {dir.path() + "/none.json",
       {"MonitorStatus"},
       "could not read the server profile. Choose Kestrowin-Server.json"},
      {std::string(), {"MonitorStatus"}, ""},
      {base::Fail("portal: no file chooser"), {"MonitorStatus"}, "could not open the file picker"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer ? *c.answer : c.answer.error().Message());
    Fixture f;
    f.dialogs.answers.push_back(c.answer);
    auto r = f.call("ImportMonitor");
    // MonitorStatus is there in every row, since the status is asked before the dialog.
    // ImportMonitor follows only for the file that fits.
    EXPECT_EQ(f.service->Calls(), c.calls);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().Message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.error);
    }
    // Each row got past the status check and asked exactly once, so a failed read does not open a
    // second dialog.
    ASSERT_EQ(f.dialogs.asked.size(), 1u);
    EXPECT_EQ(f.dialogs.asked[0].title, "Choose Kestrowin-Server.json exported by your server");
  }
}

// A parcel without an attachment opens no dialog; the attachment's last path
// element is the proposed name, and a cancel saves nothing.
TEST(DesktopDialogs, SaveParcelAttachmentAsksForTheParcelFirst) {
  const Args id = {json::Value::String("p2")};
  {
    Fixture f;
    // The parcel has to be read first to find this out, which is why the method can refuse before
    // any dialog.
    f.service->attachment = "";
    auto r = f.call("SaveParcelAttachment", id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "no attachment");
    EXPECT_TRUE(f.dialogs.asked.empty());
  }
  Fixture f;
  // The empty path is a cancel. Here it is a success with an empty text, whereas a cancelled
  // Download is a failure.
  f.dialogs.answers.push_back(std::string());
  auto r = f.call("SaveParcelAttachment", id);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->text, jsonText(""));
  ASSERT_EQ(f.dialogs.asked.size(), 1u);
  EXPECT_EQ(f.dialogs.asked[0].title, "Save verified attachment (never opens automatically)");
  EXPECT_EQ(f.dialogs.asked[0].default_name, "photo.png");
  // Only the read that supplied the name took place; a save after the cancel would add a second
  // entry.
  EXPECT_EQ(f.service->Calls(), std::vector<std::string>{"ReadParcel(p2)"});
}

// The stored name proposes the file's last path element; a file the service
// cannot name opens no dialog.
TEST(DesktopDialogs, DownloadAsksForTheNameFirst) {
  const Args id = {json::Value::String("f1")};
  {
    Fixture f;
    // A cancel again, this time expected to come back as the error "download cancelled".
    f.dialogs.answers.push_back(std::string());
    auto r = f.call("Download", id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "download cancelled");
    ASSERT_EQ(f.dialogs.asked.size(), 1u);
    EXPECT_EQ(f.dialogs.asked[0].kind, "save");
    EXPECT_EQ(f.dialogs.asked[0].title, "Save a verified decrypted copy");
    // Cut from the fake's "docs/report.pdf": the folder part is not proposed.
    EXPECT_EQ(f.dialogs.asked[0].default_name, "report.pdf");
    EXPECT_EQ(f.service->Calls(), std::vector<std::string>{"FileName(f1)"});
  }
  {
    Fixture f;
    // Makes FileName fail. Its text must reach the page unchanged, and since no name is known
    // there is nothing to propose in a dialog.
    f.service->fail = base::Error("file unavailable");
    auto r = f.call("Download", id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "file unavailable");
    EXPECT_TRUE(f.dialogs.asked.empty());
  }
}

// The dialogs of the methods that take no arguments: what each one asks, what a cancel means for
// it, and what a failed dialog gives.
TEST(DesktopDialogs, EachRowAsksItsDialogAndAnswersItsCancel) {
  using Filters = std::vector<std::pair<std::string, std::string>>;
  // One method's expectations for both runs below, the cancelled dialog and the failed one.
  struct Row {
    std::string method, kind, title;
    Filters filters;
    std::string default_name;
    std::string cancel_error;  // empty: the call succeeds with cancel_value
    // The word state is a marker and not an answer. It cannot be mistaken for one, because an
    // answered text would carry JSON quotation marks.
    std::string cancel_value;  // "state": the current state, asked of the service
    // Most rows keep this default, the scripted failure's own text; a row whose method substitutes
    // another text gives it last.
    std::string dialog_error = "portal: no file chooser";  // what a failed dialog gives
  };
  // A cancel has three outcomes, and the page can tell them apart: an error for methods that must
  // have a file, an empty path for those that merely report one, and the current state for those
  // that would have answered with a state.
  const std::vector<Row> rows = {
      {"PickNetworkConfig",
       "open",
       "Join a Kestrowin development network",
       {{"Network configuration", "*.json"}},
       "",
       "",
       jsonText("")},
      {"ChooseUpload",
       "open",
       "Choose a file to encrypt and store",
       {},
       "",
       "file selection cancelled",
       ""},
      {"ImportCatalog",
       "open",
       "Restore an encrypted file catalog",
       {{"Encrypted Kestrowin catalog", "*.enc"}},
       "",
       "restore cancelled",
       ""},
      {"PickParcelAttachment",
       "open",
       "Choose attachment (maximum 50 MB)",
       {},
       "",
       "",
       jsonText("")},
      {"BackupCatalog",
       "save",
       "Back up encrypted file recovery metadata",
       {},
       "kestrowin-catalog.enc",
       "backup cancelled",
       ""},
      {"ExportPeerHints",
       "save",
       "Export this computer's public Tor contact for one year",
       {},
       "kestrowin-peers.json",
       "",
       jsonText("")},
      {"JoinTestNetwork",
       "open",
       "Open public network invitation",
       {{"Kestrowin invitation", "*.json"}},
       "",
       "",
       "state"},
      {"ImportTestStarter",
       "open",
       "Choose private-test-seat.json from the Mac M2 kit",
       {{"Mac test starter", "*.json"}},
       "",
       "",
       "state",
       "could not open the file picker"},
      {"ExportNetworkInvite",
       "save",
       "Save public network invitation",
       {},
       "kestrowin-network.json",
       "",
       jsonText("")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.method);
    {
      Fixture f;
      f.dialogs.answers.push_back(std::string());
      auto r = f.call(row.method);
      // Fatal when it fails, because the next line reads the first entry.
      ASSERT_EQ(f.dialogs.asked.size(), 1u);
      const auto& asked = f.dialogs.asked[0];
      EXPECT_EQ(asked.kind, row.kind);
      EXPECT_EQ(asked.title, row.title);
      EXPECT_EQ(asked.filters, row.filters);
      EXPECT_EQ(asked.default_name, row.default_name);
      if (row.cancel_value == "state") {
        ASSERT_TRUE(r) << r.error().Message();
        // The current state was asked for and nothing else, so a cancelled join or import changed
        // nothing.
        EXPECT_EQ(f.service->Calls(), std::vector<std::string>{"State"});
      } else if (row.cancel_error.empty()) {
        ASSERT_TRUE(r) << r.error().Message();
        EXPECT_EQ(r->text, row.cancel_value);
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().Message(), row.cancel_error);
      }
      // A cancelled open dialog hands the service nothing.
      for (const std::string& c : f.service->Calls()) {
        // The three operations that give bytes are allowed because saving methods fetch their
        // bytes before they ask for a place. State is allowed for the rows that answer with it.
        EXPECT_TRUE(c == "CatalogBackup" || c == "PublicPeerHints" || c == "NetworkInvite" ||
                    c == "State")
            << c;
      }
    }
    {
      // A failure of the dialog itself comes back as it was.
      Fixture f;
      // An error from the dialog is not a cancel: the same methods that succeed on an empty path
      // must fail here.
      f.dialogs.answers.push_back(base::Fail("portal: no file chooser"));
      auto r = f.call(row.method);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), row.dialog_error);
    }
  }
}

// The method reads the file itself and passes on its content, not its path.
TEST(DesktopInvitation, TheChosenFileIsReadWithinItsBoundAndHandedOn) {
  localfs::testing::TempDir dir("ekv-desktop-invite");
  // A tiny file, one of exactly 1,048,576 bytes and one a byte larger: the limit itself is still
  // accepted. The numbers are written out so that a change of kInvitationLimit is noticed.
  const struct {
    size_t size;
    bool handed_on;
  } cases[] = {{2, true}, {1'048'576, true}, {1'048'577, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string path = dir.Path("invite-" + std::to_string(c.size) + ".json");
    const std::string body(c.size, 'x');
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before the method reads it.
    std::ofstream(path, std::ios::binary) << body;
    Fixture f;
    f.dialogs.answers.push_back(path);
    auto r = f.call("JoinTestNetwork");
    EXPECT_EQ(r.has_value(), c.handed_on);
    if (c.handed_on) {
      // Compares the full content, so a file cut short at the limit would fail as well. The body
      // is not JSON, which shows that the content is handed on as it stands.
      EXPECT_EQ(f.service->Calls(), std::vector<std::string>{"JoinTestNetwork(" + body + ")"});
    } else {
      EXPECT_TRUE(f.service->Calls().empty());
    }
  }
}

// Fixes the order of the three saving methods: get the bytes, ask for a path, then write a file
// that must not exist yet.
TEST(DesktopSaves, BytesFirstThenTheDialogThenACreateOnlyWrite) {
  localfs::testing::TempDir dir("ekv-desktop-save");
  for (const std::string method : {"BackupCatalog", "ExportPeerHints", "ExportNetworkInvite"}) {
    SCOPED_TRACE(method);
    {
      // The service cannot give the bytes: its text, and no dialog opens.
      Fixture f;
      // The same text serves for all three methods; what counts is that it comes back unchanged.
      f.service->fail = base::Error(
          "Start the community wallet before exporting its public Tor "
          "contact.");
      auto r = f.call(method);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), f.service->fail->Message());
      EXPECT_TRUE(f.dialogs.asked.empty());
    }
    {
      Fixture f;
      const std::string path = dir.Path(method + ".out");
      f.dialogs.answers.push_back(path);
      auto r = f.call(method);
      ASSERT_TRUE(r) << r.error().Message();
      // The answer is the path that was written, so the page can show it.
      EXPECT_EQ(r->text, jsonText(path));
      std::ifstream in(path, std::ios::binary);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "sealed bytes");
      struct stat st {};
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      // Only the owner may read or write the file. The mask leaves out the bits for the file type
      // that st_mode also carries.
      EXPECT_EQ(st.st_mode & 0777, 0600u);

      // The same name again: the system's "file exists", the first bytes kept.
      f.service->bytes = base::ToBytes("other bytes");
      f.dialogs.answers.push_back(path);
      auto again = f.call(method);
      ASSERT_FALSE(again);
      // Checked both as a kind of error, which code can branch on, and below by the system's
      // wording, which the user sees.
      EXPECT_TRUE(again.error().IsExist()) << again.error().Message();
      EXPECT_NE(again.error().Message().find("File exists"), std::string::npos)
          << again.error().Message();
      // Had the second save replaced or emptied the file, this would read "other bytes" or
      // nothing.
      std::ifstream kept(path, std::ios::binary);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "sealed bytes");
    }
  }
}

TEST(DesktopSaves, AWriteThatCannotBeMadeDurableLeavesNoFile) {
  localfs::testing::TempDir dir("ekv-desktop-fault");
  // Declared before the fixture, whose App keeps a reference to it and so must be destroyed first.
  localfs::testing::FaultFs fs;
  // Every flush of a folder fails: the new name must not stay.
  fs.hook = [](const localfs::testing::Op& op) {
    // A number other than 0 is the error the operation fails with; 0 lets it through. The file can
    // thus be created and written, and only the flush of its folder fails.
    return op.kind == localfs::testing::Op::kSyncDir ? EIO : 0;
  };
  Fixture f(std::nullopt, true, &fs);
  const std::string path = dir.Path("kestrowin-catalog.enc");
  f.dialogs.answers.push_back(path);
  auto r = f.call("BackupCatalog");
  ASSERT_FALSE(r);
  // Reporting the failure is not enough. A file left behind would look like a finished backup, and
  // the create-only write would then refuse a second try under the same name.
  EXPECT_FALSE(std::filesystem::exists(path));
}

// The page polls the state while slow work is going on, so a blocked operation must not hold up
// GetState.
TEST(DesktopConcurrency, GetStateAnswersWhileALongOperationRuns) {
  Fixture f;
  // Set before the other thread starts, since the fake reads it without a lock.
  f.service->hold = true;
  f.dialogs.answers.push_back(std::string("/d/c.enc"));
  // Runs on a thread of its own, because the call does not return until the promise is fulfilled
  // further down.
  auto long_call = std::async(std::launch::async, [&] { return f.call("ImportCatalog"); });
  // The long call is inside the service before polling starts.
  for (int i = 0; i < 1000; ++i) {
    // Looks every 5 ms, for at most 1,000 rounds or about 5 seconds, and goes on as soon as the
    // call is seen.
    auto calls = f.service->Calls();
    if (std::ranges::find(calls, "ImportCatalog(/d/c.enc)") != calls.end()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (int i = 0; i < 20; ++i) {
    const auto began = std::chrono::steady_clock::now();
    auto state = std::async(std::launch::async, [&] { return f.call("GetState"); });
    // Each answer has 350 ms, the same as the time between polls, so one poll is done before the
    // next is due.
    ASSERT_EQ(state.wait_for(std::chrono::milliseconds(350)), std::future_status::ready)
        << "poll " << i;
    auto r = state.get();
    ASSERT_TRUE(r);
    EXPECT_NE(r->text.find(R"("screen":"network")"), std::string::npos);
    // Counted from the start of the poll, not its end, which keeps the beat even. Twenty polls
    // take about 7 seconds.
    std::this_thread::sleep_until(began + std::chrono::milliseconds(350));
  }
  // The long call is still waiting, so all the polls above ran alongside it. Without this check
  // they might have been answered after it had ended.
  EXPECT_EQ(long_call.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  // Lets ImportCatalog go on. A promise can be fulfilled only once, so this must not be repeated
  // on the same fixture.
  f.service->release.set_value();
  auto done = long_call.get();
  ASSERT_TRUE(done) << done.error().Message();
}

// The real node service behind the table: a fresh folder, a wallet, a node
// on loopback, and its stop.
TEST(DesktopService, ARealServiceCreatesStartsAndStopsANode) {
  ::setenv("EKV_LISTEN", "/ip4/127.0.0.1/tcp/0", 1);
  // Port 0 in the listening address set above lets the system choose a free port, so the test does
  // not depend on a particular one.
  localfs::testing::TempDir dir("ekv-desktop-node");
  // Handed to the service as a plain pointer through the options, so it is declared before the App
  // and outlives it.
  app::testing::SparseDisk sparse;
  app::ServiceOptions options;
  options.fs = &sparse;
  // No dialogs are supplied, so only methods that do not open one can be called in this test.
  App a(ServiceOperations(std::make_unique<app::Service>(dir.Path("node"), options)), std::nullopt);
  webview::Bindings b;
  ASSERT_TRUE(a.Bind(b));
  auto decode = [](const Raw& r) { return json::Decode<json::Value>(r.text).value(); };

  auto state = b.Invoke("GetState", {});
  ASSERT_TRUE(state) << state.error().Message();
  // Nothing has been created in the new folder yet, so the service starts at the setup screen.
  EXPECT_EQ(decode(*state).Find("screen")->text(), "setup");

  // Starting needs a wallet that was generated or restored first. The same call is repeated with
  // the same arguments after GenerateWallet, which shows that the missing wallet was the only
  // obstacle.
  auto started = b.Invoke("StartNode", {json::Value::String("correct-pony"), json::Value::Int(5),
                                        json::Value::String(""), json::Value::String("")});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().Message(), app::ErrNoPending.Text());

  auto wallet = b.Invoke("GenerateWallet", {});
  ASSERT_TRUE(wallet) << wallet.error().Message();
  const json::Value preview = decode(*wallet);
  const std::string mnemonic = preview.Find("mnemonic")->text();
  // Eleven spaces between words make a phrase of twelve.
  EXPECT_EQ(std::ranges::count(mnemonic, ' '), 11) << mnemonic;

  started = b.Invoke("StartNode", {json::Value::String("correct-pony"), json::Value::Int(5),
                                   json::Value::String(""), json::Value::String("")});
  ASSERT_TRUE(started) << started.error().Message();
  EXPECT_EQ(decode(*started).Find("screen")->text(), "dashboard");
  // The same address as in the preview: the node runs with the wallet just shown and not with
  // another one.
  EXPECT_EQ(decode(*started).Find("address")->text(), preview.Find("address")->text());
  state = b.Invoke("GetState", {});
  ASSERT_TRUE(state);
  EXPECT_TRUE(decode(*state).Find("running")->AsBool());

  ASSERT_TRUE(b.Invoke("ShutdownNode", {}));
  state = b.Invoke("GetState", {});
  ASSERT_TRUE(state);
  EXPECT_FALSE(decode(*state).Find("running")->AsBool());
  // The screen is now "unlock" and not "setup" as at the beginning: stopping the node keeps the
  // wallet, and the next start asks for its password.
  EXPECT_EQ(decode(*state).Find("screen")->text(), "unlock");
}

}  // namespace
}  // namespace ekv::desktop
