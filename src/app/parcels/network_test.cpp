// A parcel on a loopback development network: the validator node in this
// process, its clock set by the test so that each hour it is moved on closes
// a slot and makes a block, and a sender node whose own delivery loop carries
// the paid parcel to the validator's wallet.
#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <cstdlib>
#include <set>
#include <thread>

#include "app/lifecycle/lifecycle.hpp"
#include "app/lifecycle/testing.hpp"
#include "app/parcels/parcels.hpp"
#include "ledger/ledger.hpp"
#include "localfs/fault_fs.hpp"
#include "localfs/localfs.hpp"
#include "p2p/node.hpp"
#include "platform/base/pool.hpp"
#include "platform/json/json.hpp"
#include "rewards/engine.hpp"
#include "wallet/wallet.hpp"

namespace ekv::app {
namespace {

using namespace std::chrono_literals;
constexpr std::string_view kPassword = "correct-pony";

template <class T>
T run(base::IoThreads& io, base::Task<T> t) {
  return asio::co_spawn(io.Executor(), std::move(t), asio::use_future).get();
}

struct Node {
  localfs::testing::TempDir dir{"ekv-parcel-net"};
  testing::SparseDisk disk;
  std::unique_ptr<Service> svc;
  explicit Node(const base::Clock* clock = nullptr) {
    ServiceOptions o;
    o.fs = &disk;
    o.clock = clock;
    svc = std::make_unique<Service>(dir.path(), std::move(o));
  }
};

std::shared_ptr<ledger::Ledger> ledgerOf(Service& s) {
  std::lock_guard lk(s.mu_);
  return s.ledger_;
}

// The validator, on a clock three days behind the real one: the blocks it
// makes for the hours it is moved on are finished slots for everyone else.
struct Validator {
  base::FakeClock clock;
  Node node{&clock};
  std::string address;
  std::string network_file;
  std::string wallet;

  explicit Validator(base::IoThreads& io)
      : clock(base::FakeClock::AtUnix(std::chrono::floor<std::chrono::seconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count() -
                                      72 * 3600)) {
    ::setenv("EKV_LISTEN", "/ip4/127.0.0.1/tcp/0", 1);
    ::setenv("EKV_ALLOW_PRIVATE", "true", 1);
    EXPECT_TRUE(run(io, GenerateWallet(*node.svc, {})));
    auto st = run(io, StartNode(*node.svc, {}, std::string(kPassword), 5, "", ""));
    EXPECT_TRUE(st) << st.error().Message();
    if (st) wallet = st->address;
    network_file = node.dir.Path("network-profile.json");
    std::lock_guard lk(node.svc->mu_);
    address = node.svc->node_->Addresses().front();
    auto text = json::Encode(node.svc->cfg_.network);
    EXPECT_TRUE(localfs::AtomicWrite(network_file, base::AsBytes(*text)));
  }
  std::shared_ptr<rewards::Engine> engine() {
    std::lock_guard lk(node.svc->mu_);
    return node.svc->engine_;
  }
  // A block whenever it holds work.
  void tick() {
    if (engine()->HasLabWork()) clock.Advance(1h);
  }
};

base::Status syncNow(base::IoThreads& io, Service& s) {
  std::shared_ptr<chainnet::Service> rpc;
  std::string authority;
  {
    std::lock_guard lk(s.mu_);
    rpc = s.rpc_;
    authority = s.cfg_.network.authority_peer_id;
  }
  chainnet::CallContext c(base::Context{}.WithTimeout(5s));
  return run(io, rpc->Sync(c, authority)).second;
}

std::string statusOf(base::IoThreads& io, Service& s, const std::string& id) {
  auto rows = run(io, Outbox(s, {}));
  if (!rows) return rows.error().Message();
  for (const OutboxItem& row : *rows) {
    if (row.ID == id) return row.Status;
  }
  return "not listed";
}

TEST(ParcelNetwork, PaidParcelIsDeliveredToAnOnlineRecipient) {
  base::IoThreads io(4);
  Validator v(io);
  ASSERT_FALSE(v.address.empty());
  Node sender;
  ASSERT_TRUE(run(io, GenerateWallet(*sender.svc, {})));
  auto started =
      run(io, StartNode(*sender.svc, {}, std::string(kPassword), 5, v.address, v.network_file));
  ASSERT_TRUE(started) << started.error().Message();
  const std::string me = started->address;
  {
    std::lock_guard lk(v.node.svc->mu_);
    ASSERT_TRUE(v.node.svc->engine_->ClaimWelcome(me));
  }
  const auto until = std::chrono::steady_clock::now() + 120s;
  while (ledgerOf(*sender.svc)->Balance(me) == 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "no welcome grant";
    v.tick();
    (void)syncNow(io, *sender.svc);
    std::this_thread::sleep_for(200ms);
  }

  const std::string text = "a parcel over loopback";
  base::Result<ParcelQuote> quote = base::Fail(base::Error("not asked"));
  while (!(quote = run(io, PrepareParcel(*sender.svc, {}, v.wallet, text, "", "0.0001")))) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << quote.error().Message();
    std::this_thread::sleep_for(500ms);
  }
  auto paid = run(io, PayParcel(*sender.svc, {}, quote->Token));
  ASSERT_TRUE(paid) << paid.error().Message();
  EXPECT_EQ(paid->status, kPaymentSaved);

