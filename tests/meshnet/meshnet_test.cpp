// Three Tor mesh nodes, each behind its own participant in the private Tor
// network on loopback, meet from a seed and a rendezvous hint alone, hand
// each other their contacts, and move a shard over the onion path. Nothing
// reaches the public Tor network: every tor here gets only the private
// network's authorities.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <future>

#include "meshnet/mesh.hpp"
#include "onion/participant.hpp"
#include "p2p/node.hpp"
#include "p2p/testing_nodes.hpp"
#include "peercontact/peercontact.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/encoding/encoding.hpp"
#include "platform/libp2p/host/testing.hpp"
#include "storage/vault.hpp"
#include "tornet/tornet.hpp"

namespace ekv {
namespace {

using meshnet::meshNode;
using meshnet::signingKey;

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

const std::string kGenesis =
    encoding::HexEncode(crypto::Sha256(base::AsBytes(std::string("meshnet test genesis"))));

TEST(MeshNet, ThreeNodesMeetExchangeContactsAndMoveAShardOverOnions) {
  const auto started = std::chrono::steady_clock::now();
  auto seconds = [&] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                            started)
        .count();
  };
  libp2p::testing::Loop loop;
  auto net = tornet::Network::Start();
  ASSERT_TRUE(net) << net.error().Message();
  tornet::Network& tn = **net;
  const onion::TorSettings settings = tn.ParticipantSettings();

  std::vector<meshNode> mesh(3);
  for (size_t i = 0; i < mesh.size(); ++i) {
    auto& m = mesh[i];
    m.seed = base::Bytes(32, static_cast<uint8_t>(0x41 + i));
    m.onion_seed = base::Bytes(32, static_cast<uint8_t>(0x61 + i));
    m.peer = libp2p::KeyPair::FromSeed(m.seed)->Id().ToString();
    m.host = *onion::ParticipantHostname(m.onion_seed);
    m.dir = tn.Dir() + "/mesh-" + std::to_string(i);
    ASSERT_TRUE(onion::InstallParticipantIdentity(m.dir, m.onion_seed));
  }
  // Node 0 is the fixed meeting point of nodes 1 and 2; node 2 also holds a
  // rendezvous hint of node 1. Nobody knows anything else.
  {
    auto hint = peercontact::SignHint(signingKey(mesh[1].seed).view(), kGenesis, mesh[1].host,
                                      Clock::now());
    ASSERT_TRUE(hint) << hint.error().Message();
    auto file = peercontact::EncodeHints({*hint}, kGenesis, Clock::now());
    ASSERT_TRUE(file);
    ASSERT_TRUE(peercontact::InstallHints(*file, mesh[2].dir, kGenesis, Clock::now()));
  }

  for (size_t i = 0; i < mesh.size(); ++i) {
    auto& m = mesh[i];
    auto book = peercontact::Book::Open(m.dir + "/wallet-contacts.json", kGenesis);
    ASSERT_TRUE(book) << book.error().Message();
    m.book = std::move(*book);
    if (i == 2) {
      ASSERT_EQ(m.book->Routes(Clock::now()).size(), 1u) << "the hint was not read";
    }
    m.vault = p2p::testing::smallVault(m.dir + "/vault.dat", 4);
    ASSERT_TRUE(m.vault);

    p2p::NodeConfig c;
    c.NetworkName = "meshnet";
    c.GenesisHash = kGenesis;
    c.Identity = m.seed;
    c.AllowPrivate = true;
    c.RelayOnly = true;
    c.Participant = true;
    c.Book = m.book;
    c.Deroz = m.vault.get();
    if (i > 0) c.Seeds = {{mesh[0].peer, mesh[0].host}};
    auto n = loop.Run(p2p::Node::New({}, std::move(c)));
    ASSERT_TRUE(n) << n.error().Message();
    m.node = *n;
    auto target = m.node->ParticipantTarget();
    ASSERT_TRUE(target) << target.error().Message();
    // Tor's life follows the thread that starts it: the network's own.
    auto p = tn.Run(onion::StartParticipant({}, m.dir, *target, settings));
    ASSERT_TRUE(p) << p.error().Message();
    m.participant = *p;
    ASSERT_EQ(m.participant->Hostname(), m.host);
  }
  std::cout << "nodes and participants up after " << seconds() << " s\n";

  for (auto& m : mesh) meshnet::startMeeting(m, loop.Ctx().get_executor());

  // A full mesh: every pair has a wallet onion connection and each node has
  // the other two contacts in its book.
  auto meshed = [&] {
    for (size_t i = 0; i < mesh.size(); ++i)
      for (size_t j = 0; j < mesh.size(); ++j) {
        if (i == j) continue;
        if (!mesh[i].node->HasWalletOnionConnection(mesh[j].peer)) return false;
        if (!mesh[i].node->WalletOnionContact(mesh[j].peer)) return false;
      }
    return true;
  };
  const auto limit = std::chrono::steady_clock::now() + 400s;
  while (!meshed() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(meshed()) << "no full mesh after " << seconds() << " s";
  std::cout << "full mesh after " << seconds() << " s\n";
  for (size_t i = 0; i < mesh.size(); ++i)
    for (size_t j = 0; j < mesh.size(); ++j)
      if (i != j) {
        EXPECT_EQ(mesh[i].node->WalletOnionContact(mesh[j].peer)->Hostname, mesh[j].host);
      }
  // The hint file names the node's own onion host.
  auto hints = mesh[0].node->PublicPeerHints();
  ASSERT_TRUE(hints) << hints.error().Message();
  EXPECT_EQ(peercontact::LiveHints(*hints, kGenesis, Clock::now())->at(0).Hostname, mesh[0].host);

  // A shard from node 1 to node 2 and back, over their onion connection.
  ASSERT_TRUE(mesh[2].node->SetWriteAllowlist({mesh[1].peer}));
  base::Bytes data(256 * 1024);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
  auto put = loop.Run(mesh[1].node->Put(base::WithTimeout(180s), mesh[2].peer, data));
  ASSERT_TRUE(put) << put.error().Message();
  EXPECT_EQ(put->PeerID, mesh[2].peer);
  auto got = loop.Run(mesh[1].node->Fetch(base::WithTimeout(180s), p2p::hashData(data), {*put}));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, data);
  EXPECT_TRUE(mesh[1].node->HasWalletOnionConnection(mesh[2].peer))
      << "the shard took another path";
  std::cout << "shard put and fetched after " << seconds() << " s\n";

  for (auto& m : mesh) m.run.Cancel();
  for (auto& m : mesh) {
    ASSERT_EQ(m.ran.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(m.ran.get());
    EXPECT_FALSE(m.node->ownWalletContact()) << "the meeting point still runs";
    loop.Run(m.node->Close());
    tn.Run(m.participant->Close());
  }
  ASSERT_TRUE(tn.Stop());
}

}  // namespace
}  // namespace ekv
