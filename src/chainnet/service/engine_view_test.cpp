// The service in front of a real rewards engine rather than the fake one.
#include "chainnet/service/engine_view.hpp"

#include <gtest/gtest.h>

#include "chainnet/service/service.hpp"
#include "chainnet/service/testing.hpp"
#include "ledger/testing.hpp"
#include "platform/libp2p/host/testing.hpp"
#include "rewards/engine_testing.hpp"

namespace ekv::chainnet {
namespace {

using namespace std::chrono_literals;
using ledger::testing::W;

// Sends two transfers from a client service to a validator service, then compares the replies with
// the state of the real engine behind it.
TEST(EngineView, ClientCallsReachTheValidatorsEngine) {
  const ledger::Config dev = ledger::testing::Devnet();
  libp2p::testing::Loop loop;
  rewards::testing::Env env(dev);
  auto engine = env.Open();
  ASSERT_TRUE(engine);
  // Declared before the services that keep its raw pointer. Locals are destroyed in reverse order,
  // so the services go first, then the view, then the engine.
  auto view = EngineView(*engine);

  // Member 1 holds the validator wallet and the engine; member 0 is a client.
  std::shared_ptr<libp2p::Host> hosts[2];
  std::unique_ptr<testing::HostNode> nodes[2];
  std::unique_ptr<ledger::Ledger> ledgers[2];
  std::shared_ptr<Service> services[2];
  const char wallets[] = {'b', 'a'};
  for (int i = 0; i < 2; ++i) {
    hosts[i] = libp2p::testing::makeHost(loop, static_cast<uint8_t>(i + 1));
    nodes[i] = std::make_unique<testing::HostNode>(hosts[i]);
    ledgers[i] = std::move(*ledger::Ledger::New(dev));
    // Only index 1 receives the view; the client gets a null engine and has to reach one over the
    // network.
    auto svc = Service::New(nodes[i].get(), &W(wallets[i]), ledgers[i].get(),
                            i == 1 ? view.get() : nullptr, "");
    ASSERT_TRUE(svc) << svc.error().Message();
    services[i] = *svc;
  }
  // One direction is enough, since member 0 opens the connection.
  hosts[0]->AddAddrs(hosts[1]->Id(), hosts[1]->ListenAddrs());
  const std::string validator = nodes[1]->ID();

  auto first = *ledger::NewTransfer(&W('b'), W('c').Address(), 5, 1, dev);
  // The timeout bounds the wait, so a lost reply ends in an error rather than a hanging test.
  auto submitted = loop.Run(services[0]->Submit(base::WithTimeout(20s), validator, first));
  ASSERT_TRUE(submitted) << submitted.error().Message();
  EXPECT_EQ(*submitted, first.ID());
  // Asked of the engine directly and not through the view, which shows that the transfer really
  // arrived there.
  EXPECT_EQ(engine->Pending(), 1u);
  // The engine's own refusal comes back over the wire as its text.
  auto next = *ledger::NewTransfer(&W('b'), W('d').Address(), 6, 1, dev);
  // Wallet b still has its first transfer pending, so a second one is refused.
  auto refused = loop.Run(services[0]->Submit(base::WithTimeout(20s), validator, next));
  ASSERT_FALSE(refused);
  // Searches within the message, which leaves room for text added around the engine's own.
  EXPECT_NE(refused.error().Message().find(std::string(rewards::ErrSenderPending.Text())),
            std::string::npos)
      << refused.error().Message();
  // Still one: the refused transfer left no trace in the pending set.
  EXPECT_EQ(engine->Pending(), 1u);
  EXPECT_FALSE(view->UploadReady(std::string(64, 'a')));

  // The services are closed while their hosts still run, and each close is driven to its end on
  // the loop.
  for (auto& s : services) loop.Run(testing::Done(s->Close()));
  for (auto& h : hosts) (void)loop.Run(h->Close());
}

}  // namespace
}  // namespace ekv::chainnet
