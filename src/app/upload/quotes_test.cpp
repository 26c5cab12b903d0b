/*
 * Tests the quote functions against a real ledger, a loopback node and files on disk, with time
 * moved by a fake clock. Svc builds a running service, runs the coroutines to their end through
 * RunOn, and counts the open quotes, so a test can tell a refusal that changed nothing from one
 * that removed a quote. The tests cover which files are accepted, the default term, the limit and
 * lifetime of quotes, requoting, changed files, node restarts and the JSON form.
 */
#include "app/upload/quotes.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "ledger/ledger.hpp"
#include "ledger/money.hpp"
#include "ledger/terms.hpp"
#include "ledger/testing.hpp"
#include "localfs/fault_fs.hpp"
#include "p2p/node.hpp"
#include "p2p/testing.hpp"
#include "platform/base/pool.hpp"
#include "platform/json/json.hpp"
#include "support/golden_lines.hpp"
#include "support/run_on.hpp"
#include "wallet/wallet.hpp"

namespace ekv::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int64_t kStart = 1'800'000'000;

// The failure, worded exactly as the sentinel.
template <class T>
void expectFailure(const std::expected<T, base::Error>& r, const base::Sentinel& want) {
  // ASSERT leaves only this helper, not the test, but it must stop here because a success has no
  // error to read.
  ASSERT_FALSE(r) << "succeeded, wanted: " << want.Text();
  EXPECT_TRUE(r.error().Is(want)) << r.error().Message();
  // The exact text also refuses a failure that wraps the sentinel in more words.
  EXPECT_EQ(r.error().Message(), want.Text());
}

// Versions 2 and 3 have their own ready configurations; any other number is written into the
// devnet one.
ledger::Config economy(uint8_t version) {
  if (version == 2) return ledger::testing::Keys();
  if (version == 3) return ledger::testing::Pair();
  ledger::Config c = ledger::testing::Devnet();
  c.EconomyVersion = version;
  return c;
}

// A failure is recorded here and gives null, which start then catches with its own assertion.
std::shared_ptr<ledger::Ledger> newLedger(const ledger::Config& cfg) {
  auto made = ledger::Ledger::New(cfg);
  if (!made) {
    ADD_FAILURE() << made.error().Message();
    return nullptr;
  }
  return std::move(*made);
}

// A running node's service on a fake clock: a loopback node, a fresh ledger
// and wallet a. Files to quote live in their own folder beside it.
struct Svc {
  // Members are destroyed in reverse order, so the service goes before the clock it points to, and
  // the folder goes last.
  localfs::testing::TempDir dir{"ekv-quotes"};
  base::FakeClock clock = base::FakeClock::AtUnix(kStart);
  base::IoThreads io;
  std::shared_ptr<ledger::Ledger> ledger;
  std::unique_ptr<Service> svc;
  std::shared_ptr<p2p::Node> node;

  explicit Svc(const ledger::Config& cfg = economy(0)) : ledger(newLedger(cfg)) {
    fs::create_directory(dir.Path("files"));
    fs::create_directory(dir.Path("node"));
    svc = make();
    start();
  }
  ~Svc() { stop(); }

  std::unique_ptr<Service> make() {
    ServiceOptions o;
    o.clock = &clock;
    return std::make_unique<Service>(dir.Path("node"), std::move(o));
  }
  void start() {
    ASSERT_TRUE(ledger);
    auto made = support::RunOn(
        io, p2p::Node::New({}, p2p::testing::loopback(ledger->Config().ChainID,
                                                      ledger::GenesisID(ledger->Config()))));
    ASSERT_TRUE(made) << made.error().Message();
    node = *made;
    std::lock_guard lk(svc->mu_);
    svc->cfg_.network.ledger = ledger->Config();
    // An aliasing pointer with no owner: it points at the shared test wallet and never deletes it.
    svc->wallet_ =
        std::shared_ptr<const wallet::Wallet>(std::shared_ptr<void>(), &ledger::testing::W('a'));
    svc->ledger_ = ledger;
    svc->node_ = node;
  }
  void stop() {
    // Lets the destructor run after a test has already stopped the node.
    if (!node) return;
    {
      // The service loses its node before the node closes. quotes_ is left as it was, so the
      // restart test sees whether old quotes are dropped.
      std::lock_guard lk(svc->mu_);
      svc->node_.reset();
      svc->ledger_.reset();
      svc->wallet_.reset();
    }
    (void)support::RunOn(io, node->Close());
    node.reset();
  }

