// Two node services on a Tor mesh network, each running its own meeting
// point through its own tor in the private Tor network on loopback: they
// meet from one seed, hand each other their contacts and move a shard; a
// tor killed under one of them is replaced once the restart wait is over,
// and its run folder does not stay behind. Every tor here gets only the
// private network's authorities.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/config/config.hpp"
#include "app/lifecycle/lifecycle.hpp"
#include "app/meeting/meeting.hpp"
#include "app/service/service.hpp"
#include "chainnet/service/service.hpp"  // before the lab network, which syncs through it
#include "ledger/genesis.hpp"
#include "localfs/localfs.hpp"
#include "onion/participant.hpp"
#include "onion/tor.hpp"
#include "p2p/frame.hpp"
#include "p2p/node.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/encoding/encoding.hpp"
#include "platform/json/json.hpp"
#include "platform/libp2p/core/peer_id.hpp"
#include "support/lab_network.hpp"
#include "tornet/tornet.hpp"
#include "wallet/wallet.hpp"

namespace ekv::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;
using testing::LabNode;
using testing::LabNodeOptions;
using testing::RunOn;

constexpr std::string_view kPassword = "correct-pony-mesh";

double secondsSince(steady::time_point t) {
  return std::chrono::duration<double>(steady::now() - t).count();
}

bool eventually(const std::function<bool()>& done, std::chrono::seconds limit) {
  return support::Eventually(done, limit, 200ms);
}

// Empty when the file cannot be read. A /proc entry whose process exits
// between the open and the read fails the read with ESRCH, which libstdc++'s
// filebuf throws; on a busy machine that is any process, not only ours.
std::string readFile(const std::string& path) {
  try {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  } catch (const std::ios_base::failure&) {
    return {};
  }
}

// A tor this process started for the participant in folder, with the run
// folder its command line names. The pid alone may name another process by
// now, so the parent and the command line must both match.
struct TorChild {
  pid_t pid = 0;
  std::string run;
  std::vector<std::string> args;
};
std::optional<TorChild> participantTor(const std::string& folder) {
  const std::string data = (fs::absolute(folder).lexically_normal() / "tor-participant").string();
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() ||
        !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    const std::string status = readFile(e.path() / "stat");
    const size_t close = status.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(status.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    if (ppid != ::getpid()) continue;
    std::vector<std::string> args;
    const std::string cmdline = readFile(e.path() / "cmdline");
    for (size_t at = 0; at < cmdline.size();) {
      const size_t end = cmdline.find('\0', at);
      args.push_back(cmdline.substr(at, end - at));
      if (end == std::string::npos) break;
      at = end + 1;
    }
    if (std::find(args.begin(), args.end(), data) == args.end()) continue;
    auto torrc = std::find(args.begin(), args.end(), "--defaults-torrc");
    if (torrc == args.end() || torrc + 1 == args.end()) continue;
    return TorChild{static_cast<pid_t>(std::stoi(name)), fs::path(*(torrc + 1)).parent_path(),
                    args};
  }
  return std::nullopt;
}

std::set<std::string> runFolders(const std::string& folder) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fs::path(folder) / "tor-participant", ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("session-")) out.insert(name);
  }
  return out;
}

std::shared_ptr<p2p::Node> nodeOf(LabNode& n) {
  std::lock_guard lk(n.svc->mu_);
  return n.svc->node_;
}

size_t linesOf(LabNode& n, std::string_view text) {
  size_t count = 0;
  for (const std::string& l : n.svc->logLines()) count += l.ends_with(text) ? 1 : 0;
  return count;
}

std::string peerOf(const wallet::Wallet& w) {
  auto key = w.DeriveKey(wallet::kContextP2PIdentity, {});
  auto id = crypto::Ed25519PrivateKey::FromSeed(key->view());
  return libp2p::PeerId::FromEd25519(id->PublicKey()).ToString();
}

