// Unlock of a node whose ledger holds many blocks: the time to the desktop
// unlock's provisional answer and to a running node, against ledger::Ledger::
// Load of the same file in the same run. Run by hand from a release build:
//   build/release/bench/app/ekv_bench_app_unlock [blocks] [folder]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "app/lifecycle/lifecycle.hpp"
#include "app/lifecycle/testing.hpp"
#include "ledger/genesis.hpp"
#include "ledger/ledger.hpp"
#include "localfs/localfs.hpp"
#include "platform/base/pool.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/json/json.hpp"
#include "platform/libp2p/core/peer_id.hpp"
#include "wallet/wallet.hpp"

#include "../must.hpp"
#include "../support.hpp"

namespace {

using namespace ekv;
using bench::millis;
using bench::must;
using bench::run;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kPassword = "bench-password-1";

}  // namespace

int main(int argc, char** argv) {
  // The count also sets how far back the genesis lies, at one hour per block.
  const int64_t blocks = argc > 1 ? std::atoll(argv[1]) : 10'000;
  std::string dir = argc > 2 ? argv[2] : "";
  if (dir.empty()) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ekv-unlock-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters in place, so it needs the string's own
    // buffer and `tmpl` holds the real path afterwards.
    if (::mkdtemp(tmpl.data()) == nullptr) return 1;
    dir = tmpl;
  }
  ::setenv("EKV_LISTEN", "/ip4/127.0.0.1/tcp/0", 1);
  base::IoThreads io;
  app::testing::SparseDisk disk;  // a 5 GB vault stays a sparse file
  app::ServiceOptions o;
  // The options hold the address of `disk`, which is declared first and so outlives both services
  // made from them.
  o.fs = &disk;

  // A development network whose genesis lies far enough back for every
  // block to have its own hourly slot in the past.
  wallet::Wallet w = must(wallet::Wallet::Generate());
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  app::NetworkConfig net;
  net.version = app::kNetworkVersion;
  net.ledger.ChainID = "ekv-dev-" + std::string(32, 'b');
  // The time is cut to the full hour, then set back by the block count plus two hours. At 14:25
  // with 10,000 blocks, the genesis is 10,002 hours before 14:00, which puts hour 10,000 at 12:00,
  // safely past.
  net.ledger.GenesisTime = now - now % 3600 - (blocks + 2) * 3600;
  const crypto::Ed25519PublicKey pub = w.PublicKey();
  // The wallet's own key is the validator's, which lets the loop below sign its blocks with `w`.
  net.ledger.ValidatorPublicKey.assign(pub.begin(), pub.end());
  {
    crypto::SecretBytes seed = must(w.DeriveKey(wallet::kContextP2PIdentity, {}));
    crypto::Ed25519PrivateKey id = must(crypto::Ed25519PrivateKey::FromSeed(seed.view()));
    net.authority_peer_id = libp2p::PeerId::FromEd25519(id.PublicKey()).ToString();
  }
  // The id is derived from net.ledger, so it is computed after the chain ID, genesis time and
  // validator key are set.
  net.genesis_id = ledger::GenesisID(net.ledger);
  const std::string network_file = dir + "/bench-network.json";
  must(localfs::AtomicWrite(network_file, base::AsBytes(must(json::Encode(net)))));
  {
    // The first service sets up the folder with the wallet and the network file. It is closed
    // before the ledger is written from outside, so that no running node works on the same file.
    app::Service svc(dir, o);
    must(run(io, app::RestoreWallet(svc, {}, w.Mnemonic())));
    must(run(io, app::StartNode(svc, {}, std::string(kPassword), 5, "", network_file)));
    must(run(io, app::Close(svc)));
  }

  std::printf("building %lld blocks...\n", static_cast<long long>(blocks));
  const std::string path = dir + "/ledger.json";
  auto cfg = must(app::readNodeConfig(dir));
  {
    auto l = must(ledger::Ledger::Load(path, cfg.network.ledger));
    for (int64_t i = 1; i <= blocks; ++i) {
      // Each block is made from the ledger as the previous ones left it, so it has to be signed
      // and applied before the next is made.
      ledger::Block b = must(l->MakeBlock(static_cast<uint64_t>(i), {}, {}));
      const crypto::Ed25519Signature sig = w.Sign(b.signingBytes());
      b.Signature.assign(sig.begin(), sig.end());
      must(l->ApplyBlock(b, now));
    }
    // One save after the loop avoids writing the growing file once per block.
    must(l->Save(path));
  }

  // The ledger is destroyed at the closing brace, so freeing it counts in the load time.
  auto t0 = Clock::now();
  { auto l = must(ledger::Ledger::Load(path, cfg.network.ledger)); }
  const double load_ms = millis(Clock::now() - t0);

  app::Service svc(dir, o);
  t0 = Clock::now();
  // The call may return while the node is still starting, so its answer is timed apart from the
  // wait below.
  app::State shown = must(run(io, app::UnlockDesktop(svc, {}, std::string(kPassword))));
  const double answer_ms = millis(Clock::now() - t0);
  for (;;) {
    app::State st = app::currentState(svc);
    // Startup runs on after the answer, and a failure shows up here as a text in the state. The 1
    // ms sleep limits how finely the running time is measured.
    if (!st.starting) {
      if (!st.startup_error.empty()) {
        std::fprintf(stderr, "%s\n", st.startup_error.c_str());
        return 1;
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // t0 is still the moment before the unlock, so this time includes the provisional answer.
  const double running_ms = millis(Clock::now() - t0);
  must(run(io, app::Close(svc)));
  std::printf(
      "blocks %lld: provisional answer %.1f ms (goal < 100, \"%s\"), running node %.1f ms, "
      "ledger load %.1f ms, running / load %.2f\n",
      static_cast<long long>(blocks), answer_ms, shown.status.c_str(), running_ms, load_ms,
      running_ms / load_ms);
  // A folder named on the command line stays for inspection; a temporary one is removed.
  if (argc <= 2) std::filesystem::remove_all(dir);
  return 0;
}