  std::string file(std::string_view name, int64_t size = 100) {
    const std::string p = dir.Path("files/" + std::string(name));
    // For size 0 the resize below cuts this byte off again. An existing file of that name is
    // overwritten.
    std::ofstream(p, std::ios::binary).put('x');
    fs::resize_file(p, static_cast<uintmax_t>(size));  // sparse beyond the first byte
    return p;
  }
  base::Result<Quote> quote(const std::string& path, std::optional<bool> term = std::nullopt) {
    return support::RunOn(io, quoteStorage(*svc, base::Context::Background(), path, term));
  }
  base::Result<Quote> requote(const std::string& token, bool until_deleted) {
    return support::RunOn(io,
                          RequoteStorage(*svc, base::Context::Background(), token, until_deleted));
  }
  // The expected price comes straight from the ledger. The term must be one it offers, since the
  // result is read unchecked.
  std::string price(int64_t size, bool until_deleted) {
    return ledger::FormatAmount(
        *ledger->StoragePriceForTerm(static_cast<uint64_t>(size), until_deleted));
  }
  // Reads quotes_ directly, because storageQuotesLocked could replace the map that is being
  // counted.
  size_t open() {
    std::lock_guard lk(svc->mu_);
    return svc->quotes_ ? svc->quotes_->open.size() : 0;
  }
};