// A committee network of three outside seats (no seat is either node's),
// meeting over Tor from the one seed given. Not a lab chain: there a write
// needs a lease from the seats, here the host's allowlist alone.
base::Status writeMeshNetwork(const std::string& path, const sharedprofile::Seed& seed) {
  NetworkConfig net;
  net.version = kNetworkVersion;
  net.transport = "tor-mesh";
  net.onion_seeds = {seed};
  const int64_t now =
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  net.ledger.ChainID = "ekv-mesh-" + encoding::HexEncode(*crypto::RandomBytes(8));
  net.ledger.EconomyVersion = 2;
  net.ledger.GenesisTime = now - now % 3600 - 3600;
  for (uint8_t i = 1; i <= 3; ++i) {
    auto key = crypto::Ed25519PrivateKey::FromSeed(base::Bytes(32, static_cast<uint8_t>(0x70 + i)));
    net.ledger.CommitteeAddresses.push_back(wallet::AddressFromPublicKey(key->PublicKey()));
  }
  std::sort(net.ledger.CommitteeAddresses.begin(), net.ledger.CommitteeAddresses.end());
  net.genesis_id = ledger::GenesisID(net.ledger);
  const std::string text = EKV_TRY(json::Encode(net));
  return localfs::AtomicWrite(path, base::AsBytes(text));
}

