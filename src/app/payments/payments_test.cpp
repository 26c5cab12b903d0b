/*
 * Drives the wallet's payment queue end to end: the sealed file it is kept in, the amount still
 * free to promise, signing one transaction per nonce, and recovery when a signed transaction
 * cannot confirm. The Queue fixture joins a real Service, a development ledger, a temporary
 * directory, a fault-injecting file system and a fake clock, and runs the coroutines under test on
 * its own threads while the test thread blocks. Tests usually fund wallet c, approve transfers,
 * take steps that sign the head, and apply blocks by hand to move the confirmed nonce. Parcel
 * records come from maps in memory, while the files in the outbox directory supply only names.
 * Service state shared with the coroutines is read and changed under mu_.
 */
#include "app/payments/payments.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "app/catalog/catalog.hpp"
#include "ledger/governance.hpp"
#include "ledger/testing.hpp"
#include "localfs/fault_fs.hpp"
#include "localfs/localfs.hpp"
#include "platform/base/pool.hpp"
#include "platform/json/json.hpp"
#include "support/golden_lines.hpp"

namespace ekv::app {
namespace {

namespace lt = ledger::testing;
using localfs::testing::FaultFs;

// Both the fake clock's start and the time given to blocks. Blocks keep this time even after a
// test advances the clock.
constexpr int64_t kPaymentsNow = 1'800'000'000;
constexpr ledger::Amount kCoin = ledger::kCoin;

// Uses the aliasing constructor with an empty owner, so the pointer frees nothing and keeps
// nothing alive. The wallet behind lt::W must outlive its users.
std::shared_ptr<const wallet::Wallet> held(char name) {
  return std::shared_ptr<const wallet::Wallet>(std::shared_ptr<void>(), &lt::W(name));
}

std::string golden(std::string_view name) {
  return support::GoldenText(std::filesystem::path(EKV_SOURCE_DIR "/src/app/payments/golden") /
                             (std::string(name) + ".json"));
}

// Outbox records and queued deliveries by their file's stem, for the
// parcel readers; a stem without an entry has vanished.
struct Parcels {
  std::map<std::string, ledger::Transaction> outbox;
  std::map<std::string, QueuedDeliveryCost> queued;
  // When set, it fails outbox reads before the lookup, which stands for a record that exists but
  // cannot be read. Queued deliveries ignore it.
  std::optional<base::Error> broken;

  // The lambdas capture this, so a test may fill the maps after the queue was loaded and the
  // readers see the change. The object must therefore stay in place for as long as the readers are
  // used.
  ParcelReaders readers() {
    ParcelReaders r;
    r.outbox_payment = [this](Service&,
                              const std::string& id) -> base::Result<ledger::Transaction> {
      if (broken) return base::Fail(*broken);
      auto it = outbox.find(id);
      // ENOENT is how a reader reports a vanished record. Callers can tell it from a real read
      // failure, which has to stop the calculation.
      if (it == outbox.end()) return base::Fail(base::Error::FromErrno(ENOENT, "read"));
      return it->second;
    };
    r.queued_delivery = [this](Service&,
                               const std::string& id) -> base::Result<QueuedDeliveryCost> {
      auto it = queued.find(id);
      if (it == queued.end()) return base::Fail(base::Error::FromErrno(ENOENT, "read"));
      return it->second;
    };
    return r;
  }
};

// The queue of wallet c on a development ledger (validator a), with the parts
// of a running node it uses and no network.
struct Queue {
  // The directory, fs and clock are declared before svc because the service is given pointers to
  // fs and clock. Members are destroyed in reverse order, so svc goes first.
  localfs::testing::TempDir dir{"ekv-pay"};
  FaultFs fs;
  base::FakeClock clock = base::FakeClock::AtUnix(kPaymentsNow);
  ledger::Config g = lt::Devnet();
  std::unique_ptr<Service> svc;
  std::shared_ptr<ledger::Ledger> l;
  std::shared_ptr<WalletPayments> p;
  Parcels parcels;
  base::IoThreads io;

  Queue() {
    ServiceOptions o;
    o.fs = &fs;
    o.clock = &clock;
    svc = std::make_unique<Service>(dir.path(), std::move(o));
    LocalConfig cfg;
    cfg.network.ledger = g;
    cfg.network.genesis_id = ledger::GenesisID(g);
    svc->setConfig(cfg);
    l = std::shared_ptr<ledger::Ledger>(std::move(*ledger::Ledger::New(g)));
    EXPECT_TRUE(reload());
  }
  // Loads the file as a start does and installs it.
  base::Status reload() {
    // A failed load returns before anything is installed, so the service keeps the queue it had.
    // On success p is replaced, and anything a test had set on the old object, such as its chain,
    // is gone.
    auto q = loadWalletQueue(*svc, lt::W('c'), g, parcels.readers());
    if (!q) return base::Fail(q.error());
    std::lock_guard lk(svc->mu_);
    svc->wallet_ = held('c');
    svc->ledger_ = l;
    p = *q;
    svc->payments_ = p;
    return base::Ok();
  }
  // Returns a copy taken under mu_, so a test can hold it as a snapshot and compare it with the
  // queue after later calls.
  WalletQueue queue() {
    std::lock_guard lk(svc->mu_);
    return p->queue;
  }
  std::string owner() const { return lt::Addr('c'); }
  // The last confirmed nonce of c. A new transaction has to carry this value plus one, which is
  // what the helpers below sign with.
  uint64_t nonce() const { return l->Nonce(owner()); }

  template <class T>
  T run(base::Task<T> t) {
    // Blocks the test thread until the coroutine ends and rethrows what it threw. The coroutine
    // runs on io's threads, so the caller must not hold a lock that it needs.
    return asio::co_spawn(io.Executor(), std::move(t), asio::use_future).get();
  }
  base::Status under_spend(std::function<base::Status()> f) {
    return run(withSpend(*svc, std::move(f)));
  }
  // The function is taken by value so that it lives in the coroutine frame across the wait for the
  // lock. It then runs with spend_ held, and a failure to lock is returned without running it.
  static base::Task<base::Status> withSpend(Service& s, std::function<base::Status()> f) {
    base::Status locked = co_await s.spend_.Lock({});
    if (!locked) co_return locked;
    Held spend(s.spend_);
    co_return f();
  }

