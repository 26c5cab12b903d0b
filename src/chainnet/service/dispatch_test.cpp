/*
 * Runs whole clusters of services in one process and checks what one member answers when another
 * calls it over a stream. Most cases go through the fixture, whose helper sends a request from
 * member 0 to member 1 and hands back the response, so a test compares error texts and then looks
 * at ledgers, engine counters or node counters for side effects. The later cases use the client
 * operations instead, which drive several requests and change the caller's own ledger. Blocks are
 * signed with wallet a throughout, and steps within a test build on each other, so their order
 * matters.
 */
#include <gtest/gtest.h>

#include "chainnet/service/testing.hpp"
#include "rewards/testing.hpp"

namespace ekv::chainnet {
namespace {

using ledger::testing::Addr;
using ledger::testing::W;
using testing::Cluster;

// A fixed time for applying blocks, so that results do not depend on the clock of the machine.
constexpr int64_t kNow = 1'800'000'000;

// Empty blocks of the development validator (wallet a), one per slot.
void extend(ledger::Ledger& l, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    // The height is read again on each turn, because the ApplyBlock below has just raised it.
    auto b = l.MakeBlock(l.Height() + 1, {}, {});
    // A failed ASSERT leaves this helper but not the test that called it; the test goes on with a
    // shorter chain.
    ASSERT_TRUE(b) << b.error().Message();
    ASSERT_TRUE(b->Sign(&W('a')));
    ASSERT_TRUE(l.ApplyBlock(*b, kNow));
  }
}

// Writes the grant straight into the given ledger, past the service and its engine. The slot comes
// from the same ledger, so the block fits whatever height the test has reached.
void welcome(ledger::Ledger& l, const std::string& address) {
  auto [b, st] = l.MakeWelcomeBlock(l.NextWelcomeSlot(), address);
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_TRUE(b.Sign(&W('a')));
  ASSERT_TRUE(l.ApplyBlock(b, kNow));
}

// The single host that storage payments here name: wallet b with weight 1, matching the payout
// address the tests put into the lease.
std::vector<ledger::HostWeight> hosts() { return {ledger::HostWeight{Addr('b'), 1}}; }

// Sets the method name alone. Sent as it is, the request shows how a handler answers when its
// fields are absent.
request method(std::string m) {
  request r;
  r.Method = std::move(m);
  return r;
}

// Member 1 is the development validator (wallet a, with an engine); member 0
// runs wallet b. Requests go from 0 to 1 over a stream.
class Devnet : public ::testing::Test {
 protected:
  // The letters are given by member index: position 0 is b, position 1 is a.
  Devnet() : cl({.members = 2, .engine = true, .wallets = "ba"}) {}
  response ask(request r) {
    auto [resp, st] = cl.loop().Run(cl[0].service->call(base::Context{}, cl[1].id(), std::move(r)));
    // A refusal has to show up twice, as the call's failed status and as the response's Error,
    // with the same text. This check holds for each request sent through here, so the tests can
    // compare resp.Error alone. A call that failed with no such text in the response would be
    // caught here.
    EXPECT_EQ(st ? "" : st.error().Message(), resp.Error);
    return resp;
  }
  // GoogleTest builds a new fixture for each test, so ledgers and counters start afresh.
  Cluster cl;
};

TEST_F(Devnet, BlocksAnswerOneBlockAfterTheCallersTip) {
  auto& server = *cl[1].ledger;
  extend(server, 2);
  // At height 0 there is no block yet, so the genesis id stands in as the parent hash.
  const std::string genesis = ledger::GenesisID(server.Config());
  const std::string first = server.BlockAt(1).first.Hash();
  struct Case {
    const char* name;
    const char* method;
    uint64_t height;
    std::string parent;
    uint64_t block;  // 0: no block
    const char* error;
  };
  // The height is the caller's tip, and the answer is the block after it: height 1 with the hash
  // of block 1 yields block 2. An empty parent is not compared. With the server at height 2,
  // asking from 2 gives no block and no error, while asking from 3 is an error. The case "another
  // parent at 1" sends the genesis id, which is a real id but belongs to height 0.
  const Case cases[] = {
      {"from the genesis", "blocks", 0, genesis, 1, ""},
      {"without a parent", "blocks", 1, "", 2, ""},
      {"after block 1", "blocks", 1, first, 2, ""},
      {"page on a development network", "block-page", 1, first, 2, ""},
      {"up to date", "blocks", 2, server.Tip(), 0, ""},
      {"another parent at 0", "blocks", 0, std::string(64, 'e'), 0,
       "requested history diverges at the synchronization point"},
      {"another parent at 1", "blocks", 1, genesis, 0,
       "requested history diverges at the synchronization point"},
      {"ahead", "blocks", 3, "", 0, "requested height is ahead of this node"},
  };
  for (const auto& c : cases) {
    request r = method(c.method);
    r.Height = c.height;
    r.ParentHash = c.parent;
    auto got = ask(r);
    EXPECT_EQ(got.Error, c.error) << c.name;
    if (c.block == 0) {
      EXPECT_TRUE(got.Blocks.empty()) << c.name;
    } else {
      // ASSERT rather than EXPECT, since the next line indexes the first block.
      ASSERT_EQ(got.Blocks.size(), 1u) << c.name;
      EXPECT_EQ(got.Blocks[0], server.BlockAt(c.block).first) << c.name;
    }
  }
}

TEST_F(Devnet, MethodsTheDispatcherAnswersItself) {
  auto id = ask(method("identity"));
  ASSERT_TRUE(id.Identity);
  // The identity is checked against both the peer id that was called and the genesis of its chain.
  EXPECT_TRUE(id.Identity->Verify(cl[1].id(), cl[1].service->genesis()));
  EXPECT_EQ(id.Identity->Address(), Addr('a'));

  struct Case {
    request req;
    const char* error;
  };
  request upper_ready = method("upload-ready");
  // Sixty-four upper-case characters still get the ordinary pending answer, not an error about the
  // id.
  upper_ready.RepairLeaseID = std::string(64, 'A');
  request no_tx = method("submit");
  // Method names are matched by exact case: "Blocks" is unknown although "blocks" is served. The
  // entries without fields show the first complaint of each handler.
  const Case cases[] = {
      {method("Blocks"), "unknown ledger method"},
      {method("no-such-method"), "unknown ledger method"},
      {upper_ready, "upload proofs pending"},
      {no_tx, "transaction required"},
      {method("mail-capacity"), ""},  // no ledger path: the empty answer
      {method("capacity"), ""},
      {method("reserve-upload"), "signed lease and payment required"},
      {method("welcome"), "invalid welcome identity or authority"},
      // Over a stream only; in process it is unknown.
      {method("announce-contact"), "invalid wallet contact"},
  };
  for (const auto& c : cases) {
    auto got = ask(c.req);
    EXPECT_EQ(got.Error, c.error) << c.req.Method;
    // Holds for the successful capacity answers too: they report zero free slots.
    EXPECT_EQ(got.FreeSlots, 0u) << c.req.Method;
  }
  // Here member 1 calls its own id, which the fixture's helper cannot do because it sends from
  // member 0. The same request therefore gets a different error than in the table.
  auto self =
      cl.loop().Run(cl[1].service->call(base::Context{}, cl[1].id(), method("announce-contact")));
  EXPECT_EQ(self.first.Error, "unknown ledger method");
}

TEST_F(Devnet, StorageRecordsNeedAFundedOwnerAndOneBindingPerHost) {
  const ledger::Config cfg = cl[1].ledger->Config();
  rewards::Lease lease = rewards::testing::PlainLease(cfg);
  // Host: member 0, paid to its own wallet b.
  lease.Assignments[0].PeerID = cl[0].id();
  lease.Assignments[0].Address = Addr('b');
  // Signed after the assignment is edited; an edit made later needs a new signature, as with the
  // Resign calls below.
  ASSERT_TRUE(lease.Sign(cfg, &W('b')));
  auto paid_by = [&](char w, ledger::Amount amount) {
    auto tx = ledger::NewStoragePayment(&W(w), amount, 1, lease.ID, hosts(), cfg);
    EXPECT_TRUE(tx) << tx.error().Message();
    // EXPECT does not stop the test, so a failed payment yields an empty transaction instead of
    // dereferencing an error.
    return tx ? *tx : ledger::Transaction{};
  };

  request other_payer = method("register");
  other_payer.Lease = lease;
  // Wallet c pays for a lease that wallet b signed.
  other_payer.Transaction = paid_by('c', 1);
  EXPECT_EQ(ask(other_payer).Error, "invalid or unfunded lease payment");
  request unfunded = other_payer;
  // Now the payer is the lease's signer, but b has no funds in this ledger yet. The error text is
  // the same as for the wrong payer.
  unfunded.Transaction = paid_by('b', 1);
  EXPECT_EQ(ask(unfunded).Error, "invalid or unfunded lease payment");

  // The grant funds b, after which the very same request is accepted. Nothing but the ledger has
  // changed between the two attempts.
  welcome(*cl[1].ledger, Addr('b'));
  auto registered = ask(unfunded);
  EXPECT_EQ(registered.Error, "");
  EXPECT_EQ(registered.Accepted, unfunded.Transaction->ID());
  // Three register requests were sent and the engine counted one, so the two refusals stopped
  // before it.
  EXPECT_EQ(cl[1].engine->registered, 1);

  rewards::Lease two = lease;
  // The copy keeps the peer id of member 0. With a new hash and address c, one host now appears
  // with two payout wallets, b and c, inside a single lease.
  two.Assignments.push_back(two.Assignments[0]);
  two.Assignments[1].Hash = rewards::testing::Hex64(2);
  two.Assignments[1].Address = Addr('c');
  two.LogicalBytes = 200;
  rewards::testing::Resign(two, 'b');
  request conflicting = method("revise");
  conflicting.Lease = two;
  EXPECT_EQ(ask(conflicting).Error, "conflicting payout identity");

  rewards::Lease stranger = lease;
  // One assignment, so the lease does not contradict itself. It names c as the payee of member 0,
  // which runs wallet b, and so fails on the holder's identity instead.
  stranger.Assignments[0].Address = Addr('c');
  rewards::testing::Resign(stranger, 'b');
  request wrong_payee = method("revise");
  wrong_payee.Lease = stranger;
  EXPECT_EQ(ask(wrong_payee).Error, "holder wallet binding could not be verified");
}

TEST(DispatchPair, CommunityNetworkRefusesTheDevelopmentPaths) {
  Cluster cl({.members = 2, .config = ledger::testing::Pair(), .engine = true});
  // Takes the response alone and leaves out the comparison with the status that the fixture makes.
  auto ask = [&](request r) {
    return cl.loop().Run(cl[0].service->call(base::Context{}, cl[1].id(), std::move(r))).first;
  };
  request submit = method("submit");
  submit.Transaction = *ledger::NewTransfer(&W('a'), Addr('b'), 1, 1, cl[1].ledger->Config());
  EXPECT_EQ(ask(submit).Error, "this peer is not the configured devnet validator");
  request claim = method("welcome");
  // Unlike the bare "welcome" request in the fixture test, this one carries an identity signed by
  // wallet a, and it is refused with the same text.
  claim.WelcomeIdentity = cl[0].service->bindIdentity(W('a'));
  EXPECT_EQ(ask(claim).Error, "invalid welcome identity or authority");
  // Committee methods reach the committee handler; this member runs no voter.
  EXPECT_EQ(ask(method("committee-member")).Error, "peer is not voting");
}

TEST_F(Devnet, ClientOperationsAgainstThePinnedValidator) {
  auto& client = *cl[0].service;
  const std::string validator = cl[1].id();
  const ledger::Config cfg = cl[1].ledger->Config();
  auto tx = *ledger::NewTransfer(&W('b'), Addr('c'), 1, 1, cfg);
  auto submitted = cl.loop().Run(client.Submit(base::Context{}, validator, tx));
  ASSERT_TRUE(submitted) << submitted.error().Message();
  EXPECT_EQ(*submitted, tx.ID());
  EXPECT_EQ(cl[1].engine->submitted, 1);

  // The validator's engine grants the welcome in its ledger; the client
  // pulls the block and sees its grant.
  cl[1].engine->on_welcome = [&](const std::string& address) {
    auto [b, st] = cl[1].ledger->MakeWelcomeBlock(cl[1].ledger->NextWelcomeSlot(), address);
    // A failed status goes back as the engine's answer to the claim, so a ledger error would reach
    // the client as a refusal.
    if (!st) return st;
    if (auto s = b.Sign(&W('a')); !s) return s;
    return cl[1].ledger->ApplyBlock(b, kNow);
  };
  auto welcomed = cl.loop().Run(client.RequestWelcome(base::Context{}, validator));
  ASSERT_TRUE(welcomed) << welcomed.error().Message();
  // Looks in the client's own ledger: the call returns after the granting block has been pulled,
  // not merely after the validator agreed.
  EXPECT_TRUE(cl[0].ledger->WelcomeClaimed(Addr('b')));
  // Already granted: no traffic at all.
  const int before = cl[0].node->resolved;
  ASSERT_TRUE(cl.loop().Run(client.RequestWelcome(base::Context{}, validator)));
  EXPECT_EQ(cl[0].node->resolved, before);

  // Wallet b now has funds: a lease it pays for registers.
  rewards::Lease lease = rewards::testing::PlainLease(cfg);
  lease.Assignments[0].PeerID = cl[0].id();
  lease.Assignments[0].Address = Addr('b');
  ASSERT_TRUE(lease.Sign(cfg, &W('b')));
  // This amount is covered by the grant above; without that step the registration would be refused
  // as unfunded.
  auto payment = ledger::NewStoragePayment(&W('b'), 1, 1, lease.ID, hosts(), cfg);
  ASSERT_TRUE(payment) << payment.error().Message();
  auto reg = cl.loop().Run(client.Register(base::Context{}, validator, lease, *payment));
  ASSERT_TRUE(reg) << reg.error().Message();
  EXPECT_EQ(*reg, payment->ID());
}

TEST_F(Devnet, SyncPullsAtMost4096BlocksPerCall) {
  // More than one call may pull: 4096 blocks come in the first call and the remaining 904 in the
  // second.
  extend(*cl[1].ledger, 5000);
  auto& client = *cl[0].service;
  auto [first, st] = cl.loop().Run(client.Sync(base::Context{}, cl[1].id()));
  // The count is meaningful even though the status is a failure. The pulled blocks stay applied,
  // and the next call resumes from the new tip.
  EXPECT_EQ(first, kSyncLimit);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "sync batch limit reached; resume on next poll");
  EXPECT_EQ(cl[0].ledger->Height(), kSyncLimit);
  auto [rest, st2] = cl.loop().Run(client.Sync(base::Context{}, cl[1].id()));
  EXPECT_TRUE(st2) << st2.error().Message();
  EXPECT_EQ(rest, 5000 - kSyncLimit);
  EXPECT_EQ(cl[0].ledger->Tip(), cl[1].ledger->Tip());
  // Syncing with its own id succeeds and pulls nothing.
  auto [own, st3] = cl.loop().Run(client.Sync(base::Context{}, cl[0].id()));
  EXPECT_EQ(own, 0u);
  EXPECT_TRUE(st3);
}

