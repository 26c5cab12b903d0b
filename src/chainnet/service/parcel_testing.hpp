// Test support for parcels: a cluster whose ledgers all confirm the same
// blocks, and paid parcels sealed for a member's own contact. Tests only.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "chainnet/mail/parcel_inbox.hpp"
#include "chainnet/service/testing.hpp"
#include "ledger/testing.hpp"
#include "parcel/parcel.hpp"

namespace ekv::chainnet::testing {

inline constexpr int64_t kLater = 1'800'000'000;

struct Paid {
  ledger::Transaction tx;
  base::Bytes sealed;
  std::string id() const { return tx.ID(); }
};

// Member i runs with wallet "abcd"[i]; wallets a, b and c are funded.
class ParcelNet {
 public:
  explicit ParcelNet(size_t members = 2, std::optional<libp2p::ResourceLimits> limits = {})
      : members_(members),
        cl({.members = members, .ledger_path = true, .resources = std::move(limits)}) {
    confirm({}, {{ledger::testing::Addr('a'), 1},
                 {ledger::testing::Addr('b'), 1},
                 {ledger::testing::Addr('c'), 1}});
  }

  // One block with txs, applied to the ledgers of `only` (every member when
  // empty).
  void confirm(std::vector<ledger::Transaction> txs, std::vector<ledger::HostWeight> verified = {},
               std::vector<size_t> only = {}) {
    auto b = cl[0].ledger->MakeBlock(slot++, txs, verified);
    ASSERT_TRUE(b) << b.error().Message();
    ledger::testing::Seal(cfg, *b);
    if (only.empty())
      for (size_t i = 0; i < members(); ++i) only.push_back(i);
    for (size_t i : only) {
      auto st = cl[i].ledger->ApplyBlock(*b, kLater);
      ASSERT_TRUE(st) << st.error().Message();
    }
  }
  size_t members() const { return members_; }

  parcel::Contact contact(size_t member) {
    auto c = cl[member].service->Contact();
    EXPECT_TRUE(c) << c.error().Message();
    return *c;
  }

  static char wallet(size_t member) { return "abcd"[member % 4]; }

  base::Bytes seal(char sender, const parcel::Contact& to, parcel::Payload p,
                   std::vector<std::string> hosts = {}) {
    auto sealed = parcel::SealForHosts(
        ledger::testing::Pub(sender),
        [sender](base::ByteView m) { return ledger::testing::W(sender).Sign(m); }, hosts, to, p);
    EXPECT_TRUE(sealed) << sealed.error().Message();
    return sealed ? *sealed : base::Bytes{};
  }

  // A delivery paid by `sender` to wallet `to`; signed only, not confirmed.
  ledger::Transaction payment(char sender, char to, const std::string& contract, uint64_t bytes) {
    const std::string from = ledger::testing::Addr(sender);
    const uint64_t nonce = std::max(cl[0].ledger->Nonce(from), nonces[sender]) + 1;
    nonces[sender] = nonce;
    auto t = ledger::NewPrivateDelivery(&ledger::testing::W(sender), ledger::testing::Addr(to),
                                        contract, bytes, 1, nonce, cfg);
    EXPECT_TRUE(t) << t.error().Message();
    return *t;
  }

  // A parcel from `sender` for member `to`'s contact, paid and confirmed in
  // the ledgers of `only` (all when empty).
  Paid paid(char sender, size_t to, std::string text = "hello", std::vector<size_t> only = {},
            base::Bytes file = {}, std::vector<std::string> hosts = {}) {
    parcel::Payload p{std::move(text), file.empty() ? "" : "a.bin", std::move(file)};
    Paid out;
    out.sealed = seal(sender, contact(to), std::move(p), std::move(hosts));
    out.tx = payment(sender, wallet(to), parcel::Commitment(out.sealed), out.sealed.size());
    confirm({out.tx}, {}, std::move(only));
    return out;
  }

  std::filesystem::path folder(size_t member) {
    return std::filesystem::path(cl[member].ledger_path).parent_path();
  }

 private:
  size_t members_;

 public:
  Cluster cl;
  ledger::Config cfg = ledger::testing::Devnet();
  uint64_t slot = 0;
  std::map<char, uint64_t> nonces;
};

}  // namespace ekv::chainnet::testing