  // A block of the development validator with txs.
  void block(std::vector<ledger::Transaction> txs) {
    base::Status applied = lt::ApplyNextBlock(*l, txs, kPaymentsNow);
    // A fatal assertion in a helper leaves only the helper. Table tests therefore check
    // HasFatalFailure after their setup before they go on.
    ASSERT_TRUE(applied) << applied.error().Message();
  }
  // Gives c exactly `units` from the welcome grants of fresh wallets, one
  // coin each.
  void fund(ledger::Amount units) {
    // The coins are sent by other wallets, so c's own nonce does not move. The first transaction c
    // signs after funding has nonce 1.
    std::vector<ledger::Transaction> gifts;
    ASSERT_NO_FATAL_FAILURE(lt::WelcomeGifts(*l, owner(), units, kPaymentsNow, gifts));
    const ledger::Amount before = l->Balance(owner());
    block(gifts);
    ASSERT_GT(l->Balance(owner()), before);
  }
  // A transfer of c's own that another device of the wallet had confirmed.
  ledger::Transaction elsewhere(ledger::Amount units) {
    // Signed with c's key but never shown to the queue. Once it is in a block, whatever else was
    // signed with the same nonce can no longer confirm.
    auto tx = ledger::NewTransfer(&lt::W('c'), lt::Addr('d'), units, nonce() + 1, g);
    EXPECT_TRUE(tx);
    return *tx;
  }
  // A live stored-file record whose storage payment the next nonce signs.
  void storagePayment(std::string_view id, ledger::Amount price) {
    FileRecord r;
    r.ID = std::string(id);
    r.Price = ledger::FormatAmount(price);
    // Far beyond the slots these tests reach, so the lease counts as live unless a case changes
    // it.
    r.Lease.EndSlot = 1'000'000;
    // The payment counts as pending while the ledger's nonce is below this one. Any transaction of
    // c confirmed at this nonce settles it, so tests can use elsewhere() for that.
    r.PaymentNonce = nonce() + 1;
    std::lock_guard lk(svc->mu_);
    if (!svc->files_) svc->files_ = std::make_shared<Catalog>();
    svc->files_->Files[r.ID] = r;
  }
  void touchOutbox(const std::string& name) {
    std::filesystem::create_directories(dir.Path("parcel-outbox"));
    // The content does not matter, because the records come from Parcels. Only the file's stem and
    // extension are of use.
    std::ofstream(dir.Path("parcel-outbox/" + name)) << "x";
  }
  // The delivery size is fixed at 100 bytes. The balance cases below expect 10'001 units to go on
  // top of the amount for it.
  ledger::Transaction delivery(ledger::Amount amount, char contract) {
    auto tx = ledger::NewPrivateDelivery(&lt::W('c'), lt::Addr('d'), lt::Hash64(contract), 100,
                                         amount, nonce() + 1, g);
    EXPECT_TRUE(tx) << tx.error().Message();
    return *tx;
  }

