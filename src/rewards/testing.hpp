// Test support for the rewards package and its users: peers, payees and
// signed leases of the ledger's fixed test wallets.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <map>
#include <set>

#include "ledger/testing.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/libp2p/core/peer_id.hpp"
#include "policy/policy.hpp"
#include "rewards/chain.hpp"
#include "rewards/internal.hpp"
#include "rewards/lease.hpp"
#include "wallet/wallet.hpp"

namespace ekv::rewards::testing {

using ledger::testing::Pub;
using ledger::testing::W;

// Only the low byte of n counts, so Key(256) equals Key(0).
inline base::Bytes Key(int n) { return base::Bytes(32, uint8_t(n)); }
// Host n's peer ID and payout address.
inline std::string Peer(int n) { return libp2p::PeerId::FromEd25519(Key(n)).ToString(); }
// The offset of 100 keeps the payout key apart from the peer key of the same host: host 1 has peer
// key 1 and payout key 101.
inline std::string Payee(int n) { return wallet::AddressFromPublicKey(Key(n + 100)); }
// Makes 64 hex digits: the first is the high digit of n and the other 63 repeat the low one.
// Hex64(77) is 0x4d, so a 4 followed by 63 times d. Values repeat after 256, and n must not be
// negative because it indexes the digits.
inline std::string Hex64(int n) {
  static const char* digits = "0123456789abcdef";
  std::string s(64, digits[n % 16]);
  s[0] = digits[(n / 16) % 16];
  return s;
}

// The second value is derived from the piece as well, so copies of one piece on different hosts
// agree in both. Piece 1 gets Hex64(1) and Hex64(101).
inline Assignment Copy(int piece, uint32_t size, int host) {
  return Assignment{Hex64(piece), Hex64(piece + 100), size, Peer(host), Payee(host), {}};
}

// Re-signs without touching the header, so a test can sign what Sign would mend.
inline void Resign(Lease& l, char owner) {
  // Cleared first, so the old signature cannot find its way into the bytes being signed.
  l.Signature.clear();
  const auto sig = W(owner).Sign(signingBytes(l));
  l.Signature.assign(sig.begin(), sig.end());
}

// A one-piece lease of 100 logical bytes on host 1, for the profile's term.
inline Lease PlainLease(const ledger::Config& cfg, uint64_t start = 1) {
  // The result is unsigned and carries no owner; the test has to sign it. The single copy stores
  // 116 bytes for the 100 logical ones.
  Lease l;
  l.ID = Hex64(7);
  l.LogicalBytes = 100;
  l.StartSlot = start;
  l.EndSlot = start + policy::MonthlyLeaseSlots(cfg.ChainID);
  // Economy version 1 has no monthly term, so the end computed above is replaced by the open-ended
  // marker.
  if (cfg.EconomyVersion == 1) l.EndSlot = kUntilDeletedEnd;
  l.Assignments = {Copy(1, 116, 1)};
  return l;
}

// A ledger whose answers the test sets.
class FakeLedger final : public Ledger {
 public:
  // The parameter hides the member of the same name, so the move takes from the parameter.
  explicit FakeLedger(ledger::Config cfg) : cfg(std::move(cfg)) {}
  ledger::Config cfg;
  LedgerState snapshot;
  std::map<std::string, uint64_t> nonces;
  std::map<std::string, ledger::Amount> balances;
  std::set<std::string> banned;
  // The sets paid, paid_by and confirmed and the map payments are independent. A test that fills
  // one of them changes only the methods reading it: a contract found only in payments is still
  // not StoragePaid.
  std::set<std::pair<std::string, std::string>> paid_by;  // (contract, address)
  std::set<std::string> confirmed;
  ledger::Amount price_per_byte = 10;
  uint64_t vote_window = 0;
  std::set<std::string> welcomed;
  // Blocks passed to ApplyBlock are collected here and not in blocks, so applying one does not
  // move Height.
  std::vector<ledger::Block> applied;

