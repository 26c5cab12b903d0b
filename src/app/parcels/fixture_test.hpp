// The folder's test fixture: the parcel client of wallet c on a development
// ledger (validator a) with a loopback node, its wallet payment queue, and a
// fake chain service whose every answer a test sets.
#pragma once

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/parcels/internal.hpp"
#include "app/payments/payments.hpp"
#include "ledger/ledger.hpp"
#include "ledger/testing.hpp"
#include "localfs/fault_fs.hpp"
#include "localfs/localfs.hpp"
#include "p2p/node.hpp"
#include "p2p/testing.hpp"
#include "platform/base/pool.hpp"
#include "support/run_on.hpp"
#include "wallet/wallet.hpp"

namespace ekv::app::testing {

namespace lt = ledger::testing;

// Start of the fake clock and the time given to each block the fixture applies, so results don't
// depend on the real date.
constexpr int64_t kNow = 1'800'000'000;
inline const base::Sentinel ErrOffline{
    "recipient is offline or peer identity differs from contact"};
inline const base::Sentinel ErrUnreachable{"mail host unreachable"};

inline parcel::Contact contactOf(char name, const std::string& genesis, const std::string& peer) {
  base::Bytes x(32);
  // The key bytes count up from the letter, so each name has its own key, the same in each run:
  // 'c' gives 99, 100 and so on up to 130.
  for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<uint8_t>(name + i);
  const crypto::X25519PrivateKey key = *crypto::X25519PrivateKey::FromBytes(x);
  const wallet::Wallet& w = lt::W(name);
  const crypto::Ed25519PublicKey pub = w.PublicKey();
  // Signs with the wallet whose public key goes into the contact, so that the two match.
  const parcel::SignFunc sign = [&w](base::ByteView m) { return w.Sign(m); };
  auto c = parcel::NewContact(genesis, peer, {}, &key, sign, base::Bytes(pub.begin(), pub.end()));
  EXPECT_TRUE(c) << c.error().Message();
  return *c;
}

// Every answer of the chain service, set by the test; calls are counted.
class FakeChain final : public ParcelChain {
 public:
  // Taken by the methods that read or change what a test scripts, except OwnPeer and Contact. A
  // test needs it too when the loop is running beside it; between single steps the fields are set
  // without it.
  std::mutex mu;
  std::string own_peer = "peer-own";
  std::map<std::string, parcel::Contact> contacts;  // by address
  std::vector<std::string> hosts;
  int64_t asked_size = 0;
  base::Status reach = base::Ok();
  base::Status sync = base::Ok();
  base::Status submit = base::Ok();
  std::vector<ledger::Transaction> submitted;
  // Offline unless a test says otherwise, so a confirmed parcel doesn't get delivered by accident.
  base::Status deliver = base::Fail(ErrOffline);
  int delivers = 0;
  std::map<std::string, base::Status> deposit;  // by host; unset hosts fail
  std::vector<std::string> deposited;
  std::set<std::string> receipts;  // kinds the recipient has signed
  base::Status recall = base::Fail(ErrOffline);
  std::map<std::string, base::Status> recall_host;  // unset hosts fail
  std::vector<std::string> recalled_hosts;
  std::map<std::string, parcel::Payload> inbox;

