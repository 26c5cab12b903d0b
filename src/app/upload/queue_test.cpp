// The upload road against a fake chain service and the hosts' fake puts, on
// a real development ledger: the record's states as the storage queue moves
// it, the queue's schedule and the automatic upload's checks.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "app/catalog/catalog.hpp"
#include "app/lifecycle/testing.hpp"
#include "app/payments/payments.hpp"
#include "app/upload/internal.hpp"
#include "app/upload/quotes.hpp"
#include "app/upload/upload.hpp"
#include "chainnet/service/price.hpp"
#include "ledger/ledger.hpp"
#include "ledger/testing.hpp"
#include "localfs/fault_fs.hpp"
#include "localfs/localfs.hpp"
#include "platform/base/pool.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/encoding/encoding.hpp"
#include "platform/json/json.hpp"
#include "rewards/testing.hpp"
#include "wallet/wallet.hpp"

namespace ekv::app {
namespace {

namespace lt = ledger::testing;
namespace rt = rewards::testing;
using namespace std::chrono_literals;

constexpr int64_t kNow = 1'800'000'000;

// An aliasing pointer with an empty owner: it points at the test wallet but neither counts nor
// frees it, so the wallet behind lt::W has to outlive every user.
std::shared_ptr<const wallet::Wallet> held(char name) {
  return std::shared_ptr<const wallet::Wallet>(std::shared_ptr<void>(), &lt::W(name));
}

// The chain service as the upload road sees it: every call noted by name,
// each answer set by the test.
class FakeChain final : public StorageChain {
 public:
  // Atomic because WokenQueueRetriesAtOnceWhenPeersReturn changes it while the queue runs on
  // another thread.
  std::atomic<size_t> peers{1};
  std::atomic<int> peer_reads{0};
  bool reservations = false;
  // The answers below are plain fields without a lock. The tests set them before a step starts or
  // after on() has returned, and a new test has to keep to that.
  base::Status sync = base::Ok();
  base::Status reserve = base::Ok();
  // Pending by default, so an upload with a reservation stops at "awaiting proofs" until a test
  // sets this to Ok.
  base::Status proofs = base::Fail("upload proofs pending");
  std::optional<base::Error> register_error;

  size_t ConnectedPeers() override {
    ++peer_reads;
    return peers;
  }
  bool UploadReservationsEnabled() override { return reservations; }
  base::Task<base::Status> Sync(base::Context) override {
    note("sync");
    co_return sync;
  }
  base::Task<base::Result<std::string>> Register(base::Context, rewards::Lease,
                                                 ledger::Transaction payment) override {
    note("register");
    {
      // The payment is noted before register_error is looked at, so registered() also lists
      // attempts that were answered with an error.
      std::lock_guard lk(mu_);
      registered_.push_back(payment.ID());
    }
    if (register_error) co_return base::Fail(*register_error);
    co_return payment.ID();
  }
  base::Task<base::Status> ReserveUpload(base::Context, rewards::Lease, ledger::Amount) override {
    note("reserve");
    co_return reserve;
  }
  base::Task<base::Status> CheckUploadProofs(base::Context, std::string) override {
    note("proofs");
    co_return proofs;
  }

  // Returns the calls since the last time and clears them, so tests call it once after their setup
  // to drop what the setup caused. count() is not reset by it.
  std::string calls() {
    std::lock_guard lk(mu_);
    return std::exchange(calls_, "");
  }
  std::vector<std::string> registered() {
    std::lock_guard lk(mu_);
    return registered_;
  }
  size_t count(std::string_view name) {
    std::lock_guard lk(mu_);
    return counts_[std::string(name)];
  }

 private:
  // Names are joined by commas in the order of the calls, which is why a test can expect
  // "sync,register" and so check the order too.
  void note(std::string_view name) {
    std::lock_guard lk(mu_);
    if (!calls_.empty()) calls_ += ",";
    calls_ += name;
    ++counts_[std::string(name)];
  }
  std::mutex mu_;
  std::vector<std::string> registered_;
  std::string calls_;
  std::map<std::string, size_t> counts_;
};

// The state of Part of the record's flags, as the table names it.
std::string stateOf(const FileRecord& r) {
  // The first match wins, so the order ranks the flags. GrantAt has to be tested before the bare
  // ReservedUpload: a record with a grant would otherwise read as "reserving".
  if (r.NeedsQuote) return "needs quote";
  if (r.PendingUpload) return "paid";
  if (r.ReceiptPayment) return "registered";
  if (r.QueuedUpload && r.ReservedUpload && r.GrantAt != 0) return "awaiting proofs";
  if (r.QueuedUpload && r.ReservedUpload) return "reserving";
  if (r.QueuedUpload) return "queued";
  if (r.PaymentNonce != 0) return "confirmed";
  return "none";
}

// Wallet c's node on a development ledger (validator a) with its catalog
// and payment queue, the fake chain and puts that every host accepts.
struct Road {
  // Members are destroyed from the last to the first: the thread pool goes before the service, and
  // the folder after both.
  localfs::testing::TempDir dir{"ekv-road"};
  base::FakeClock clock = base::FakeClock::AtUnix(kNow);
  ledger::Config g = lt::Devnet();
  std::unique_ptr<Service> svc;
  std::shared_ptr<ledger::Ledger> l;
  std::shared_ptr<FakeChain> chain = std::make_shared<FakeChain>();
  std::shared_ptr<UploadRun> run;
  // Payments of parcels by id, read through a lambda that captures this, so a Road must stay where
  // it was built.
  std::map<std::string, ledger::Transaction> outbox;
  std::atomic<int> puts{0};
  base::IoThreads io{2};

