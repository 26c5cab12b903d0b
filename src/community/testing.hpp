// Test support: manifests made from fixed operator keys. The system itself
// never writes one, so only tests and fuzz drivers include this.
#pragma once

#include <string>
#include <vector>

#include "community/internal.hpp"
#include "onion/tor.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/libp2p/core/peer_id.hpp"

namespace ekv::community::testing {

struct Operator {
  crypto::Ed25519PrivateKey key;
  Identity id;
  sharedprofile::Seed seed;
};

// Keys are hashes of the label, so one label gives the same operator on each run. The suffixed
// hashes go in directly as key bytes for the peer id and onion host; no private key is made for
// them.
inline Operator makeOperator(std::string_view label) {
  const crypto::Hash256 seed = crypto::Sha256(base::AsBytes(label));
  auto key = crypto::Ed25519PrivateKey::FromSeed(seed);
  const auto& pub = key->PublicKey();
  Identity id{base::Bytes(pub.begin(), pub.end()), {}};
  const auto proof = key->Sign(identityMessage(pub));
  id.Proof.assign(proof.begin(), proof.end());
  const crypto::Hash256 mesh = crypto::Sha256(base::AsBytes(std::string(label) + "/mesh"));
  const crypto::Hash256 service = crypto::Sha256(base::AsBytes(std::string(label) + "/onion"));
  sharedprofile::Seed s{libp2p::PeerId::FromEd25519(mesh).ToString(), onion::HostFromKey(service)};
  return Operator{std::move(*key), std::move(id), std::move(s)};
}

// The payload is signed while Signature is still empty, so the other fields must be set before
// this point.
inline Contact signContact(const Operator& op, std::string_view genesis_id) {
  Contact c{std::string(genesis_id), op.id.Address(), op.seed, {}};
  const auto sig = op.key.Sign(*c.payload());
  c.Signature.assign(sig.begin(), sig.end());
  return c;
}

// Falls back to the first operator when no address matches, so ops must hold at least one.
inline const Operator& byAddress(const std::vector<const Operator*>& ops, const std::string& a) {
  for (const Operator* op : ops) {
    if (op->id.Address() == a) return *op;
  }
  return *ops.front();
}

// The contacts follow the plan's operator order.
inline manifest withContacts(Plan plan, const std::vector<const Operator*>& ops) {
  // The plan is moved first, so the loop must read it through m, not through the parameter.
  manifest m{std::move(plan), {}};
  for (const Identity& id : m.plan.Operators) {
    m.Contacts.push_back(signContact(byAddress(ops, id.Address()), m.plan.GenesisID));
  }
  return m;
}

// 472'222 times 3600, so as seconds it falls exactly on an hour.
inline constexpr int64_t kHour = 1'699'999'200;

// The launcher gives only its address; it signs no contact unless it is also a or b. The plan
// result is dereferenced unchecked, so the inputs must form a valid plan.
inline manifest seated(const Operator& a, const Operator& b, const Operator& launcher,
                       int64_t hour = kHour) {
  Plan plan = *planForOperator({a.id, b.id}, hour, launcher.id.Address());
  return withContacts(std::move(plan), {&a, &b});
}

inline manifest founderStage(const Operator& f, int64_t hour = kHour) {
  return withContacts(*FounderPlan(f.id.PublicKey, f.id.Proof, hour), {&f});
}

inline std::string text(const manifest& m) { return *json::Encode(m); }

}  // namespace ekv::community::testing
