#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>

#include <algorithm>
#include <memory>
#include <mutex>

#include "chainnet/service/testing.hpp"

namespace ekv::chainnet {
namespace {

using ledger::testing::Addr;
using ledger::testing::W;
using testing::CertifiedChain;
using testing::Cluster;
using Ms = std::chrono::milliseconds;

constexpr int64_t kNow = 1'800'000'000;

std::string failure(const base::Status& st) { return st ? "" : st.error().Message(); }

void extend(ledger::Ledger& l, const std::vector<ledger::Block>& chain, size_t to) {
  for (size_t h = l.Height(); h < to; ++h) ASSERT_TRUE(l.ApplyBlock(chain[h], kNow));
}

// Member 0 (wallet d, no seat) catches up from members 1 and 2 (seats a
// and b), which serve through the real dispatcher and count what they
// answer; a test may bend an answer on its way out.
class CatchUp : public ::testing::Test {
 protected:
  CatchUp()
      : cl({.members = 3, .config = ledger::testing::Keys(), .wallets = "dab"}),
        chain(CertifiedChain(ledger::testing::Keys(), 320)) {
    for (size_t i : {1, 2}) {
      ServiceTestAccess::SetRouter(*cl[i].service,
                                   [this, i](base::Context c, std::string peer, request r) {
                                     return serve(i, std::move(c), std::move(peer), std::move(r));
                                   });
    }
  }
  base::Task<response> serve(size_t i, base::Context ctx, std::string peer, request r) {
    std::function<void(const request&, response&)> b;
    std::function<void()> stalled;
    int delay = 0;
    {
      std::lock_guard lk(mu);
      b = bend[i];
      delay = delayMs[i];
      if (r.Method == "block-page" && r.Height >= stallFrom) {
        stalled = onStall;
        delay = 10'000;
      }
    }
    if (stalled) stalled();
    if (delay > 0) {
      asio::steady_timer t(cl[i].node->Executor());
      t.expires_after(Ms(delay));
      (void)co_await base::WithDeadline(ctx, t.async_wait(base::kAsTuple));
    }
    const std::string method = r.Method;
    response out = co_await cl[i].service->routeRequest(ctx, std::move(peer), r, true);
    if (b) b(r, out);
    std::lock_guard lk(mu);
    served[i].push_back(method + " " + std::to_string(out.Blocks.size()));
    co_return out;
  }
  void setBend(size_t i, std::function<void(const request&, response&)> f) {
    std::lock_guard lk(mu);
    bend[i] = std::move(f);
  }
  Service::SyncResult sync() {
    return cl.loop().Run(cl[0].service->Sync(base::Context{}, "not used"));
  }
  std::vector<std::string> log(size_t i) {
    std::lock_guard lk(mu);
    return served[i];
  }

