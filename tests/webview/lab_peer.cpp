// The real front end over a loopback lab network: a pinned validator, three
// hosts and `clients` client nodes, each client a node service behind the
// desktop App and a loopback host of its own, with "portable.js" loaded
// before "app.js". Native dialogs are scripted on stdin: "save <client>
// <path>" or "open <client> <path>" answers that client's next dialog of
// the kind (acknowledged by "queued ..."); a dialog with no answer queued is
// cancelled. Serves until "/quit" on any host or the end of stdin.
// With "host" in place of the client count the one page is instead on a lab
// host that a paid upload of another node has made proven in recent blocks,
// so its wallet can vote on the storage price.
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/operations/operations.hpp"
#include "app/upload/quotes.hpp"
#include "desktop/app/app.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/webview/loopback_host.hpp"
#include "platform/webview/testing.hpp"
#include "support/lab_network.hpp"
#include "support/scripted_dialogs.hpp"
#include "wallet/wallet.hpp"

using namespace ekv;
using support::Quit;
using support::say;
using support::ScriptedDialogs;

namespace {

struct Client {
  std::unique_ptr<app::testing::LabNode> node;  // folder and disk; its service moves to the App
  std::string address, folder;
  std::shared_ptr<ScriptedDialogs> dialogs;
  std::unique_ptr<desktop::App> app;
  webview::Bindings bindings;
  std::unique_ptr<webview::LoopbackHost> host;
  explicit Client(size_t i) : dialogs(std::make_shared<ScriptedDialogs>(std::to_string(i))) {}
};

bool failedSoFar() { return ::testing::UnitTest::GetInstance()->ad_hoc_test_result().Failed(); }

// Blocks of the validator's chain that credit the address with proven bytes.
size_t proofBlocks(app::testing::LabNetwork& net, const std::string& address) {
  size_t n = 0;
  for (const ledger::Block& b : net.validator.ledger()->BlocksSince(0)) {
    for (const ledger::HostWeight& h : b.VerifiedHosts) n += h.Address == address ? 1 : 0;
  }
  return n;
}

// A funded uploader stores a file on the hosts; the index of a host then
// proven in two blocks (as a vote's eligibility asks), or none.
std::optional<size_t> proveAHost(app::testing::LabNetwork& net, app::testing::LabNode& uploader) {
  using namespace std::chrono_literals;
  net.welcome(uploader.address);
  if (!net.funded(uploader)) {
    std::fprintf(stderr, "the lab grant never reached the uploader\n");
    return std::nullopt;
  }
  const std::string path = uploader.Path("proven.bin");
  {
    auto data = crypto::RandomBytes(1 << 20);
    if (!data) return std::nullopt;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(data->data()),
               static_cast<std::streamsize>(data->size()));
  }
  auto q = net.run(app::QuotePath(*uploader.svc, {}, path));
  if (!q) {
    std::fprintf(stderr, "quote: %s\n", q.error().Message().c_str());
    return std::nullopt;
  }
  auto up = net.run(app::Upload(*uploader.svc, {}, q->Token, 0));
  if (!up) {
    std::fprintf(stderr, "upload: %s\n", up.error().Message().c_str());
    return std::nullopt;
  }
  const std::string row = app::testing::LabNetwork::awaitStatus(*uploader.svc, up->id,
                                                                "Stored · payment confirmed", 120s);
  say("upload " + row);
  std::optional<size_t> proven;
  support::Eventually(
      [&] {
        for (size_t i = 0; i < net.hosts.size() && !proven; ++i) {
          if (proofBlocks(net, net.hosts[i]->address) >= 2) proven = i;
        }
        return proven.has_value();
      },
      90s, 500ms);
  if (!proven) std::fprintf(stderr, "no host was proven twice\n");
  return proven;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s <front-end folder> [clients | host]\n", argv[0]);
    return 2;
  }
  const bool hosting = argc == 3 && std::string_view(argv[2]) == "host";
  const int clients = hosting ? 1 : argc == 3 ? std::atoi(argv[2]) : 1;
  if (clients < 1 || clients > 4) {
    std::fprintf(stderr, "clients: 1 to 4\n");
    return 2;
  }
  auto assets = webview::testing::PortableFrontEnd(argv[1]);
  if (!assets) {
    std::fprintf(stderr, "%s\n", assets.error().what());
    return 1;
  }

  // The fixture reports its failures as a test's, on stdout.
  app::testing::LabNetwork net(3);
  if (failedSoFar()) {
    std::fprintf(stderr, "the lab network did not start\n");
    return 1;
  }
  say("network " + net.validator.address);
  std::unique_ptr<app::testing::LabNode> uploader;
  std::optional<size_t> proven;
  if (hosting) {
    uploader = net.join();
    proven = proveAHost(net, *uploader);
    if (!proven || failedSoFar()) return 1;
  }

  auto quit = std::make_shared<Quit>();
  std::vector<std::unique_ptr<Client>> all;
  for (int i = 0; i < clients; ++i) {
    auto c = std::make_unique<Client>(static_cast<size_t>(i));
    if (proven) {
      // Already running on the network's threads: the App stops it from here on.
      app::testing::LabNode& h = *net.hosts[*proven];
      h.io = nullptr;
      c->address = h.address;
      c->folder = h.folder;
      c->app = std::make_unique<desktop::App>(desktop::ServiceOperations(std::move(h.svc)),
                                              std::nullopt);
      c->app->UseDialogs(c->dialogs.get());
    } else {
      c->node = std::make_unique<app::testing::LabNode>();
      c->folder = c->node->folder;
      c->app = std::make_unique<desktop::App>(desktop::ServiceOperations(std::move(c->node->svc)),
                                              std::nullopt);
      c->app->UseDialogs(c->dialogs.get());
      desktop::Operations& ops = *c->app->Service();
      auto w = wallet::Wallet::Generate();
      if (!w) return 1;
      auto restored = ops.RestoreWallet(w->Mnemonic());
      if (!restored) {
        std::fprintf(stderr, "client %d: %s\n", i, restored.error().Message().c_str());
        return 1;
      }
      c->address = restored->address;
      auto started = ops.StartNode(std::string(app::testing::kLabPassword), 5, net.validator.listen,
                                   net.network_file);
      if (!started) {
        std::fprintf(stderr, "client %d: %s\n", i, started.error().Message().c_str());
        return 1;
      }
    }
    if (base::Status bound = c->app->Bind(c->bindings); !bound) {
      std::fprintf(stderr, "bind: %s\n", bound.error().what());
      return 1;
    }
    webview::LoopbackOptions options;
    options.assets = *assets;
    options.bindings = &c->bindings;
    options.on_quit = [quit] { quit->Set(); };
    auto host = webview::LoopbackHost::Start(std::move(options));
    if (!host) {
      std::fprintf(stderr, "%s\n", host.error().what());
      return 1;
    }
    c->host = std::move(*host);
    const std::string n = std::to_string(i);
    say("client " + n + " address " + c->address);
    say("client " + n + " folder " + c->folder);
    say("client " + n + " drops " + c->host->DropFolder().string());
    say("client " + n + " url " + c->host->StartUrl());
    all.push_back(std::move(c));
  }
  say("ready");

  // Detached, with shares of what it touches: a read blocked on stdin must
  // not hold up the exit.
  std::vector<std::shared_ptr<ScriptedDialogs>> dialogs;
  for (auto& c : all) dialogs.push_back(c->dialogs);
  std::thread([dialogs, quit] {
    std::string line;
    while (std::getline(std::cin, line)) {
      std::istringstream words(line);
      std::string kind, path;
      size_t i = 0;
      if (!(words >> kind >> i) || (kind != "save" && kind != "open") || i >= dialogs.size()) {
        say("unknown " + line);
        continue;
      }
      std::getline(words >> std::ws, path);
      dialogs[i]->Queue(kind == "save", path);
      say("queued " + kind + " " + std::to_string(i));
    }
    quit->Set();
  }).detach();

  quit->Wait();
  for (auto& c : all) c->host->Stop();
  bool stopped = true;
  for (auto& c : all) {
    c->app->Shutdown();
    stopped = stopped && !(c->app->Service() != nullptr && c->app->Service()->State().running);
  }
  say(std::string("closed running=") + (stopped ? "false" : "true"));
  all.clear();
  return 0;
}
