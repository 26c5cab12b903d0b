// Test support for the rewards package and its users: peers, payees and
// signed leases of the ledger's fixed test wallets.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ledger/testing.hpp"
#include "platform/libp2p/peer_id.hpp"
#include "policy/policy.hpp"
#include "rewards/internal.hpp"
#include "rewards/lease.hpp"
#include "wallet/wallet.hpp"

namespace ekv::rewards::testing {

using ledger::testing::Pub;
using ledger::testing::W;

inline base::Bytes Key(int n) { return base::Bytes(32, uint8_t(n)); }
// Host n's peer ID and payout address.
inline std::string Peer(int n) { return libp2p::PeerId::FromEd25519(Key(n)).ToString(); }
inline std::string Payee(int n) { return wallet::AddressFromPublicKey(Key(n + 100)); }
inline std::string Hex64(int n) {
  static const char* digits = "0123456789abcdef";
  std::string s(64, digits[n % 16]);
  s[0] = digits[(n / 16) % 16];
  return s;
}

inline Assignment Copy(int piece, uint32_t size, int host) {
  return Assignment{Hex64(piece), Hex64(piece + 100), size, Peer(host), Payee(host), {}};
}

// Re-signs without touching the header, so a test can sign what Sign would mend.
inline void Resign(Lease& l, char owner) {
  l.Signature.clear();
  const auto sig = W(owner).Sign(signingBytes(l));
  l.Signature.assign(sig.begin(), sig.end());
}

// A one-piece lease of 100 logical bytes on host 1, for the profile's term.
inline Lease PlainLease(const ledger::Config& cfg, uint64_t start = 1) {
  Lease l;
  l.ID = Hex64(7);
  l.LogicalBytes = 100;
  l.StartSlot = start;
  l.EndSlot = start + policy::MonthlyLeaseSlots(cfg.ChainID);
  if (cfg.EconomyVersion == 1) l.EndSlot = kUntilDeletedEnd;
  l.Assignments = {Copy(1, 116, 1)};
  return l;
}

}  // namespace ekv::rewards::testing