  ledger::Config Config() const override { return cfg; }
  LedgerState Snapshot() const override { return snapshot; }
  // An address the test never set has nonce 0; Balance treats unknown addresses the same way.
  uint64_t Nonce(const std::string& a) const override {
    auto it = nonces.find(a);
    return it == nonces.end() ? 0 : it->second;
  }
  ledger::Amount Balance(const std::string& a) const override {
    auto it = balances.find(a);
    return it == balances.end() ? 0 : it->second;
  }
  bool Banned(const std::string& a) const override { return banned.contains(a); }
  bool starter_open = false;
  bool StarterOpen() const override { return starter_open; }
  std::set<std::string> paid;
  bool StoragePaid(const std::string& c) const override { return paid.contains(c); }
  std::set<std::string> rate_refused;  // contract IDs
  // Refuses by contract ID alone and ignores the slot, so a refusal holds for every slot until the
  // test removes the ID.
  base::Status CheckStorageRateForSlot(const ledger::Transaction& tx, uint64_t) const override {
    if (rate_refused.contains(tx.ContractID)) return base::Fail("storage rate changed");
    return base::Ok();
  }
  base::Result<ledger::Block> MakeCapacityBlock(
      uint64_t slot, const std::vector<ledger::Transaction>& txs,
      const std::vector<ledger::HostWeight>& verified,
      const std::vector<ledger::HostWeight>& occupied) const override {
    // Starts from a plain block of this chain and copies the arguments in unchecked, so a test can
    // read back exactly what the caller passed.
    ledger::Block b = ledger::testing::PlainBlock(cfg.ChainID);
    b.Slot = slot;
    b.Transactions = txs;
    b.VerifiedHosts = verified;
    b.OccupiedHosts = occupied;
    return b;
  }
  bool StoragePaidBy(const std::string& c, const std::string& a) const override {
    return paid_by.contains({c, a});
  }
  bool HasConfirmedContract(const std::string& c) const override { return confirmed.contains(c); }
  std::map<std::string, ledger::Transaction> payments;  // by contract
  std::pair<ledger::Transaction, bool> StoragePayment(const std::string& c) const override {
    auto it = payments.find(c);
    if (it == payments.end()) return {{}, false};
    return {it->second, true};
  }
  // Every contract the fake reports paid in any way.
  size_t PaidContractCount() const override {
    // A set, so a contract recorded in several places counts once. Contracts found only in
    // confirmed are left out.
    std::set<std::string> all = paid;
    for (const auto& [c, a] : paid_by) all.insert(c);
    for (const auto& [c, tx] : payments) all.insert(c);
    return all.size();
  }
  std::vector<ledger::Block> blocks;  // heights 1, 2, ...
  uint64_t Height() const override { return blocks.size(); }
  std::pair<ledger::Block, bool> BlockAt(uint64_t h) const override {
    // Height 1 is blocks[0]. Height 0 and anything above the last block give false with an empty
    // block.
    if (h == 0 || h > blocks.size()) return {{}, false};
    return {blocks[h - 1], true};
  }
  base::Result<ledger::Amount> StoragePriceForTerm(uint64_t bytes, bool) const override {
    // A price of zero stands for a network that does not sell the term. Otherwise the cost is
    // linear: 100 bytes at the default price of 10 cost 1000.
    if (price_per_byte == 0) return base::Fail("storage term unavailable on this network");
    return bytes * price_per_byte;
  }
  base::Status CheckVoteForSlot(const ledger::Transaction&, uint64_t) const override {
    // No vote passes in this fake, whatever ActiveVoteWindow reports.
    return base::Fail("voting window has changed or is closed");
  }
  uint64_t ActiveVoteWindow() const override { return vote_window; }
  bool WelcomeClaimed(const std::string& a) const override { return welcomed.contains(a); }
  uint64_t NextWelcomeSlot() const override { return 1; }
  base::Result<ledger::Block> MakeWelcomeBlock(uint64_t slot, const std::string&) const override {
    // Setting welcome_blocks to false lets a test follow the caller's failure path. The address is
    // ignored, so the block does not show who asked for it.
    if (!welcome_blocks) return base::Fail("welcome blocks are not made by this fake");
    ledger::Block b = ledger::testing::PlainBlock(cfg.ChainID);
    b.Slot = slot;
    return b;
  }
  bool welcome_blocks = true;
  // Applying confirms the block's transactions: their senders' nonces move on.
  base::Status ApplyBlock(const ledger::Block& b, int64_t) override {
    // The nonce is overwritten without checking the order, so with several transactions of one
    // sender the last in the block decides.
    for (const ledger::Transaction& tx : b.Transactions) nonces[tx.Sender()] = tx.Nonce;
    applied.push_back(b);
    return base::Ok();
  }
  base::Status ApplyBlockAndSave(const ledger::Block& b, int64_t now, const std::string&) override {
    // Neither the path nor the clock is used: nothing is written to disk.
    return ApplyBlock(b, now);
  }
};

// Every proof request ends in the same failure, for tests in which no host should answer.
class NullVerifier final : public Verifier {
 public:
  base::Task<base::Result<proof::Proof>> RequestProof(base::Context, std::string, std::string,
                                                      uint32_t) override {
    co_return base::Fail("no hosts in this test");
  }
};

// A sender of its own, cheaper than a wallet: key n signs a transfer.
inline ledger::Transaction KeyTransfer(const ledger::Config& cfg, int n, uint64_t nonce,
                                       ledger::Amount amount = 1) {
  base::Bytes seed(32, 0);
  // The two low bytes of n go into the seed, so n from 0 to 65535 gives distinct senders: 300
  // becomes 0x2c, 0x01. The fixed third byte keeps the seed from being all zeros when n is 0.
  seed[0] = uint8_t(n);
  seed[1] = uint8_t(n >> 8);
  seed[2] = 0xa5;
  auto key = crypto::Ed25519PrivateKey::FromSeed(seed).value();
  ledger::Transaction t =
      ledger::NewTransfer(&W('a'), W('c').Address(), amount, nonce, cfg).value();
  // Wallet a only serves to build the transfer. The key has to be replaced before signingBytes is
  // read, so that the signature covers the transaction in its final form.
  t.PublicKey.assign(key.PublicKey().begin(), key.PublicKey().end());
  const auto sig = key.Sign(t.signingBytes());
  t.Signature.assign(sig.begin(), sig.end());
  return t;
}

}  // namespace ekv::rewards::testing