TEST(ServiceMesh, TwoNodeServicesMeetMoveAShardAndOutliveAKilledTor) {
  const auto began = steady::now();
  ::setenv("EKV_LISTEN", "/ip4/127.0.0.1/tcp/0", 1);
  ::setenv("EKV_ALLOW_PRIVATE", "true", 1);
  auto started_net = tornet::Network::Start();
  ASSERT_TRUE(started_net) << started_net.error().Message();
  tornet::Network& tn = **started_net;
  std::cout << "private Tor network up after " << secondsSince(began) << " s\n";

  base::IoThreads io{4};
  LabNode seed_node(LabNodeOptions{.tor_args = tn.ClientArgs()});
  LabNode joiner(LabNodeOptions{.tor_args = tn.ClientArgs()});
  auto seed_wallet = wallet::Wallet::Generate();
  auto joiner_wallet = wallet::Wallet::Generate();
  ASSERT_TRUE(seed_wallet && joiner_wallet);

  // The seed's onion identity is known ahead, as a network's seeds are; the
  // joiner's tor makes its own.
  const base::Bytes onion_seed(32, 0x5e);
  const sharedprofile::Seed seed{peerOf(*seed_wallet), *onion::ParticipantHostname(onion_seed)};
  ASSERT_TRUE(onion::InstallParticipantIdentity(seed_node.folder, onion_seed));
  const std::string network_file = tn.Dir() + "/mesh-network.json";
  ASSERT_TRUE(writeMeshNetwork(network_file, seed));

  // What a killed process left in the joiner's Tor folder goes before its
  // first tor starts.
  const fs::path stale = fs::path(joiner.folder) / "tor-participant" / "session-stale";
  fs::create_directories(stale / "data");

  for (auto [n, w] : {std::pair{&seed_node, &*seed_wallet}, std::pair{&joiner, &*joiner_wallet}}) {
    auto restored = RunOn(io, RestoreWallet(*n->svc, {}, w->Mnemonic()));
    ASSERT_TRUE(restored) << restored.error().Message();
    auto st = RunOn(io, StartNode(*n->svc, {}, std::string(kPassword), 5, "", network_file));
    ASSERT_TRUE(st) << st.error().Message();
    n->address = restored->address;
    n->io = &io;
  }
  const auto nodes_up = steady::now();
  std::shared_ptr<p2p::Node> a = nodeOf(seed_node), b = nodeOf(joiner);
  ASSERT_EQ(a->ID(), seed.PeerID);

  // Each meeting point runs through its own tor.
  ASSERT_TRUE(eventually([&] { return a->ownWalletContact() && b->ownWalletContact(); }, 120s))
      << seed_node.svc->logLines().back();
  const double first_start = secondsSince(nodes_up);
  std::cout << "both meeting points up " << first_start << " s after the start\n";
  EXPECT_EQ(a->ownWalletContact()->Hostname, seed.Hostname);
  const std::string joiner_host = b->ownWalletContact()->Hostname;
  EXPECT_TRUE(onion::ValidHost(joiner_host)) << joiner_host;
  EXPECT_FALSE(fs::exists(stale)) << "a killed run's folder outlived the start";
  for (LabNode* n : {&seed_node, &joiner}) {
    auto tor = participantTor(n->folder);
    ASSERT_TRUE(tor) << "no tor of its own under " << n->folder;
    const std::vector<std::string> want = tn.ClientArgs();
    EXPECT_NE(std::search(tor->args.begin(), tor->args.end(), want.begin(), want.end()),
              tor->args.end())
        << "the meeting point's tor is not on the private network alone";
  }

  // From the seed alone: a wallet onion connection both ways, and each has
  // the other's contact with its own onion host.
  auto met = [&] {
    return a->HasWalletOnionConnection(b->ID()) && b->HasWalletOnionConnection(a->ID()) &&
           a->WalletOnionContact(b->ID()) && b->WalletOnionContact(a->ID());
  };
  ASSERT_TRUE(eventually(met, 300s)) << "not met after " << secondsSince(began) << " s";
  std::cout << "met after " << secondsSince(began) << " s\n";
  EXPECT_EQ(a->WalletOnionContact(b->ID())->Hostname, joiner_host);
  EXPECT_EQ(b->WalletOnionContact(a->ID())->Hostname, seed.Hostname);

  // A shard from the joiner to the seed and back over their onion connection.
  ASSERT_TRUE(a->SetWriteAllowlist({b->ID()}));
  base::Bytes data(256 * 1024);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13 + 5);
  auto put = RunOn(io, b->Put(base::WithTimeout(180s), a->ID(), data));
  ASSERT_TRUE(put) << put.error().Message();
  EXPECT_EQ(put->PeerID, a->ID());
  auto got = RunOn(io, b->Fetch(base::WithTimeout(180s), p2p::hashData(data), {*put}));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(*got == data) << "the shard came back changed";
  EXPECT_TRUE(b->HasWalletOnionConnection(a->ID())) << "the shard took another path";
  std::cout << "shard put and read back after " << secondsSince(began) << " s\n";

  // SIGKILL of the joiner's tor ends the run; a new participant follows the
  // restart wait, never before it, and within the wait plus a start.
  const std::optional<TorChild> old = participantTor(joiner.folder);
  ASSERT_TRUE(old);
  const size_t interrupted = linesOf(joiner, kMeetingInterruptedLine);
  const auto killed = steady::now();
  ASSERT_EQ(::kill(old->pid, SIGKILL), 0);
  ASSERT_TRUE(
      eventually([&] { return linesOf(joiner, kMeetingInterruptedLine) > interrupted; }, 30s))
      << "the killed tor did not end the run";
  EXPECT_FALSE(b->ownWalletContact()) << "the exchange outlived its participant";
  std::optional<TorChild> next;
  auto restarted = [&] {
    next = participantTor(joiner.folder);
    return next && next->pid != old->pid && b->ownWalletContact();
  };
  const auto limit = kMeetingRestart + std::chrono::seconds(static_cast<int>(first_start)) + 10s;
  ASSERT_TRUE(eventually(restarted, std::chrono::duration_cast<std::chrono::seconds>(limit) + 5s));
  const double after = secondsSince(killed);
  std::cout << "new participant " << after << " s after the kill\n";
  EXPECT_GE(after, std::chrono::duration<double>(kMeetingRestart).count());
  EXPECT_LE(after, std::chrono::duration<double>(limit).count());
  EXPECT_EQ(b->ownWalletContact()->Hostname, joiner_host) << "the restart lost its identity";
  EXPECT_FALSE(fs::exists(old->run)) << "the killed tor's run folder is left";
  EXPECT_EQ(runFolders(joiner.folder),
            (std::set<std::string>{fs::path(next->run).filename().string()}));

  // The new participant carries the meeting point again: the shard reads back
  // over the onion path.
  ASSERT_TRUE(eventually([&] { return b->HasWalletOnionConnection(a->ID()); }, 180s))
      << "no new onion connection after the restart";
  auto again = RunOn(io, b->Fetch(base::WithTimeout(180s), p2p::hashData(data), {*put}));
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_TRUE(*again == data);
  std::cout << "shard read again after " << secondsSince(began) << " s\n";

  // A stop takes each tor with it.
  seed_node.stop();
  joiner.stop();
  EXPECT_FALSE(participantTor(seed_node.folder));
  EXPECT_FALSE(participantTor(joiner.folder));
  EXPECT_TRUE(runFolders(joiner.folder).empty());
  ASSERT_TRUE(tn.Stop());
  ::unsetenv("EKV_ALLOW_PRIVATE");
}

}  // namespace
}  // namespace ekv::app