  // at: the service directory, when not a fresh one.
  explicit Road(std::string chain_id = "", std::string transport = "", std::string at = "",
                localfs::FileSystem* fs = nullptr) {
    // The chain id has to be in g before the genesis id and the ledger are derived from it, or the
    // configuration and the ledger would describe different chains.
    if (!chain_id.empty()) g.ChainID = chain_id;
    ServiceOptions o;
    o.clock = &clock;
    o.fs = fs;
    svc = std::make_unique<Service>(at.empty() ? dir.path() : at, std::move(o));
    LocalConfig cfg;
    cfg.network.ledger = g;
    cfg.network.genesis_id = ledger::GenesisID(g);
    cfg.network.transport = transport;
    svc->setConfig(cfg);
    l = std::shared_ptr<ledger::Ledger>(std::move(*ledger::Ledger::New(g)));
    ParcelReaders parcels;
    parcels.outbox_payment = [this](Service&,
                                    const std::string& id) -> base::Result<ledger::Transaction> {
      // An unknown id is answered like a file that isn't there, with ENOENT; the payment itself
      // comes from the map and not from the disk.
      auto it = outbox.find(id);
      if (it == outbox.end()) return base::Fail(base::Error::FromErrno(ENOENT, "read"));
      return it->second;
    };
    auto q = loadWalletQueue(*svc, lt::W('c'), g, parcels);
    EXPECT_TRUE(q);
    {
      // The catalog starts empty even when the folder already holds a saved one; KilledUpload
      // loads that one by itself.
      std::lock_guard lk(svc->mu_);
      svc->wallet_ = held('c');
      svc->ledger_ = l;
      svc->payments_ = *q;
      svc->files_ = std::make_shared<Catalog>();
    }
    // The service's own run is taken and its chain and put are replaced, so steps that are called
    // with just the service reach the fakes.
    run = uploadRun(*svc);
    run->chain = chain;
    // Every put succeeds at once and names the asked peer as holder. The counter tells a test
    // whether pieces were sent again.
    run->put = [this](base::Context, std::string peer, base::ByteView, std::string, std::string,
                      p2p::ProgressFunc) -> base::Task<p2p::TimedPut> {
      ++puts;
      p2p::TimedPut out;
      out.Holder = p2p::Replica{peer, {}};
      co_return out;
    };
  }

  template <class T>
  T on(base::Task<T> t) {
    // Starts the task on the pool and blocks the test's thread until it ends, so the effects of a
    // step can be checked right after the call.
    return asio::co_spawn(io.Executor(), std::move(t), asio::use_future).get();
  }
  std::string owner() const { return lt::Addr('c'); }
  uint64_t nonce() const { return l->Nonce(owner()); }
  uint64_t slot() const { return svc->currentSlot(clock.Now()); }

  void block(std::vector<ledger::Transaction> txs) {
    // The block is applied at kNow however far the fake clock has been moved.
    base::Status applied = lt::ApplyNextBlock(*l, txs, kNow);
    ASSERT_TRUE(applied) << applied.error().Message();
  }
  // Gives c `units` from the welcome grants of fresh wallets.
  void fund(ledger::Amount units) {
    // The coins come from grants that other wallets pass on, so funding leaves c's own nonce where
    // it was.
    std::vector<ledger::Transaction> gifts;
    ASSERT_NO_FATAL_FAILURE(lt::WelcomeGifts(*l, owner(), units, kNow, gifts));
    block(gifts);
  }
  // Another transaction of c that takes its next nonce.
  ledger::Transaction transfer() {
    // It takes the nonce that a storage payment signed at this moment would also take, so applying
    // it makes such a payment impossible. The caller has to put it into a block.
    auto tx = ledger::NewTransfer(&lt::W('c'), lt::Addr('d'), 1, nonce() + 1, g);
    EXPECT_TRUE(tx);
    return *tx;
  }

