/*
 * Tests the transfer time limit, sends, uploads, retries, downloads and the temporary download
 * file. The Ops fixture puts a Service together by hand from a development ledger, a loopback
 * node, a fault-injecting file system and a clock that stands still, and replaces the operations'
 * network with FakeNet and the payment queue's chain with FakeChain. Tests run each operation to
 * its end on the fixture's loop, then look at the saved record, the queue, the folder and what the
 * fakes took. The seams are shared by the whole process, so SetUp and TearDown both reset them.
 * The DownloadTemp tests at the end need no Service.
 */
#include "app/operations/operations.hpp"

#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <random>
#include <set>
#include <sstream>

#include "app/catalog/catalog.hpp"
#include "app/operations/internal.hpp"
#include "app/payments/payments.hpp"
#include "app/upload/quotes.hpp"
#include "app/upload/stage.hpp"
#include "ledger/ledger.hpp"
#include "ledger/money.hpp"
#include "ledger/testing.hpp"
#include "localfs/fault_fs.hpp"
#include "p2p/testing.hpp"
#include "p2p/testing_nodes.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/encoding/encoding.hpp"
#include "platform/libp2p/core/peer_id.hpp"
#include "wallet/wallet.hpp"

namespace ekv::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace lt = ledger::testing;
using localfs::testing::FaultFs;

// Unix seconds, 2027-01-15T08:00:00Z: the clock's start and the time of each block the tests
// apply.
constexpr int64_t kNow = 1'800'000'000;

// Compares the whole message, so a wrapped cause has to match as well. The ASSERT leaves just this
// helper, before error() is called on a success; the calling test goes on.
template <class T>
void expectFailure(const std::expected<T, base::Error>& r, std::string_view text) {
  ASSERT_FALSE(r) << "succeeded, wanted: " << text;
  EXPECT_EQ(r.error().Message(), text);
}

// Made once per process and never destroyed, so references to the wallets stay valid until exit.
// Four are enough for the largest copy count.
const std::vector<wallet::Wallet>& hostWallets() {
  static const auto* all = [] {
    auto* v = new std::vector<wallet::Wallet>();
    for (int i = 0; i < 4; ++i) v->push_back(std::move(*wallet::Wallet::Generate()));
    return v;
  }();
  return *all;
}

// The peer ID follows from the wallet's own key, which lets WalletOf find the wallet of a made-up
// holder by comparing IDs.
std::string peerOf(const wallet::Wallet& w) {
  const auto key = w.PublicKey();
  return libp2p::PeerId::FromEd25519(base::ByteView(key.data(), key.size())).ToString();
}

// The network as the operations see it: holders made up from fixed host
// wallets, or, with real hosts, the client node's own Replicate to them.
class FakeNet final : public OperationNetwork {
 public:
  class Finder final : public p2p::HostFinder {
   public:
    std::vector<std::string> peers;
    std::vector<std::string> KnownStorageProviders() override { return peers; }
    base::Task<base::Result<std::vector<std::string>>> Discover(base::Context) override {
      co_return peers;
    }
  };

  std::mutex mu;
  // An error set here makes its call fail each time until the test resets it.
  std::optional<base::Error> sync_err, register_err, replicate_err;
  std::function<void()> on_piece;                // at each piece, before it is stored
  std::shared_ptr<p2p::Node> client;             // set: pieces go to real hosts
  std::map<std::string, std::string> wallet_of;  // real host peer ID to wallet address
  int syncs = 0, replicates = 0, repairs = 0;
  std::vector<std::pair<rewards::Lease, ledger::Transaction>> registered;
  std::map<std::string, base::Bytes> kept;  // the made-up holders' pieces by hash

  base::Task<base::Status> Sync(chainnet::CallContext) override {
    std::lock_guard lk(mu);
    ++syncs;
    if (sync_err) co_return base::Fail(*sync_err);
    co_return base::Ok();
  }
  base::Task<base::Result<std::string>> Register(chainnet::CallContext, rewards::Lease lease,
                                                 ledger::Transaction payment) override {
    std::lock_guard lk(mu);
    // A refused registration is not listed, so registered holds only what was accepted.
    if (register_err) co_return base::Fail(*register_err);
    registered.emplace_back(std::move(lease), payment);
    co_return payment.ID();
  }
  base::Task<base::Result<std::string>> WalletOf(chainnet::CallContext, std::string peer) override {
    std::lock_guard lk(mu);
    // Real hosts come first: their peer IDs are not derived from hostWallets, so the loop below
    // would not find them.
    if (auto it = wallet_of.find(peer); it != wallet_of.end()) co_return it->second;
    for (const wallet::Wallet& w : hostWallets()) {
      if (peerOf(w) == peer) co_return w.Address();
    }
    co_return base::Fail("unknown peer");
  }
  base::Task<p2p::Replicated> Replicate(base::Context ctx, base::ByteView piece,
                                        int copies) override {
    std::function<void()> hook;
    std::shared_ptr<p2p::Node> node;
    {
      std::lock_guard lk(mu);
      // Counted before the error is looked at, so failed attempts show up in calls() too.
      ++replicates;
      hook = on_piece;
      node = client;
      if (replicate_err) co_return p2p::Replicated{{}, base::Fail(*replicate_err)};
    }
    // Called without mu, so a hook may use this fake, and while the upload is still under way, so
    // a change it makes to the file falls between the two Stat calls.
    if (hook) hook();
    if (node) co_return co_await node->Replicate(ctx, piece, copies);
    {
      std::lock_guard lk(mu);
      // Copied, because the view is only lent for the call. The hex hash is the key under which
      // the backup test later writes each piece as a file.
      kept[encoding::HexEncode(crypto::Sha256(piece))] = base::Bytes(piece.begin(), piece.end());
    }
    p2p::Replicated out;
    // Takes the first wallets in order, so copies may be at most four. The empty address lists
    // leave these holders unreachable for a download.
    for (int i = 0; i < copies; ++i) out.Holders.push_back({peerOf(hostWallets()[i]), {}});
    co_return out;
  }
  base::Task<base::Result<std::vector<rewards::Assignment>>> RepairLocations(chainnet::CallContext,
                                                                             std::string) override {
    std::lock_guard lk(mu);
    ++repairs;
    co_return base::Fail("no repair locations");
  }
  // Leaves out WalletOf and refused registrations. Tests compare it before and after to show that
  // a refusal came before any network use.
  int calls() {
    std::lock_guard lk(mu);
    return syncs + replicates + repairs + static_cast<int>(registered.size());
  }
};

