/*
 * Runs a two-seat committee and a client over real services and checks that requests end up in
 * blocks certified by both seats. A request goes from the client or a seat through submission to
 * agreement, and the resulting block must then be the same on the members that took part. The
 * tests cover the ordinary path, a seat that stops and returns, and two seats that organize at the
 * same time. Since both seats must sign, the loss of either one halts progress. Heights start from
 * the first welcome, which gives the client the balance its transfers spend.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "chainnet/service/testing.hpp"

namespace ekv::chainnet {
namespace {

using ledger::testing::Addr;
using ledger::testing::W;
using testing::Cluster;

// Reads raw bytes so that ledger files compare exactly. A file that cannot be opened gives an
// empty string, which is why expectSameLedgerFiles() first checks that there is content.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Two seats of the pair network (wallets a and b) and a client (c), each
// with its ledger file; the seats run their voters.
class PairCommittee : public ::testing::Test {
 protected:
  PairCommittee()
      : cl({.members = 3,
            .config = ledger::testing::Pair(),
            .ledger_path = true,
            .wallets = "abc",
            .voters = true}) {
    cl.ConnectAll();
  }

  Service& client() { return *cl[2].service; }
  ledger::Config cfg() { return cl[2].ledger->Config(); }

  // The nonce is one above what the sender's own ledger holds, so transfers from one member must
  // run one after another. Submission runs to its end here, and the result carries the
  // transaction's ID.
  base::Result<std::string> transfer(size_t from, char to, ledger::Amount amount) {
    const wallet::Wallet& w = cl.wallet(from);
    auto tx =
        ledger::NewTransfer(&w, Addr(to), amount, cl[from].ledger->Nonce(w.Address()) + 1, cfg());
    EXPECT_TRUE(tx);
    return cl.loop().Run(cl[from].service->Submit(base::Context{}, "", *tx));
  }

  // A welcome is stored outside the transaction list, so it is counted separately: a transfer
  // block gives 1 + 0 and a welcome block 0 + 1. Both seats must appear among the approvals and in
  // the certificate.
  void expectOneRequestBlock(const ledger::Block& b) {
    EXPECT_EQ(b.Approvals.size(), 2u);
    EXPECT_EQ(b.Certificate.size(), 2u);
    EXPECT_EQ(b.Transactions.size() + (b.WelcomeAddress.empty() ? 0 : 1), 1u);
  }

  void expectSameLedgerFiles() {
    const std::string first = readFile(cl[0].ledger_path);
    EXPECT_FALSE(first.empty());
    for (size_t i = 1; i < cl.size(); ++i) EXPECT_EQ(readFile(cl[i].ledger_path), first) << i;
  }

  Cluster cl;
};

TEST_F(PairCommittee, TransfersSettleInCertifiedOneRequestBlocks) {
  auto welcomed = cl.loop().Run(client().RequestWelcome(base::Context{}, ""));
  ASSERT_TRUE(welcomed) << welcomed.error().Message();
  EXPECT_TRUE(cl[2].ledger->WelcomeClaimed(Addr('c')));
  const ledger::Amount grant = cl[2].ledger->Balance(Addr('c'));
  ASSERT_GT(grant, 0u);

  constexpr int kTransfers = 4;
  for (int i = 0; i < kTransfers; ++i) {
    cl.now() += 10;  // a fresh closed slot
    // Even rounds pay b and odd rounds pay a, so the four transfers fill heights 2 to 5 above the
    // welcome at height 1.
    auto id = transfer(2, i % 2 ? 'a' : 'b', 1000);
    ASSERT_TRUE(id) << id.error().Message();
    auto [tx, confirmed] = cl[2].ledger->ConfirmedTransaction(*id);
    EXPECT_TRUE(confirmed);
  }
  for (size_t i = 0; i < cl.size(); ++i) EXPECT_EQ(cl[i].ledger->Height(), kTransfers + 1u);
  for (uint64_t h = 1; h <= kTransfers + 1u; ++h)
    expectOneRequestBlock(cl[2].ledger->BlockAt(h).first);
  // The client loses exactly 4 times 1000, so no fee is taken from the sender on top of the
  // amount.
  EXPECT_EQ(cl[2].ledger->Balance(Addr('c')), grant - kTransfers * 1000u);
  expectSameLedgerFiles();

  // A repeated request whose answer was lost gets the same block back.
  auto [settled_tx, ok] =
      cl[2].ledger->ConfirmedTransaction(cl[2].ledger->BlockAt(3).first.Transactions[0].ID());
  ASSERT_TRUE(ok);
  request again;
  again.Method = "committee-submit";
  again.Transaction = settled_tx;
  auto [answer, st] = cl.loop().Run(client().call(base::Context{}, cl[1].id(), again));
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_EQ(answer.Blocks.size(), 1u);
  EXPECT_EQ(answer.Blocks[0].Hash(), cl[2].ledger->BlockAt(3).first.Hash());
  // The height is still 5: the repeat was answered from the ledger and did not start a new block.
  EXPECT_EQ(cl[1].ledger->Height(), kTransfers + 1u);
}

TEST_F(PairCommittee, AStoppedSeatHaltsAgreementUntilItIsBack) {
  auto welcomed = cl.loop().Run(client().RequestWelcome(base::Context{}, ""));
  ASSERT_TRUE(welcomed) << welcomed.error().Message();

  cl.Stop(1);
  cl.now() += 10;
  auto refused = transfer(2, 'a', 1000);
  ASSERT_FALSE(refused);
  const std::string why = refused.error().Message();
  // How far the attempt gets before the missing seat shows is not fixed, so either refusal is
  // accepted.
  EXPECT_TRUE(why == "waiting for a connected validator quorum" ||
              why == "insufficient committee promises")
      << why;
  for (size_t i : {0, 2}) EXPECT_EQ(cl[i].ledger->Height(), 1u);

  // Back from its folder, the seat takes part again; the client, stopped
  // meanwhile, misses a block and catches up when the next one does not
  // apply.
  cl.Restart(1);
  cl.Stop(2);
  cl.ConnectAll();
  request d;
  d.Method = "committee-submit";
  // Wallet d belongs to no member of this cluster; seat 0 binds its identity and submits the
  // welcome itself, which settles as block 2 while the client is down.
  d.WelcomeIdentity = cl[0].service->bindIdentity(W('d'));
  auto other = cl.loop().Run(cl[0].service->submitCommittee(base::Context{}, d));
  ASSERT_TRUE(other) << other.error().Message();
  EXPECT_EQ(*other, Addr('d'));
  cl.Restart(2);
  cl.ConnectAll();
  // Restarting and reconnecting alone do not bring the client up to date. It is still at height 1,
  // so the next transfer has to fetch block 2 before block 3 can apply.
  EXPECT_EQ(cl[2].ledger->Height(), 1u);
  cl.now() += 10;
  auto id = transfer(2, 'a', 1000);
  ASSERT_TRUE(id) << id.error().Message();
  for (size_t i = 0; i < cl.size(); ++i) EXPECT_EQ(cl[i].ledger->Height(), 3u) << i;
  expectSameLedgerFiles();
}

TEST_F(PairCommittee, BothSeatsOrganizingAtOnceCertifyOneBlockPerHeight) {
  // Two welcomes at once, one handed to each seat. A seat that loses the
  // race for a height refuses with a text the client retries on.
  request c, d;
  c.Method = d.Method = "committee-submit";
  c.WelcomeIdentity = client().bindIdentity(W('c'));
  d.WelcomeIdentity = client().bindIdentity(W('d'));
  // Both calls are started before either is waited for; otherwise the seats would organize in turn
  // and never compete.
  auto first = testing::Start(cl.loop(), client().call(base::Context{}, cl[0].id(), c));
  auto second = testing::Start(cl.loop(), client().call(base::Context{}, cl[1].id(), d));
  std::vector<Service::CallResult> results;
  results.push_back(first.get());
  results.push_back(second.get());
  // Index i stands for the same request, result and seat throughout, so a retry goes back to the
  // seat that refused it.
  const request* asked[] = {&c, &d};
  for (size_t i = 0; i < 2; ++i) {
    // At most five retries, and only after a refusal that is known to be temporary. Any other text
    // fails the expectation, so a new kind of error is not hidden by the loop.
    for (int retry = 0; !results[i].second && retry < 5; ++retry) {
      const std::string why = results[i].second.error().Message();
      EXPECT_TRUE(why == "insufficient matching votes; operation not finalized" ||
                  why == "insufficient committee promises" ||
                  why == "settled previously accepted history; retry request")
          << why;
      results[i] = cl.loop().Run(client().call(base::Context{}, cl[i].id(), *asked[i]));
    }
    ASSERT_TRUE(results[i].second) << results[i].second.error().Message();
    ASSERT_EQ(results[i].first.Blocks.size(), 1u);
  }
  EXPECT_EQ(results[0].first.Blocks[0].WelcomeAddress, Addr('c'));
  EXPECT_EQ(results[1].first.Blocks[0].WelcomeAddress, Addr('d'));
  // Either request may win the first height, so the test only requires that the heights differ.
  EXPECT_NE(results[0].first.Blocks[0].Height, results[1].first.Blocks[0].Height);
  for (size_t i = 0; i < 2; ++i) ASSERT_EQ(cl[i].ledger->Height(), 2u) << i;
  for (uint64_t h = 1; h <= 2; ++h) {
    EXPECT_EQ(cl[0].ledger->BlockAt(h).first.Hash(), cl[1].ledger->BlockAt(h).first.Hash());
    expectOneRequestBlock(cl[0].ledger->BlockAt(h).first);
  }
}

}  // namespace
}  // namespace ekv::chainnet