  // A queued upload whose two pieces are staged, one copy each on hosts 1 and 2.
  FileRecord queued(char id) {
    // The letter is repeated to fill the ids, 32 times for the record and 64 times for the lease,
    // so 'a' and 'b' give two separate uploads.
    FileRecord r;
    r.ID = std::string(32, id);
    r.Name = "notes.txt";
    r.Lease.ID = std::string(64, id);
    r.Lease.ChainID = g.ChainID;
    r.Lease.LogicalBytes = 184;  // 216 ciphertext bytes less a tag per piece
    r.Lease.StartSlot = slot();
    r.Lease.EndSlot = slot() + 720;
    const std::string stage = uploadStage(svc->DataDir(), r.Lease.ID);
    EXPECT_TRUE(localfs::PrivateDir(stage));
    for (int i = 0; i < 2; ++i) {
      // Sizes are 100 and 116 bytes, 216 together, and 216 - 2 * 16 = 184 logical bytes. The
      // second piece of 'a' and the first of 'b' are both filled with 'b'; their different lengths
      // keep the hashes apart.
      base::Bytes piece(100 + 16 * i, static_cast<uint8_t>(id + i));
      const std::string hash = encoding::HexEncode(crypto::Sha256(piece));
      EXPECT_TRUE(localfs::AtomicWrite(localfs::Path(stage) / hash, piece));
      r.Lease.Assignments.push_back({hash,
                                     rt::Hex64(100 + i),
                                     static_cast<uint32_t>(piece.size()),
                                     rt::Peer(i + 1),
                                     rt::Payee(i + 1),
                                     {}});
      r.Placements.push_back(Placement{hash, 1, {p2p::Replica{rt::Peer(i + 1), {}}}});
    }
    // Signed after the terms and assignments are complete, since a signature made earlier would
    // not cover what is added later.
    base::Status signed_lease = r.Lease.Sign(g, &lt::W('c'));
    EXPECT_TRUE(signed_lease) << signed_lease.error().Message();
    r.Size = 184;
    // The ledger's own price for these 184 bytes, so funding accepts the quote; a test that wants
    // a refusal overwrites it.
    r.Price = ledger::FormatAmount(*l->StoragePriceForTerm(184, false));
    r.Created = uploadCreatedTime(clock.Now());
    markQueued(r);
    EXPECT_TRUE(storeRecord(*svc, r));
    // The caller gets a copy and the catalog has its own. Steps that take an id work on the
    // catalog's record, those that take a FileRecord on the one they are given.
    return r;
  }
  FileRecord record(char id) {
    // Returns a copy made under the lock, which later steps don't change; at() throws when the id
    // isn't in the catalog.
    std::lock_guard lk(svc->mu_);
    return filesLocked(*svc).at(std::string(32, id));
  }
  // Steps this one record at once, whether it is due or not, and returns the key under which its
  // retry stands. pass() instead lets the queue pick a record and respects the times in retries.
  std::string advance(char id, RetryTable& retries, bool confirmation = false) {
    return on(advanceUploadRecord(*svc, {}, std::string(32, id), retries, confirmation));
  }
  std::string pass(std::string cursor, RetryTable& retries) {
    return on(advanceReadyUpload(*svc, {}, std::move(cursor), retries));
  }
  size_t logged(std::string_view prefix) {
    size_t n = 0;
    // Matches the text anywhere in the line, so whatever the log puts before a message does no
    // harm. Each matching line counts once.
    for (const std::string& line : svc->logLines()) n += line.find(prefix) != std::string::npos;
    return n;
  }
};

// Each row starts from a queued record, drives it with `before` to the state
// it names, then runs one queue step and checks what the chain was asked,
// the state reached and the status stored.
TEST(StorageQueue, StateTable) {
  struct Row {
    const char* name;
    // Receives the same retry table as the step that is checked, so what the setup leaves there is
    // still in force.
    std::function<void(Road&, RetryTable&)> before;
    const char* calls;
    const char* state;
    std::string_view status;
    bool staged;  // the staging folder is still there
  };
  // An ASSERT in a lambda leaves the lambda alone; the loop below therefore looks for fatal
  // failures after the setup. The calls made on the way are dropped, so a row lists just its own.
  auto to_registered = [](Road& t, RetryTable& rt) {
    t.advance('a', rt);
    ASSERT_EQ(stateOf(t.record('a')), "registered");
    t.chain->calls();
  };
  // The plain road syncs, sends and registers in one step. With reservations on, the step reserves
  // first and stops while proofs are pending, with no sync and no registration; once they are
  // proven it goes on to both.
  const Row rows[] = {
      {"queued to registered", [](Road&, RetryTable&) {}, "sync,register", "registered",
       kStatusRegistered, false},
      {"queued to reserving, pieces on hosts",
       [](Road& t, RetryTable&) { t.chain->reservations = true; }, "reserve,proofs",
       "awaiting proofs", kStatusVerifying, true},
      {"proven to registered",
       [](Road& t, RetryTable& rt) {
         t.chain->reservations = true;
         t.advance('a', rt);
         t.chain->calls();
         t.chain->proofs = base::Ok();
       },
       "proofs,sync,register", "registered", kStatusRegistered, false},
      {"paid to registered",
       [](Road& t, RetryTable& rt) {
         // A failed registration leaves the signed payment in the record, which is the state
         // "paid". The error is then lifted, so the checked step meets a chain that works again.
         t.chain->register_error = base::Error("authority unreachable");
         t.advance('a', rt);
         ASSERT_EQ(stateOf(t.record('a')), "paid");
         t.chain->calls();
         t.chain->register_error.reset();
       },
       "sync,register", "registered", kStatusRegistered, false},
      {"paid, price changed at registration",
       [](Road& t, RetryTable&) { t.chain->register_error = chainnet::ErrPriceChanged(); },
       "sync,register", "needs quote", kStatusPriceChanged, false},
      {"paid, nonce taken before registration",
       [](Road& t, RetryTable& rt) {
         t.chain->register_error = base::Error("authority unreachable");
         t.advance('a', rt);
         t.chain->calls();
         t.chain->register_error.reset();
         // Another transaction of c takes the nonce before the step runs. The chain is asked for a
         // sync but not to register a payment that can no longer be confirmed, and the staged
         // pieces stay on disk.
         t.block({t.transfer()});
       },
       "sync", "needs quote", kStatusPaymentConflict, true},
      {"registered to confirmed",
       [&](Road& t, RetryTable& rt) {
         to_registered(t, rt);
         // The registered payment itself goes into a block. The step finds that in the ledger
         // without asking the chain, and the stored status text stays the same.
         t.block({*t.record('a').ReceiptPayment});
       },
       "", "confirmed", kStatusRegistered, false},
      {"registered, nonce used by another transaction",
       [&](Road& t, RetryTable& rt) {
         to_registered(t, rt);
         // The nonce is used up by a payment other than the registered one, so the upload needs a
         // new quote. Its staging was already removed at registration.
         t.block({t.transfer()});
       },
       "", "needs quote", kStatusPaymentConflict, false},
      {"registered, still next: registered again",
       [&](Road& t, RetryTable& rt) { to_registered(t, rt); }, "register", "registered",
       kStatusRegistered, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new Road for every row keeps ledger, nonces and catalog from leaking into the next one.
    Road t;
    t.fund(10 * ledger::kCoin);
    t.queued('a');
    RetryTable retries;
    row.before(t, retries);
    // Stops the test when a setup did not reach its state; going on would check the step from the
    // wrong start.
    if (::testing::Test::HasFatalFailure()) return;
    t.advance('a', retries);
    EXPECT_EQ(t.chain->calls(), row.calls);
    const FileRecord r = t.record('a');
    EXPECT_EQ(stateOf(r), row.state);
    EXPECT_EQ(r.Status, row.status);
    EXPECT_EQ(std::filesystem::exists(uploadStage(t.svc->DataDir(), r.Lease.ID)), row.staged);
  }
}

TEST(StorageQueue, RegistrationAnswersAndPaymentGuards) {
  {
    SCOPED_TRACE("price changed");
    Road t;
    t.fund(10 * ledger::kCoin);
    FileRecord r = t.queued('a');
    t.chain->register_error = chainnet::ErrPriceChanged();
    base::Status st = t.on(resumeUploadAfterSync(*t.svc, {}, r, base::TimePoint{}));
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(chainnet::ErrPriceChanged));
    EXPECT_EQ(st.error().Message(), "storage price changed; request a new quote");
    EXPECT_TRUE(r.NeedsQuote);
    // Written out rather than taken from the constant, so a change of the wording shown to the
    // user fails here.
    EXPECT_EQ(t.record('a').Status, "Storage price changed · select file for a new quote");
  }
  {
    SCOPED_TRACE("nonce taken");
    Road t;
    t.fund(10 * ledger::kCoin);
    FileRecord r = t.queued('a');
    // Signs the payment for c's next nonce and leaves it in r without sending anything. The
    // transfer then takes that nonce, and sending has to refuse.
    ASSERT_TRUE(*t.on(fundStagedUpload(*t.svc, {}, r, base::TimePoint{})));
    t.block({t.transfer()});
    base::Status st = t.on(sendApprovedUpload(*t.svc, {}, r, true));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "the pending storage nonce was used by another transaction");
    EXPECT_EQ(t.record('a').Status, "Payment conflict · review the wallet before uploading again");
  }
  {
    SCOPED_TRACE("not enough confirmed coin");
    Road t;
    // No fund() in this case: c owns nothing, and the record must stay queued so that it can go on
    // when coins arrive.
    FileRecord r = t.queued('a');
    base::Result<bool> funded = t.on(fundStagedUpload(*t.svc, {}, r, base::TimePoint{}));
    ASSERT_FALSE(funded);
    EXPECT_EQ(funded.error().Message(), "waiting for enough confirmed EKV");
    EXPECT_EQ(stateOf(t.record('a')), "queued");
  }
  {
    SCOPED_TRACE("quote no longer the ledger's price");
    Road t;
    t.fund(10 * ledger::kCoin);
    FileRecord r = t.queued('a');
    // Changed in the caller's copy alone; the step compares this price with the ledger's and
    // writes the new status to the catalog.
    r.Price = "9.00000000";
    base::Result<bool> funded = t.on(fundStagedUpload(*t.svc, {}, r, base::TimePoint{}));
    ASSERT_FALSE(funded);
    EXPECT_EQ(funded.error().Message(),
              "the storage quote has changed; choose the source file again");
    EXPECT_EQ(t.record('a').Status, kStatusPriceChanged);
  }
  {
    SCOPED_TRACE("staging gone");
    Road t;
    t.fund(10 * ledger::kCoin);
    FileRecord r = t.queued('a');
    std::filesystem::remove_all(uploadStage(t.svc->DataDir(), r.Lease.ID));
    base::Result<bool> funded = t.on(fundStagedUpload(*t.svc, {}, r, base::TimePoint{}));
    ASSERT_FALSE(funded);
    EXPECT_EQ(funded.error().Message(),
              "encrypted staging missing; restore the staged file or delete the queued upload");
  }
  {
    SCOPED_TRACE("contract already paid");
    Road t;
    t.fund(10 * ledger::kCoin);
    FileRecord r = t.queued('a');
    // The copy is funded and its payment confirmed while r stays unsigned. Both carry the same
    // lease, so a second payment for r must be refused even though its nonce would be free.
    FileRecord copy = r;
    ASSERT_TRUE(*t.on(fundStagedUpload(*t.svc, {}, copy, base::TimePoint{})));
    t.block({*copy.PendingUpload});
    base::Result<bool> funded = t.on(fundStagedUpload(*t.svc, {}, r, base::TimePoint{}));
    ASSERT_FALSE(funded);
    EXPECT_EQ(funded.error().Message(), "storage contract already used; no new payment signed");
  }
}

TEST(StorageQueue, BackOffDoublesToThirtySecondsWithOneLogLine) {
  Road t;
  t.fund(10 * ledger::kCoin);
  t.queued('a');
  // Every attempt fails at the sync, so the number of syncs equals the number of attempts.
  t.chain->sync = base::Fail("ledger replica unreachable");
  RetryTable retries;
  // The wait doubles from 2 s: after 16 s would come 32 s, which is cut to 30 s, and there it
  // stays.
  const std::chrono::seconds want[] = {2s, 4s, 8s, 16s, 30s, 30s, 30s, 30s, 30s, 30s};
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i + 1);
    // The pass returns the id of the record it looked at, to be used as the cursor of the next
    // one.
    EXPECT_EQ(t.pass("", retries), std::string(32, 'a'));
    ASSERT_TRUE(retries.contains(std::string(32, 'a')));
    const UploadRetry& e = retries.at(std::string(32, 'a'));
    EXPECT_EQ(e.after - t.clock.Now(), want[i]);
    // Not due a moment before its time.
    t.clock.Advance(want[i] - 1ms);
    // At 1 ms before the due time a pass must not try again. The last millisecond is added
    // afterwards, so the pass at the top of the next round is exactly on time.
    const size_t syncs = t.chain->count("sync");
    t.pass("", retries);
    EXPECT_EQ(t.chain->count("sync"), syncs);
    t.clock.Advance(1ms);
  }
  // Ten failed attempts with the same error leave a single line; the later ones are repeated in
  // silence.
  EXPECT_EQ(t.logged(kRetryScheduledPrefix), 1u);
  EXPECT_EQ(t.logged("Upload interrupted. Automatic retry scheduled: ledger replica unreachable"),
            1u);
  EXPECT_EQ(stateOf(t.record('a')), "queued");
}