// The wallet payment queue's chain: every submission taken, refused or
// confirmed at once in a block of the development validator.
class FakeChain final : public PaymentChain {
 public:
  // kTake accepts without a block, kConfirm puts the transaction into one at once, kRefuse fails
  // at Submit and kUnreachable already at Sync.
  enum Mode { kTake, kRefuse, kConfirm, kUnreachable };
  std::function<bool(const ledger::Transaction&)> confirm;
  Mode mode = kTake;
  int submits = 0;

  base::Task<base::Status> Sync(chainnet::CallContext) override {
    if (mode == kUnreachable) co_return base::Fail("no validator");
    co_return base::Ok();
  }
  base::Task<base::Result<std::string>> Submit(chainnet::CallContext,
                                               ledger::Transaction tx) override {
    // Refused submissions count as well; a zero therefore means that nothing was tried.
    ++submits;
    if (mode == kRefuse) co_return base::Fail("validator unreachable");
    if (mode == kConfirm && !confirm(tx)) co_return base::Fail("block refused");
    co_return tx.ID();
  }
};

// A running node's service of wallet c on a development ledger (validator
// a): a loopback node, the payment queue, and the operations' network
// replaced. Real storage hosts come on request.
class Ops : public p2p::testing::NodeFixture {
 public:
  void SetUp() override {
    ASSERT_TRUE(fs::create_directory(dir_.Path("node")));
    ASSERT_TRUE(fs::create_directory(dir_.Path("files")));
    ServiceOptions o;
    o.fs = &disk_;
    o.clock = &clock_;
    svc_ = std::make_unique<Service>(dir_.Path("node"), std::move(o));
    LocalConfig cfg;
    cfg.network.ledger = g_;
    cfg.network.genesis_id = ledger::GenesisID(g_);
    svc_->setConfig(cfg);
    l_ = std::shared_ptr<ledger::Ledger>(std::move(*ledger::Ledger::New(g_)));
    client_ = start(p2p::testing::lan(10));
    auto q = loadWalletQueue(*svc_, lt::W('c'), g_);
    ASSERT_TRUE(q) << q.error().Message();
    (*q)->chain = chain_;
    // kConfirm mode applies a real block to l_, so a confirmed transfer is found in the same
    // ledger that Send asks.
    chain_->confirm = [this](const ledger::Transaction& tx) { return block({tx}); };
    std::lock_guard lk(svc_->mu_);
    // A shared pointer with an empty owner: it points at the test wallet but never deletes it.
    svc_->wallet_ = std::shared_ptr<const wallet::Wallet>(std::shared_ptr<void>(), &lt::W('c'));
    svc_->ledger_ = l_;
    // Node, wallet, ledger and context are the four fields partsOf asks for; with one missing,
    // operations would end with ErrNotRunning.
    svc_->node_ = client_;
    svc_->ctx_ = node_over_.Get();
    svc_->payments_ = *q;
    // The storage queue's steps are each test's to give.
    operationSeams() = {};
    // The assignment above also cleared the default queue steps, so a test that sets none sees
    // ErrNoStorageQueue.
    operationSeams().network = net_;
  }
  void TearDown() override {
    // Cleared first: steps given by a test capture its local variables by reference, and those are
    // already gone here.
    operationSeams() = {};
    {
      std::lock_guard lk(svc_->mu_);
      svc_->node_.reset();
      svc_->ctx_.reset();
    }
    // Cancelled before the nodes close, so work that still hangs on the node's context is told to
    // end first.
    node_over_.Cancel();
    closeNodes();
  }

  // Hosts that keep what the client puts, found by its Replicate.
  void realHosts(int n) {
    // n may be at most four, as each host is given one of the hostWallets.
    auto finder = std::make_shared<FakeNet::Finder>();
    for (int i = 0; i < n; ++i) {
      vaults_.push_back(p2p::testing::smallVault(dir_.Path("host" + std::to_string(i)), 8));
      ASSERT_TRUE(vaults_.back());
      p2p::NodeConfig cfg = p2p::testing::lan(static_cast<uint8_t>(11 + i));
      // The node gets a bare pointer, so the vault must outlive it: vaults_ is a member of the
      // fixture, and TearDown closes the nodes before members are destroyed.
      cfg.Deroz = vaults_.back().get();
      auto h = start(cfg);
      // Without an upload authorizer the allowed client puts without a lease,
      // as a development network's direct upload does.
      ASSERT_TRUE(h->SetWriteAllowlist({client_->ID()}));
      ASSERT_TRUE(connect(client_, h));
      finder->peers.push_back(h->ID());
      std::lock_guard lk(net_->mu);
      net_->wallet_of[h->ID()] = hostWallets()[i].Address();
    }
    // Set once the list is complete. From the next lines on, Replicate goes to the client node
    // instead of making up holders.
    client_->SetHostFinder(finder);
    std::lock_guard lk(net_->mu);
    net_->client = client_;
  }

  bool block(std::vector<ledger::Transaction> txs) {
    // Each block carries the same time, kNow, even in a test that has advanced clock_.
    return bool(lt::ApplyNextBlock(*l_, txs, kNow));
  }
  // Gives c `units` from the welcome grants of fresh wallets.
  void fund(ledger::Amount units) {
    std::vector<ledger::Transaction> gifts;
    // A fatal failure inside the helper would leave only the helper; the macro ends fund as well.
    // The gifts count after the block below confirms them.
    ASSERT_NO_FATAL_FAILURE(lt::WelcomeGifts(*l_, lt::Addr('c'), units, kNow, gifts));
    ASSERT_TRUE(block(gifts));
  }

