// A call from the page carries whatever the page was given: a call whose
// arguments do not fit its method's shape, or any call before the service
// was built, must end as a failure without reaching the service or a dialog.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/app/app.hpp"

namespace {

using namespace ekv;

const std::vector<std::vector<uint8_t>> kSeeds = [] {
  // The seeds mix calls that may fit with ones that cannot. StartNode appears with 5 as a number
  // and again as the text "5", 1e400 lies beyond the range of both int64_t and double, and the
  // nested array given to QuoteDroppedFile matches none of the kinds fits() tests for.
  std::vector<std::string> texts = {
      R"({"method":"GetState","args":[]})",
      R"({"method":"StartNode","args":["correct-pony",5,"",""]})",
      R"({"method":"StartNode","args":["correct-pony","5","",""]})",
      R"({"method":"ResizeAllocation","args":[1e400]})",
      R"({"method":"RequoteStorage","args":["tok",true]})",
      R"({"method":"QuoteDroppedFile","args":[["/tmp/x"]]})",
      R"({"method":"PickNetworkConfig","args":[]})",
      R"({"method":"Upload","args":["tok"]})",
  };
  std::vector<std::vector<uint8_t>> out;
  for (const auto& t : texts) out.emplace_back(t.begin(), t.end());
  return out;
}();

void check(bool ok) {
  // abort() also stops builds that define NDEBUG, where assert would vanish, and the fuzzer
  // records the input that led to it.
  if (!ok) std::abort();
}

// Shared by both Counting instances, so it must be set back to zero before each Invoke whose
// effect is to be measured.
int reached = 0;

// Stands in for the node service: each override counts itself in reached and does no work. Methods
// that can report an error return "refused"; State, GetFileTransport and MonitorStatus have no way
// to fail, so they count and return a fixed value.
class Counting final : public desktop::Operations {
 public:
  app::State State() override {
    ++reached;
    return {};
  }
  base::Result<app::WalletPreview> GenerateWallet() override { return hit(); }
  base::Result<app::WalletPreview> RestoreWallet(std::string) override { return hit(); }
  base::Result<app::State> StartNode(std::string, int64_t, std::string, std::string) override {
    return hit();
  }
  base::Result<app::State> UnlockDesktop(std::string) override { return hit(); }
  base::Status Close() override { return hit(); }
  base::Status ResizeAllocation(int64_t) override { return hit(); }
  base::Result<app::Quote> QuoteStorage(std::string) override { return hit(); }
  base::Result<app::Quote> RequoteStorage(std::string, bool) override { return hit(); }
  base::Result<base::Bytes> CatalogBackup() override { return hit(); }
  base::Status ImportCatalog(std::string) override { return hit(); }
  base::Result<base::Bytes> PublicPeerHints() override { return hit(); }
  std::string GetFileTransport() override {
    ++reached;
    return "tor";
  }
  base::Status SetFileTransport(std::string) override { return hit(); }
  base::Status CancelQueuedTransfer(std::string) override { return hit(); }
  base::Result<app::State> CreateTestNetwork(std::string, int64_t) override { return hit(); }
  base::Result<app::State> JoinTestNetwork(std::string) override { return hit(); }
  base::Result<base::Bytes> NetworkInvite() override { return hit(); }
  base::Result<app::State> ImportTestStarter(std::string) override { return hit(); }
  base::Result<std::string> DeleteFile(std::string) override { return hit(); }
  base::Result<std::string> ClaimWelcomeBonus() override { return hit(); }
  base::Result<app::ParcelQuote> PrepareParcel(std::string, std::string, std::string,
                                               std::string) override {
    return hit();
  }
  base::Result<app::SendResult> PayParcel(std::string) override { return hit(); }
  base::Result<std::vector<app::OutboxItem>> ParcelOutbox() override { return hit(); }
  base::Result<std::string> RetryParcel(std::string) override { return hit(); }
  base::Result<std::string> RecallParcel(std::string) override { return hit(); }
  base::Status DeleteOutboxParcel(std::string) override { return hit(); }
  base::Result<std::vector<chainnet::InboxItem>> ParcelInbox() override { return hit(); }
  base::Result<app::ParcelPreview> ReadParcel(std::string) override { return hit(); }
  base::Status SaveParcelAttachment(std::string, std::string) override { return hit(); }
  base::Status DeleteInboxParcel(std::string) override { return hit(); }
  std::string MonitorStatus() override {
    ++reached;
    return "off";
  }
  base::Status ImportMonitor(const base::Bytes&) override { return hit(); }
  base::Status RemoveMonitor() override { return hit(); }
  base::Result<app::FileSummary> Upload(std::string) override { return hit(); }
  base::Result<std::string> RetryStorage(std::string) override { return hit(); }
  base::Result<std::string> FileName(std::string) override { return hit(); }
  base::Status DownloadTo(std::string, std::string) override { return hit(); }
  base::Result<app::SendResult> Send(std::string, std::string) override { return hit(); }
  base::Result<ledger::PriceGovernance> GetPriceGovernance() override { return hit(); }
  base::Result<std::string> VoteStoragePrice(std::string, int64_t) override { return hit(); }