TEST(StorageQueue, RoundRobinAndBusyStripe) {
  Road t;
  t.fund(10 * ledger::kCoin);
  t.queued('a');
  t.queued('b');
  t.chain->sync = base::Fail("ledger replica unreachable");
  const std::string a(32, 'a'), b(32, 'b');
  {
    // The pass starts behind the cursor and wraps around: after a comes b, after b comes a again,
    // and an empty cursor starts with a. Each case has a fresh table, as the failed sync would
    // otherwise put the record off.
    RetryTable retries;
    EXPECT_EQ(t.pass(a, retries), b);
  }
  {
    RetryTable retries;
    EXPECT_EQ(t.pass(b, retries), a);
  }
  {
    RetryTable retries;
    EXPECT_EQ(t.pass("", retries), a);
  }
  // A stripe some other work holds is passed over, not waited for.
  ASSERT_TRUE(t.svc->fileWork(a).TryLock());
  {
    RetryTable retries;
    // The cursor still moves to a, so a busy record can't hold up the round, but nothing is tried:
    // no sync and no entry in the retry table.
    const size_t syncs = t.chain->count("sync");
    EXPECT_EQ(t.pass(b, retries), a);
    EXPECT_EQ(t.chain->count("sync"), syncs);
    EXPECT_FALSE(retries.contains(a));
  }
  // Taken by hand above, so it is given back by hand; the checks in between are EXPECTs, which
  // don't leave the test early.
  t.svc->fileWork(a).Unlock();
}

