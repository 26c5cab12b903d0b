// The service over real network nodes rather than the bare hosts of the
// other tests: what it asks of the node reaches the node.
#include "chainnet/service/p2p_node.hpp"

#include <gtest/gtest.h>

#include "chainnet/service/service.hpp"
#include "chainnet/service/testing.hpp"
#include "ledger/testing.hpp"
#include "p2p/testing.hpp"
#include "platform/libp2p/host/testing.hpp"

namespace ekv::chainnet {
namespace {

using namespace std::chrono_literals;
using ledger::testing::Addr;
using ledger::testing::W;

// The service is given plain pointers to the view, ledger and engine. Members are destroyed in
// reverse order, so being declared last it lets go of its share before they do.
struct Member {
  std::shared_ptr<p2p::Node> node;
  std::shared_ptr<Node> view;
  std::unique_ptr<ledger::Ledger> ledger;
  testing::FakeEngine engine;
  std::shared_ptr<Service> service;
};

class OverNodes : public ::testing::Test {
 protected:
  OverNodes() {
    // Member 1 holds the development network's validator wallet.
    const char wallets[] = {'b', 'a'};
    for (int i = 0; i < 2; ++i) {
      // A fatal assertion cannot be used in a constructor, so a failed step is reported and then
      // aborts; going on would use an empty result.
      auto& m = members_[i];
      auto n = loop_.Run(
          p2p::Node::New(base::Context{}, p2p::testing::lan(static_cast<uint8_t>(i + 1))));
      EXPECT_TRUE(n) << n.error().Message();
      if (!n) std::abort();
      m.node = *n;
      m.view = NodeView(m.node);
      m.ledger = std::move(*ledger::Ledger::New(ledger::testing::Devnet()));
      auto svc = Service::New(m.view.get(), &W(wallets[i]), m.ledger.get(), &m.engine, "");
      EXPECT_TRUE(svc) << svc.error().Message();
      if (!svc) std::abort();
      m.service = *svc;
    }
  }
  // Both services are closed before either node, since a service that is still closing may use its
  // node and the other member may still be talking to it.
  ~OverNodes() override {
    for (auto& m : members_) loop_.Run(testing::Done(m.service->Close()));
    for (auto& m : members_) (void)loop_.Run(m.node->Close());
  }
  // Declared before the members so that it is destroyed after them; closing them needs the loop.
  libp2p::testing::Loop loop_;
  Member members_[2];
};

TEST_F(OverNodes, SubmitReachesTheValidatorThroughTheNode) {
  auto& [client, validator] = members_;
  auto addrs = validator.node->Addresses();
  ASSERT_FALSE(addrs.empty());
  auto connected = loop_.Run(client.node->Connect(base::WithTimeout(10s), addrs.front()));
  ASSERT_TRUE(connected) << connected.error().Message();
  // The ids match because the view and the host write a peer id in the same text form.
  EXPECT_EQ(client.view->ConnectedPeers(), std::vector<std::string>{validator.view->ID()});
  EXPECT_GE(client.view->ConnsToPeer(validator.view->ID()), 1u);
  EXPECT_EQ(client.view->ConnsToPeer("not a peer"), 0u);

  // The transfer is signed by the client's own wallet and built from the validator's ledger
  // settings, so both ends agree on the network.
  auto tx = *ledger::NewTransfer(&W('b'), Addr('c'), 1, 1, validator.ledger->Config());
  auto id = loop_.Run(client.service->Submit(base::WithTimeout(20s), validator.view->ID(), tx));
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(*id, tx.ID());
  // The engine is a fake that counts, so one submission shows that the transaction crossed the
  // network and was passed on once.
  EXPECT_EQ(validator.engine.submitted, 1);
}

TEST_F(OverNodes, NodeRulesAndMissingVaultComeThrough) {
  auto& view = *members_[0].view;
  // The node's own holder rules, not a copy of them.
  EXPECT_EQ(view.Remember({{"not a peer", {}}}).error().Message(), "invalid replica peer ID");
  // The id repeated here is valid, so the length of the list is the only reason left to refuse it.
  std::vector<Replica> many(129, Replica{members_[1].view->ID(), {}});
  EXPECT_EQ(view.Remember(many).error().Message(), "too many replica hints");
  EXPECT_EQ(loop_.Run(view.ResolvePeer(base::Context{}, "x")).error().Message(), "invalid peer");

  // These nodes were started without a vault. Sizes then read as zero and the sample has no
  // digest, while reading a piece is an error.
  EXPECT_EQ(view.FreeStorageSlots(), 0u);
  EXPECT_EQ(view.LocalReservedBytes(), 0u);
  auto ready = loop_.Run(view.SampleReservation({}));
  EXPECT_EQ(ready.first, 0u);
  EXPECT_FALSE(ready.second);
  EXPECT_EQ(loop_.Run(view.ReadMailChunk(std::string(64, 'a'))).error().Message(),
            "storage unavailable");
  // Repair and purge reach the node's own checks.
  EXPECT_EQ(loop_.Run(view.StoreRepair(base::Context{}, view.ID(), "lease", base::Bytes(1, 1), {}))
                .error()
                .Message(),
            "invalid local repair write");
  // The callback would allow the purge, so the refusal has to come from the node's check of the
  // arguments.
  EXPECT_EQ(loop_
                .Run(view.PurgeAuthorized(
                    base::Context{}, "lease", "hash",
                    [](base::Context) -> base::Task<base::Status> { co_return base::Ok(); }))
                .error()
                .Message(),
            "invalid replica release");
  // The returned function ends the message, so it must be callable even on a node with nothing
  // else going on.
  auto end = view.BeginMessage();
  ASSERT_TRUE(end);
  end();
}

}  // namespace
}  // namespace ekv::chainnet