 private:
  // The bare std::unexpected converts to a Result of whichever value type as well as to Status, so
  // one helper serves overrides with different return types.
  static std::unexpected<base::Error> hit() {
    ++reached;
    return base::Fail("refused");
  }
};

int asked = 0;

// Answers at once with an empty path as a success, so a fuzz run opens no real dialog and waits
// for nobody, while asked shows that a dialog was requested.
class Cancelling final : public webview::DialogProvider {
 public:
  base::Result<std::string> OpenFile(const webview::OpenFileRequest&) override {
    ++asked;
    return std::string();
  }
  base::Result<std::string> SaveFile(const webview::SaveFileRequest&) override {
    ++asked;
    return std::string();
  }
};

// Restates the argument rules independently of the binding code, so the two can be compared for
// each input.
bool fits(const desktop::MethodShape& shape, const webview::Args& args) {
  // The counts must agree before the loop, which indexes both lists with the same i.
  if (args.size() != shape.args.size()) return false;
  for (size_t i = 0; i < args.size(); ++i) {
    const json::Value& v = args[i];
    switch (shape.args[i]) {
      case desktop::ArgKind::kText:
        if (v.kind() != json::Kind::kString) return false;
        break;
      case desktop::ArgKind::kWhole:
        // A number must also convert to an integer: 5 passes, while "5" already fails the kind
        // test.
        if (v.kind() != json::Kind::kNumber || !v.AsInt()) return false;
        break;
      case desktop::ArgKind::kFlag:
        if (v.kind() != json::Kind::kBool) return false;
        break;
    }
  }
  return true;
}

}  // namespace

extern "C" size_t EkvFuzzSeedCount() { return kSeeds.size(); }
// The pointer stays valid for the whole run because kSeeds is never changed; i must be below
// EkvFuzzSeedCount(), as the index is not checked.
extern "C" const std::vector<uint8_t>* EkvFuzzSeed(size_t i) { return &kSeeds[i]; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto call = webview::ParseCall(std::string_view(reinterpret_cast<const char*>(data), size));
  // Bytes that do not parse as a call never get as far as Invoke, so there is nothing to check.
  if (!call) return 0;
  // Constructed before the two Apps that keep its address, and therefore destroyed after them at
  // exit.
  static Cancelling dialogs;
  static desktop::App ready(std::make_unique<Counting>(), std::nullopt);
  // This App also gets a working Counting, so a call that slipped past the startup error would
  // show up in reached.
  static desktop::App failed(std::make_unique<Counting>(), base::Error("startup failed"));
  static webview::Bindings ready_calls, failed_calls;
  // Runs once per process; the Apps and their bindings are then reused for later inputs.
  static const bool bound = [] {
    ready.UseDialogs(&dialogs);
    failed.UseDialogs(&dialogs);
    return ready.Bind(ready_calls).has_value() && failed.Bind(failed_calls).has_value();
  }();
  check(bound);

  const desktop::MethodShape* shape = nullptr;
  static const std::vector<desktop::MethodShape> shapes = desktop::App::Shapes();
  for (const auto& s : shapes) {
    if (s.name == call->method) shape = &s;
  }
  // An unknown method name leaves shape null and so counts as malformed.
  const bool well_formed = shape != nullptr && fits(*shape, call->args);

  reached = asked = 0;
  auto r = ready_calls.Invoke(call->method, call->args);
  // Only malformed calls are judged here; a fitting call may reach the service and may succeed or
  // be refused.
  if (!well_formed) check(!r && reached == 0 && asked == 0);

  reached = asked = 0;
  auto f = failed_calls.Invoke(call->method, call->args);
  check(reached == 0);
  // PickNetworkConfig is the one exception, since it may ask for a file even after a failed
  // startup. With arguments that do not fit, it must fail like the rest.
  if (!well_formed || call->method != "PickNetworkConfig") check(!f && asked == 0);
  return 0;
}