  std::string OwnPeer() override { return own_peer; }
  // at() throws for a missing entry; the Client constructor puts c's contact in before anything
  // asks.
  base::Result<parcel::Contact> Contact() override { return contacts.at(lt::Addr('c')); }
  base::Task<base::Result<parcel::Contact>> ResolveContact(chainnet::CallContext ctx,
                                                           std::string address) override {
    // Checks the caller as well: a contact has to be resolved with wallet priority, whereas
    // MailHosts below must be asked without it.
    EXPECT_TRUE(ctx.wallet_priority);
    std::lock_guard lk(mu);
    auto it = contacts.find(address);
    if (it == contacts.end()) co_return base::Fail(base::Error("no signed encryption key"));
    co_return it->second;
  }
  base::Task<std::vector<std::string>> MailHosts(chainnet::CallContext ctx, std::string,
                                                 int64_t size) override {
    EXPECT_FALSE(ctx.wallet_priority);
    std::lock_guard lk(mu);
    // Keeps the size of the latest question so that a test can compare it.
    asked_size = size;
    co_return hosts;
  }
  base::Task<base::Status> Reach(chainnet::CallContext, parcel::Contact) override {
    std::lock_guard lk(mu);
    co_return reach;
  }
  base::Task<base::Status> Sync(chainnet::CallContext ctx) override {
    EXPECT_TRUE(ctx.wallet_priority);
    std::lock_guard lk(mu);
    co_return sync;
  }
  base::Task<base::Result<std::string>> Submit(chainnet::CallContext,
                                               ledger::Transaction tx) override {
    std::lock_guard lk(mu);
    // Recorded before the scripted answer is looked at, so submitted counts attempts, failed ones
    // included.
    submitted.push_back(tx);
    if (!submit) co_return base::Fail(submit.error());
    co_return tx.ID();
  }
  base::Task<base::Status> Deliver(chainnet::CallContext, parcel::Contact, std::string,
                                   base::Bytes) override {
    std::lock_guard lk(mu);
    ++delivers;
    co_return deliver;
  }
  base::Task<base::Status> DepositMail(chainnet::CallContext, std::string host, std::string,
                                       parcel::Contact, base::Bytes) override {
    std::lock_guard lk(mu);
    // Notes each attempt in order, also for hosts that then fail for want of an answer.
    deposited.push_back(host);
    auto it = deposit.find(host);
    if (it == deposit.end()) co_return base::Fail(ErrUnreachable);
    co_return it->second;
  }
  base::Task<bool> HasMailReceipt(chainnet::CallContext, std::string, std::vector<std::string>,
                                  parcel::Contact, std::string kind) override {
    std::lock_guard lk(mu);
    // Only the kind decides: once a test inserts "delivered", each parcel has that receipt,
    // whichever id or peers are asked about.
    co_return receipts.contains(kind);
  }
  base::Task<base::Status> RecallParcel(chainnet::CallContext, parcel::Contact,
                                        ledger::Transaction) override {
    std::lock_guard lk(mu);
    co_return recall;
  }
  base::Task<base::Status> RecallMailHost(chainnet::CallContext, std::string host,
                                          std::string) override {
    std::lock_guard lk(mu);
    recalled_hosts.push_back(host);
    auto it = recall_host.find(host);
    if (it == recall_host.end()) co_return base::Fail(ErrUnreachable);
    co_return it->second;
  }
  base::Result<std::vector<chainnet::InboxItem>> Inbox() override {
    std::lock_guard lk(mu);
    std::vector<chainnet::InboxItem> out;
    // Each inbox parcel is shown as coming from d, whatever its payload says.
    for (const auto& [id, p] : inbox) out.push_back({.ID = id, .Sender = lt::Addr('d')});
    return out;
  }
  base::Result<parcel::Payload> ReadParcel(std::string_view id) override {
    std::lock_guard lk(mu);
    auto it = inbox.find(std::string(id));
    if (it == inbox.end()) return base::Fail(base::Error("invalid parcel id"));
    return it->second;
  }
  base::Status DeleteInboxParcel(std::string_view id) override {
    std::lock_guard lk(mu);
    // Erasing an id that isn't there still answers Ok.
    inbox.erase(std::string(id));
    return base::Ok();
  }
};

// The running parcel client of wallet c; d is the recipient, at "peer-d".
struct Client {
  localfs::testing::TempDir dir{"ekv-parcels"};
  // The service gets plain pointers to fs and clock. Members are destroyed in reverse order, so
  // both must stay declared above svc to outlive it.
  localfs::testing::FaultFs fs;
  base::FakeClock clock = base::FakeClock::AtUnix(kNow);
  ledger::Config g = lt::Devnet();
  std::string genesis = ledger::GenesisID(g);
  base::IoThreads io;
  std::unique_ptr<Service> svc;
  std::shared_ptr<ledger::Ledger> l;
  std::shared_ptr<p2p::Node> node;
  std::shared_ptr<WalletPayments> payments;
  std::shared_ptr<FakeChain> chain = std::make_shared<FakeChain>();
  // Parent of the work done for the node: the service gets its context as ctx_, and cancelling it
  // ends that work.
  base::CancelSource node_ctx{base::Context{}};

  // Without a path the client lives in its own temporary directory. A path given by the test lets
  // a second client open what an earlier one left on disk.
  explicit Client(std::string at = "") {
    if (at.empty()) at = dir.Path("node");
    std::filesystem::create_directories(at);
    ServiceOptions o;
    o.fs = &fs;
    o.clock = &clock;
    svc = std::make_unique<Service>(at, std::move(o));
    LocalConfig cfg;
    cfg.network.ledger = g;
    cfg.network.genesis_id = genesis;
    svc->setConfig(cfg);
    l = std::shared_ptr<ledger::Ledger>(std::move(*ledger::Ledger::New(g)));
    auto made = support::RunOn(io, p2p::Node::New({}, p2p::testing::loopback(g.ChainID, genesis)));
    EXPECT_TRUE(made) << made.error().Message();
    node = *made;
    chain->contacts[lt::Addr('c')] = contactOf('c', genesis, chain->own_peer);
    chain->contacts[lt::Addr('d')] = contactOf('d', genesis, "peer-d");
    // The fake takes the chain's place before the wallet queue is loaded or a step can run.
    parcelClient(*svc)->chain = chain;
    auto q = loadWalletQueue(*svc, lt::W('c'), g, parcelReaders());
    EXPECT_TRUE(q) << q.error().Message();
    payments = *q;
    std::lock_guard lk(svc->mu_);
    // Built on an empty owner, this pointer refers to the shared test wallet without owning it, so
    // releasing it deletes nothing.
    svc->wallet_ = std::shared_ptr<const wallet::Wallet>(std::shared_ptr<void>(), &lt::W('c'));
    svc->ledger_ = l;
    svc->node_ = node;
    svc->payments_ = payments;
    svc->ctx_ = node_ctx.Get();
  }
  // Cancels first, so that work bound to the node can end, then takes the node from the service
  // under mu_. Closing still needs io, which is declared before svc and node and therefore
  // outlives them.
  ~Client() {
    node_ctx.Cancel();
    {
      std::lock_guard lk(svc->mu_);
      svc->node_.reset();
    }
    (void)support::RunOn(io, node->Close());
  }

