// One node of the road: the desktop App over the node service of the test's
// pair chain, behind a loopback host with "portable.js" loaded before
// "app.js". Native dialogs are scripted on stdin: "save <path>" or
// "open <path>" answers the next dialog of the kind (acknowledged by
// "queued ..."); a dialog with no answer queued is cancelled. "peer" answers
// the running node's peer ID and "leases" every copy of every lease as this
// node's rewards engine records it, so the test reads the committee's
// locations without a second RPC. Serves until "/quit" or the end of stdin.
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "app/distribution/distribution.hpp"
#include "desktop/app/app.hpp"
#include "localfs/localfs.hpp"
#include "platform/webview/loopback_host.hpp"
#include "platform/webview/testing.hpp"
#include "rewards/engine.hpp"
#include "support/scripted_dialogs.hpp"
#include "wallet/wallet.hpp"

using namespace ekv;
using support::Quit;
using support::say;
using support::ScriptedDialogs;

namespace {

// The service as the community desktop builds it on its signed network: a
// seat's with its validator identity, which puts it at its meeting point.
base::Result<std::unique_ptr<app::Service>> communityService(const char* folder,
                                                             const char* profile_path,
                                                             const char* tor_args_path,
                                                             const char* seat_path) {
  const base::Bytes profile = EKV_TRY(localfs::Read(profile_path, app::kMaxProfileBytes));
  app::NetworkConfig network = EKV_TRY(app::validatedSharedNetwork(profile));
  EKV_CHECK(app::checkLaunchProfile(network));
  app::ServiceOptions options;
  options.fixed_network = std::move(network);
  options.public_testnet = true;
  // The private network's options, one a line: without them the node's tor
  // would look for the public network.
  const base::Bytes tor_args = EKV_TRY(localfs::Read(tor_args_path, 64 * 1024));
  std::istringstream lines{std::string(base::AsText(tor_args))};
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) options.tor_args.push_back(line);
  }
  if (options.tor_args.empty()) return base::Fail("no private Tor network options");
  if (seat_path != nullptr) {
    const base::Bytes phrase = EKV_TRY(localfs::Read(seat_path, 1024));
    std::string_view text = base::AsText(phrase);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    wallet::Wallet seat = EKV_TRY(wallet::Wallet::FromMnemonic(text, ""));
    options.test_kit_signer = std::make_shared<const wallet::Wallet>(std::move(seat));
  }
  return app::New(folder, std::move(options));
}

// The node's peer ID, or "none" while it is not running.
std::string peerOf(app::Service& s) {
  std::lock_guard lk(s.mu_);
  return s.node_ ? s.node_->ID() : std::string("none");
}

// "lease <id> <revision> <piece> <peer>" for every copy, then "leases end".
void printLeases(app::Service& s) {
  std::shared_ptr<rewards::Engine> engine;
  {
    std::lock_guard lk(s.mu_);
    engine = s.engine_;
  }
  if (engine) {
    std::string after;
    for (;;) {
      const std::vector<rewards::LeaseHead> heads = engine->LeaseHeads(after);
      if (heads.empty()) break;
      for (const rewards::LeaseHead& h : heads) {
        auto [ev, found] = engine->LeaseEvidence(h.ID);
        const std::optional<rewards::Lease>& lease = ev.Current ? ev.Current : ev.Initial;
        if (!found || h.Retired || h.Revoked || !lease) continue;
        for (const rewards::Assignment& a : lease->Assignments) {
          say(base::Sprintf("lease %s %llu %s %s", h.ID.c_str(),
                            static_cast<unsigned long long>(lease->Revision), a.Hash.c_str(),
                            a.PeerID.c_str()));
        }
      }
      after = heads.back().ID;
    }
  }
  say(engine ? "leases end" : "leases none");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    std::fprintf(stderr,
                 "usage: %s <front-end folder> <data folder> <network profile> <tor options file> "
                 "[seat phrase file]\n",
                 argv[0]);
    return 2;
  }
  auto service = communityService(argv[2], argv[3], argv[4], argc == 6 ? argv[5] : nullptr);
  if (!service) {
    std::fprintf(stderr, "service: %s\n", service.error().what());
    return 1;
  }
  auto assets = webview::testing::PortableFrontEnd(argv[1]);
  if (!assets) {
    std::fprintf(stderr, "%s\n", assets.error().what());
    return 1;
  }

  auto dialogs = std::make_shared<ScriptedDialogs>();
  // Owned by the operations, which live as long as the App below.
  app::Service* const raw = service->get();
  desktop::App a(desktop::ServiceOperations(std::move(*service)), std::nullopt);
  a.UseDialogs(dialogs.get());
  webview::Bindings bindings;
  if (base::Status bound = a.Bind(bindings); !bound) {
    std::fprintf(stderr, "bind: %s\n", bound.error().what());
    return 1;
  }
  auto quit = std::make_shared<Quit>();
  webview::LoopbackOptions options;
  options.assets = std::move(*assets);
  options.bindings = &bindings;
  options.on_quit = [quit] { quit->Set(); };
  auto host = webview::LoopbackHost::Start(std::move(options));
  if (!host) {
    std::fprintf(stderr, "%s\n", host.error().what());
    return 1;
  }
  say("drops " + (*host)->DropFolder().string());
  say("url " + (*host)->StartUrl());
  say("ready");

  // Detached, with shares of what it touches: a read blocked on stdin must
  // not hold up the exit.
  std::thread([dialogs, quit, raw] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line == "peer") {
        say("peer " + peerOf(*raw));
        continue;
      }
      if (line == "leases") {
        printLeases(*raw);
        continue;
      }
      std::istringstream words(line);
      std::string kind, path;
      if (!(words >> kind) || (kind != "save" && kind != "open")) {
        say("unknown " + line);
        continue;
      }
      std::getline(words >> std::ws, path);
      dialogs->Queue(kind == "save", path);
      say("queued " + kind);
    }
    quit->Set();
  }).detach();

  quit->Wait();
  (*host)->Stop();
  a.Shutdown();
  say(std::string("closed running=") +
      (a.Service() != nullptr && a.Service()->State().running ? "true" : "false"));
  return 0;
}
