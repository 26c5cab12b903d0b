// The queue on a loopback development network: a validator node in this
// process, its clock set by the test so that each hour it is moved on closes
// a slot and makes a block, and a client node that pays through it.
#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>

#include <unistd.h>

#include "app/lifecycle/lifecycle.hpp"
#include "app/lifecycle/testing.hpp"
#include "app/payments/payments.hpp"
#include "app/state/state.hpp"
#include "ledger/ledger.hpp"
#include "support/lab_network.hpp"
#include "wallet/wallet.hpp"

namespace ekv::app {
namespace {

using testing::kLabPassword;
using testing::LabNetwork;
using testing::LabNode;
using testing::LedgerOf;

constexpr size_t kTransfers = 5;
constexpr ledger::Amount kUnit = 1'000;

WalletQueue queueOf(Service& s) {
  std::lock_guard lk(s.mu_);
  auto p = std::dynamic_pointer_cast<WalletPayments>(s.payments_);
  return p ? p->queue : WalletQueue{};
}

std::vector<std::string> confirmedIDs(Service& s) {
  std::vector<std::string> out;
  for (const std::string& line : s.logLines()) {
    const std::string_view text = std::string_view(line).substr(10);
    if (text.starts_with(kTransferConfirmedPrefix)) {
      out.emplace_back(text.substr(kTransferConfirmedPrefix.size()));
    }
  }
  return out;
}

// Moves the validator on an hour whenever it holds a submitted payment, until
// the client has logged n confirmations; the client's own task submits.
void confirmAll(LabNetwork& net, Service& client, size_t n) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(240);
  while (confirmedIDs(client).size() < n) {
    ASSERT_LT(std::chrono::steady_clock::now(), until)
        << confirmedIDs(client).size() << " of " << n << " confirmed";
    net.tick();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
}

// The client's confirmed transfers carry consecutive nonces, in the order of
// their approval.
void expectConsecutive(Service& client, const std::vector<std::string>& ids,
                       const std::vector<ledger::Amount>& amounts) {
  auto l = LedgerOf(client);
  ASSERT_EQ(ids.size(), amounts.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(i);
    auto [tx, ok] = l->ConfirmedTransaction(ids[i]);
    ASSERT_TRUE(ok);
    EXPECT_EQ(tx.Kind, ledger::kKindTransfer);
    EXPECT_EQ(tx.Nonce, i + 1);
    EXPECT_EQ(tx.Amount, amounts[i]);
  }
}

constexpr const char* kChildDir = "EKV_KILLED_QUEUE_DIR";
constexpr const char* kChildFd = "EKV_KILLED_QUEUE_FD";
constexpr const char* kChildPhrase = "EKV_KILLED_QUEUE_PHRASE";
constexpr const char* kChildNetwork = "EKV_KILLED_QUEUE_NETWORK";
constexpr const char* kChildPeer = "EKV_KILLED_QUEUE_PEER";
constexpr const char* kChildTo = "EKV_KILLED_QUEUE_TO";

// What the child tells: 'r' started, 'i' an approved intent, 's' the signed
// head's transaction, each with a 64-character ID.
struct Note {
  char tag = 0;
  std::string id;
};

void tell(int fd, char tag, const std::string& id) {
  char rec[65] = {};
  rec[0] = tag;
  std::copy_n(id.data(), std::min<size_t>(id.size(), 64), rec + 1);
  if (::write(fd, rec, sizeof rec) != sizeof rec) ::_exit(4);
}

// The child's half of KilledQueue.NothingAcknowledgedIsLost: a client node
// that approves the transfers and signs the first, then keeps running its
// queue until it is killed.
TEST(KilledQueue, Child) {
  const char* dir = std::getenv(kChildDir);
  if (dir == nullptr) GTEST_SKIP() << "run by KilledQueue.NothingAcknowledgedIsLost";
  const int fd = std::atoi(std::getenv(kChildFd));
  base::IoThreads io;
  LabNode node{std::string(dir)};
  Service& svc = *node.svc;
  if (!testing::RunOn(io, RestoreWallet(svc, {}, std::getenv(kChildPhrase)))) ::_exit(2);
  auto started = testing::RunOn(io, StartNode(svc, {}, std::string(kLabPassword), 5,
                                              std::getenv(kChildPeer), std::getenv(kChildNetwork)));
  if (!started) ::_exit(3);
  tell(fd, 'r', "");
  // The welcome grant first.
  node.address = started->address;
  while (node.balance() == 0) (void)testing::SyncNow(io, svc);
  for (size_t i = 0; i < kTransfers; ++i) {
    auto a = testing::RunOn(io, approveTransfer(svc, {}, std::getenv(kChildTo), kUnit * (i + 1)));
    if (!a) ::_exit(5);
    tell(fd, 'i', a->id);
  }
  auto advanced = testing::RunOn(io, advanceWalletQueue(svc, {}, ""));
  if (!advanced || !advanced->tx) ::_exit(6);
  tell(fd, 's', advanced->tx->ID());
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

struct ChildRun {
  std::vector<Note> notes;
  bool killed = false;
};

// Runs the child and kills it with SIGKILL a random moment after it told
// `after`, at most max_delay later.
ChildRun runChild(const std::vector<std::string>& vars, char after,
                  std::chrono::milliseconds max_delay) {
  const testing::SelfChild child = testing::SpawnSelf("KilledQueue.Child", vars, kChildFd);

  std::mutex mu;
  std::condition_variable told;
  ChildRun out;
  bool ended = false;
  std::thread reader([&] {
    char rec[65];
    while (::read(child.fd, rec, sizeof rec) == sizeof rec) {
      std::lock_guard lk(mu);
      out.notes.push_back({rec[0], std::string(rec + 1, 64)});
      told.notify_all();
    }
    std::lock_guard lk(mu);
    ended = true;
    told.notify_all();
  });
  {
    std::unique_lock lk(mu);
    const bool seen = told.wait_for(lk, std::chrono::seconds(180), [&] {
      return ended || std::ranges::any_of(out.notes, [&](const Note& n) { return n.tag == after; });
    });
    EXPECT_TRUE(seen) << "the child never told '" << after << "'";
  }
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int64_t> delay(0, max_delay.count());
  std::this_thread::sleep_for(std::chrono::milliseconds(delay(rng)));
  ::kill(child.pid, SIGKILL);
  const int status = testing::Reap(child.pid);
  reader.join();
  ::close(child.fd);
  out.killed = testing::KilledBySigkill(status);
  EXPECT_TRUE(out.killed) << "the child ended on its own: " << status;
  return out;
}

// Killed at a random moment, once while it approves and once after it signed:
// after the restart every approved transfer is still queued, a signed head is
// submitted again unchanged, and all confirm with consecutive nonces.
TEST(KilledQueue, NothingAcknowledgedIsLost) {
  LabNetwork net(0, testing::Chain::kDev);
  ASSERT_FALSE(net.validator.listen.empty());
  const std::string to = wallet::Wallet::Generate()->Address();
  struct Round {
    char after;
    std::chrono::milliseconds max_delay;
  };
  for (const Round r :
       {Round{'i', std::chrono::milliseconds(400)}, Round{'s', std::chrono::milliseconds(600)}}) {
    SCOPED_TRACE(std::string("killed after '") + r.after + "'");
    auto made = wallet::Wallet::Generate();
    ASSERT_TRUE(made);
    net.welcome(made->Address());
    LabNode client;
    ChildRun k = runChild(
        {std::string(kChildDir) + "=" + client.folder,
         std::string(kChildPhrase) + "=" + made->Mnemonic(),
         std::string(kChildNetwork) + "=" + net.network_file,
         std::string(kChildPeer) + "=" + net.validator.listen, std::string(kChildTo) + "=" + to},
        r.after, r.max_delay);
    ASSERT_TRUE(k.killed);
    std::vector<std::string> approved;
    std::string signed_id;
    for (const Note& n : k.notes) {
      if (n.tag == 'i') approved.push_back(n.id);
      if (n.tag == 's') signed_id = n.id;
    }
    if (r.after == 's') {
      ASSERT_FALSE(signed_id.empty());
    }

    ASSERT_NO_FATAL_FAILURE(net.unlock(client));
    const WalletQueue q = queueOf(*client.svc);
    ASSERT_GE(q.Transfers.size(), approved.size());
    for (size_t i = 0; i < approved.size(); ++i) EXPECT_EQ(q.Transfers[i].ID, approved[i]) << i;
    if (!signed_id.empty()) {
      ASSERT_TRUE(q.Transfers[0].Signed);
      EXPECT_EQ(q.Transfers[0].Signed->ID(), signed_id);
      // The step after the restart gives the same signed transaction.
      auto again = net.run(nextWalletTransaction(*client.svc, {}, ""));
      ASSERT_TRUE(again && *again);
      EXPECT_EQ((*again)->ID(), signed_id);
    }
    // The rest of the five, approved now.
    std::vector<ledger::Amount> amounts;
    for (const TransferIntent& t : q.Transfers) amounts.push_back(t.Amount);
    while (amounts.size() < kTransfers) {
      const ledger::Amount units = kUnit * (amounts.size() + 1);
      ASSERT_TRUE(net.run(approveTransfer(*client.svc, {}, to, units)));
      amounts.push_back(units);
    }
    confirmAll(net, *client.svc, kTransfers);
    const std::vector<std::string> ids = confirmedIDs(*client.svc);
    expectConsecutive(*client.svc, ids, amounts);
    if (!signed_id.empty()) {
      EXPECT_EQ(ids.front(), signed_id);
    }
    EXPECT_TRUE(queueOf(*client.svc).Transfers.empty());
    net.stop(client);
  }
}

// Cancelling needs a running node: a signed intent stays, an unsigned one
// goes once.
TEST(CancelQueuedTransfer, SignedStaysUnsignedGoesOnce) {
  LabNetwork net(0, testing::Chain::kDev);
  Service& s = *net.validator.svc;
  const std::string to = wallet::Wallet::Generate()->Address();
  net.welcome(net.validator.address);
  auto first = net.run(approveTransfer(s, {}, to, kUnit));
  auto second = net.run(approveTransfer(s, {}, to, 2 * kUnit));
  ASSERT_TRUE(first && second);
  // The state record lists what the queue holds.
  const State shown = CurrentState(s);
  ASSERT_EQ(shown.pending_transfers.size(), 2u);
  EXPECT_EQ(shown.pending_transfers[0].id, first->id);
  EXPECT_EQ(shown.pending_transfers[1].id, second->id);
  EXPECT_EQ(shown.pending_transfers[1].amount, ledger::FormatAmount(2 * kUnit));
  auto tx = net.run(nextWalletTransaction(s, {}, ""));
  ASSERT_TRUE(tx && *tx);

  base::Status signed_one = net.run(CancelQueuedTransfer(s, {}, first->id));
  ASSERT_FALSE(signed_one);
  EXPECT_TRUE(signed_one.error().Is(ErrAlreadySigned)) << signed_one.error().Message();
  EXPECT_TRUE(net.run(CancelQueuedTransfer(s, {}, second->id)));
  base::Status twice = net.run(CancelQueuedTransfer(s, {}, second->id));
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().Is(ErrIntentGone)) << twice.error().Message();
  ASSERT_EQ(queueOf(s).Transfers.size(), 1u);
  EXPECT_EQ(queueOf(s).Transfers[0].ID, first->id);

  ASSERT_TRUE(net.run(Close(s)));
  base::Status stopped = net.run(CancelQueuedTransfer(s, {}, first->id));
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().Is(ErrNotRunning));
  // The queue survived the stop in its file.
  ASSERT_NO_FATAL_FAILURE(net.unlock(net.validator));
  ASSERT_EQ(queueOf(s).Transfers.size(), 1u);
  EXPECT_EQ(queueOf(s).Transfers[0].Signed->ID(), (*tx)->ID());
}

}  // namespace
}  // namespace ekv::app
