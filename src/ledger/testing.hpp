// Test support for the ledger and its users: fixed wallets, profiles, the golden
// values of the independent encoder, and small block helpers.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ledger/internal.hpp"
#include "ledger/ledger.hpp"
#include "platform/encoding/encoding.hpp"
#include "wallet/wallet.hpp"

namespace ekv::ledger::testing {

inline constexpr uint64_t kGB = 1'000'000'000;
// A time after every test chain's genesis.
inline constexpr int64_t kLater = 1'800'000'000;

template <class T>
T Must(base::Result<T> r) {
  EXPECT_TRUE(r) << r.error().Message();
  return r ? std::move(*r) : T{};
}

// The same phrases as tests/ledger/ledger_golden.py.
inline const wallet::Wallet& W(char name) {
  static const std::map<char, wallet::Wallet>* all = [] {
    auto* m = new std::map<char, wallet::Wallet>();
    const std::pair<char, const char*> phrases[] = {
        {'a',
         "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
         "about"},
        {'b', "legal winner thank year wave sausage worth useful legal winner thank yellow"},
        {'c', "letter advice cage absurd amount doctor acoustic avoid letter advice cage above"},
        {'d', "zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo wrong"},
    };
    for (const auto& [n, p] : phrases)
      m->emplace(n, std::move(*wallet::Wallet::FromMnemonic(p, "")));
    return m;
  }();
  return all->at(name);
}

inline base::Bytes Pub(char name) {
  const auto k = W(name).PublicKey();
  return base::Bytes(k.begin(), k.end());
}
inline std::string Addr(char name) { return W(name).Address(); }

inline Config Devnet() {
  Config c;
  c.ChainID = "ekv-dev-ledger";
  c.GenesisTime = 1'699'999'200;
  c.ValidatorPublicKey = Pub('a');
  return c;
}

inline Config Keys() {
  Config c;
  c.ChainID = "ekv-lab-keys";
  c.GenesisTime = 1'700'000'000;
  c.EconomyVersion = 2;
  c.Committee = {Pub('a'), Pub('b'), Pub('c')};
  // Keys are 32 bytes; a fixed-length compare spares g++ 12 a false
  // -Wstringop-overread in the vector ordering at -O3.
  std::sort(c.Committee.begin(), c.Committee.end(), [](const base::Bytes& x, const base::Bytes& y) {
    return std::memcmp(x.data(), y.data(), 32) < 0;
  });
  return c;
}

inline Config Pair() {
  Config c;
  c.ChainID = std::string(kPairPrefix) + "ledger";
  c.GenesisTime = 1'699'999'200;
  c.EconomyVersion = 3;
  c.CommitteeAddresses = {Addr('a'), Addr('b')};
  std::sort(c.CommitteeAddresses.begin(), c.CommitteeAddresses.end());
  return c;
}

inline const std::map<std::string, std::string>& Golden() {
  static const auto* values = [] {
    auto* m = new std::map<std::string, std::string>();
    std::ifstream in(std::string(EKV_SOURCE_DIR) + "/tests/ledger/golden.txt");
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream fields(line);
      std::string name, value;
      fields >> name >> value;
      (*m)[name] = value;
    }
    return m;
  }();
  return *values;
}

inline std::string G(const std::string& name) {
  auto it = Golden().find(name);
  EXPECT_NE(it, Golden().end()) << name;
  return it == Golden().end() ? std::string() : it->second;
}

inline std::string Hex(base::ByteView b) { return encoding::HexEncode(b); }

inline std::string Hash64(char c) { return std::string(64, c); }

// A shape-valid transaction with a 64-byte signature that is not a real one.
inline Transaction UnsignedTransfer(const std::string& chain, uint64_t nonce = 1) {
  Transaction t;
  t.Version = 6;
  t.ChainID = chain;
  t.GenesisID = Hash64('1');
  t.Kind = std::string(kKindTransfer);
  t.PublicKey = Pub('a');
  t.To = Addr('b');
  t.Amount = 1;
  t.Nonce = nonce;
  t.Signature = base::Bytes(64, 7);
  return t;
}

// A block of the given chain that passes the shape check.
inline Block PlainBlock(const std::string& chain) {
  Block b;
  b.Version = 6;
  b.ChainID = chain;
  b.Height = 1;
  b.PreviousHash = Hash64('2');
  return b;
}