  std::string file(std::string_view name, const base::Bytes& data) {
    const std::string p = dir_.Path("files/" + std::string(name));
    // The stream is a temporary, closed at the end of this statement, so the bytes are in the file
    // before a quote looks at it.
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()),
               static_cast<std::streamsize>(data.size()));
    return p;
  }
  static base::Bytes randomBytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    base::Bytes out(n);
    for (auto& b : out) b = static_cast<uint8_t>(rng());
    return out;
  }
  std::string quote(const std::string& path) {
    auto q = loop_.Run(QuotePath(*svc_, {}, path));
    EXPECT_TRUE(q) << q.error().Message();
    return q ? q->Token : std::string();
  }
  bool quoteOpen(const std::string& token) {
    std::lock_guard lk(svc_->mu_);
    // quotes_ may still be null, which counts as not open.
    return svc_->quotes_ && svc_->quotes_->open.contains(token);
  }
  base::Result<FileSummary> upload(const std::string& token, int copies) {
    return loop_.Run(Upload(*svc_, {}, token, copies));
  }
  base::Status download(const std::string& id, const std::string& to) {
    return loop_.Run(DownloadTo(*svc_, {}, id, to));
  }
  base::Result<SendResult> send(const std::string& to, const std::string& amount) {
    return loop_.Run(Send(*svc_, {}, to, amount));
  }
  // A direct record whose registration the authority refused: signed lease,
  // payment ID and nonce 1, no receipt.
  std::string unregistered(std::string_view name) {
    net_->register_err = base::Error("authority busy");
    // The upload must fail at its last step: by then the record is saved, but nothing is
    // registered. The error is then reset, so a following retry can succeed.
    EXPECT_FALSE(upload(quote(file(name, randomBytes(3'000, 9))), 3));
    net_->register_err.reset();
    std::lock_guard lk(svc_->mu_);
    // A failed upload returns no ID, so the record is found by its name, which must be unique
    // within the test.
    for (const auto& [id, r] : filesLocked(*svc_)) {
      if (r.Name == name) return id;
    }
    ADD_FAILURE() << "no record of " << name;
    return {};
  }
  base::Result<std::string> retry(const std::string& id) {
    return loop_.Run(RetryStorage(*svc_, {}, id));
  }
  size_t records() {
    std::lock_guard lk(svc_->mu_);
    return filesLocked(*svc_).size();
  }
  FileRecord record(const std::string& id) {
    std::lock_guard lk(svc_->mu_);
    return filesLocked(*svc_).at(id);
  }
  bool logged(std::string_view line) {
    for (const std::string& l : svc_->logLines()) {
      // Only the end of the line has to match, so whatever the log puts before the text does not
      // matter.
      if (l.size() >= line.size() && l.ends_with(line)) return true;
    }
    return false;
  }
  // Lists what downloads left behind in the folder of test files; empty is expected after each
  // download that returned, failed or not.
  std::vector<std::string> temporaries() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_.Path("files"))) {
      const std::string name = e.path().filename().string();
      if (name.starts_with(kDownloadTempPrefix)) out.push_back(name);
    }
    return out;
  }
  static base::Bytes contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    const std::string t = s.str();
    return base::Bytes(t.begin(), t.end());
  }

  // disk_ and clock_ are handed to svc_ as pointers. Members are destroyed in reverse order, so
  // these two must stay declared before it.
  FaultFs disk_;
  base::FakeClock clock_ = base::FakeClock::AtUnix(kNow);
  ledger::Config g_ = lt::Devnet();
  std::shared_ptr<ledger::Ledger> l_;
  std::unique_ptr<Service> svc_;
  std::shared_ptr<p2p::Node> client_;
  // Its context is the service's node context, the one upload deadlines are derived from.
  base::CancelSource node_over_;
  std::shared_ptr<FakeNet> net_ = std::make_shared<FakeNet>();
  std::shared_ptr<FakeChain> chain_ = std::make_shared<FakeChain>();
  std::vector<std::unique_ptr<storage::Deroz>> vaults_;
};

// ------------------------------------------------------------ deadline

