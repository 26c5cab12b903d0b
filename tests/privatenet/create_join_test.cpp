// A private test network made through the page's calls: created in data
// folder A, whose node becomes the network's validator and runs its relay
// behind an onion service of the private Tor network on loopback; its
// invitation exported, joined from data folder B; a file uploaded from B,
// stored by A and downloaded back. Nothing reaches the public Tor network.
// The relay's ports are fixed (127.0.0.1:31081 and 31082): one such test at
// a time.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>

#include "app/catalog/catalog.hpp"
#include "app/distribution/distribution.hpp"
#include "app/lifecycle/testing.hpp"
#include "app/service/service.hpp"
#include "app/state/state.hpp"
#include "app/upload/quotes.hpp"
#include "desktop/app/app.hpp"
#include "localfs/fault_fs.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/json/json.hpp"
#include "rewards/engine.hpp"
#include "storage/vault.hpp"
#include "tornet/tornet.hpp"
#include "wallet/wallet.hpp"

namespace ekv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::string_view kPassword = "correct-pony-private";

// The native dialogs, answered from a queue; none queued cancels.
class QueuedDialogs final : public webview::DialogProvider {
 public:
  void Queue(std::string path) {
    std::lock_guard lk(mu_);
    paths_.push_back(std::move(path));
  }
  base::Result<std::string> OpenFile(const webview::OpenFileRequest&) override { return next(); }
  base::Result<std::string> SaveFile(const webview::SaveFileRequest&) override { return next(); }

 private:
  std::string next() {
    std::lock_guard lk(mu_);
    if (paths_.empty()) return "";
    std::string p = std::move(paths_.front());
    paths_.pop_front();
    return p;
  }
  std::mutex mu_;
  std::deque<std::string> paths_;
};

// One data folder of the private-test desktop behind the page's bound
// methods, its tors pointed at the private network.
struct Window {
  localfs::testing::TempDir dir;
  // The vault's zeros are skipped: two allocations in a memory-backed TMPDIR.
  app::testing::SparseDisk disk;
  QueuedDialogs dialogs;
  app::Service* svc = nullptr;  // owned by the App
  std::unique_ptr<desktop::App> app;
  webview::Bindings bindings;

  Window(std::string_view name, std::vector<std::string> tor_args) : dir(name) {
    // As the private-test construction gives a folder without a network.
    const std::string root = dir.Path("desktop-network");
    app::ServiceOptions o;
    o.desktop_root = root;
    o.desktop_data_dir = dir.path();
    o.tor_args = std::move(tor_args);
    o.fs = &disk;
    auto made = app::New(root, std::move(o));
    EXPECT_TRUE(made) << made.error().Message();
    if (!made) return;
    svc = made->get();
    app =
        std::make_unique<desktop::App>(desktop::ServiceOperations(std::move(*made)), std::nullopt);
    app->UseDialogs(&dialogs);
    base::Status bound = app->Bind(bindings);
    EXPECT_TRUE(bound) << bound.error().Message();
  }
  ~Window() {
    if (app) app->Shutdown();
  }

  base::Result<json::Raw> call(std::string_view method, webview::Args args = {}) {
    base::Result<json::Raw> got = bindings.Invoke(method, args);
    std::cout << method << ": "
              << (got ? got->text.substr(0, 200) : "failed: " + got.error().Message()) << std::endl;
    return got;
  }
  std::string address() {
    std::lock_guard lk(svc->mu_);
    return svc->wallet_ ? svc->wallet_->Address() : "";
  }
  std::string peer() {
    std::lock_guard lk(svc->mu_);
    return svc->node_ ? svc->node_->ID() : "";
  }
  ledger::Amount balance() {
    std::shared_ptr<ledger::Ledger> l;
    std::string a;
    {
      std::lock_guard lk(svc->mu_);
      l = svc->ledger_;
      if (svc->wallet_) a = svc->wallet_->Address();
    }
    return l ? l->Balance(a) : 0;
  }
  // What a wait that ran out shows of the node: its peers and chain height.
  std::string progress() {
    std::shared_ptr<p2p::Node> node;
    std::shared_ptr<ledger::Ledger> l;
    {
      std::lock_guard lk(svc->mu_);
      node = svc->node_;
      l = svc->ledger_;
    }
    const size_t peers = node ? node->Peers() : 0;
    const uint64_t height = l ? l->WalletTotals("").second.Height : 0;
    return base::Sprintf("%zu peers, height %llu", peers, static_cast<unsigned long long>(height));
  }
  std::string fileStatus(const std::string& id) {
    const app::State st = app::CurrentState(*svc);
    if (!st.files) return "";
    for (const app::FileSummary& f : *st.files) {
      if (f.id == id) return f.status;
    }
    return "";
  }
};

bool eventually(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(200ms);
  }
  return true;
}

std::string mnemonic() {
  auto w = wallet::Wallet::Generate();
  EXPECT_TRUE(w);
  return w ? w->Mnemonic() : "";
}

