// Test support: nodes on loopback, and advertisements signed by the test itself, from a seed.
#pragma once

#include <string>
#include <utility>

#include "p2p/advertisement.hpp"
#include "p2p/node.hpp"
#include "platform/libp2p/core/keys.hpp"

namespace ekv::p2p::testing {

// A node on loopback alone, with a fixed identity.
inline NodeConfig lan(uint8_t seed) {
  NodeConfig c;
  c.Listen = {"/ip4/127.0.0.1/tcp/0"};
  c.Identity = Bytes(32, seed);
  c.AllowPrivate = true;
  c.LanOnly = true;
  return c;
}

// A node that speaks to loopback only, on network `name` of `genesis`, with
// an identity of its own.
inline NodeConfig loopback(std::string name, std::string genesis) {
  NodeConfig c;
  c.Listen = {"/ip4/127.0.0.1/tcp/0"};
  c.LoopbackOnly = true;
  c.NetworkName = std::move(name);
  c.GenesisHash = std::move(genesis);
  return c;
}

inline libp2p::KeyPair keyOf(uint8_t seed) { return *libp2p::KeyPair::FromSeed(Bytes(32, seed)); }

inline std::string idOf(uint8_t seed) { return keyOf(seed).Id().ToString(); }

// Signed by seed's key, issued at `at` (whole seconds) with sequence at*1e9 + extra.
// Address templates name the peer as {id}.
inline advertisement signedAd(uint8_t seed, int64_t at, std::vector<std::string> addrs = {},
                              bool storage = false, uint64_t extra = 0,
                              const std::string& genesis = "") {
  auto key = keyOf(seed);
  advertisement ad;
  ad.Version = 2;
  ad.Network = "devnet-v2";
  ad.GenesisHash = genesis.empty()
                       ? "c903e40879861feb86575c04858b7e5b349b5786845d8219e8e9b4a1597d87d7"
                       : genesis;
  ad.PeerID = key.Id().ToString();
  ad.PublicKey.assign(key.PublicKey().begin(), key.PublicKey().end());
  ad.Sequence = static_cast<uint64_t>(at) * 1000000000u + extra;
  ad.IssuedAt = at;
  ad.ExpiresAt = at + 600;
  ad.Storage = storage;
  if (!addrs.empty()) {
    for (auto& a : addrs) {
      auto pos = a.find("{id}");
      if (pos != std::string::npos) a.replace(pos, 4, ad.PeerID);
    }
    ad.Addresses = std::move(addrs);
  }
  auto sig = key.Sign(*ad.signingBytes());
  ad.Signature.assign(sig.begin(), sig.end());
  return ad;
}

// Signs ad again with seed's key after a test changed it.
inline advertisement resigned(advertisement ad, uint8_t seed) {
  ad.Signature.clear();
  auto sig = keyOf(seed).Sign(*ad.signingBytes());
  ad.Signature.assign(sig.begin(), sig.end());
  return ad;
}

}  // namespace ekv::p2p::testing