TEST(DevnetValidator, SyncRefusesAPeerThatIsNotThePinnedValidator) {
  // Member 1 runs wallet c, not the pinned validator a.
  Cluster cl({.members = 2, .wallets = "bc"});
  // Puts the peer three blocks ahead, so that a count of zero means refusal and not that there was
  // nothing to fetch.
  extend(*cl[1].ledger, 3);
  auto [n, st] = cl.loop().Run(cl[0].service->Sync(base::Context{}, cl[1].id()));
  EXPECT_EQ(n, 0u);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrNotPinnedValidator));
  EXPECT_EQ(cl[0].ledger->Height(), 0u);
}

TEST_F(Devnet, CallsToItselfOpenNoStreamAndNothingAfterClose) {
  auto& svc = *cl[0].service;
  auto [id, st] = cl.loop().Run(svc.call(base::Context{}, cl[0].id(), method("identity")));
  ASSERT_TRUE(st);
  ASSERT_TRUE(id.Identity);
  EXPECT_TRUE(id.Identity->Verify(cl[0].id(), svc.genesis()));
  EXPECT_EQ(cl[0].node->opened, 0);

  // A refusal by the remote handler gives a failed status, yet the response is still filled in
  // beside it.
  auto [refused, why] = cl.loop().Run(svc.call(base::Context{}, cl[1].id(), method("submit")));
  ASSERT_FALSE(why);
  EXPECT_EQ(why.error().Message(), "transaction required");
  EXPECT_EQ(refused.Error, "transaction required");

  cl.loop().Run(testing::Done(svc.Close()));
  // Read after Close, so the earlier calls do not count. An equal value afterwards means that the
  // closed service did not even look up the peer.
  const int resolved = cl[0].node->resolved;
  auto [none, closed] = cl.loop().Run(svc.call(base::Context{}, cl[1].id(), method("identity")));
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().Is(base::ErrCanceled)) << closed.error().Message();
  EXPECT_EQ(cl[0].node->resolved, resolved);
}

}  // namespace
}  // namespace ekv::chainnet