base::Bytes contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return base::Bytes((std::istreambuf_iterator<char>(in)), {});
}

TEST(PrivateNetCreateJoin, CreateExportJoinUploadAndDownloadBack) {
  // Whole lines at once: a run stopped at its limit still shows how far it came.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  auto started = tornet::Network::Start();
  ASSERT_TRUE(started) << started.error().Message();
  tornet::Network& tn = **started;

  Window a("ekv-privatenet-a", tn.ClientArgs());
  Window b("ekv-privatenet-b", tn.ClientArgs());
  ASSERT_TRUE(a.app && b.app);

  // A creates the network: its wallet the validator, its relay behind an
  // onion service, its node started.
  ASSERT_TRUE(a.call("RestoreWallet", {json::Value::String(mnemonic())}));
  auto created = a.call("CreateTestNetwork",
                        {json::Value::String(std::string(kPassword)), json::Value::Int(5)});
  ASSERT_TRUE(created) << created.error().Message();
  ASSERT_FALSE(a.peer().empty()) << "A's node is not running";
  EXPECT_TRUE(fs::exists(a.dir.Path("desktop-network/active/operator")));

  const std::string invitation = a.dir.Path("invitation.json");
  a.dialogs.Queue(invitation);
  auto exported = a.call("ExportNetworkInvite");
  ASSERT_TRUE(exported) << exported.error().Message();
  ASSERT_TRUE(fs::exists(invitation));

  // B joins by the invitation, then makes its wallet (the join drops a
  // pending one) and starts its node, which reaches A's relay through its
  // own tor.
  b.dialogs.Queue(invitation);
  auto joined = b.call("JoinTestNetwork");
  ASSERT_TRUE(joined) << joined.error().Message();
  EXPECT_TRUE(fs::exists(b.dir.Path("desktop-network/active/invitation.json")));
  EXPECT_FALSE(fs::exists(b.dir.Path("desktop-network/active/operator")));
  ASSERT_TRUE(b.call("RestoreWallet", {json::Value::String(mnemonic())}));
  auto running =
      b.call("StartNode", {json::Value::String(std::string(kPassword)), json::Value::Int(5),
                           json::Value::String(""), json::Value::String("")});
  ASSERT_TRUE(running) << running.error().Message();

  // The lab grant for B, in A's next block, stands in for a faucet.
  {
    std::shared_ptr<rewards::Engine> engine;
    {
      std::lock_guard lk(a.svc->mu_);
      engine = a.svc->engine_;
    }
    ASSERT_TRUE(engine) << "A is not the validator";
    ASSERT_TRUE(engine->ClaimWelcome(b.address()));
  }
  ASSERT_TRUE(eventually([&] { return b.balance() > 0; }, 240s))
      << "B's ledger never showed the grant: B " << b.progress() << ", A " << a.progress();

  auto data = crypto::RandomBytes(300'000);
  ASSERT_TRUE(data);
  const std::string original = b.dir.Path("photo.bin");
  std::ofstream(original, std::ios::binary)
      .write(reinterpret_cast<const char*>(data->data()),
             static_cast<std::streamsize>(data->size()));
  auto quoted = b.call("QuoteDroppedFile", {json::Value::String(original)});
  ASSERT_TRUE(quoted) << quoted.error().Message();
  auto quote = json::Decode<app::Quote>(quoted->text);
  ASSERT_TRUE(quote) << quote.error().Message();
  auto uploaded = b.call("Upload", {json::Value::String(quote->Token)});
  ASSERT_TRUE(uploaded) << uploaded.error().Message();
  auto summary = json::Decode<app::FileSummary>(uploaded->text);
  ASSERT_TRUE(summary) << summary.error().Message();
  const std::string id = summary->id;
  std::string last;
  EXPECT_TRUE(eventually(
      [&] {
        last = b.fileStatus(id);
        return last.starts_with("Stored");
      },
      300s))
      << "last status: " << last << "; B " << b.progress() << ", A " << a.progress();

  // A holds the pieces.
  {
    std::lock_guard lk(b.svc->mu_);
    ASSERT_TRUE(b.svc->files_);
    const app::FileRecord& r = b.svc->files_->Files.at(id);
    ASSERT_FALSE(r.Placements.empty());
    for (const app::Placement& p : r.Placements) {
      ASSERT_FALSE(p.Replicas.empty());
      EXPECT_EQ(p.Replicas[0].PeerID, a.peer());
    }
  }

  const std::string copy = b.dir.Path("photo-copy.bin");
  b.dialogs.Queue(copy);
  auto downloaded = b.call("Download", {json::Value::String(id)});
  ASSERT_TRUE(downloaded) << downloaded.error().Message();
  EXPECT_EQ(contents(copy), *data);

  b.app->Shutdown();
  a.app->Shutdown();
  ASSERT_TRUE(tn.Stop());
}

}  // namespace
}  // namespace ekv