TEST(StorageQueue, RegisteredPaymentsAreLookedAtEverySixtySecondsUntilConfirmed) {
  Road t;
  t.fund(10 * ledger::kCoin);
  t.queued('a');
  RetryTable retries;
  ASSERT_EQ(t.pass("", retries), std::string(32, 'a'));
  ASSERT_EQ(stateOf(t.record('a')), "registered");
  t.chain->calls();
  // Looked at 59 s after registration nothing happens; one second later the same payment is
  // registered again, with no sync before it.
  t.clock.Advance(59s);
  t.pass("", retries);
  EXPECT_EQ(t.chain->calls(), "");
  t.clock.Advance(1s);
  t.pass("", retries);
  EXPECT_EQ(t.chain->calls(), "register");
  EXPECT_EQ(t.logged("original storage payment resubmitted while awaiting a block."), 1u);
  // Confirmed: due at once although its next look was a minute away.
  t.block({*t.record('a').ReceiptPayment});
  // The clock has not moved since the last look, so the pass acts on the confirmation in the
  // ledger and not on the time.
  t.pass("", retries);
  EXPECT_EQ(t.chain->calls(), "");
  EXPECT_EQ(stateOf(t.record('a')), "confirmed");
  // The fake clock went on by 59 s and 1 s since the receipts, which is written as 1m0s.
  EXPECT_EQ(t.logged(" · block confirmation observed 1m0s after receipts."), 1u);
  EXPECT_FALSE(storagePaymentPending(*t.svc));
}

TEST(StorageQueue, UnconfirmedDeliveryHoldsTheUploadWithoutError) {
  Road t;
  t.fund(10 * ledger::kCoin);
  t.queued('a');
  const std::string parcel(64, 'e');
  // The delivery has c's next nonce, the one the storage payment would need. As long as it is
  // unconfirmed the upload has to wait behind it.
  auto delivery =
      ledger::NewPrivateDelivery(&lt::W('c'), lt::Addr('d'), parcel, 100, 1, t.nonce() + 1, t.g);
  ASSERT_TRUE(delivery) << delivery.error().Message();
  std::filesystem::create_directories(t.dir.Path("parcel-outbox"));
  // The content is no real parcel; the payment that belongs to this id is served from t.outbox by
  // the reader set up in Road.
  std::ofstream(t.dir.Path("parcel-outbox/" + parcel + ".enc")) << "x";
  t.outbox[parcel] = *delivery;

  RetryTable retries;
  t.pass("", retries);
  EXPECT_EQ(stateOf(t.record('a')), "queued");
  // Waiting for another payment is no failure: no retry time is set and no line logged. That is
  // why the pass after the block can go on without moving the clock.
  EXPECT_FALSE(retries.contains(std::string(32, 'a')));
  EXPECT_EQ(t.logged(kRetryScheduledPrefix), 0u);

  t.block({*delivery});
  t.pass("", retries);
  EXPECT_EQ(stateOf(t.record('a')), "registered");
}