bool isToken(const std::string& t) {
  return t.size() == 32 && t.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Both sides of the limit are tried: 3,000,000,000 bytes pass and 3,000,000,001 do not. The link
// is refused although its target is a regular file, because quoteStorage looks at the link itself.
TEST(QuoteStorage, TakesRegularFilesUpToTheLimitOnly) {
  Svc s;
  const std::string target = s.file("target.bin");
  struct Case {
    const char* name;
    std::function<std::string()> make;
    int64_t size;  // -1: refused
  };
  const std::vector<Case> cases = {
      {"exactly the limit", [&] { return s.file("limit.bin", kMaxQuotedBytes); }, kMaxQuotedBytes},
      {"an empty file", [&] { return s.file("empty.txt", 0); }, 0},
      {"one byte over", [&] { return s.file("over.bin", kMaxQuotedBytes + 1); }, -1},
      {"a folder",
       [&] {
         fs::create_directory(s.dir.Path("files/folder"));
         return s.dir.Path("files/folder");
       },
       -1},
      {"a link to a regular file",
       [&] {
         fs::create_symlink(target, s.dir.Path("files/link"));
         return s.dir.Path("files/link");
       },
       -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.make();
    // Accepted files add up in one service, so each case compares with the count just before it.
    const size_t before = s.open();
    base::Result<Quote> q = s.quote(path);
    if (c.size < 0) {
      expectFailure(q, ErrQuoteFile);
      EXPECT_EQ(s.open(), before);
      continue;
    }
    ASSERT_TRUE(q) << q.error().Message();
    EXPECT_TRUE(isToken(q->Token)) << q->Token;
    EXPECT_EQ(q->Name, fs::path(path).filename().string());
    EXPECT_EQ(q->Size, c.size);
    EXPECT_FALSE(q->UntilDeleted);
    EXPECT_EQ(q->Price, s.price(c.size, false));
    EXPECT_EQ(q->Balance, "0.00000000");
    EXPECT_EQ(s.open(), before + 1);
  }

  // A missing file is the file system's own failure.
  base::Result<Quote> missing = s.quote(s.dir.Path("files/none"));
  // The error of Lstat passes through before the regular-file check, so it is not ErrQuoteFile.
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotExist()) << missing.error().Message();
}

TEST(QuoteStorage, TheTermFollowsTheNetworkUnlessGiven) {
  struct Case {
    uint8_t economy;
    std::optional<bool> asked;
    bool until_deleted;  // of the quote, or the ledger's refusal when refused
    bool refused = false;
  };
  // Economy 1 offers only one-time storage and economy 0 only monthly, so asking either for the
  // other term is refused. Economies 2 and 3 offer both and fall back to monthly.
  const std::vector<Case> cases = {
      {1, std::nullopt, true}, {2, std::nullopt, false}, {3, std::nullopt, false}, {2, true, true},
      {3, true, true},         {1, false, false, true},  {0, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "economy " << int(c.economy) << " asked " << (c.asked ? int(*c.asked) : -1));
    Svc s(economy(c.economy));
    base::Result<Quote> q = s.quote(s.file("doc.pdf", 5'000'000), c.asked);
    if (c.refused) {
      expectFailure(q, ledger::ErrTermUnavailable);
      // Pricing fails before the quote is put in the map.
      EXPECT_EQ(s.open(), 0u);
      continue;
    }
    ASSERT_TRUE(q) << q.error().Message();
    EXPECT_EQ(q->UntilDeleted, c.until_deleted);
    EXPECT_EQ(q->Price, s.price(5'000'000, c.until_deleted));
  }
}

// One quote is made at 0 s and 31 at 100 s. At 900 s the first still counts; at 901 s it is pruned
// and one new quote fits. The 31 are then 801 s old, so all of them can still be taken.
TEST(QuoteStorage, AtMost32OpenUntilOneIsOlderThan900Seconds) {
  Svc s;
  const std::string path = s.file("a.txt");
  base::Result<Quote> first = s.quote(path);
  ASSERT_TRUE(first) << first.error().Message();
  s.clock.Advance(100s);
  std::vector<std::string> later;
  for (int i = 1; i < 32; ++i) {
    base::Result<Quote> q = s.quote(path);
    ASSERT_TRUE(q) << i << ": " << q.error().Message();
    later.push_back(q->Token);
  }
  expectFailure(s.quote(path), ErrTooManyQuotes);
  s.clock.Advance(800s);  // the first is 900 s old: still valid
  expectFailure(s.quote(path), ErrTooManyQuotes);
  EXPECT_EQ(s.open(), 32u);

  s.clock.Advance(1s);
  base::Result<Quote> next = s.quote(path);
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_EQ(s.open(), 32u);  // the first was pruned
  expectFailure(takeQuote(*s.svc, first->Token), ErrQuoteExpired);
  for (const std::string& t : later) EXPECT_TRUE(takeQuote(*s.svc, t)) << t;
  EXPECT_TRUE(takeQuote(*s.svc, next->Token));
  EXPECT_EQ(s.open(), 0u);
}

// The deadline is 900 s from the first quote: the requotes at 800 s and at 900 s succeed, and at
// 901 s the newest token fails although it is only 1 s old.
TEST(RequoteStorage, NewTokenSameWindow) {
  Svc s(economy(2));
  const std::string path = s.file("photo.jpg", 2'000'000);
  base::Result<Quote> q = s.quote(path);
  ASSERT_TRUE(q) << q.error().Message();
  EXPECT_FALSE(q->UntilDeleted);

  s.clock.Advance(800s);
  base::Result<Quote> r = s.requote(q->Token, true);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_NE(r->Token, q->Token);
  EXPECT_TRUE(isToken(r->Token));
  EXPECT_TRUE(r->UntilDeleted);
  EXPECT_EQ(r->Name, "photo.jpg");
  EXPECT_EQ(r->Size, 2'000'000);
  EXPECT_EQ(r->Price, s.price(2'000'000, true));
  EXPECT_NE(r->Price, q->Price);
  EXPECT_EQ(s.open(), 1u);
  // The requote removed the old token, so neither call finds it.
  expectFailure(s.requote(q->Token, false), ErrQuoteExpired);
  expectFailure(takeQuote(*s.svc, q->Token), ErrQuoteExpired);

  // The window still runs from the first quote.
  s.clock.Advance(100s);
  base::Result<Quote> again = s.requote(r->Token, false);
  ASSERT_TRUE(again) << again.error().Message();
  s.clock.Advance(1s);
  expectFailure(s.requote(again->Token, true), ErrQuoteExpired);
  expectFailure(takeQuote(*s.svc, again->Token), ErrQuoteExpired);
  EXPECT_EQ(s.open(), 0u);  // taking removes even an expired one
}

TEST(RequoteStorage, RefusesTheLedgersRefusalOfTheTerm) {
  Svc s(economy(1));
  base::Result<Quote> q = s.quote(s.file("a.txt"));
  ASSERT_TRUE(q) << q.error().Message();
  EXPECT_TRUE(q->UntilDeleted);
  // Economy 1 has no monthly term, and price fails before RequoteStorage erases the old quote.
  expectFailure(s.requote(q->Token, false), ledger::ErrTermUnavailable);
  // A failed requote takes nothing away.
  EXPECT_TRUE(takeQuote(*s.svc, q->Token));
}

TEST(RequoteStorage, AChangedFileIsRefusedAtRequoteAndAtUpload) {
  struct Case {
    const char* name;
    std::function<void(Svc&, const std::string&)> change;
  };
  const std::vector<Case> cases = {
      {"touched",
       [](Svc& s, const std::string& p) {
         base::Result<localfs::FileInfo> was = s.svc->fs().Lstat(p);
         ASSERT_TRUE(was);
         ASSERT_TRUE(s.svc->fs().SetModified(p, was->modified + 1s));
       }},
      {"replaced by another of the same name, size and time",
       [](Svc& s, const std::string& p) {
         // Size and time are made equal, so only the file's identity can tell the two apart.
         const auto when = fs::last_write_time(p);
         const std::string other = s.file("other.bin", 100);
         fs::last_write_time(other, when);
         fs::rename(other, p);
       }},
      {"grown", [](Svc&, const std::string& p) { fs::resize_file(p, 101); }},
      {"removed", [](Svc&, const std::string& p) { fs::remove(p); }},
      {"replaced by a link to itself",
       [](Svc& s, const std::string& p) {
         // The quoted file still exists under another name, but Lstat reports the link, which is
         // not a regular file.
         const std::string kept = s.dir.Path("files/kept");
         fs::rename(p, kept);
         fs::create_symlink(kept, p);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Svc s;
    const std::string path = s.file("same.bin", 100);
    base::Result<Quote> q = s.quote(path);
    ASSERT_TRUE(q) << q.error().Message();
    // A requote before the change succeeds, so the later refusal can only come from the change.
    base::Result<Quote> unchanged = s.requote(q->Token, false);
    ASSERT_TRUE(unchanged) << unchanged.error().Message();

    c.change(s, path);
    expectFailure(s.requote(unchanged->Token, false), ErrQuotedFileChanged);
    // The failed requote left the quote open, so it can still be taken; the upload's own check
    // then refuses the file.
    base::Result<FileQuote> taken = takeQuote(*s.svc, unchanged->Token);
    ASSERT_TRUE(taken) << taken.error().Message();
    expectFailure(checkQuotedFile(*s.svc, *taken), ErrQuotedFileChanged);
  }
}

TEST(QuoteStorage, NoQuoteOutlivesItsNode) {
  Svc s;
  const std::string path = s.file("a.txt");
  base::Result<Quote> q = s.quote(path);
  ASSERT_TRUE(q) << q.error().Message();

  // A new process's service.
  std::unique_ptr<Service> other = s.make();
  expectFailure(takeQuote(*other, q->Token), ErrQuoteExpired);

  // The same service with its node stopped and started again.
  s.stop();
  // Both calls are refused before a token is looked up, so the old map is still in place when the
  // node starts again.
  expectFailure(s.quote(path), ErrNotRunning);
  expectFailure(s.requote(q->Token, false), ErrNotRunning);
  s.start();
  // The new node has another owner than the one the quotes remember, so the first lookup replaces
  // the map.
  expectFailure(s.requote(q->Token, false), ErrQuoteExpired);
  expectFailure(takeQuote(*s.svc, q->Token), ErrQuoteExpired);
}

std::string golden(std::string_view name) {
  return support::GoldenText(fs::path(EKV_SOURCE_DIR "/src/app/upload/golden") /
                             (std::string(name) + ".json"));
}

TEST(Quote, JSONAsTheWindowReadsIt) {
  // The first name holds quotation marks, angle brackets, an ampersand and a letter outside ASCII,
  // and its size does not fit in 32 signed bits. The second case has a size of zero and the
  // smallest price the format can show above zero.
  const std::vector<std::pair<const char*, Quote>> cases = {
      {"quote",
       {true, "0123456789abcdef0123456789abcdef", "a \"b\" <c> & \u00e9.txt", kMaxQuotedBytes,
        "1.23456789", "5.00000000"}},
      {"empty", {false, std::string(32, 'f'), "empty", 0, "0.00000001", "0.00000000"}},
  };
  for (const auto& [name, q] : cases) {
    SCOPED_TRACE(name);
    base::Result<std::string> text = json::Encode(q);
    ASSERT_TRUE(text) << text.error().Message();
    EXPECT_EQ(*text, golden(name));
  }
}

}  // namespace
}  // namespace ekv::app