  // Only queues the transfer; signing is left to step(). A test can therefore approve several
  // transfers while one nonce is open.
  base::Result<Approval> approve(ledger::Amount units, char to = 'd') {
    return run(approveTransfer(*svc, {}, lt::Addr(to), units));
  }
  // Returns the transaction to send now, or an empty optional when there is none. Given the id of
  // an intent, it does not hand out a transaction that belongs to another one.
  base::Result<std::optional<ledger::Transaction>> step(std::string id = "") {
    return run(nextWalletTransaction(*svc, {}, std::move(id)));
  }
  // Writes a sealed plaintext as the queue file.
  void writeFile(std::string_view plain, char sealer = 'c') {
    // The key comes from the sealer's seed, so sealing as another wallet gives a well-formed file
    // that c cannot open. The write goes past the queue's own checks, which lets tests store
    // records the queue would refuse.
    const crypto::SecretBytes seed = lt::W(sealer).Seed();
    auto sealed = localfs::Seal(seed.view(), base::AsBytes(plain), "wallet-payments");
    ASSERT_TRUE(sealed);
    ASSERT_TRUE(localfs::AtomicWrite(dir.Path("wallet-payments.enc"), *sealed));
  }
};

// Gives 64 equal characters, the length of a transfer or contract ID. A lower-case hex digit makes
// a valid ID and 'A' an invalid one.
std::string idOf(char c) { return std::string(64, c); }

// --- the file ---

TEST(WalletQueueFile, PlaintextMatchesTheIndependentEncoder) {
  const std::string genesis(64, '0');
  WalletQueue q;
  q.Genesis = "0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f";
  q.Owner = "ekv1aiasy4pgswagn62an33ko77jjj7tkozddulciqzg";
  const std::string to = "ekv1ajlgbh6xskbkuysruk2kp5tl3uptvy3iqct3iwxs";
  // Key and signature are plain counting bytes, 0 to 31 and 64 to 127. The encoded text is thus
  // the same on each run, and nothing here depends on a valid signature.
  auto tx = [&](std::string kind, uint64_t nonce, uint64_t amount) {
    ledger::Transaction t;
    t.Version = 1;
    t.ChainID = "ekv-dev-golden";
    t.GenesisID = q.Genesis;
    t.Kind = std::move(kind);
    for (uint8_t i = 0; i < 32; ++i) t.PublicKey.push_back(i);
    t.To = to;
    t.Amount = amount;
    t.Nonce = nonce;
    for (uint8_t i = 64; i < 128; ++i) t.Signature.push_back(i);
    return t;
  };
  // Copied before transfers and a prior are added, so it holds the network and owner alone. It is
  // also the base for the decoding check below.
  WalletQueue empty = q;
  q.Transfers.push_back(
      {.ID = idOf('1'), .To = to, .Amount = 400'000'000, .Signed = tx("transfer", 8, 400'000'000)});
  // An unsigned intent at the largest amount allowed. The load test below refuses the next unit
  // up.
  q.Transfers.push_back({.ID = idOf('2'), .To = to, .Amount = ledger::kSupplyCap});
  // The prior has nonce 7 and the signed head nonce 8, so the record covers both kinds of signed
  // transaction at once.
  q.Prior = tx("private_delivery", 7, 10'523);
  q.Prior->ContractID = idOf('3');
  q.Prior->DeliveryBytes = 52'300;

  for (const auto& [name, record] : {std::pair{"queue", q}, std::pair{"empty", empty}}) {
    SCOPED_TRACE(name);
    auto plain = encodeWalletQueue(record);
    ASSERT_TRUE(plain);
    EXPECT_EQ(std::string(base::AsText(*plain)), golden(name));
  }

  // Keys in any case, and keys it does not know, are taken.
  const std::string loose = golden("loose");
  ASSERT_FALSE(loose.empty());
  auto read = decodeWalletQueue(base::AsBytes(loose), empty, lt::Devnet());
  ASSERT_TRUE(read) << read.error().Message();
  WalletQueue want = empty;
  want.Transfers.push_back({.ID = idOf('4'), .To = to, .Amount = 5});
  EXPECT_EQ(*read, want);
}

// Each case changes a valid record in one respect, stores it sealed and loads it as a start would.
// The first case must load, which shows that the refusals come from the change and not from the
// base record.
TEST(WalletQueueFile, LoadRefusesWhatTheQueueNeverWrites) {
  const ledger::Config g = lt::Devnet();
  auto signedTransfer = [&](uint64_t amount, uint64_t nonce) {
    return *ledger::NewTransfer(&lt::W('c'), lt::Addr('d'), amount, nonce, g);
  };
  auto base = [&] {
    WalletQueue q;
    q.Genesis = ledger::GenesisID(g);
    q.Owner = lt::Addr('c');
    return q;
  };
  auto intent = [&](char id, uint64_t amount) {
    return TransferIntent{.ID = idOf(id), .To = lt::Addr('d'), .Amount = amount};
  };
  struct Case {
    const char* what;
    std::function<void(WalletQueue&)> change;
    const base::Sentinel* want;  // null: loads
    char sealer = 'c';
  };
  const Case cases[] = {
      {"a signed head and a queued intent",
       [&](WalletQueue& q) {
         q.Transfers = {intent('1', 5), intent('2', 7)};
         q.Transfers[0].Signed = signedTransfer(5, 1);
       },
       nullptr},
      {"another network", [](WalletQueue& q) { q.Genesis = idOf('e'); }, &ErrQueueOwner},
      {"another owner", [](WalletQueue& q) { q.Owner = lt::Addr('d'); }, &ErrQueueOwner},
      {"129 intents",
       [&](WalletQueue& q) {
         for (int i = 0; i < 129; ++i) {
           // The count is the only fault: formatting i as 64 hex digits gives distinct, valid IDs.
           // The expected error is the one for a wrong owner, not the one for a bad intent.
           q.Transfers.push_back(intent('a', 1));
           q.Transfers.back().ID = base::Sprintf("%064x", i);
         }
       },
       &ErrQueueOwner},
      {"amount 0", [&](WalletQueue& q) { q.Transfers = {intent('1', 0)}; }, &ErrSavedIntent},
      {"an amount above the supply",
       [&](WalletQueue& q) { q.Transfers = {intent('1', ledger::kSupplyCap + 1)}; },
       &ErrSavedIntent},
      {"an upper-case ID", [&](WalletQueue& q) { q.Transfers = {intent('A', 1)}; },
       &ErrSavedIntent},
      {"one ID twice",
       [&](WalletQueue& q) {
         q.Transfers = {intent('1', 1), intent('1', 2)};
       },
       &ErrSavedIntent},
      {"a bad recipient",
       [&](WalletQueue& q) {
         q.Transfers = {intent('1', 1)};
         // Has the prefix and the length of a real address, so it must be refused for its content.
         q.Transfers[0].To = "ekv1" + std::string(40, 'a');
       },
       &ErrSavedIntent},
      {"a signed second intent",
       [&](WalletQueue& q) {
         q.Transfers = {intent('1', 5), intent('2', 7)};
         // The signature matches its own intent, amount 7 to the same recipient. It is refused for
         // its position, because only the head may be signed.
         q.Transfers[1].Signed = signedTransfer(7, 1);
       },
       &ErrSignedDiffers},
      {"a signed head of another amount",
       [&](WalletQueue& q) {
         q.Transfers = {intent('1', 5)};
         // The intent says 5 and the signature pays 6, so sending it would move an amount that was
         // not approved.
         q.Transfers[0].Signed = signedTransfer(6, 1);
       },
       &ErrSignedDiffers},
      {"a transfer as prior", [&](WalletQueue& q) { q.Prior = signedTransfer(5, 1); },
       &ErrSavedPrior},
      {"another wallet's delivery as prior",
       [&](WalletQueue& q) {
         // A properly signed delivery, but from wallet b. The prior must be c's own transaction.
         q.Prior =
             *ledger::NewPrivateDelivery(&lt::W('b'), lt::Addr('d'), idOf('3'), 100, 10'001, 1, g);
       },
       &ErrSavedPrior},
      {"sealed by another wallet", [](WalletQueue&) {}, &localfs::ErrSealedAuth, 'b'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Queue t;
    WalletQueue q = base();
    c.change(q);
    // Encoded with the general JSON encoder instead of encodeWalletQueue, so the bad record
    // reaches the file as it stands and the load has to judge it.
    auto plain = json::Encode(q);
    ASSERT_TRUE(plain);
    t.writeFile(*plain, c.sealer);
    base::Status st = t.reload();
    if (c.want == nullptr) {
      ASSERT_TRUE(st) << st.error().Message();
      EXPECT_EQ(t.queue(), q);
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().Is(*c.want)) << st.error().Message();
    }
  }
}

TEST(WalletQueueFile, NoFileIsAnEmptyQueueAndTheFirstSaveMakesIt) {
  Queue t;
  EXPECT_EQ(t.queue().Genesis, ledger::GenesisID(t.g));
  EXPECT_EQ(t.queue().Owner, t.owner());
  EXPECT_TRUE(t.queue().Transfers.empty());
  EXPECT_FALSE(std::filesystem::exists(t.dir.Path("wallet-payments.enc")));
  t.fund(10 * kCoin);
  auto a = t.approve(kCoin);
  ASSERT_TRUE(a) << a.error().Message();
  // The snapshot is compared after a reload, so the approval is shown to be on disk and not just
  // in memory.
  const WalletQueue saved = t.queue();
  ASSERT_TRUE(t.reload());
  EXPECT_EQ(t.queue(), saved);
  ASSERT_EQ(saved.Transfers.size(), 1u);
  EXPECT_EQ(saved.Transfers[0].ID, a->id);
}

// Cut at every change of an approval's write: once it answered, the transfer
// is on disk; when it failed, it is neither on disk nor in memory.
TEST(WalletQueueFile, PowerCutDuringApproval) {
  // Starts with a fresh queue for each n and moves the fault one file system change further each
  // time. The loop ends with the first approval that finishes before the fault is reached, so no
  // change in the write is left out.
  for (int n = 1;; ++n) {
    SCOPED_TRACE("cut at change " + std::to_string(n));
    Queue t;
    t.fund(10 * kCoin);
    ASSERT_TRUE(t.approve(kCoin));  // a file to replace
    const WalletQueue before = t.queue();
    t.fs.FailAt(t.fs.Calls() + n, true);
    auto a = t.approve(2 * kCoin);
    // Read before the fault is disarmed below, because the loop's end depends on whether this run
    // reached it.
    const bool hit = t.fs.Fired();
    if (!a) {
      // Checked before the reload, which would replace the queue in memory and hide a change left
      // behind by the failed approval.
      EXPECT_EQ(t.queue(), before);
    }
    // Disarmed first, so that the reload sees what the cut left on disk and does not run into the
    // fault itself.
    t.fs.FailAt(0, false);
    t.fs.PowerCut();
    ASSERT_TRUE(t.reload());
    const std::vector<TransferIntent>& after = t.queue().Transfers;
    if (a) {
      ASSERT_EQ(after.size(), 2u);
      EXPECT_EQ(after[1].ID, a->id);
    } else {
      EXPECT_EQ(t.queue(), before);
    }
    // No fault fired, so the approval makes fewer than n changes and a larger n would test nothing
    // new.
    if (!hit) break;
  }
}

// --- what is free to promise ---

TEST(WalletQueueAvailable, TenCoinsWithFourQueued) {
  Queue t;
  t.fund(10 * kCoin);
  auto first = t.approve(4 * kCoin);
  ASSERT_TRUE(first) << first.error().Message();
  // Of 10 coins 4 are promised, so 6 are free and 7 is refused without being queued. Approving
  // exactly 6 afterwards works, so the limit is inclusive.
  auto more = t.approve(7 * kCoin);
  ASSERT_FALSE(more);
  EXPECT_EQ(more.error().Message(), "available after pending payments: 6.00000000 EKV");
  EXPECT_TRUE(more.error().Is(ErrNotAvailable));
  EXPECT_EQ(t.queue().Transfers.size(), 1u);
  EXPECT_TRUE(t.approve(6 * kCoin));
}

// Each case starts from 10 coins and checks what may still be approved. One payment can appear in
// several places, and it must come off once; a record that cannot be priced must give an error
// instead of a figure that is too high.
TEST(WalletQueueAvailable, EveryPromiseIsDeductedOnce) {
  struct Case {
    const char* what;
    std::function<void(Queue&)> setup;
    ledger::Amount want;  // of 10 coins
    const base::Sentinel* fails = nullptr;
  };
  auto priorDelivery = [](Queue& t, ledger::Amount amount, char contract) {
    WalletQueue q = t.queue();
    q.Prior = t.delivery(amount, contract);
    // Saved through the queue's own function under the spend lock, and installed as well. The
    // outbox case reads the prior back from the queue.
    ASSERT_TRUE(t.under_spend([&] { return saveWalletQueue(*t.svc, q); }));
  };
  const Case cases[] = {
      {"nothing", [](Queue&) {}, 10 * kCoin},
      {"a queued transfer", [](Queue& t) { ASSERT_TRUE(t.approve(3 * kCoin)); }, 7 * kCoin},
      {"a signed pending transfer",
       [](Queue& t) {
         ASSERT_TRUE(t.approve(3 * kCoin));
         ASSERT_TRUE(t.step());
       },
       7 * kCoin},
      {"a confirmed transfer",
       [](Queue& t) {
         ASSERT_TRUE(t.approve(3 * kCoin));
         auto tx = t.step();
         ASSERT_TRUE(tx && *tx);
         // The transfer is now in the ledger but still in the queue until the next step. The
         // balance has already dropped to 7 coins, so deducting the intent again would give 4.
         t.block({**tx});
       },
       7 * kCoin},  // spent: the balance holds it
      {"a stored file waiting on its payment", [](Queue& t) { t.storagePayment("f1", 5 * kCoin); },
       5 * kCoin},
      {"a stored file queued for upload",
       [](Queue& t) {
         t.storagePayment("f1", 5 * kCoin);
         std::lock_guard lk(t.svc->mu_);
         FileRecord& r = t.svc->files_->Files["f1"];
         // No payment has been signed yet, but the price is still promised because the upload will
         // need it.
         r.PaymentNonce = 0;
         r.QueuedUpload = true;
       },
       5 * kCoin},
      {"files that need a new quote, ended or deleted",
       [](Queue& t) {
         // Three files of 5 coins would exceed the balance together, so a file counted by mistake
         // shows in the result. The second lease ends at the current slot, which already counts as
         // ended.
         t.storagePayment("f1", 5 * kCoin);
         t.storagePayment("f2", 5 * kCoin);
         t.storagePayment("f3", 5 * kCoin);
         std::lock_guard lk(t.svc->mu_);
         t.svc->files_->Files["f1"].NeedsQuote = true;
         t.svc->files_->Files["f2"].Lease.EndSlot = t.svc->currentSlot(t.clock.Now());
         t.svc->files_->Files["f3"].Deletion = FileDeletion{.Revoked = true};
       },
       10 * kCoin},
      {"an unreadable price",
       [](Queue& t) {
         t.storagePayment("f1", 5 * kCoin);
         std::lock_guard lk(t.svc->mu_);
         // The price must not be read as zero, since that would free coins that are promised.
         t.svc->files_->Files["f1"].Price = "five";
       },
       0, &ledger::ErrAmountDigits},
      {"a delivery prior, also in the outbox",
       [&](Queue& t) {
         priorDelivery(t, 2 * kCoin, '7');
         // The same payment as prior and as outbox record. It counts once: 10 coins less 2, less
         // 10'001.
         t.parcels.outbox[idOf('7')] = *t.queue().Prior;
         t.touchOutbox(idOf('7') + ".enc");
       },
       8 * kCoin - 10'001},  // with its fee
      {"an outbox payment under .enc and .recall",
       [](Queue& t) {
         t.parcels.outbox[idOf('7')] = t.delivery(2 * kCoin, '7');
         // Two files with one stem are one payment, so the deduction is the same as for a single
         // file.
         t.touchOutbox(idOf('7') + ".enc");
         t.touchOutbox(idOf('7') + ".recall");
       },
       8 * kCoin - 10'001},
      {"a vanished outbox record and a foreign name",
       [](Queue& t) {
         t.touchOutbox(idOf('7') + ".enc");
         t.touchOutbox("notes.enc");
       },
       10 * kCoin},
      {"an unreadable outbox record",
       [](Queue& t) {
         t.touchOutbox(idOf('7') + ".enc");
         // Unlike a vanished record, this one may hold a payment of unknown size, so the whole
         // calculation fails.
         t.parcels.broken = localfs::ErrSealedAuth();
       },
       0, &localfs::ErrSealedAuth},
      {"a queued delivery",
       [](Queue& t) {
         // The gift of 1 coin comes off together with 10'000 and 3 units. With 1 unit for the
         // 100-byte deliveries above, this fits one unit for each started 100 bytes.
         t.parcels.queued[idOf('8')] = {.sealed_bytes = 201, .gift = kCoin};
         t.touchOutbox(idOf('8') + ".queue");
       },
       9 * kCoin - 3 - 10'000},
      {"a queued delivery already paid",
       [](Queue& t) {
         // Once the payment for an ID exists, the queued estimate for the same ID is dropped. Only
         // the 2 coins and 10'001 come off, not the gift of 1 coin as well.
         t.parcels.outbox[idOf('8')] = t.delivery(2 * kCoin, '8');
         t.touchOutbox(idOf('8') + ".enc");
         t.parcels.queued[idOf('8')] = {.sealed_bytes = 201, .gift = kCoin};
         t.touchOutbox(idOf('8') + ".queue");
       },
       8 * kCoin - 10'001},
      {"an empty queued parcel",
       [](Queue& t) {
         t.parcels.queued[idOf('8')] = {.sealed_bytes = 0};
         t.touchOutbox(idOf('8') + ".queue");
       },
       0, &ErrQueuedDeliveryFee},
      {"a queued parcel over the limit",
       [](Queue& t) {
         t.parcels.queued[idOf('8')] = {.sealed_bytes = 67'000'001};
         t.touchOutbox(idOf('8') + ".queue");
       },
       0, &ErrQueuedDeliveryFee},
      {"a gift past the supply",
       [](Queue& t) {
         // The gift alone fits the supply but gift and fee together do not, so the sum has to be
         // refused.
         t.parcels.queued[idOf('8')] = {.sealed_bytes = 1, .gift = ledger::kSupplyCap};
         t.touchOutbox(idOf('8') + ".queue");
       },
       0, &ErrQueuedDeliveryFee},
      {"more promised than held",
       [](Queue& t) {
         // 9 coins and 1 coin fill the balance exactly. Raising the price to 9.5 afterwards makes
         // 10.5 promised of 10, and the result is zero instead of a negative or wrapped amount.
         t.storagePayment("f1", 9 * kCoin);
         ASSERT_TRUE(t.approve(kCoin));
         std::lock_guard lk(t.svc->mu_);
         t.svc->files_->Files["f1"].Price = ledger::FormatAmount(9 * kCoin + kCoin / 2);
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Queue t;
    t.fund(10 * kCoin);
    c.setup(t);
    if (::testing::Test::HasFatalFailure()) return;
    auto free = availableToApprove(*t.svc);
    if (c.fails) {
      ASSERT_FALSE(free);
      EXPECT_TRUE(free.error().Is(*c.fails)) << free.error().Message();
    } else {
      ASSERT_TRUE(free) << free.error().Message();
      EXPECT_EQ(ledger::FormatAmount(*free), ledger::FormatAmount(c.want));
    }
  }
}

// --- signing one at a time ---

// Whether a new transfer must wait, and what the next step then gives.
TEST(WalletQueueSteps, MustWaitMatrix) {
  // What step() does after the approval: signs the queue's head, gives nothing, or gives the
  // prior. The head may be an earlier transfer and not the one just approved.
  enum Next { kSignsIt, kNothing, kThePrior };
  struct Case {
    const char* what;
    std::function<void(Queue&)> setup;
    bool must_wait;
    Next next;
  };
  // Sets the prior in memory only, under mu_. The vote_end is the slot that ends a price vote's
  // hold: at the confirmed slot itself the vote no longer blocks, while 1'000'000 still does.
  auto prior = [](Queue& t, ledger::Transaction tx, uint64_t vote_end) {
    std::lock_guard lk(t.svc->mu_);
    t.p->queue.Prior = std::move(tx);
    t.p->queue.VoteEnd = vote_end;
  };
  auto vote = [](Queue& t) {
    // A signed transfer relabelled as a vote. Its signature was made before the change, which is
    // enough here because the cases turn on its kind and nonce.
    ledger::Transaction v = t.elsewhere(1);
    v.Kind = std::string(ledger::kKindPriceVote);
    v.To.clear();
    return v;
  };
  const Case cases[] = {
      {"nothing pending", [](Queue&) {}, false, kSignsIt},
      {"an earlier queued transfer", [](Queue& t) { ASSERT_TRUE(t.approve(kCoin)); }, true,
       kSignsIt},
      {"a pending delivery prior", [&](Queue& t) { prior(t, t.delivery(kCoin, '7'), 0); }, true,
       kThePrior},
      {"a confirmed delivery prior",
       [&](Queue& t) {
         // Signed with the same nonce as the transfer in the block below. The delivery itself
         // never confirms, but its nonce is used up and it must stop holding the queue.
         ledger::Transaction d = t.delivery(kCoin, '7');
         t.block({t.elsewhere(kCoin)});  // its nonce confirmed
         prior(t, d, 0);
       },
       false, kSignsIt},
      {"a price vote in its window", [&](Queue& t) { prior(t, vote(t), 1'000'000); }, true,
       kThePrior},
      {"a price vote whose window closed",
       [&](Queue& t) { prior(t, vote(t), t.l->PriceGovernance(t.owner()).ConfirmedSlot); }, false,
       kSignsIt},
      {"a storage payment", [](Queue& t) { t.storagePayment("f1", kCoin); }, true, kNothing},
      {"a delivery payment in the outbox",
       [](Queue& t) {
         t.parcels.outbox[idOf('7')] = t.delivery(kCoin, '7');
         t.touchOutbox(idOf('7') + ".enc");
       },
       true, kNothing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Queue t;
    t.fund(10 * kCoin);
    c.setup(t);
    if (::testing::Test::HasFatalFailure()) return;
    // Read after the setup, because a setup may have applied a block and moved the nonce.
    const uint64_t confirmed = t.nonce();
    auto a = t.approve(2 * kCoin);
    ASSERT_TRUE(a) << a.error().Message();
    EXPECT_EQ(a->must_wait, c.must_wait);
    EXPECT_TRUE(walletQueueBusy(*t.svc));
    auto tx = t.step();
    ASSERT_TRUE(tx) << tx.error().Message();
    switch (c.next) {
      case kSignsIt: {
        ASSERT_TRUE(*tx);
        EXPECT_EQ((*tx)->Kind, ledger::kKindTransfer);
        EXPECT_EQ((*tx)->Nonce, confirmed + 1);
        EXPECT_EQ((*tx)->Amount, t.queue().Transfers.front().Amount);
        ASSERT_TRUE(t.queue().Transfers.front().Signed);
        // The transaction handed out must be the one recorded on the intent, so that a later round
        // sends the same one instead of signing another for that nonce.
        EXPECT_EQ(t.queue().Transfers.front().Signed->ID(), (*tx)->ID());
        break;
      }
      case kNothing:
        EXPECT_FALSE(*tx);
        // The intent stays unsigned, because the next nonce already belongs to a payment signed
        // outside the queue.
        EXPECT_FALSE(t.queue().Transfers.front().Signed);
        break;
      case kThePrior:
        ASSERT_TRUE(*tx);
        EXPECT_EQ((*tx)->ID(), t.queue().Prior->ID());
        EXPECT_FALSE(t.queue().Transfers.front().Signed);
        // Asked for its own intent, the queue gives nothing while the prior waits.
        auto own = t.step(a->id);
        ASSERT_TRUE(own);
        EXPECT_FALSE(*own);
        break;
    }
  }
}

TEST(WalletQueueSteps, AStoragePaymentHoldsTheTransferUntilConfirmed) {
  Queue t;
  t.fund(10 * kCoin);
  t.storagePayment("f1", kCoin);
  auto a = t.approve(2 * kCoin);
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->must_wait);
  auto held_back = t.step();
  ASSERT_TRUE(held_back);
  EXPECT_FALSE(*held_back);
  // The storage payment's nonce confirmed.
  t.block({t.elsewhere(kCoin)});
  auto tx = t.step();
  ASSERT_TRUE(tx && *tx);
  // Nonce 1 went to the payment, so the transfer is signed only now and takes 2. Signing it
  // earlier would have put two transactions on nonce 1.
  EXPECT_EQ((*tx)->Nonce, 2u);
}

TEST(WalletQueueSteps, ANonceTakenElsewhereStopsTheTransferAndSignsTheNext) {
  Queue t;
  t.fund(10 * kCoin);
  auto first = t.approve(2 * kCoin);
  auto second = t.approve(3 * kCoin);
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(second->must_wait);
  auto signed1 = t.step();
  ASSERT_TRUE(signed1 && *signed1);
  EXPECT_EQ((*signed1)->Nonce, 1u);
  // Not the head's: the step gives nothing for the second intent.
  auto other = t.step(second->id);
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);

  // Takes nonce 1 with a different transaction, so the signed head can never confirm. The next
  // step drops the head, logs it, and signs the second transfer with nonce 2.
  t.block({t.elsewhere(kCoin)});
  auto next = t.step();
  ASSERT_TRUE(next && *next);
  EXPECT_EQ((*next)->Nonce, 2u);
  EXPECT_EQ((*next)->Amount, 3 * kCoin);
  const std::vector<std::string> logs = t.svc->logLines();
  ASSERT_FALSE(logs.empty());
  // The first ten characters of a log line are a prefix that is not compared.
  EXPECT_EQ(logs.back().substr(10), "Transfer " + first->id +
                                        " stopped: its nonce was confirmed for another "
                                        "transaction.");
  ASSERT_EQ(t.queue().Transfers.size(), 1u);
  EXPECT_EQ(t.queue().Transfers[0].ID, second->id);

  // Its own confirmation is logged by the transaction's ID.
  t.block({**next});
  auto none = t.step();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(t.svc->logLines().back().substr(10), "Transfer confirmed: " + (*next)->ID());
  EXPECT_TRUE(t.queue().Transfers.empty());
  EXPECT_FALSE(walletQueueBusy(*t.svc));
}

TEST(WalletQueueSteps, TheQueueIsFullAt128) {
  Queue t;
  t.fund(kCoin);
  // One unit each leaves nearly the whole coin free, so the refusal of the next transfer comes
  // from the count and not from the balance.
  for (int i = 0; i < 128; ++i) ASSERT_TRUE(t.approve(1)) << i;
  auto full = t.approve(1);
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().Is(ErrTransferQueueFull)) << full.error().Message();
  ASSERT_TRUE(t.reload());
  EXPECT_EQ(t.queue().Transfers.size(), 128u);
}

TEST(WalletQueueSteps, KeepingADeliveryPayment) {
  Queue t;
  t.fund(10 * kCoin);
  // Signed with nonce 1 before the block confirms that nonce for another transaction, so there is
  // nothing left to protect.
  const ledger::Transaction confirmed = t.delivery(kCoin, '5');
  t.block({t.elsewhere(kCoin)});  // its nonce confirmed
  ASSERT_TRUE(t.run(preserveDeliveryPayment(*t.svc, {}, confirmed)));
  EXPECT_FALSE(t.queue().Prior) << "a confirmed payment changes nothing";

  const ledger::Transaction kept = t.delivery(kCoin, '6');
  ASSERT_TRUE(t.run(preserveDeliveryPayment(*t.svc, {}, kept)));
  ASSERT_TRUE(t.queue().Prior);
  EXPECT_EQ(t.queue().Prior->ID(), kept.ID());
  EXPECT_TRUE(t.run(preserveDeliveryPayment(*t.svc, {}, kept))) << "the same one again";
  // Has the same nonce as the kept payment but another contract and amount. Accepting it would
  // lose track of a signature that may already be out, so the first one stays.
  ledger::Transaction other = t.delivery(2 * kCoin, '7');
  base::Status refused = t.run(preserveDeliveryPayment(*t.svc, {}, other));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrOtherSignature));
  ASSERT_TRUE(t.reload());
  EXPECT_EQ(t.queue().Prior->ID(), kept.ID());
  EXPECT_EQ(t.queue().VoteEnd, 0u);
}

// --- when the prior or the head never confirms ---

// Answers Sync and refuses every submission with the validators' text.
class RefusingChain final : public PaymentChain {
 public:
  base::Task<base::Status> Sync(chainnet::CallContext) override { co_return base::Ok(); }
  base::Task<base::Result<std::string>> Submit(chainnet::CallContext,
                                               ledger::Transaction tx) override {
    // Recording the ID before refusing lets a test see which transactions were offered, and in
    // what order.
    submitted.push_back(tx.ID());
    co_return base::Fail(refusal);
  }
  // The default text goes with a transaction the ledger cannot take, and the drop message in the
  // log quotes it. A test may replace it with a refusal that says nothing about the transaction.
  std::string refusal = "invalid next nonce or insufficient confirmed EKV";
  std::vector<std::string> submitted;
};

TEST(WalletQueueStuck, TheRowsNameWhatTheyWaitOnAndForHowLong) {
  Queue t;
  t.fund(10 * kCoin);
  auto first = t.approve(2 * kCoin);
  auto second = t.approve(3 * kCoin);
  ASSERT_TRUE(first && second);
  std::vector<PendingTransfer> rows = summaries(*t.svc);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].status, "Queued");
  EXPECT_EQ(rows[0].amount, "2.00000000");
  EXPECT_EQ(rows[0].recipient, lt::Addr('d'));
  EXPECT_TRUE(rows[0].txid.empty());

  auto tx = t.step();
  ASSERT_TRUE(tx && *tx);
  const std::string id = (*tx)->ID();
  // 3723 s is 3600 + 120 + 3, shown as 1h2m3s. Nothing else moves the clock after the step that
  // signed the head, so the wait is exactly this long.
  t.clock.Advance(std::chrono::seconds(3723));
  rows = summaries(*t.svc);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].status, "Awaiting confirmation · waiting on transfer " + id + " for 1h2m3s");
  EXPECT_EQ(rows[0].txid, id);
  // The second transfer is unsigned but waits on the same transaction as the head, because that
  // one holds the next nonce.
  EXPECT_EQ(rows[1].status, "Queued · waiting on transfer " + id + " for 1h2m3s");

  // Another signer's payment holds the queue once the head has confirmed.
  t.block({**tx});
  t.storagePayment("f1", kCoin);
  std::string payment;
  {
    std::lock_guard lk(t.svc->mu_);
    t.svc->files_->Files["f1"].PaymentID = payment = idOf('9');
  }
  // This step removes the confirmed head and signs nothing, as the storage payment now holds nonce
  // 2.
  auto none = t.step();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  t.clock.Advance(std::chrono::seconds(5));
  rows = summaries(*t.svc);
  ASSERT_EQ(rows.size(), 1u);
  // Neither the head's 1h2m3s nor the 5 s since the step are shown. The wait on a new blocker
  // starts again from zero.
  EXPECT_EQ(rows[0].status, "Queued · waiting on storage payment " + payment + " for 0s");
}

TEST(WalletQueueStuck, ARefusedPriorFreesTheNonce) {
  Queue t;
  t.fund(10 * kCoin);
  auto chain = std::make_shared<RefusingChain>();
  // Set on the current payments object, which reload() replaces. The steps after the reload below
  // need no chain.
  t.p->chain = chain;
  // A delivery payment of more than the wallet holds: the ledger can never
  // take it.
  auto a = t.approve(2 * kCoin);
  ASSERT_TRUE(a);
  // Asks for 50 coins of a balance of 10, with nonce 1. The approved transfer is still unsigned,
  // so the nonce is free for it.
  const ledger::Transaction stuck = t.delivery(50 * kCoin, '7');
  ASSERT_TRUE(t.run(preserveDeliveryPayment(*t.svc, {}, stuck)));

  auto advanced = t.run(advanceWalletQueue(*t.svc, {}, ""));
  ASSERT_TRUE(advanced) << advanced.error().Message();
  ASSERT_TRUE(advanced->tx);
  EXPECT_EQ(advanced->tx->ID(), stuck.ID());
  EXPECT_FALSE(advanced->submitted);
  EXPECT_FALSE(t.queue().Prior);
  EXPECT_EQ(t.svc->logLines().back().substr(10),
            "Wallet transaction " + stuck.ID() +
                " dropped: the network refused it (invalid next nonce or insufficient confirmed "
                "EKV). Its nonce is free again.");
  // The drop must be on disk as well, or a restart would bring the prior back and block the nonce
  // again.
  ASSERT_TRUE(t.reload());
  EXPECT_FALSE(t.queue().Prior);

  // The transfer is signed with the nonce the prior held.
  auto tx = t.step();
  ASSERT_TRUE(tx && *tx);
  EXPECT_EQ((*tx)->Nonce, stuck.Nonce);
}

TEST(WalletQueueStuck, ARefusalOfAValidTransactionKeepsIt) {
  Queue t;
  t.fund(10 * kCoin);
  auto chain = std::make_shared<RefusingChain>();
  chain->refusal = "waiting for a connected ledger replica";
  t.p->chain = chain;
  const ledger::Transaction prior = t.delivery(kCoin, '7');
  ASSERT_TRUE(t.run(preserveDeliveryPayment(*t.svc, {}, prior)));
  ASSERT_TRUE(t.approve(2 * kCoin));
  // Two rounds show that the refusal changes nothing: the same prior is offered again with the
  // same ID, and the transfer behind it stays unsigned.
  for (int i = 0; i < 2; ++i) {
    auto advanced = t.run(advanceWalletQueue(*t.svc, {}, ""));
    ASSERT_TRUE(advanced);
    EXPECT_FALSE(advanced->submitted);
  }
  EXPECT_EQ(chain->submitted, (std::vector<std::string>{prior.ID(), prior.ID()}));
  ASSERT_TRUE(t.queue().Prior);
  EXPECT_EQ(t.queue().Prior->ID(), prior.ID());
  EXPECT_FALSE(t.queue().Transfers.front().Signed);
}

// Counts the queue's ledger calls and takes every submission.
class CountingChain final : public PaymentChain {
 public:
  base::Task<base::Status> Sync(chainnet::CallContext ctx) override {
    // Records whether the queue's call asked for wallet priority.
    wallet_lane = ctx.wallet_priority;
    ++syncs;
    co_return base::Ok();
  }
  base::Task<base::Result<std::string>> Submit(chainnet::CallContext,
                                               ledger::Transaction tx) override {
    ++submits;
    co_return tx.ID();
  }
  // Atomic because the task runs on io's threads while the test thread polls these values.
  std::atomic<int> syncs{0};
  std::atomic<int> submits{0};
  std::atomic<bool> wallet_lane{false};
};

// Polls every 20 ms against the real steady clock. The fake clock moves only when a test advances
// it, so it could not end the wait.
bool within(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The task's first pass comes 4 s after its start and then every 4 s of the
// node's clock; a pass that finds op held exclusively does nothing.
TEST(WalletQueueTask, EveryFourSecondsWhileOpIsFree) {
  Queue t;
  t.fund(10 * kCoin);
  auto chain = std::make_shared<CountingChain>();
  t.p->chain = chain;
  ASSERT_TRUE(t.approve(kCoin));
  base::CancelSource stop;
  auto task =
      asio::co_spawn(t.io.Executor(), resumeWalletPayments(*t.svc, stop.Get()), asio::use_future);
  // Real time, so that the task can start waiting on the fake clock before it is advanced. If the
  // clock moved first, the 4 s would be counted from the later time and the pass would not come.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(chain->syncs, 0) << "nothing before the first 4 s";
  t.clock.Advance(std::chrono::seconds(4));
  ASSERT_TRUE(within([&] { return chain->submits == 1; }, std::chrono::seconds(10)));
  EXPECT_TRUE(chain->wallet_lane);
  EXPECT_TRUE(t.queue().Transfers.front().Signed);

  // The round that submitted holds op until it ends.
  ASSERT_TRUE(within([&] { return t.svc->op_.TryLock(); }, std::chrono::seconds(10)));
  const int before = chain->syncs;
  t.clock.Advance(std::chrono::seconds(4));
  // Gives a pass that wrongly ignored the lock time to show up in the count.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(chain->syncs, before) << "op was held";
  // Released before the clock moves on, so that the next pass finds op free.
  t.svc->op_.Unlock();
  t.clock.Advance(std::chrono::seconds(4));
  // The signed head goes out again, unchanged.
  ASSERT_TRUE(within([&] { return chain->submits == 2; }, std::chrono::seconds(10)));
  // The task refers to the service inside t. Cancelling and then waiting for it ensures it has
  // ended before t is destroyed.
  stop.Cancel();
  task.get();
}

}  // namespace
}  // namespace ekv::app