TEST(StorageQueue, WokenQueueRetriesAtOnceWhenPeersReturn) {
  Road t("", "tor");
  t.fund(10 * ledger::kCoin);
  t.queued('a');
  t.chain->sync = base::Fail("ledger replica unreachable");
  base::CancelSource over;
  // The queue runs on the pool with references to the service, so the test cancels it and waits
  // for this future before the Road is destroyed.
  auto done =
      asio::co_spawn(t.io.Executor(), resumeStorageQueue(*t.svc, over.Get()), asio::use_future);
  // Polls in real time, as the fake clock stands still: 2,000 rounds of 5 ms give about 10 s. The
  // condition is read once more at the end, so a success in the last round still counts.
  auto wait_for = [](const std::function<bool()>& cond) {
    for (int i = 0; i < 2'000 && !cond(); ++i) std::this_thread::sleep_for(5ms);
    return cond();
  };
  ASSERT_TRUE(wait_for([&] { return t.chain->count("sync") == 1; }));
  // Backed off on a clock that never moves: only returning peers make it due.
  t.chain->peers = 0;
  // Read before the queue is woken, so a higher number afterwards shows that it has looked at the
  // peers while there were none.
  const int reads = t.chain->peer_reads;
  notifyStorageQueue(*t.svc);
  ASSERT_TRUE(wait_for([&] { return t.chain->peer_reads > reads; }));
  // Waking alone doesn't cut the wait short: with no peers the second attempt has not been made.
  EXPECT_EQ(t.chain->count("sync"), 1u);
  // The queue has seen zero by now, so this counts as a return of peers and makes the record due
  // at once.
  t.chain->peers = 1;
  notifyStorageQueue(*t.svc);
  EXPECT_TRUE(wait_for([&] { return t.chain->count("sync") == 2; }));
  over.Cancel();
  done.get();
}

constexpr const char* kQueueChildDir = "EKV_UPLOAD_CHILD_DIR";
constexpr const char* kQueueChildFd = "EKV_UPLOAD_CHILD_FD";

// Run by KilledUpload.FinishesAfterRestartWithoutPayingTwice: signs and
// registers, then says so on the pipe from inside the first piece's put
// and waits there to be killed.
TEST(KilledUpload, Child) {
  // Without these variables the test was started by a normal run and not by the parent, and is
  // skipped.
  const char* at = std::getenv(kQueueChildDir);
  const char* fd = std::getenv(kQueueChildFd);
  if (at == nullptr || fd == nullptr) GTEST_SKIP() << "run by the SIGKILL test";
  Road t("", "", at);
  t.fund(10 * ledger::kCoin);
  t.queued('a');
  const int out = std::atoi(fd);
  t.run->put = [out](base::Context ctx, std::string, base::ByteView, std::string, std::string,
                     p2p::ProgressFunc) -> base::Task<p2p::TimedPut> {
    // The byte leaves from inside the put, so by the time the parent reads it the signed payment
    // must already be in the saved catalog.
    const char sending = 's';
    EXPECT_EQ(::write(out, &sending, 1), 1);
    // Keeps the put open far longer than the parent needs, so the kill falls between signing and
    // the first receipt.
    co_await pauseFor(ctx, 1h);
    co_return p2p::TimedPut{.Holder = base::Fail("killed before this")};
  };
  RetryTable retries;
  t.advance('a', retries);
  // Reached only when the step came back without a kill, which would mean the parent has nothing
  // to test.
  ADD_FAILURE() << "the put returned";
}

TEST(KilledUpload, FinishesAfterRestartWithoutPayingTwice) {
  localfs::testing::TempDir at{"ekv-killed-upload"};
  const testing::SelfChild child = testing::SpawnSelf(
      "KilledUpload.Child", {std::string(kQueueChildDir) + "=" + at.path()}, kQueueChildFd);
  char got = 0;
  // Blocks until the child writes its byte or the pipe closes. The result is checked after the
  // kill and the reaping, so a failed check leaves no child behind.
  const ssize_t n = ::read(child.fd, &got, 1);
  ::kill(child.pid, SIGKILL);
  ::close(child.fd);
  ASSERT_TRUE(testing::KilledBySigkill(testing::Reap(child.pid)));
  ASSERT_EQ(n, 1) << "the child never reached its first piece";

  // The same folder but a new ledger in memory, with nothing funded: the upload has to finish with
  // the payment it already has.
  Road t("", "", at.path());
  // As the child left it; its records carry no manifest for a start's checks.
  auto sealed = localfs::Read(at.Path("catalog.enc"), kCatalogReadLimit);
  ASSERT_TRUE(sealed) << sealed.error().Message();
  // The catalog on disk is sealed with the seed of wallet c under the label "catalog", so it is
  // opened with both.
  const crypto::SecretBytes seed = lt::W('c').Seed();
  auto plain = localfs::Open(seed.view(), *sealed, "catalog");
  ASSERT_TRUE(plain) << plain.error().Message();
  Catalog saved;
  ASSERT_TRUE(json::DecodeInto(base::AsText(*plain), saved));
  {
    std::lock_guard lk(t.svc->mu_);
    // Puts the saved records into the empty catalog that Road made, under the service's lock like
    // any other change of it.
    t.svc->files_->Files = saved.Files;
  }
  const FileRecord before = t.record('a');
  ASSERT_EQ(stateOf(before), "paid");
  ASSERT_TRUE(before.PendingUpload);
  // The gifts in the child came from other wallets, so this was c's first payment and has nonce 1.
  // On the new ledger that is again the next nonce, and the payment remains usable.
  EXPECT_EQ(before.PendingUpload->Nonce, 1u);

  RetryTable retries;
  t.advance('a', retries);
  const FileRecord after = t.record('a');
  EXPECT_EQ(stateOf(after), "registered");
  EXPECT_EQ(after.Status, kStatusRegistered);
  EXPECT_EQ(after.PaymentID, before.PaymentID);
  ASSERT_TRUE(after.ReceiptPayment);
  // Compares whole transactions and not just ids, so a payment signed anew would be noticed.
  EXPECT_EQ(*after.ReceiptPayment, *before.PendingUpload);
  // The same signed payment registered again, no other one signed.
  EXPECT_EQ(t.chain->registered(), std::vector<std::string>{before.PaymentID});
  EXPECT_EQ(t.chain->calls(), "sync,register");
  // No receipt was stored before the kill, so both pieces, with one copy each, are sent again.
  EXPECT_EQ(t.puts, 2);
}

TEST(Reservation, GrantReusedForSixtySeconds) {
  struct Row {
    const char* name;
    std::chrono::seconds granted_ago;
    const char* calls;
  };
  const Row rows[] = {
      {"granted 30 s ago", 30s, "proofs"},
      {"granted 61 s ago", 61s, "reserve,proofs"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Road t;
    // The Road is not funded: reserving, sending and asking for proofs come before the payment and
    // need no coins.
    t.chain->reservations = true;
    FileRecord r = t.queued('a');
    RetryTable retries;
    t.advance('a', retries);
    ASSERT_EQ(stateOf(t.record('a')), "awaiting proofs");
    EXPECT_EQ(t.puts, 2);
    t.chain->calls();
    r = t.record('a');
    // GrantAt is in milliseconds since the epoch. Setting it back ages the grant while the clock
    // stands still: 30 s before kNow is 1,799,999,970,000.
    r.GrantAt = std::chrono::floor<std::chrono::milliseconds>(
                    (t.clock.Now() - row.granted_ago).time_since_epoch())
                    .count();
    ASSERT_TRUE(storeRecord(*t.svc, r));
    const size_t lines = t.svc->logLines().size();
    const std::string id = t.advance('a', retries);
    EXPECT_EQ(t.chain->calls(), row.calls);
    // Still the two puts of the first step: the pieces have their receipts, and a renewed grant
    // doesn't send them again.
    EXPECT_EQ(t.puts, 2);
    // Unproven pieces are asked about again in 2 s, quietly.
    EXPECT_EQ(retries.at(id).after - t.clock.Now(), 2s);
    EXPECT_EQ(t.svc->logLines().size(), lines);
  }
}

TEST(AutomaticUpload, DurationsDeadlinesAndTimes) {
  struct Dur {
    std::chrono::milliseconds d;
    const char* want;
  };
  // Once a larger unit appears the smaller ones are written even when zero, and fractions lose
  // their trailing zeros: 3,723,004 ms is one hour, two minutes and 3.004 s.
  const Dur durations[] = {{0ms, "0s"},           {850ms, "850ms"},
                           {12'345ms, "12.345s"}, {62'003ms, "1m2.003s"},
                           {60'000ms, "1m0s"},    {3'600'000ms, "1h0m0s"},
                           {1'500ms, "1.5s"},     {3'723'004ms, "1h2m3.004s"}};
  for (const Dur& d : durations) EXPECT_EQ(formatUploadDuration(d.d), d.want) << d.want;

  struct Deadline {
    bool transport;
    int64_t bytes;
    int64_t want;
  };
  // Without transport the limit is 1,800 s whatever the size. With it, one second is added for
  // every started 128,000 bytes: 3,000,000,000 / 128,000 is 23,437.5 and counts as 23,438.
  const Deadline deadlines[] = {
      {false, 3'000'000'000, 1'800},
      {true, 0, 1'800},
      {true, 1, 1'801},
      {true, 128'000, 1'801},
      {true, 128'001, 1'802},
      {true, 3'000'000'000, 1'800 + 23'438},
      {true, 84'599LL * 128'000, 1'800 + 84'599},
      {true, 84'599LL * 128'000 + 1, 86'400},
  };
  for (const Deadline& d : deadlines) {
    EXPECT_EQ(storageTransferTimeout(d.transport, d.bytes).count(), d.want) << d.bytes;
  }
  EXPECT_EQ(uploadCreatedTime(base::TimePoint{std::chrono::milliseconds(1'741'529'107'250)}),
            "2025-03-09T14:05:07.250Z");
  base::FakeClock clock = base::FakeClock::AtUnix(kNow);
  // A start that lies ahead of the clock gives zero and not a negative time.
  EXPECT_EQ(elapsedUpload(clock, clock.Now() + 5s), 0ms);
  // 1,234.567 ms is rounded to the nearest millisecond, 1,235, and not cut to 1,234.
  EXPECT_EQ(elapsedUpload(clock, clock.Now() - 1'234'567us), 1'235ms);
}

// Hosts 1 and 2 with room, found without traffic.
class FakeHosts final : public UploadHostNetwork {
 public:
  std::string SelfID() override { return "self"; }
  std::vector<std::string> KnownStorageProviders() override { return {rt::Peer(1), rt::Peer(2)}; }
  bool Connected(const std::string&) override { return true; }
  size_t ConnectedPeers() override { return 2; }
  base::Task<base::Status> Discover(base::Context) override { co_return base::Ok(); }
  base::Task<base::Result<std::string>> WalletAddress(base::Context, std::string peer) override {
    // The two peers have different payees, so they count as two owners; any peer other than the
    // first is given the second payee.
    co_return peer == rt::Peer(1) ? rt::Payee(1) : rt::Payee(2);
  }
  base::Task<base::Result<uint64_t>> FreeSlots(base::Context, std::string) override {
    co_return uint64_t{64};
  }
  base::Task<base::Status> ProbeFileRelay(base::Context, std::string) override {
    co_return base::Ok();
  }
  base::Task<base::Status> Sync(base::Context) override { co_return base::Ok(); }
};

// The real disk, except that the first read of a quoted file changes it:
// appends to it, or sets its modification time on.
class ChangingDisk final : public localfs::FileSystem {
 public:
  // kTouch changes the time and keeps the bytes, kGrow adds bytes at the end, and kNone leaves the
  // file alone.
  enum Change { kNone, kTouch, kGrow };
  explicit ChangingDisk(Change change) : change_(change) {}

  class File final : public localfs::RandomFile {
   public:
    File(std::unique_ptr<localfs::RandomFile> f, ChangingDisk& disk, localfs::Path path)
        : f_(std::move(f)), disk_(disk), path_(std::move(path)) {}
    base::Result<size_t> ReadAt(int64_t o, base::MutableByteView out) override {
      // The flag belongs to the disk, so the change happens once however many files or reads
      // follow. It comes before the read is passed on, after the file has been opened.
      if (!std::exchange(disk_.changed_, true)) {
        if (disk_.change_ == kTouch) {
          // An hour ahead of the system's time, so it differs from the time noted in the quote
          // even on a file system with coarse time stamps.
          EXPECT_TRUE(disk_.os_->SetModified(path_, std::chrono::system_clock::now() + 1h));
        } else if (disk_.change_ == kGrow) {
          // The stream is a temporary that closes at the end of this statement, so the five bytes
          // are in the file before the read below.
          std::ofstream(path_, std::ios::app) << "grown";
        }
      }
      return f_->ReadAt(o, out);
    }
    base::Result<size_t> WriteAt(int64_t o, base::ByteView d) override { return f_->WriteAt(o, d); }
    base::Status Truncate(int64_t n) override { return f_->Truncate(n); }
    base::Status Flush() override { return f_->Flush(); }
    base::Result<localfs::FileInfo> Stat() override { return f_->Stat(); }
    base::Status Chmod(unsigned m) override { return f_->Chmod(m); }
    base::Status Lock() override { return f_->Lock(); }
    base::Status Close() override { return f_->Close(); }

   private:
    std::unique_ptr<localfs::RandomFile> f_;
    ChangingDisk& disk_;
    localfs::Path path_;
  };

  base::Result<std::unique_ptr<localfs::RandomFile>> Create(const localfs::Path& p) override {
    return os_->Create(p);
  }
  base::Result<std::unique_ptr<localfs::RandomFile>> Open(const localfs::Path& p,
                                                          localfs::Access a) override {
    auto f = EKV_TRY(os_->Open(p, a));
    // Only quoted files, which quote() names "plain-" and the size, are wrapped, and only for
    // reading. Staged pieces and the catalog go straight to the disk and can't use up the single
    // change.
    if (p.filename().string().starts_with("plain-") && a == localfs::Access::kRead) {
      return std::make_unique<File>(std::move(f), *this, p);
    }
    return f;
  }
  base::Result<localfs::FileInfo> Lstat(const localfs::Path& p) override { return os_->Lstat(p); }
  base::Result<localfs::FileInfo> Stat(const localfs::Path& p) override { return os_->Stat(p); }
  base::Result<localfs::VolumeSpace> Volume(const localfs::Path& p) override {
    return os_->Volume(p);
  }
  base::Status Mkdir(const localfs::Path& d) override { return os_->Mkdir(d); }
  base::Status Chmod(const localfs::Path& p, unsigned m) override { return os_->Chmod(p, m); }
  base::Status Rename(const localfs::Path& a, const localfs::Path& b) override {
    return os_->Rename(a, b);
  }
  base::Status Link(const localfs::Path& a, const localfs::Path& b) override {
    return os_->Link(a, b);
  }
  base::Status Remove(const localfs::Path& p) override { return os_->Remove(p); }
  base::Status SyncDir(const localfs::Path& d) override { return os_->SyncDir(d); }

 private:
  Change change_;
  bool changed_ = false;
  std::shared_ptr<localfs::FileSystem> os_ = localfs::OsFileSystem();
};

// A Road whose chain id passes the laboratory check of uploadAutomatically, with two fake hosts
// and coins for wallet c. Quotes are put straight into the service's table, without a run of the
// quoting code.
struct Automatic : Road {
  explicit Automatic(localfs::FileSystem* fs = nullptr) : Road("ekv-lab-upload-test", "", "", fs) {
    run->hosts = std::make_shared<FakeHosts>();
    fund(10 * ledger::kCoin);
  }
  // A quote of a fresh file of n bytes, made `age` ago.
  std::string quote(int64_t n, std::chrono::seconds age = 0s) {
    // The size makes the name, so two quotes of the same size share one file and the second
    // rewrites it.
    const std::string path = dir.Path("plain-" + std::to_string(n));
    {
      std::ofstream f(path, std::ios::binary);
      for (int64_t i = 0; i < n; ++i) f.put(static_cast<char>(i * 7));
    }
    FileQuote q;
    q.path = path;
    // Read after the inner block has closed the stream, so size and time are the final ones; the
    // upload compares the file with them later. The real file system is used here, even when the
    // service runs on a ChangingDisk.
    q.info = *localfs::Os().Lstat(path);
    q.created = clock.Now() - age;
    // The token repeats the last digit of n: 10 and 5,000,000 both give zeros, 4,194,288 gives
    // eights. Two open quotes with the same last digit would replace each other.
    q.quote.Token = std::string(32, char('0' + (n % 10)));
    q.quote.Name = "plain";
    q.quote.Size = n;
    q.quote.Price = ledger::FormatAmount(*l->StoragePriceForTerm(static_cast<uint64_t>(n), false));
    std::lock_guard lk(svc->mu_);
    storageQuotesLocked(*svc).open[q.quote.Token] = q;
    return q.quote.Token;
  }
  base::Result<FileSummary> upload(const std::string& token) {
    return on(uploadAutomatically(*svc, {}, token));
  }
  size_t records() {
    std::lock_guard lk(svc->mu_);
    return filesLocked(*svc).size();
  }
  bool staged() {
    // A missing folder and an empty one both count as nothing staged.
    const auto stage = std::filesystem::path(svc->DataDir()) / "staged-uploads";
    return std::filesystem::exists(stage) && !std::filesystem::is_empty(stage);
  }
};

TEST(AutomaticUpload, StoresAndRegistersOnceAQuoteIsTaken) {
  Automatic t;
  const std::string token = t.quote(10'000);
  base::Result<FileSummary> got = t.upload(token);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->status, "Stored · awaiting block confirmation");
  EXPECT_EQ(got->size, 10'000);
  // No "sync" here: the one before host selection goes to FakeHosts, and what reaches the chain
  // service is the registration.
  EXPECT_EQ(t.chain->calls(), "register");
  EXPECT_EQ(t.records(), 1u);
  EXPECT_FALSE(t.staged());
  EXPECT_EQ(t.logged(" · sync and host selection "), 1u);

  // The first upload used the quote up, so the same token now gets the answer for an expired one
  // and can't pay a second time.
  base::Result<FileSummary> again = t.upload(token);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "upload quote expired; choose the file again");
}

TEST(AutomaticUpload, RefusalsLeaveNoRecordAndNoStaging) {
  struct Row {
    const char* name;
    std::function<std::string(Automatic&)> make;
    const char* want;
  };
  const Row rows[] = {
      {"quote 901 s old", [](Automatic& t) { return t.quote(10, 901s); },
       "upload quote expired; choose the file again"},
      {"unknown token", [](Automatic&) { return std::string(32, 'f'); },
       "upload quote expired; choose the file again"},
      {"touched after the quote",
       [](Automatic& t) {
         const std::string token = t.quote(10);
         // The file was written at the system's time, while the fake clock stands at kNow, so this
         // time differs from the one in the quote.
         EXPECT_TRUE(localfs::Os().SetModified(t.dir.Path("plain-10"), t.clock.Now() + 5s));
         return token;
       },
       "file changed after quote"},
      {"grown after the quote",
       [](Automatic& t) {
         const std::string token = t.quote(10);
         std::ofstream(t.dir.Path("plain-10"), std::ios::app) << "more";
         return token;
       },
       "file changed after quote"},
      {"price moved",
       [](Automatic& t) {
         const std::string token = t.quote(10);
         std::lock_guard lk(t.svc->mu_);
         // The stored quote is changed and not the ledger; for the comparison it is the same as a
         // price that moved in between.
         storageQuotesLocked(*t.svc).open[token].quote.Price = "9.00000000";
         return token;
       },
       "storage price changed; choose the file again for a new quote"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Automatic t;
    base::Result<FileSummary> got = t.upload(row.make(t));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), row.want);
    EXPECT_EQ(t.records(), 0u);
    EXPECT_FALSE(t.staged());
    // These refusals come before any call to the chain service, so nothing is registered or
    // reserved.
    EXPECT_EQ(t.chain->calls(), "");
  }
  struct Changing {
    const char* name;
    ChangingDisk::Change change;
    int64_t size;
    const char* want;
  };
  // Five added bytes show differently by place. 5,000,000 is a whole piece and 805,712 bytes, so
  // they fit into the second piece and are found by the check of the file; after exactly one whole
  // piece they would need a piece that the quote didn't count.
  const Changing changing[] = {
      {"touched while encrypting", ChangingDisk::kTouch, 5'000'000,
       "file changed while encrypting"},
      // One whole piece: the byte past the quoted size makes a second.
      {"grown past its one piece", ChangingDisk::kGrow, 4'194'288, "file grew during upload"},
      {"grown within its last piece", ChangingDisk::kGrow, 5'000'000,
       "file changed while encrypting"},
  };
  for (const Changing& row : changing) {
    SCOPED_TRACE(row.name);
    // Declared before the Road, which passes the bare pointer on to its service, so the disk is
    // destroyed last.
    ChangingDisk disk(row.change);
    Automatic t(&disk);
    base::Result<FileSummary> got = t.upload(t.quote(row.size));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), row.want);
    EXPECT_EQ(t.records(), 0u);
    // Encryption had begun in these cases, so this also shows that a refusal in the middle of it
    // removes what was staged.
    EXPECT_FALSE(t.staged());
  }
  {
    SCOPED_TRACE("not a laboratory chain");
    Road t;
    // The token is unknown as well, yet the answer is about the laboratory: the chain is checked
    // before the quote.
    base::Result<FileSummary> got = t.on(uploadAutomatically(*t.svc, {}, std::string(32, '1')));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(),
              "automatic admission is only enabled in this isolated laboratory");
  }
}

}  // namespace
}  // namespace ekv::app