  std::string status;
  while ((status = statusOf(io, *sender.svc, paid->txid)) != kStatusDelivered) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << status;
    v.tick();
    std::this_thread::sleep_for(300ms);
  }
  auto inbox = run(io, ParcelInbox(*v.node.svc, {}));
  ASSERT_TRUE(inbox) << inbox.error().Message();
  ASSERT_EQ(inbox->size(), 1u);
  EXPECT_EQ(inbox->at(0).ID, paid->txid);
  EXPECT_EQ(inbox->at(0).Sender, me);
  auto opened = run(io, ReadParcel(*v.node.svc, {}, paid->txid));
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(opened->Text, text);
  EXPECT_EQ(ledgerOf(*v.node.svc)->ConfirmedTransaction(paid->txid).first.Amount,
            *ledger::ParseAmount(quote->Total));

  EXPECT_TRUE(run(io, Close(*sender.svc)));
  EXPECT_TRUE(run(io, Close(*v.node.svc)));
}

// Parcels paid while an earlier payment waits are queued, then signed one
// at a time by the delivery loop as each confirms: all are delivered, their
// payments on consecutive nonces.
TEST(ParcelNetwork, QueuedParcelsConfirmInNonceOrder) {
  constexpr int kParcels = 6;
  base::IoThreads io(4);
  Validator v(io);
  ASSERT_FALSE(v.address.empty());
  Node sender;
  ASSERT_TRUE(run(io, GenerateWallet(*sender.svc, {})));
  auto started =
      run(io, StartNode(*sender.svc, {}, std::string(kPassword), 5, v.address, v.network_file));
  ASSERT_TRUE(started) << started.error().Message();
  const std::string me = started->address;
  {
    std::lock_guard lk(v.node.svc->mu_);
    ASSERT_TRUE(v.node.svc->engine_->ClaimWelcome(me));
  }
  const auto until = std::chrono::steady_clock::now() + 240s;
  while (ledgerOf(*sender.svc)->Balance(me) == 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "no welcome grant";
    v.tick();
    (void)syncNow(io, *sender.svc);
    std::this_thread::sleep_for(200ms);
  }
  std::vector<std::string> commitments;
  for (int i = 0; i < kParcels; ++i) {
    base::Result<ParcelQuote> quote = base::Fail(base::Error("not asked"));
    while (!(quote = run(io, PrepareParcel(*sender.svc, {}, v.wallet, "parcel " + std::to_string(i),
                                           "", "")))) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << quote.error().Message();
      std::this_thread::sleep_for(500ms);
    }
    auto paid = run(io, PayParcel(*sender.svc, {}, quote->Token));
    ASSERT_TRUE(paid) << paid.error().Message();
    EXPECT_EQ(paid->status, i == 0 ? kPaymentSaved : kQueuedForPayment) << i;
    if (i > 0) commitments.push_back(paid->txid);
  }

  // Every parcel delivered, the queued ones under their payments' IDs.
  for (;;) {
    ASSERT_LT(std::chrono::steady_clock::now(), until);
    auto rows = run(io, Outbox(*sender.svc, {}));
    ASSERT_TRUE(rows) << rows.error().Message();
    if (rows->size() == kParcels && std::ranges::all_of(*rows, [](const OutboxItem& r) {
          return r.Status == kStatusDelivered;
        })) {
      break;
    }
    v.tick();
    std::this_thread::sleep_for(300ms);
  }
  // One confirmed payment for each, with the nonces 1 to n: none taken twice,
  // none skipped.
  auto l = ledgerOf(*sender.svc);
  auto rows = run(io, Outbox(*sender.svc, {}));
  ASSERT_TRUE(rows);
  std::set<uint64_t> nonces;
  std::set<std::string> contracts;
  for (const OutboxItem& row : *rows) {
    auto [tx, ok] = l->ConfirmedTransaction(row.ID);
    ASSERT_TRUE(ok);
    nonces.insert(tx.Nonce);
    contracts.insert(tx.ContractID);
  }
  EXPECT_EQ(nonces.size(), static_cast<size_t>(kParcels));
  EXPECT_EQ(*nonces.begin(), 1u);
  EXPECT_EQ(*nonces.rbegin(), static_cast<uint64_t>(kParcels));
  for (const std::string& c : commitments) EXPECT_TRUE(contracts.contains(c)) << c;
  EXPECT_TRUE(run(io, Close(*sender.svc)));
  EXPECT_TRUE(run(io, Close(*v.node.svc)));
}