TEST(TransferTimeout, GrowsBySecondPerStartedBlockOnlyWithATransport) {
  // With a transport the limit is 1,800 seconds plus one per started block, at most 86,400.
  // 3,000,000,000 bytes are 23,437.5 blocks, so 23,438 seconds are added. 84,599 blocks give
  // 86,399, and one byte more reaches the ceiling. The largest int64 shows that rounding up does
  // not overflow.
  constexpr int64_t kBlock = 128'000;
  struct Case {
    bool transport;
    int64_t bytes;
    int64_t seconds;
  } cases[] = {
      {false, 0, 1'800},
      {false, 3'000'000'000, 1'800},
      {true, 0, 1'800},
      {true, -1, 1'800},
      {true, 1, 1'801},
      {true, kBlock, 1'801},
      {true, kBlock + 1, 1'802},
      {true, 3'000'000'000, 1'800 + 23'438},
      {true, 84'599 * kBlock, 86'399},
      {true, 84'599 * kBlock + 1, 86'400},
      {true, 84'600 * kBlock, 86'400},
      {true, std::numeric_limits<int64_t>::max(), 86'400},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(storageTransferTimeout(c.transport, c.bytes).count(), c.seconds)
        << c.transport << " " << c.bytes;
  }
}

// ------------------------------------------------------------ send

TEST_F(Ops, SendRefusesAmountsAndRecipientsBeforeQueueing) {
  // With money in the wallet, a refusal below can only come from the amount or the recipient.
  fund(2 * ledger::kCoin);
  const std::string to = lt::Addr('d');
  // The edges are nine decimals, one unit above the cap and a leading zero. The last recipient is
  // a valid address with its final character changed, so only a check of the content finds it.
  struct Case {
    std::string to, amount;
    std::string_view want;
  } cases[] = {
      {to, "0", ErrSendAmount.Text()},
      {to, "0.00000000", ErrSendAmount.Text()},
      {to, "-1", ErrSendAmount.Text()},
      {to, "1.123456789", ErrSendAmount.Text()},
      {to, "75000000.00000001", ErrSendAmount.Text()},
      {to, "", ErrSendAmount.Text()},
      {to, "01", ErrSendAmount.Text()},
      {"ekv1notanaddress", "1", ErrRecipient.Text()},
      {to.substr(0, to.size() - 1) + (to.back() == 'a' ? "b" : "a"), "1", ErrRecipient.Text()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to + " " + c.amount);
    expectFailure(send(c.to, c.amount), c.want);
  }
  std::lock_guard lk(svc_->mu_);
  // The refusals must come before approveTransfer, so no intent may have reached the queue.
  EXPECT_TRUE(std::dynamic_pointer_cast<WalletPayments>(svc_->payments_)->queue.Transfers.empty());
  EXPECT_EQ(chain_->submits, 0);
}

TEST_F(Ops, SendTheCapIsAnAmountTheBalanceThenRefuses) {
  fund(ledger::kCoin);
  // The cap is still a valid amount, so the refusal has to come from the balance of one coin.
  auto r = send(lt::Addr('d'), "75000000");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrNotAvailable)) << r.error().Message();
}

TEST_F(Ops, SendAnswersWithTheQueuesOutcome) {
  struct Case {
    const char* name;
    FakeChain::Mode mode;
    bool storage_pending;
    std::string_view status;
    bool txid;  // else the intent's ID
  } cases[] = {
      {"taken", FakeChain::kTake, false, kSendQueuedForBlock, true},
      {"refused", FakeChain::kRefuse, false, kSendSavedForRetry, true},
      {"confirmed", FakeChain::kConfirm, false, kSendConfirmed, true},
      {"storage payment pending", FakeChain::kTake, true, kSendQueuedLocally, false},
      {"ledger unreachable", FakeChain::kUnreachable, false, kSendQueuedLocally, false},
  };
  // Enough for the 0.5 of each case, whether or not an earlier one was confirmed.
  fund(4 * ledger::kCoin);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty queue and a free nonce.
    {
      std::lock_guard lk(svc_->mu_);
      auto p = std::dynamic_pointer_cast<WalletPayments>(svc_->payments_);
      p->queue.Transfers.clear();
      // The catalog is emptied too; otherwise the record of the pending storage payment would hold
      // back the case after it.
      if (svc_->files_) svc_->files_->Files.clear();
    }
    if (c.storage_pending) {
      // A storage payment at the wallet's next nonce whose lease ends far in the future. The
      // storage_payment_pending seam is unset, so the wait has to come from approveTransfer's own
      // answer.
      FileRecord r;
      r.ID = std::string(32, 'e');
      r.Price = "0.10000000";
      r.Lease.EndSlot = 1'000'000'000;
      r.PaymentNonce = l_->Nonce(lt::Addr('c')) + 1;
      std::lock_guard lk(svc_->mu_);
      if (!svc_->files_) svc_->files_ = std::make_shared<Catalog>();
      svc_->files_->Files[r.ID] = r;
    }
    chain_->mode = c.mode;
    // The counter runs on over the cases, so each compares with its own starting value.
    const int submits = chain_->submits;
    auto r = send(lt::Addr('d'), "0.5");
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->status, c.status);
    std::lock_guard lk(svc_->mu_);
    const WalletQueue& q = std::dynamic_pointer_cast<WalletPayments>(svc_->payments_)->queue;
    // The proof is in the ledger here, so the queue's content is not looked at.
    if (c.status == kSendConfirmed) {
      EXPECT_TRUE(l_->ConfirmedTransaction(r->txid).second);
      continue;
    }
    ASSERT_EQ(q.Transfers.size(), 1u);
    const TransferIntent& t = q.Transfers[0];
    if (c.txid) {
      ASSERT_TRUE(t.Signed);
      EXPECT_EQ(r->txid, t.Signed->ID());
      EXPECT_EQ(chain_->submits, submits + 1);
    } else {
      // A transfer that waits stays unsigned and unsent, and the caller gets the intent's ID.
      EXPECT_FALSE(t.Signed);
      EXPECT_EQ(r->txid, t.ID);
      EXPECT_EQ(chain_->submits, submits);
    }
  }
}

TEST_F(Ops, SendAsksTheStorageQueueWhenItIsGiven) {
  fund(ledger::kCoin);
  int asked = 0;
  operationSeams().storage_payment_pending = [&](Service&) {
    ++asked;
    return true;
  };
  auto r = send(lt::Addr('d'), "0.1");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, kSendQueuedLocally);
  // The queue is empty, so approveTransfer asks for no wait and the seam is what decides, asked
  // exactly once.
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(chain_->submits, 0);
}

// ------------------------------------------------------------ upload

TEST_F(Ops, UploadOnLabChainsGoesToTheAutomaticUpload) {
  {
    std::lock_guard lk(svc_->mu_);
    // Changed after SetUp, in the configuration alone: that is where Upload reads the chain ID.
    svc_->cfg_.network.ledger.ChainID = "ekv-lab-keys";
  }
  // Neither the made-up token nor the count of 0 is complained about, which shows that the lab
  // path is chosen before both checks.
  expectFailure(upload("token", 0), ErrNoStorageQueue.Text());
  std::string handed;
  operationSeams().upload_automatically =
      [&](Service&, base::Context, std::string token) -> base::Task<base::Result<FileSummary>> {
    handed = token;
    co_return FileSummary{.id = "auto"};
  };
  auto r = upload("lab-token", 0);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->id, "auto");
  EXPECT_EQ(handed, "lab-token");
}

TEST_F(Ops, UploadRefusesCopyCountsKeepingTheQuote) {
  fund(ledger::kCoin);
  const std::string token = quote(file("a.txt", randomBytes(100, 1)));
  for (int copies : {0, 1, 2, 5}) {
    SCOPED_TRACE(copies);
    expectFailure(upload(token, copies), ErrCopies.Text());
    EXPECT_TRUE(quoteOpen(token));
  }
  // Not even a sync took place, so the count is checked before any network use.
  EXPECT_EQ(net_->calls(), 0);
  ASSERT_TRUE(upload(token, 3));
}

TEST_F(Ops, UploadStoresRegistersAndTakesEachQuoteOnce) {
  fund(ledger::kCoin);
  // These 70,000 bytes make a single piece, hence one placement and four assignments below.
  const std::string token = quote(file("report.pdf", randomBytes(70'000, 2)));
  auto r = upload(token, 4);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->name, "report.pdf");
  EXPECT_EQ(r->size, 70'000);
  EXPECT_EQ(r->status, kStatusRegistered);
  // Equals kNow, since the record takes its time from the service's clock and not from the system.
  EXPECT_EQ(r->created, "2027-01-15T08:00:00Z");
  EXPECT_TRUE(logged(kLogStored));

  const FileRecord rec = record(r->id);
  EXPECT_EQ(rec.Price, r->price);
  EXPECT_EQ(rec.PaymentNonce, 1u);
  ASSERT_EQ(rec.Placements.size(), 1u);
  EXPECT_EQ(rec.Placements[0].Copies, 4);
  EXPECT_EQ(rec.Placements[0].Replicas.size(), 4u);
  EXPECT_EQ(rec.Lease.Assignments.size(), 4u);
  EXPECT_TRUE(rec.Lease.VerifySignature());
  ASSERT_EQ(net_->registered.size(), 1u);
  // The lease and payment the authority got must be the ones on record, or a later retry would
  // work from other data.
  EXPECT_EQ(net_->registered[0].first.ID, rec.Lease.ID);
  EXPECT_EQ(net_->registered[0].second.ID(), rec.PaymentID);
  std::set<std::string> hosts;
  for (const auto& a : rec.Lease.Assignments) hosts.insert(a.Address);
  // A set drops duplicates, so four entries mean four different wallets.
  EXPECT_EQ(hosts.size(), 4u);

  // The first upload used the quote up, so the same token is refused and no second record appears.
  expectFailure(upload(token, 4), ErrQuoteExpired.Text());
  EXPECT_EQ(records(), 1u);
}

TEST_F(Ops, UploadRefusalsBeforeTheRecordLeaveNone) {
  struct Case {
    const char* name;
    bool fund = true;
    // Runs between the quote and the upload, so the change falls in the time the user takes to
    // decide.
    std::function<void(Ops&, const std::string& path, const std::string& token)> arrange;
    std::string want;
  } cases[] = {
      {"no balance", false, nullptr, std::string(ErrInsufficientForStorage.Text())},
      {"sync fails", true,
       [](Ops& t, const std::string&, const std::string&) {
         t.net_->sync_err = base::Error("peer gone");
       },
       "synchronize balance first: peer gone"},
      {"grew after the quote", true,
       [](Ops&, const std::string& p, const std::string&) {
         // The file is already larger when it is opened, so the check before encryption refuses
         // it.
         std::ofstream(p, std::ios::app) << "x";
       },
       std::string(ErrQuotedFileChanged.Text())},
      {"price moved by one unit", true,
       [](Ops& t, const std::string&, const std::string& token) {
         std::lock_guard lk(t.svc_->mu_);
         Quote& q = t.svc_->quotes_->open.at(token).quote;
         // Alters the accepted price and not the real one. One unit is the smallest difference, so
         // a comparison with any tolerance would fail here.
         q.Price = ledger::FormatAmount(*ledger::ParseAmount(q.Price) + 1);
       },
       std::string(ErrUploadPriceChanged.Text())},
      {"store fails", true,
       [](Ops& t, const std::string&, const std::string&) {
         t.net_->replicate_err = base::Error("no hosts");
       },
       "encrypted upload incomplete: no hosts"},
      {"grew while reading", true,
       [](Ops& t, const std::string& p, const std::string&) {
         // The file passes the check before reading and grows as its piece is stored, so the check
         // after encryption has to find it.
         t.net_->on_piece = [p] { std::ofstream(p, std::ios::app) << "more"; };
       },
       std::string(ErrChangedWhileReading.Text())},
      {"rewritten while reading", true,
       [](Ops& t, const std::string& p, const std::string&) {
         t.net_->on_piece = [p] {
           // The size stays at 5,000 bytes, so only the modification time gives the change away.
           fs::last_write_time(p, fs::last_write_time(p) + std::chrono::seconds(5));
         };
       },
       std::string(ErrChangedWhileReading.Text())},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case without a balance must stay first. Once funded, the wallet stays so, as none of
    // these uploads pays.
    if (c.fund && l_->Balance(lt::Addr('c')) == 0) fund(ledger::kCoin);
    ASSERT_EQ(c.fund, l_->Balance(lt::Addr('c')) != 0);
    ++n;
    // A name and content of its own for each case, so one case's changes do not touch the next
    // one's file.
    const std::string path = file("f" + std::to_string(n), randomBytes(5'000, n));
    const std::string token = quote(path);
    if (c.arrange) c.arrange(*this, path, token);
    expectFailure(upload(token, 3), c.want);
    net_->sync_err.reset();
    net_->replicate_err.reset();
    net_->on_piece = nullptr;
    // Pieces may have been stored by now, but a refusal before the record is saved leaves neither
    // a record nor a payment.
    EXPECT_EQ(records(), 0u);
    EXPECT_TRUE(net_->registered.empty());
  }
}

TEST_F(Ops, UploadRefusedByTheAuthorityKeepsItsRecordForRetry) {
  fund(ledger::kCoin);
  net_->register_err = base::Error("authority busy");
  const std::string token = quote(file("keep.bin", randomBytes(1'000, 3)));
  expectFailure(upload(token, 3),
                "copies and recovery metadata saved, but payment was not accepted: authority busy");
  EXPECT_TRUE(logged(kLogCopiesUnpaid));
  ASSERT_EQ(records(), 1u);
  std::string id;
  {
    std::lock_guard lk(svc_->mu_);
    // There is one record, as asserted above, so the first entry is the one wanted; the failed
    // upload returned no ID.
    id = filesLocked(*svc_).begin()->first;
  }
  FileRecord r = record(id);
  EXPECT_EQ(r.Status, kStatusAwaitingSubmission);
  EXPECT_EQ(r.PaymentNonce, 1u);
  EXPECT_FALSE(r.PaymentID.empty());

  // The retry signs the same payment for the same nonce and registers it.
  net_->register_err.reset();
  auto retried = loop_.Run(RetryStorage(*svc_, {}, id));
  ASSERT_TRUE(retried) << retried.error().Message();
  EXPECT_EQ(*retried, kRetryAccepted);
  // Only the retry's registration is listed, and its ID equals the one saved at the upload. Both
  // were built from the same lease, price and nonce 1, since no block has moved the nonce.
  ASSERT_EQ(net_->registered.size(), 1u);
  EXPECT_EQ(net_->registered[0].second.ID(), r.PaymentID);
  EXPECT_EQ(record(id).Status, kStatusRegistered);
}

// ------------------------------------------------------------ retry

TEST_F(Ops, RetryAnswersByTheRecordsState) {
  fund(ledger::kCoin);
  const std::string id = unregistered("base.bin");
  const FileRecord base = record(id);
  using Edit = std::function<void(FileRecord&)>;
  // An empty Transaction is enough in the edits: RetryStorage chooses its path by whether the
  // field is set, not by what it holds.
  struct Case {
    const char* name;
    Edit edit;
    std::string want;  // the answer, or with `failure` the error
    bool failure;
  } cases[] = {
      {"asks for a new quote", [](FileRecord& r) { r.NeedsQuote = true; },
       std::string(ErrRequoteOriginal.Text()), true},
      {"repair amendment pending", [](FileRecord& r) { r.RevisionPending = true; },
       std::string(ErrRepairFirst.Text()), true},
      {"placements changed", [](FileRecord& r) { r.PlacementsDirty = true; },
       std::string(ErrRepairFirst.Text()), true},
      {"price changed", [](FileRecord& r) { r.Price = "9.99999999"; },
       std::string(ErrUploadPriceChanged.Text()), true},
      {"another payment holds the nonce",
       [](FileRecord& r) {
         // The ledger's nonce is still 0, so the retry builds a payment with nonce 1. That differs
         // from the ID on record while nonce 2 is unconfirmed, and the retry must refuse.
         r.PaymentNonce = 2;
         r.PaymentID = std::string(64, 'f');
       },
       std::string(ErrPreviousPayment.Text()), true},
      {"queued without the storage queue", [](FileRecord& r) { r.QueuedUpload = true; },
       std::string(ErrNoStorageQueue.Text()), true},
      {"signed without the storage queue",
       [](FileRecord& r) { r.PendingUpload = ledger::Transaction{}; },
       std::string(ErrNoStorageQueue.Text()), true},
      {"registered without the storage queue",
       [](FileRecord& r) { r.ReceiptPayment = ledger::Transaction{}; },
       std::string(ErrNoStorageQueue.Text()), true},
      {"unchanged payment sent again", nullptr, std::string(kRetryAccepted), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the record as uploaded, so edits do not add up.
    FileRecord r = base;
    if (c.edit) c.edit(r);
    ASSERT_TRUE(storeRecord(*svc_, r));
    net_->registered.clear();
    auto got = retry(id);
    if (c.failure) {
      expectFailure(got, c.want);
      EXPECT_TRUE(net_->registered.empty());
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
    // The untouched record leads to exactly one registration, of the payment first signed.
    ASSERT_EQ(net_->registered.size(), 1u);
    EXPECT_EQ(net_->registered[0].second.ID(), base.PaymentID);
    EXPECT_EQ(record(id).Status, kStatusRegistered);
  }
  // The sync succeeds here, so the refusal comes from the catalog lookup.
  expectFailure(retry(std::string(32, '0')), ErrFileUnavailable.Text());
  net_->sync_err = base::Error("no validator");
  // The sync's error comes back as it is, without the prefix that Upload puts before it.
  expectFailure(retry(id), "no validator");
}

TEST_F(Ops, RetryHandsTheQueuesRecordsToItsSteps) {
  fund(ledger::kCoin);
  const std::string id = unregistered("queued.bin");
  const FileRecord base = record(id);
  OperationSeams& seams = operationSeams();
  // The steps capture sent and after by reference, so each case can choose their answers just
  // before its retry.
  bool sent = false;
  FileRecord after;
  seams.resume_queued = [&](Service&, base::Context, FileRecord) -> base::Task<base::Result<bool>> {
    co_return sent;
  };
  seams.send_approved = [&](Service&, base::Context, FileRecord) -> base::Task<base::Status> {
    co_return base::Ok();
  };
  seams.follow_receipt = [&](Service&, base::Context,
                             FileRecord) -> base::Task<base::Result<FileRecord>> {
    co_return after;
  };
  struct Case {
    const char* name;
    std::function<void(FileRecord&)> edit;
    std::function<void()> queue;
    std::string_view want;
  } cases[] = {
      {"queued, paid and sent", [](FileRecord& r) { r.QueuedUpload = true; }, [&] { sent = true; },
       kRetryResumed},
      {"queued, still waiting", [](FileRecord& r) { r.QueuedUpload = true; }, [&] { sent = false; },
       kRetryQueuedForPayment},
      {"signed, not registered", [](FileRecord& r) { r.PendingUpload = ledger::Transaction{}; },
       nullptr, kRetryAwaitingProof},
      {"registered, still held", [](FileRecord& r) { r.ReceiptPayment = ledger::Transaction{}; },
       [&] { after.ReceiptPayment = ledger::Transaction{}; }, kRetryResubmitted},
      {"registered, settled", [](FileRecord& r) { r.ReceiptPayment = ledger::Transaction{}; },
       [&] { after.ReceiptPayment.reset(); }, kRetryConfirmed},
      {"registered, nonce taken", [](FileRecord& r) { r.ReceiptPayment = ledger::Transaction{}; },
       [&] { after.NeedsQuote = true; }, ErrRetryConflict.Text()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileRecord r = base;
    c.edit(r);
    ASSERT_TRUE(storeRecord(*svc_, r));
    // Must come before the case's queue function, which then changes the one field the case is
    // about.
    after = r;
    if (c.queue) c.queue();
    auto got = retry(id);
    if (c.want == ErrRetryConflict.Text()) {
      expectFailure(got, c.want);
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
  // None of these records may reach repayDirect, which would have registered a payment itself.
  EXPECT_TRUE(net_->registered.empty());
}

TEST_F(Ops, RetryAfterTheNonceMovedOnRenewsAnEndedLeaseOrWaits) {
  fund(ledger::kCoin);
  const std::string id = unregistered("renew.bin");
  const FileRecord base = record(id);
  // Another device of the wallet spent nonce 1.
  auto other = ledger::NewTransfer(&lt::W('c'), lt::Addr('d'), 1, 1, g_);
  ASSERT_TRUE(other);
  // The block confirms nonce 1, the very nonce the record's payment was signed for.
  ASSERT_TRUE(block({*other}));

  // While the payment queue holds an unconfirmed transfer, the record waits.
  auto queued = loop_.Run(approveTransfer(*svc_, {}, lt::Addr('d'), 1));
  ASSERT_TRUE(queued) << queued.error().Message();
  // 1 confirmed is no longer below the record's nonce 1, so a new payment would need nonce 2, and
  // the queued transfer may want that one.
  expectFailure(retry(id), ErrEarlierPayment.Text());
  {
    std::lock_guard lk(svc_->mu_);
    std::dynamic_pointer_cast<WalletPayments>(svc_->payments_)->queue.Transfers.clear();
  }

  // Past the lease's end the retry pays for a new lease at the next nonce.
  const uint64_t slot = svc_->currentSlot(clock_.Now());
  // Lands one slot past the end: with 10 slots left the clock moves by 11 slot lengths.
  clock_.Advance(std::chrono::seconds((base.Lease.EndSlot - slot + 1) * g_.SlotSeconds()));
  auto got = retry(id);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, kRetryAccepted);
  const FileRecord renewed = record(id);
  // A new ID shows that the lease was replaced and not just extended; the signature check below
  // shows that it was signed again after the change.
  EXPECT_NE(renewed.Lease.ID, base.Lease.ID);
  EXPECT_EQ(renewed.Lease.StartSlot, svc_->currentSlot(clock_.Now()));
  EXPECT_GT(renewed.Lease.EndSlot, renewed.Lease.StartSlot);
  EXPECT_TRUE(renewed.Lease.VerifySignature());
  // The transfer of the other device took nonce 1, so this payment follows with 2.
  EXPECT_EQ(renewed.PaymentNonce, 2u);
  ASSERT_EQ(net_->registered.size(), 1u);
  EXPECT_EQ(net_->registered[0].first.ID, renewed.Lease.ID);
  EXPECT_EQ(net_->registered[0].second.ID(), renewed.PaymentID);
}

TEST_F(Ops, DownloadFallsBackToTheEncryptedBackup) {
  fund(ledger::kCoin);
  const base::Bytes data = randomBytes(9'000, 6);
  auto up = upload(quote(file("kept.txt", data)), 3);
  ASSERT_TRUE(up) << up.error().Message();
  FileRecord r = record(up->id);
  const std::string stage = uploadStage(svc_->DataDir(), r.Lease.ID);
  // The case with a backup must be last, because the stage folder it fills is not removed.
  struct Case {
    const char* name;
    bool keep;
    bool staged;
  } cases[] = {
      {"no backup", false, false}, {"backup missing", true, false}, {"backup", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    r.KeepEncrypted = c.keep;
    ASSERT_TRUE(storeRecord(*svc_, r));
    if (c.staged) {
      fs::create_directories(stage);
      // The made-up holders kept the encrypted pieces, so the same bytes can be laid out as a
      // local backup, one file per piece with its hash as the name.
      for (const auto& [hash, piece] : net_->kept) {
        std::ofstream(stage + "/" + hash, std::ios::binary)
            .write(reinterpret_cast<const char*>(piece.data()),
                   static_cast<std::streamsize>(piece.size()));
      }
    }
    const std::string out = dir_.Path(std::string("files/out-") + c.name);
    // The made-up holders cannot be reached.
    base::Status got = download(up->id, out);
    EXPECT_TRUE(temporaries().empty());
    if (!c.staged) {
      ASSERT_FALSE(got);
      // The note about the backup has to appear exactly when the record says that one is kept, so
      // the comparison works in both directions.
      EXPECT_EQ(
          got.error().Message().find(" (encrypted local backup unavailable: ") != std::string::npos,
          c.keep)
          << got.error().Message();
      EXPECT_FALSE(fs::exists(out));
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(contents(out), data);
    EXPECT_TRUE(logged(kLogBackupRestored));
    EXPECT_TRUE(logged(kLogDownloaded));
  }
}

// ------------------------------------------------------------ names and download

TEST_F(Ops, FileNameAndDownloadOfUnavailableRecords) {
  FileRecord deleting;
  // The record exists but has its Deletion set. It must look the same to the caller as the second
  // ID, which is not in the catalog at all.
  deleting.ID = std::string(32, 'a');
  deleting.Name = "gone.txt";
  deleting.Deletion = FileDeletion{};
  {
    std::lock_guard lk(svc_->mu_);
    svc_->files_ = std::make_shared<Catalog>();
    svc_->files_->Files[deleting.ID] = deleting;
  }
  for (const std::string& id : {deleting.ID, std::string(32, 'b')}) {
    expectFailure(FileName(*svc_, id), ErrFileUnavailable.Text());
    expectFailure(download(id, dir_.Path("files/out")), ErrFileUnavailable.Text());
  }
  // The refusal has to come before the destination is created.
  EXPECT_FALSE(fs::exists(dir_.Path("files/out")));
}

TEST_F(Ops, DownloadRoundTripAndItsRefusals) {
  realHosts(3);
  fund(ledger::kCoin);
  // Two full chunks and 777 bytes, so the file has more than one piece and a shorter end.
  const base::Bytes data = randomBytes(2 * filecrypto::kChunkBytes + 777, 4);
  const std::string token = quote(file("movie.mkv", data));
  auto up = upload(token, 3);
  ASSERT_TRUE(up) << up.error().Message();
  auto name = FileName(*svc_, up->id);
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, "movie.mkv");

  // An existing name, whatever it names, is refused before anything goes to
  // the network.
  fs::create_symlink(dir_.Path("files/nowhere"), dir_.Path("files/dangling"));
  fs::create_directory(dir_.Path("files/folder"));
  // Taken after the upload, so the comparison below covers the refused downloads alone.
  const int before = net_->calls();
  // A dangling link has no file behind it, yet its name is taken; a check that follows links would
  // miss it.
  for (const char* name : {"movie.mkv", "dangling", "folder"}) {
    SCOPED_TRACE(name);
    expectFailure(download(up->id, dir_.Path(std::string("files/") + name)),
                  ErrDestinationExists.Text());
    EXPECT_TRUE(temporaries().empty());
  }
  EXPECT_EQ(net_->calls(), before);
  EXPECT_EQ(contents(dir_.Path("files/movie.mkv")), data);
  EXPECT_FALSE(fs::exists(dir_.Path("files/nowhere")));

  // While the pieces arrive, the download is a flow of the run's manager,
  // the one the state record and the monitor read.
  const std::string out = dir_.Path("files/copy.mkv");
  std::optional<std::map<std::string, TransferSnapshot>> moving;
  size_t open = 0;
  disk_.hook = [&](const localfs::testing::Op& op) {
    // Takes one snapshot, at the first write to the temporary file, when the download is surely
    // under way. Returning 0 lets the write go on.
    if (op.kind == localfs::testing::Op::kWrite && !moving &&
        op.path.filename().string().starts_with(kDownloadTempPrefix)) {
      moving = uploadRun(*svc_)->bulk.snapshots();
      open = openBulkFlows(*svc_);
    }
    return 0;
  };
  base::Status got = download(up->id, out);
  // Removed before the checks, since the hook would otherwise run for later operations as well.
  disk_.hook = nullptr;
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(contents(out), data);
  EXPECT_TRUE(logged(kLogDownloaded));
  EXPECT_TRUE(temporaries().empty());
  ASSERT_TRUE(moving) << "no flow while the pieces arrived";
  ASSERT_EQ(moving->size(), 1u);
  const TransferSnapshot& row = moving->begin()->second;
  EXPECT_EQ(moving->begin()->first, up->id);
  EXPECT_EQ(row.direction, kDirectionDownload);
  // The total counts what is transferred, the encrypted pieces, which is more than the plain file.
  EXPECT_GT(row.total, static_cast<int64_t>(data.size()));
  EXPECT_GT(row.bytes, 0) << "the first piece has arrived";
  EXPECT_EQ(open, 1u);
  EXPECT_FALSE(uploadRun(*svc_)->bulk.snapshots()) << "ended with the download";
  EXPECT_EQ(openBulkFlows(*svc_), 0u);

  // Another program takes the name while the pieces arrive.
  const std::string raced = dir_.Path("files/raced.mkv");
  disk_.hook = [&](const localfs::testing::Op& op) {
    // The name is free when the download starts and taken at the first write, so the check at the
    // start passes and only the final link can notice it.
    if (op.kind == localfs::testing::Op::kWrite &&
        op.path.filename().string().starts_with(kDownloadTempPrefix) && !fs::exists(raced)) {
      std::ofstream(raced) << "theirs";
    }
    return 0;
  };
  got = download(up->id, raced);
  disk_.hook = nullptr;
  ASSERT_FALSE(got);
  EXPECT_TRUE(
      got.error().Message().starts_with(std::string(ErrPublishDownload.Text()).append(": ")))
      << got.error().Message();
  // The wrapped error still answers as "already exists", so a caller can tell this case from other
  // failures to publish.
  EXPECT_TRUE(got.error().IsExist()) << got.error().Message();
  std::ifstream theirs(raced);
  std::string text;
  theirs >> text;
  // The other program's content must be untouched, which shows that publishing does not replace.
  EXPECT_EQ(text, "theirs");
  EXPECT_TRUE(temporaries().empty());
}

TEST_F(Ops, DownloadPowerCutAtEachStepLeavesNothingOrTheWholeFile) {
  realHosts(3);
  fund(ledger::kCoin);
  const base::Bytes data = randomBytes(filecrypto::kChunkBytes + 4'321, 5);
  auto up = upload(quote(file("data.bin", data)), 3);
  ASSERT_TRUE(up) << up.error().Message();
  const std::string out = dir_.Path("files/restored.bin");
  bool finished = false;
  int n = 1;
  // Round n makes the download's nth disk call fail. The rounds end when a download needs fewer
  // calls than n; 64 only keeps the loop from running on.
  for (; !finished && n < 64; ++n) {
    SCOPED_TRACE(n);
    disk_.PowerCut();  // nothing of the earlier rounds stays pending
    // Calls() counts on over all rounds, so the call to fail is given as a total: after 200 calls,
    // round 3 fails call 203.
    const int at = disk_.Calls() + n;
    disk_.FailAt(at, true);
    base::Status got = download(up->id, out);
    finished = disk_.Calls() < at;  // the failing call never came
    // Disarmed before the second cut, so the checks and the next round run without the injected
    // failure.
    disk_.FailAt(0, false);
    if (finished) {
      ASSERT_TRUE(got) << got.error().Message();
    }
    // Drops what was not flushed, also after the round that succeeded. A file still there then
    // shows that Publish flushed its name.
    disk_.PowerCut();
    EXPECT_TRUE(temporaries().empty());
    // Only two outcomes are allowed: no file after a failed round, or the whole file after the
    // finished one.
    if (fs::exists(out)) {
      EXPECT_EQ(contents(out), data);
      EXPECT_TRUE(finished) << "a name nobody flushed survived the cut";
    } else {
      EXPECT_FALSE(finished);
    }
    std::error_code ec;
    if (!finished) fs::remove(out, ec);
  }
  // False would mean that 63 rounds were not enough to get past the last disk call.
  EXPECT_TRUE(finished);
  // Create, mode, writes, flush, link, removal, folder flush: each was cut.
  EXPECT_GE(n, 8);
}

TEST(DownloadTemp, PublishesWithoutReplacing) {
  localfs::testing::TempDir dir("ekv-ops");
  FaultFs disk;
  const std::string dest = dir.Path("out.txt");
  auto temp = DownloadTemp::Create(disk, dest);
  ASSERT_TRUE(temp) << temp.error().Message();
  const localfs::Path name = (*temp)->path();
  // The temporary must lie in the destination's own folder, since a hard link cannot cross file
  // systems.
  EXPECT_EQ(name.parent_path(), fs::path(dir.path()));
  EXPECT_TRUE(name.filename().string().starts_with(kDownloadTempPrefix));
  auto info = disk.Lstat(name);
  ASSERT_TRUE(info);
  // Only the owner may read or write the file while it holds plaintext.
  EXPECT_EQ(info->mode & 0777, 0600u);
  // Two calls show that the writer appends; writing each part at the start would leave only
  // "world".
  const filecrypto::Writer w = (*temp)->writer();
  ASSERT_TRUE(w(base::AsBytes(std::string_view("hello "))));
  ASSERT_TRUE(w(base::AsBytes(std::string_view("world"))));
  ASSERT_TRUE((*temp)->Publish());
  temp->reset();
  EXPECT_FALSE(fs::exists(name));
  // The file is read after a simulated cut, so text found then had been flushed by Publish.
  disk.PowerCut();
  std::ifstream in(dest);
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "hello world");

  // A temporary that is never published leaves nothing.
  {
    auto other = DownloadTemp::Create(disk, dir.Path("never.txt"));
    ASSERT_TRUE(other);
  }
  // One entry, out.txt: neither temporary name is left, whether its file was published or given
  // up.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(DownloadTemp, KilledAtAnyMomentNeverLeavesAPartialFile) {
  std::mt19937_64 rng(7);
  const base::Bytes data = [] {
    // 256 KiB, written below in four parts of 65,536 bytes, so a kill can fall between two writes.
    base::Bytes b(256 << 10);
    std::mt19937 r(3);
    for (auto& x : b) x = static_cast<uint8_t>(r());
    return b;
  }();
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    localfs::testing::TempDir dir("ekv-ops-kill");
    const localfs::testing::Killed k = localfs::testing::RunAndKill(
        [&](const std::function<void(uint64_t)>& ack) {
          for (uint64_t i = 0;; ++i) {
            auto temp = DownloadTemp::Create(localfs::Os(), dir.Path("out" + std::to_string(i)));
            // _exit ends the child at once, without running the exit handlers and destructors it
            // has from the test program.
            if (!temp) ::_exit(1);
            const filecrypto::Writer w = (*temp)->writer();
            for (size_t at = 0; at < data.size(); at += 65'536) {
              if (!w(base::ByteView(data).subspan(at, 65'536))) ::_exit(1);
            }
            if (!(*temp)->Publish()) ::_exit(1);
            // Acknowledged only after Publish returned, so each number the parent received stands
            // for a file that must exist.
            ack(i);
          }
        },
        std::chrono::milliseconds(40), rng);
    // The child's loop has no end, so finishing would mean that one of its steps failed and the
    // kill never came.
    EXPECT_FALSE(k.finished) << k.exit_code;
    size_t temps = 0;
    std::set<std::string> published;
    for (const auto& e : fs::directory_iterator(dir.path())) {
      const std::string name = e.path().filename().string();
      if (name.starts_with(kDownloadTempPrefix)) {
        ++temps;
        continue;
      }
      published.insert(name);
      std::ifstream in(e.path(), std::ios::binary);
      std::stringstream s;
      s << in.rdbuf();
      // Any name without the temporary prefix has to be a complete file, whether or not it was
      // acknowledged.
      EXPECT_EQ(s.str().size(), data.size()) << name;
      EXPECT_TRUE(s.str() == std::string(data.begin(), data.end())) << name;
    }
    // Only the download under way when the kill came has its temporary left.
    EXPECT_LE(temps, 1u);
    // Only this direction is checked: a kill between Publish and ack leaves a complete file that
    // was never acknowledged.
    for (uint64_t i : k.acked) EXPECT_TRUE(published.contains("out" + std::to_string(i)));
  }
}

}  // namespace
}  // namespace ekv::app
