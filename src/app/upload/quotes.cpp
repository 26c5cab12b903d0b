/*
 * Prices a chosen local file and keeps the offer in memory under a random token. quoteStorage
 * opens a quote, RequoteStorage swaps it for one of another term, and takeQuote removes it for
 * use. Each reaches the map through quotesLocked while holding mu_, which replaces the map when
 * the node has changed. File checks and pricing run with mu_ free, so a requote looks its token up
 * a second time before it changes anything.
 */
#include "app/upload/quotes.hpp"

#include <filesystem>
#include <mutex>
#include <utility>

#include "ledger/ledger.hpp"
#include "ledger/money.hpp"
#include "wallet/wallet.hpp"

namespace ekv::app {

// A node started again has no quotes from its earlier run, even where the
// start did not drop them itself.
StorageQuotes& storageQuotesLocked(Service& s) {
  // Two pointers share an owner when neither orders before the other. This needs no lock on the
  // weak pointer, so it also works once the old node is gone, and two empty pointers count as the
  // same.
  const bool same =
      s.quotes_ && !s.quotes_->node.owner_before(s.node_) && !s.node_.owner_before(s.quotes_->node);
  if (!same) {
    s.quotes_ = std::make_shared<StorageQuotes>();
    s.quotes_->node = s.node_;
  }
  return *s.quotes_;
}

namespace {

StorageQuotes& quotesLocked(Service& s) { return storageQuotesLocked(s); }

// An age of exactly 900 s is still valid; 901 s is not.
bool expired(const FileQuote& q, base::TimePoint now) { return now - q.created > kQuoteLife; }

struct Pricing {
  std::shared_ptr<ledger::Ledger> ledger;
  std::string address;
};

// Copies what pricing needs under mu_, so that the ledger can be asked after the lock is released.
// Without a wallet the address is empty.
Pricing pricing(Service& s) {
  std::lock_guard lk(s.mu_);
  return {s.ledger_, s.wallet_ ? s.wallet_->Address() : std::string()};
}

// A failed lookup counts as a change, so a removed file gets the same answer as an edited one.
base::Status sameFile(const localfs::FileInfo& was, const base::Result<localfs::FileInfo>& now) {
  if (!now || !now->regular || !now->SameFile(was) || now->size != was.size ||
      now->modified != was.modified) {
    return base::Fail(ErrQuotedFileChanged);
  }
  return base::Ok();
}

// The parts a quote takes from the ledger at this moment.
base::Status price(const Pricing& p, Quote& q) {
  if (!p.ledger) return base::Fail(ErrNotRunning);
  const ledger::Amount amount =
      EKV_TRY(p.ledger->StoragePriceForTerm(static_cast<uint64_t>(q.Size), q.UntilDeleted));
  q.Price = ledger::FormatAmount(amount);
  q.Balance = ledger::FormatAmount(p.ledger->Balance(p.address));
  return base::Ok();
}

}  // namespace

base::Task<base::Result<Quote>> quoteStorage(Service& s, base::Context ctx, std::string path,
                                             std::optional<bool> until_deleted) {
  EKV_CO_CHECK(co_await s.op_.LockShared(ctx));
  Held op(s.op_, Held::kShared);
  EKV_CO_CHECK(s.assertRunning());

  const localfs::FileInfo info = EKV_CO_TRY(s.fs().Lstat(path));
  // The negative check matters because price casts the size to an unsigned number.
  if (!info.regular || info.size < 0 || info.size > kMaxQuotedBytes) {
    co_return base::Fail(ErrQuoteFile);
  }
  const Pricing p = pricing(s);
  if (!p.ledger) co_return base::Fail(ErrNotRunning);
  FileQuote fq;
  fq.quote.UntilDeleted = until_deleted.value_or(p.ledger->Config().OneTimeStorage());
  fq.quote.Name = std::filesystem::path(path).filename().string();
  fq.quote.Size = info.size;
  EKV_CO_CHECK(price(p, fq.quote));
  fq.quote.Token = EKV_CO_TRY(randomID(kQuoteTokenBytes));
  fq.path = std::move(path);
  fq.info = info;

  // No co_await follows, so the coroutine does not suspend while it holds mu_.
  std::lock_guard lk(s.mu_);
  StorageQuotes& quotes = quotesLocked(s);
  const base::TimePoint now = s.clock().Now();
  // Expired quotes go before the count, or 32 forgotten ones would keep refusing new ones.
  std::erase_if(quotes.open, [&](const auto& e) { return expired(e.second, now); });
  if (quotes.open.size() >= kMaxOpenQuotes) co_return base::Fail(ErrTooManyQuotes);
  fq.created = now;
  // Copied first, because emplace moves fq away while the key is still read from out.
  Quote out = fq.quote;
  quotes.open.emplace(out.Token, std::move(fq));
  co_return out;
}

base::Task<base::Result<Quote>> QuotePath(Service& s, base::Context ctx, std::string path) {
  return quoteStorage(s, std::move(ctx), std::move(path), std::nullopt);
}

base::Task<base::Result<Quote>> QuotePathForTerm(Service& s, base::Context ctx, std::string path,
                                                 bool until_deleted) {
  return quoteStorage(s, std::move(ctx), std::move(path), until_deleted);
}

base::Task<base::Result<Quote>> RequoteStorage(Service& s, base::Context ctx, std::string token,
                                               bool until_deleted) {
  EKV_CO_CHECK(co_await s.op_.LockShared(ctx));
  Held op(s.op_, Held::kShared);
  EKV_CO_CHECK(s.assertRunning());

  FileQuote fq;
  {
    std::lock_guard lk(s.mu_);
    StorageQuotes& quotes = quotesLocked(s);
    auto it = quotes.open.find(token);
    if (it == quotes.open.end() || expired(it->second, s.clock().Now())) {
      co_return base::Fail(ErrQuoteExpired);
    }
    // A copy, so that the open quote stays usable if a later step fails.
    fq = it->second;
  }
  EKV_CO_CHECK(checkQuotedFile(s, fq));
  fq.quote.UntilDeleted = until_deleted;
  EKV_CO_CHECK(price(pricing(s), fq.quote));
  fq.quote.Token = EKV_CO_TRY(randomID(kQuoteTokenBytes));

  // Another call may have taken or replaced the quote while mu_ was free.
  std::lock_guard lk(s.mu_);
  StorageQuotes& quotes = quotesLocked(s);
  auto it = quotes.open.find(token);
  if (it == quotes.open.end() || expired(it->second, s.clock().Now())) {
    co_return base::Fail(ErrQuoteExpired);
  }
  // Removed only after every step that can fail for the new quote. One goes and one comes, so the
  // limit needs no check here.
  quotes.open.erase(it);
  Quote out = fq.quote;
  quotes.open.emplace(out.Token, std::move(fq));
  co_return out;
}

base::Result<FileQuote> takeQuote(Service& s, std::string_view token) {
  std::lock_guard lk(s.mu_);
  StorageQuotes& quotes = quotesLocked(s);
  auto it = quotes.open.find(token);
  if (it == quotes.open.end()) return base::Fail(ErrQuoteExpired);
  // The quote leaves the map before its age is checked, so a token can be taken once at most.
  FileQuote q = std::move(it->second);
  quotes.open.erase(it);
  if (expired(q, s.clock().Now())) return base::Fail(ErrQuoteExpired);
  return q;
}

base::Status checkQuotedFile(Service& s, const FileQuote& q) {
  return sameFile(q.info, s.fs().Lstat(q.path));
}

}  // namespace ekv::app
