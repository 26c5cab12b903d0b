// What the Tor mesh test and benchmark share: a node with its own
// participant and the meeting point run in the background.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "app/meeting/meeting.hpp"
#include "onion/participant.hpp"
#include "p2p/node.hpp"
#include "peercontact/peercontact.hpp"
#include "platform/crypto/crypto.hpp"
#include "storage/vault.hpp"

namespace ekv::meshnet {

// The running participant as the meeting point's bridge provider: the
// node service's own.
using participantBridges = app::ParticipantBridges;

struct meshNode {
  base::Bytes seed;        // network identity
  base::Bytes onion_seed;  // onion service identity
  std::string peer, host, dir;
  std::shared_ptr<peercontact::Book> book;
  std::unique_ptr<storage::Deroz> vault;
  std::shared_ptr<p2p::Node> node;
  std::shared_ptr<onion::Participant> participant;
  base::CancelSource run;
  std::future<base::Status> ran;
};

// The 64-byte key a hint is signed with: seed, then public key.
inline crypto::SecretBytes signingKey(const base::Bytes& seed) {
  auto key = *crypto::Ed25519PrivateKey::FromSeed(seed);
  crypto::SecretBytes out(64);
  std::copy(seed.begin(), seed.end(), out.data());
  std::copy(key.PublicKey().begin(), key.PublicKey().end(), out.data() + 32);
  return out;
}

inline base::Task<void> meet(std::shared_ptr<p2p::Node> n, base::Context ctx, std::string host,
                             std::shared_ptr<p2p::WalletOnionBridges> bridges,
                             std::shared_ptr<std::promise<base::Status>> done) {
  done->set_value(
      co_await n->RunWalletContacts(std::move(ctx), std::move(host), std::move(bridges)));
}

// Runs m's meeting point over its participant in the background; m.ran
// holds how it ended.
inline void startMeeting(meshNode& m, asio::any_io_executor ex) {
  auto done = std::make_shared<std::promise<base::Status>>();
  m.ran = done->get_future();
  asio::co_spawn(
      ex,
      meet(m.node, m.run.Get(), m.host, std::make_shared<participantBridges>(m.participant), done),
      asio::detached);
}

// Every node holds a wallet onion connection to every other.
inline bool fullMesh(const std::vector<meshNode>& mesh) {
  for (const auto& a : mesh)
    for (const auto& b : mesh)
      if (&a != &b && !a.node->HasWalletOnionConnection(b.peer)) return false;
  return true;
}

}  // namespace ekv::meshnet