// Wallets among a..d that hold a seat of the profile, in seat order.
inline std::vector<char> SeatWallets(const Config& c) {
  std::vector<char> out;
  for (char w : {'a', 'b', 'c', 'd'}) {
    if (c.CommitteeIndex(Pub(w)).second) out.push_back(w);
  }
  std::sort(out.begin(), out.end(), [&](char x, char y) {
    return c.CommitteeIndex(Pub(x)).first < c.CommitteeIndex(Pub(y)).first;
  });
  return out;
}

inline Attestation Vote(const Config& c, const Block& b, char w, uint64_t ballot) {
  const auto sig = W(w).Sign(committeeMessage(GenesisID(c), ballot, b));
  return Attestation{ballot, c.CommitteeIndex(Pub(w)).first, Pub(w),
                     base::Bytes(sig.begin(), sig.end())};
}

inline Attestation Approve(const Config& c, const Block& b, char w) {
  const auto sig = W(w).Sign(approvalMessage(GenesisID(c), b));
  return Attestation{0, c.CommitteeIndex(Pub(w)).first, Pub(w),
                     base::Bytes(sig.begin(), sig.end())};
}

// Signs a block as the profile's validators would: the development
// validator (wallet a), or a quorum of seats with approvals where needed.
inline void Seal(const Config& c, Block& b) {
  if (!c.IsCommittee()) {
    ASSERT_TRUE(b.Sign(&W('a')));
    return;
  }
  const auto seats = SeatWallets(c);
  ASSERT_GE(seats.size(), static_cast<size_t>(c.Quorum()));
  if (c.Rotating()) {
    for (int i = 0; i < c.Quorum(); ++i) b.Approvals.push_back(Approve(c, b, seats[i]));
  }
  const uint64_t ballot = c.ballotStride();
  for (int i = 0; i < c.Quorum(); ++i) b.Certificate.push_back(Vote(c, b, seats[i], ballot));
}

// Seats `active` from the tip on, as a certified rotation would have: the
// way to a committee of more seats than a pair genesis names.
inline void SeatCommittee(Ledger& l, std::vector<std::string> active) {
  std::sort(active.begin(), active.end());
  State& s = LedgerTestAccess::state(l);
  s.active = std::move(active);
  s.rotationHeight = s.Height;
  s.rotationSlot = s.LastSlot;
}

// Makes the block of txs at the next slot, signs it as the development
// validator (wallet a) and applies it.
inline base::Status ApplyNextBlock(Ledger& l, const std::vector<Transaction>& txs, int64_t now) {
  const uint64_t slot = l.Snapshot()->LastSlot + 1;
  auto b = l.MakeBlock(slot, txs, {});
  if (!b) return base::Fail(b.error());
  if (base::Status signed_by = b->Sign(&W('a')); !signed_by) return signed_by;
  if (base::Status applied = l.ApplyBlock(*b, now); !applied) {
    return base::Fail(base::Sprintf("block at slot %llu: %s", static_cast<unsigned long long>(slot),
                                    applied.error().Message().c_str()));
  }
  return base::Ok();
}

// Transfers to `to` of units in all, each from the welcome grant of a wallet
// of its own on the development validator's chain l; the grants' blocks are
// applied here, the transfers left for the caller's block. The same wallets
// serve every ledger of the run, so a second call on one ledger is refused
// their grants (ErrWelcomed).
inline void WelcomeGifts(Ledger& l, const std::string& to, Amount units, int64_t now,
                         std::vector<Transaction>& gifts) {
  static std::vector<wallet::Wallet> donors;
  for (size_t i = 0; units > 0; ++i) {
    if (i == donors.size()) donors.push_back(std::move(*wallet::Wallet::Generate()));
    const wallet::Wallet& donor = donors[i];
    auto [w, st] = l.MakeWelcomeBlock(l.NextWelcomeSlot(), donor.Address());
    ASSERT_TRUE(st) << st.error().Message();
    ASSERT_TRUE(w.Sign(&W('a')));
    ASSERT_TRUE(l.ApplyBlock(w, now));
    const Amount gift = std::min(units, l.Balance(donor.Address()));
    ASSERT_GT(gift, 0u);
    auto tx = NewTransfer(&donor, to, gift, 1, l.Config());
    ASSERT_TRUE(tx);
    gifts.push_back(*tx);
    units -= gift;
  }
}

}  // namespace ekv::ledger::testing