namespace ekv::chainnet {
namespace {

// Counts the requests a member serves over streams, answering them as the
// real routing would.
class Counting {
 public:
  explicit Counting(Service& s) : svc_(s) {}
  base::Task<response> serve(base::Context ctx, std::string peer, request r) {
    // Counted before the routing is awaited, so a request that ends in an error counts as well.
    ++served;
    co_return co_await svc_.routeRequest(std::move(ctx), std::move(peer), std::move(r), true);
  }
  ServiceTestAccess::Router Router() {
    // Captures a bare this pointer: the object has to outlive each call made through the router.
    return [this](base::Context ctx, std::string peer, request r) {
      return serve(std::move(ctx), std::move(peer), std::move(r));
    };
  }
  std::atomic<int> served{0};

 private:
  Service& svc_;
};

TEST(SyncAvailable, PrefersTheConnectedValidatorAndElseAsksOthersFirst) {
  // Member 1 is the validator (a); member 2 (c) holds the same blocks.
  Cluster cl({.members = 3, .wallets = "bac"});
  extend(*cl[1].ledger, 3);
  extend(*cl[2].ledger, 3);
  Counting validator(*cl[1].service), other(*cl[2].service);
  ServiceTestAccess::SetRouter(*cl[1].service, validator.Router());
  ServiceTestAccess::SetRouter(*cl[2].service, other.Router());
  // Connects member 0 to member 2 alone, which sets up the case with an unconnected validator.
  ASSERT_TRUE(cl.loop().Run(cl[0].host->Connect(cl[2].host->Id())));

  // The validator is not connected: the other peer is pulled from first,
  // then the validator is still asked.
  auto [n, st] = cl.loop().Run(cl[0].service->SyncAvailable(base::Context{}, cl[1].id()));
  EXPECT_TRUE(st) << st.error().Message();
  // Three and not six: once the first peer has supplied the blocks, the validator has nothing new
  // to add.
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(cl[0].ledger->Height(), 3u);
  EXPECT_GT(other.served, 0);
  EXPECT_GT(validator.served, 0);

  // Now connected and up to date with the validator: nobody else is asked.
  extend(*cl[1].ledger, 1);
  // Only the validator got a fourth block, so pulling one block while this count stands still
  // shows where it came from.
  const int before = other.served;
  auto [m, st2] = cl.loop().Run(cl[0].service->SyncAvailable(base::Context{}, cl[1].id()));
  EXPECT_TRUE(st2) << st2.error().Message();
  EXPECT_EQ(m, 1u);
  EXPECT_EQ(other.served, before);
}

}  // namespace
}  // namespace ekv::chainnet