  // Handlers may still run while the cluster closes: it goes first.
  std::mutex mu;
  std::map<size_t, std::function<void(const request&, response&)>> bend;
  std::map<size_t, int> delayMs;
  std::map<size_t, std::vector<std::string>> served;
  // Pages from this height on are held for 10 s, after onStall has run.
  uint64_t stallFrom = UINT64_MAX;
  std::function<void()> onStall = [] {};
  Cluster cl;
  std::vector<ledger::Block> chain;
};

TEST_F(CatchUp, OneBlockThenPagesFromThePeerThatHasIt) {
  extend(*cl[1].ledger, chain, 40);
  cl.connect(0, 1);
  auto [n, st] = sync();
  EXPECT_EQ(failure(st), "");
  EXPECT_EQ(n, 40u);
  EXPECT_EQ(cl[0].ledger->Tip(), cl[1].ledger->Tip());
  EXPECT_EQ(log(1), (std::vector<std::string>{"blocks 1", "block-page 16", "block-page 16",
                                              "block-page 7", "block-page 0"}));
}

TEST_F(CatchUp, StopsAt256BlocksAndResumesOnTheNextCall) {
  extend(*cl[1].ledger, chain, 300);
  cl.connect(0, 1);
  auto [n, st] = sync();
  EXPECT_EQ(failure(st), "synchronization limit reached; resume next poll");
  EXPECT_EQ(n, 256u);
  EXPECT_EQ(cl[0].ledger->Height(), 256u);
  auto [rest, st2] = sync();
  EXPECT_EQ(failure(st2), "");
  EXPECT_EQ(rest, 44u);
  EXPECT_EQ(cl[0].ledger->Height(), 300u);
}

TEST_F(CatchUp, InStepOrAloneReturnsQuickly) {
  // Nobody to ask.
  auto [none, alone] = sync();
  EXPECT_EQ(none, 0u);
  EXPECT_EQ(failure(alone), "waiting for a connected ledger replica");

  // Both peers at our tip; the slow one gets 350 ms after the first answer.
  extend(*cl[0].ledger, chain, 5);
  extend(*cl[1].ledger, chain, 5);
  extend(*cl[2].ledger, chain, 5);
  {
    std::lock_guard lk(mu);
    delayMs[2] = 5000;
  }
  cl.connect(0, 1);
  cl.connect(0, 2);
  const auto start = std::chrono::steady_clock::now();
  auto [n, st] = sync();
  const auto ms = std::chrono::duration_cast<Ms>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(failure(st), "");
  EXPECT_EQ(n, 0u);
  EXPECT_GE(ms, 300);
  EXPECT_LT(ms, 2000);
}

TEST_F(CatchUp, ABadPeerCostsOnlyItsOwnAnswers) {
  extend(*cl[1].ledger, chain, 10);
  extend(*cl[2].ledger, chain, 10);
  cl.connect(0, 1);
  // A forged certificate on the first peer's answer is refused, and the
  // other peer of the batch is still heard.
  setBend(1, [](const request& r, response& out) {
    if (r.Method == "blocks" && !out.Blocks.empty()) out.Blocks[0].Certificate.pop_back();
  });
  cl.connect(0, 2);
  // The second peer's pages skip a height after the first block.
  setBend(2, [](const request& r, response& out) {
    if (r.Method == "block-page" && out.Blocks.size() > 1) out.Blocks[1].Height += 1;
  });
  auto [n, st] = sync();
  EXPECT_EQ(failure(st), "unexpected block page height");
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(cl[0].ledger->Height(), 2u);

  // A page longer than 16 blocks is refused whole.
  setBend(1, nullptr);
  setBend(2, [this](const request& r, response& out) {
    if (r.Method != "block-page") return;
    out.Blocks.clear();
    for (uint64_t h = r.Height + 1; h <= r.Height + 17; ++h) out.Blocks.push_back(chain[h - 1]);
  });
  auto [m, st2] = cl.loop().Run(cl[0].service->catchUpFrom(base::Context{}, cl[2].id(), 255));
  EXPECT_EQ(failure(st2), "excessive ledger page");
  EXPECT_EQ(m, 0u);
}

TEST_F(CatchUp, APeerWithoutPagesServesOneBlockAtATime) {
  extend(*cl[1].ledger, chain, 5);
  cl.connect(0, 1);
  setBend(1, [](const request& r, response& out) {
    if (r.Method != "block-page") return;
    out = response{};
    out.Error = "unknown ledger method";
  });
  auto [n, st] = sync();
  EXPECT_EQ(failure(st), "");
  EXPECT_EQ(n, 5u);
  EXPECT_EQ(log(1), (std::vector<std::string>{"blocks 1", "block-page 0", "blocks 1", "blocks 1",
                                              "blocks 1", "blocks 1", "blocks 0"}));
}

// The next page is asked for while the current one is applied: a failure of
// either still leaves exactly what was applied, and neither waits for the other.
TEST_F(CatchUp, AFailedPageAfterAPrefetchedOneKeepsWhatWasApplied) {
  extend(*cl[1].ledger, chain, 40);
  cl.connect(0, 1);
  // The page after height 17 is refused: the one before it is applied whole.
  setBend(1, [](const request& r, response& out) {
    if (r.Method == "block-page" && r.Height == 17) {
      out = response{};
      out.Error = "requested height is ahead of this node";
    }
  });
  auto [n, st] = sync();
  EXPECT_EQ(failure(st), "requested height is ahead of this node");
  EXPECT_EQ(n, 17u);
  EXPECT_EQ(cl[0].ledger->Height(), 17u);

  // Single blocks go on from what the earlier page applied.
  setBend(1, [](const request& r, response& out) {
    if (r.Method == "block-page" && r.Height == 34) {
      out = response{};
      out.Error = "unknown ledger method";
    }
  });
  auto [m, st2] = sync();
  EXPECT_EQ(failure(st2), "");
  EXPECT_EQ(m, 23u);
  EXPECT_EQ(cl[0].ledger->Tip(), cl[1].ledger->Tip());
  EXPECT_EQ(log(1),
            (std::vector<std::string>{"blocks 1", "block-page 16", "block-page 0", "blocks 1",
                                      "block-page 16", "block-page 0", "blocks 1", "blocks 1",
                                      "blocks 1", "blocks 1", "blocks 1", "blocks 1", "blocks 0"}));
}

TEST_F(CatchUp, AStalledNextPageHoldsNeitherAFailedApplyNorAnEndedCaller) {
  extend(*cl[1].ledger, chain, 40);
  cl.connect(0, 1);
  auto within = [](auto start) { return std::chrono::steady_clock::now() - start < Ms(2000); };

  // A forged certificate at height 6 while the page after height 17 stalls.
  ledger::Block forged = chain[5];
  forged.Certificate.pop_back();
  auto scratch = std::move(*ledger::Ledger::New(ledger::testing::Keys()));
  extend(*scratch, chain, 5);
  const std::string refused = failure(scratch->ApplyBlock(forged, kNow));
  ASSERT_NE(refused, "");
  setBend(1, [forged](const request& r, response& out) {
    for (auto& b : out.Blocks)
      if (r.Method == "block-page" && b.Height == forged.Height) b = forged;
  });
  {
    std::lock_guard lk(mu);
    stallFrom = 17;
  }
  auto t0 = std::chrono::steady_clock::now();
  auto [n, st] = sync();
  EXPECT_EQ(failure(st), refused);
  EXPECT_EQ(n, 5u);
  EXPECT_EQ(cl[0].ledger->Height(), 5u);
  EXPECT_TRUE(within(t0));

  // The caller gives up once the next page is on its way.
  setBend(1, nullptr);
  // A later page request may stall after the test body has left: the hook
  // keeps the caller's source alive.
  auto caller = std::make_shared<base::CancelSource>();
  {
    std::lock_guard lk(mu);
    stallFrom = 22;
    onStall = [caller] { caller->Cancel(); };
  }
  t0 = std::chrono::steady_clock::now();
  auto [m, st2] = cl.loop().Run(cl[0].service->Sync(caller->Get(), ""));
  EXPECT_EQ(failure(st2), base::ErrCanceled().Message());
  // The first block, and at most the page applied while the next one stalled.
  EXPECT_GE(m, 1u);
  EXPECT_LE(m, 17u);
  EXPECT_EQ(cl[0].ledger->Height(), 5 + m);
  EXPECT_TRUE(within(t0));
}

// A page's signatures are checked at once as it arrives: each costs one
// check, and one that does not hold still stops the page at its block.
TEST_F(CatchUp, EachSignatureIsCheckedOnceAndAForgedOneStillStopsThePage) {
  extend(*cl[1].ledger, chain, 40);
  cl.connect(0, 1);
  const uint64_t before = cl[0].ledger->Verified().Verifications();
  auto [n, st] = sync();
  ASSERT_EQ(failure(st), "");
  ASSERT_EQ(n, 40u);
  // Two certificate signatures a block; a few may be pushed out of the
  // cache before their block is applied, never every one of them.
  const uint64_t checks = cl[0].ledger->Verified().Verifications() - before;
  EXPECT_GE(checks, 80u);
  EXPECT_LE(checks, 100u);

  extend(*cl[1].ledger, chain, 100);
  struct Case {
    const char* name;
    uint64_t height;
    std::function<void(ledger::Block&)> forge;
  };
  const std::vector<Case> cases = {
      {"a flipped byte", 50, [](ledger::Block& b) { b.Certificate[0].Signature[5] ^= 1; }},
      {"the same seat's signature of the block before", 70,
       [this](ledger::Block& b) {
         b.Certificate[0].Signature = chain[b.Height - 2].Certificate[0].Signature;
       }},
      {"a signature under the third seat's key", 90,
       [this](ledger::Block& b) {
         const ledger::Config cfg = ledger::testing::Keys();
         for (const auto& key : cfg.Committee) {
           if (key == b.Certificate[0].PublicKey || key == b.Certificate[1].PublicKey) continue;
           b.Certificate[0].PublicKey = key;
           b.Certificate[0].Member = cfg.CommitteeIndex(key).first;
           break;
         }
         std::sort(b.Certificate.begin(), b.Certificate.end(),
                   [](const auto& x, const auto& y) { return x.Member < y.Member; });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ledger::Block forged = chain[c.height - 1];
    c.forge(forged);
    auto scratch = std::move(*ledger::Ledger::New(ledger::testing::Keys()));
    extend(*scratch, chain, c.height - 1);
    const std::string refused = failure(scratch->ApplyBlock(forged, kNow));
    ASSERT_NE(refused, "");
    setBend(1, [forged](const request& r, response& out) {
      for (auto& b : out.Blocks)
        if (r.Method == "block-page" && b.Height == forged.Height) b = forged;
    });
    auto [m, st2] = sync();
    EXPECT_EQ(failure(st2), refused);
    EXPECT_EQ(cl[0].ledger->Height(), c.height - 1);
    setBend(1, nullptr);
  }
  auto [rest, st3] = sync();
  EXPECT_EQ(failure(st3), "");
  EXPECT_EQ(cl[0].ledger->Tip(), cl[1].ledger->Tip());
}

// Blocks large enough for the page's byte budget: a funding block, then
// blocks with `hosts` verified hosts and `transfers` transfers of wallet a.
std::vector<ledger::Block> bulky(const ledger::Config& cfg, const std::vector<size_t>& hosts,
                                 size_t transfers) {
  auto l = std::move(*ledger::Ledger::New(cfg));
  std::vector<ledger::Block> out;
  auto seal = [&](base::Result<ledger::Block> b) {
    EXPECT_TRUE(b) << b.error().Message();
    ledger::testing::Seal(cfg, *b);
    auto st = l->ApplyBlock(*b, kNow);
    EXPECT_TRUE(st) << st.error().Message();
    out.push_back(std::move(*b));
  };
  seal(l->MakeBlock(1, {}, {ledger::HostWeight{Addr('a'), 1}}));
  std::vector<std::string> addresses;
  for (uint32_t i = 0; i < 4096; ++i) {
    base::Bytes key(32, 7);
    std::memcpy(key.data(), &i, sizeof i);
    addresses.push_back(wallet::AddressFromPublicKey(key));
  }
  std::sort(addresses.begin(), addresses.end());
  uint64_t nonce = l->Nonce(Addr('a'));
  for (size_t k = 0; k < hosts.size(); ++k) {
    std::vector<ledger::HostWeight> weights;
    for (size_t i = 0; i < hosts[k]; ++i)
      weights.push_back(ledger::HostWeight{addresses[i], 1'000'000'000'000'000});
    std::vector<ledger::Transaction> txs;
    for (size_t i = 0; k == 0 && i < transfers; ++i)
      txs.push_back(*ledger::NewTransfer(&W('a'), Addr('b'), 1, ++nonce, cfg));
    seal(l->MakeBlock(2 + k, txs, weights));
  }
  return out;
}

TEST(CommitteePage, HoldsUpToTheByteBudgetAndAlwaysItsFirstBlock) {
  const ledger::Config cfg = ledger::testing::Keys();
  // One block over the budget by itself, then three of about 150 KB.
  const auto blocks = bulky(cfg, {4096, 1800, 1800, 1800}, 300);
  ASSERT_EQ(blocks.size(), 5u);
  auto size = [](const ledger::Block& b) { return json::Encode(b)->size(); };
  ASSERT_GT(size(blocks[1]), kPageBytes);
  ASSERT_LT(size(blocks[2]) * 2, kPageBytes);
  ASSERT_GT(size(blocks[2]) * 3, kPageBytes);

  Cluster cl({.members = 2, .config = cfg, .wallets = "dab"});
  for (const auto& b : blocks) ASSERT_TRUE(cl[1].ledger->ApplyBlock(b, kNow));
  auto& server = *cl[1].service;
  struct Case {
    uint64_t height;
    size_t blocks;
  };
  for (const auto& c : {Case{0, 1}, Case{1, 1}, Case{2, 2}, Case{4, 1}, Case{5, 0}})
    EXPECT_EQ(server.committeePage(c.height).Blocks.size(), c.blocks) << c.height;

  // Such pages travel and apply.
  cl.connect(0, 1);
  auto [n, st] = cl.loop().Run(cl[0].service->Sync(base::Context{}, ""));
  EXPECT_EQ(failure(st), "");
  EXPECT_EQ(n, 5u);
  EXPECT_EQ(cl[0].ledger->Tip(), cl[1].ledger->Tip());
}

}  // namespace
}  // namespace ekv::chainnet