// The recipient away: the validator holds the parcel as mailbox host and
// carries it on once the recipient is back; a recall afterwards ends with
// the recipient's acknowledgement and the host's removal.
TEST(ParcelNetwork, MailboxHoldsItForAnAbsentRecipientAndARecallEndsIt) {
  base::IoThreads io(4);
  Validator v(io);
  ASSERT_FALSE(v.address.empty());
  Node sender;
  Node recipient;
  ASSERT_TRUE(run(io, GenerateWallet(*sender.svc, {})));
  ASSERT_TRUE(run(io, GenerateWallet(*recipient.svc, {})));
  auto started =
      run(io, StartNode(*sender.svc, {}, std::string(kPassword), 5, v.address, v.network_file));
  ASSERT_TRUE(started) << started.error().Message();
  const std::string me = started->address;
  auto away =
      run(io, StartNode(*recipient.svc, {}, std::string(kPassword), 5, v.address, v.network_file));
  ASSERT_TRUE(away) << away.error().Message();
  const std::string to = away->address;
  {
    std::lock_guard lk(v.node.svc->mu_);
    ASSERT_TRUE(v.node.svc->engine_->ClaimWelcome(me));
  }
  const auto until = std::chrono::steady_clock::now() + 180s;
  while (ledgerOf(*sender.svc)->Balance(me) == 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "no welcome grant";
    v.tick();
    (void)syncNow(io, *sender.svc);
    std::this_thread::sleep_for(200ms);
  }
  const std::string text = "kept for you";
  base::Result<ParcelQuote> quote = base::Fail(base::Error("not asked"));
  while (!(quote = run(io, PrepareParcel(*sender.svc, {}, to, text, "", "")))) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << quote.error().Message();
    std::this_thread::sleep_for(500ms);
  }
  ASSERT_TRUE(run(io, Close(*recipient.svc)));
  auto paid = run(io, PayParcel(*sender.svc, {}, quote->Token));
  ASSERT_TRUE(paid) << paid.error().Message();

  std::string status;
  while ((status = statusOf(io, *sender.svc, paid->txid)) != kStatusHeld) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << status;
    v.tick();
    std::this_thread::sleep_for(300ms);
  }

  auto back = run(io, Unlock(*recipient.svc, {}, std::string(kPassword)));
  ASSERT_TRUE(back) << back.error().Message();
  StepAnswer step;
  while ((step = run(io, RetryParcel(*sender.svc, {}, paid->txid))).status != kStatusDeliveredNow) {
    ASSERT_LT(std::chrono::steady_clock::now(), until)
        << step.status << (step.err ? "" : " " + step.err.error().Message());
    std::this_thread::sleep_for(1s);
  }
  auto opened = run(io, ReadParcel(*recipient.svc, {}, paid->txid));
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(opened->Text, text);

  // The recall loop may finish the recall between two of these calls; then
  // the record is gone and the parcel no longer listed.
  while ((step = run(io, RecallParcel(*sender.svc, {}, paid->txid))).status != kStatusRecalled &&
         statusOf(io, *sender.svc, paid->txid) != "not listed") {
    ASSERT_LT(std::chrono::steady_clock::now(), until)
        << step.status << (step.err ? "" : " " + step.err.error().Message());
    std::this_thread::sleep_for(1s);
  }
  EXPECT_EQ(statusOf(io, *sender.svc, paid->txid), "not listed");
  auto gone = run(io, ReadParcel(*recipient.svc, {}, paid->txid));
  EXPECT_FALSE(gone);

  EXPECT_TRUE(run(io, Close(*recipient.svc)));
  EXPECT_TRUE(run(io, Close(*sender.svc)));
  EXPECT_TRUE(run(io, Close(*v.node.svc)));
}

}  // namespace
}  // namespace ekv::app