  std::string owner() const { return lt::Addr('c'); }
  // The last confirmed nonce of c, so the next payment carries this plus one; submitted but
  // unconfirmed payments don't move it.
  uint64_t nonce() const { return l->Nonce(owner()); }
  std::string outbox(std::string_view name) const {
    return svc->DataDir() + "/parcel-outbox/" + std::string(name);
  }
  bool has(std::string_view name) const { return std::filesystem::exists(outbox(name)); }

  void block(const std::vector<ledger::Transaction>& txs) {
    base::Status applied = lt::ApplyNextBlock(*l, txs, kNow);
    ASSERT_TRUE(applied) << applied.error().Message();
  }
  // Gives c `units` from the welcome grants of fresh wallets.
  void fund(ledger::Amount units) {
    std::vector<ledger::Transaction> gifts;
    // Each turn confirms a welcome block for a new wallet, signed by validator a, and passes on
    // the grant or the part still wanted. If a grant were 100 and units 250, the gifts would be
    // 100, 100 and 50.
    while (units > 0) {
      auto donor = std::make_shared<wallet::Wallet>(std::move(*wallet::Wallet::Generate()));
      donors.push_back(donor);
      auto [w, st] = l->MakeWelcomeBlock(l->NextWelcomeSlot(), donor->Address());
      ASSERT_TRUE(st) << st.error().Message();
      ASSERT_TRUE(w.Sign(&lt::W('a')));
      ASSERT_TRUE(l->ApplyBlock(w, kNow));
      const ledger::Amount gift = std::min(units, l->Balance(donor->Address()));
      ASSERT_GT(gift, 0u);
      // Nonce 1, as the donor has sent nothing before. The transfers are only collected here and
      // confirmed together in the block after the loop.
      gifts.push_back(*ledger::NewTransfer(donor.get(), owner(), gift, 1, g));
      units -= gift;
    }
    block(gifts);
  }
  // Another transaction of c's own, confirmed: it takes the next nonce.
  void spendElsewhere() {
    // If c has a payment saved but not confirmed, this uses up the same nonce, and that payment
    // can no longer be included.
    block({*ledger::NewTransfer(&lt::W('c'), lt::Addr('b'), 1, nonce() + 1, g)});
  }

  base::Result<ParcelQuote> prepare(std::string to, std::string text = "hello",
                                    std::string attachment = "", std::string gift = "") {
    // Runs the coroutine on the io threads and waits for its result, so a test reads like plain
    // sequential code.
    return support::RunOn(io, PrepareParcel(*svc, {}, std::move(to), std::move(text),
                                            std::move(attachment), std::move(gift)));
  }
  base::Result<SendResult> pay(const std::string& token) {
    return support::RunOn(io, PayParcel(*svc, {}, token));
  }
  base::Result<Approved> approve(const std::string& token) {
    return support::RunOn(io, approveParcel(*svc, {}, token));
  }
  // A paid parcel to d, its record saved: its ID.
  std::string paid(std::string text = "hello") {
    auto q = prepare(lt::Addr('d'), std::move(text));
    EXPECT_TRUE(q) << q.error().Message();
    auto a = approve(q->Token);
    EXPECT_TRUE(a) << a.error().Message();
    // Needs an approval that pays at once. While an earlier payment of c is unconfirmed, the
    // parcel would be queued and tx left empty.
    EXPECT_TRUE(a->tx);
    return a->id;
  }
  PaidParcel record(const std::string& id) {
    // Read from disk on each call, so a test sees what was saved and not what a step still holds
    // in memory.
    auto r = outboxRead(*svc, id);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : PaidParcel{};
  }
  StepAnswer step(const std::string& id) {
    // Goes straight to the step without taking op or asking whether the service runs, both of
    // which RetryParcel does.
    return support::RunOn(io, retryDeliveryLocked(*svc, id));
  }
  StepAnswer recall(const std::string& id) {
    return support::RunOn(io, RecallParcel(*svc, {}, id));
  }
  std::vector<OutboxItem> listing() {
    auto rows = support::RunOn(io, Outbox(*svc, {}));
    EXPECT_TRUE(rows) << rows.error().Message();
    return rows ? *rows : std::vector<OutboxItem>{};
  }
  WalletQueue queue() {
    // Copied under the lock, so the caller can look at the queue after the guard is gone.
    std::lock_guard lk(svc->mu_);
    return payments->queue;
  }

  // Owns the wallets that fund creates, for as long as the client lives.
  std::vector<std::shared_ptr<wallet::Wallet>> donors;
};

}  // namespace ekv::app::testing
