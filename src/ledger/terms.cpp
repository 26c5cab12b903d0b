/*
 * Prices storage and decides which terms a network sells. A quote flows from storageQuote, the
 * monthly price, through termQuote, which scales it for permanent storage. Payments are then
 * checked by quoting their own size and term again and demanding the same amount. The Ledger
 * methods supply the rate under a shared lock, while the rest works from its arguments and the
 * network's config.
 */
#include "ledger/terms.hpp"

#include <mutex>

#include "ledger/ledger.hpp"
#include "policy/policy.hpp"

namespace ekv::ledger {

namespace {
constexpr uint64_t kQuoteUnit = 100'000'000'000;
constexpr Amount kPermanentMonths = 10;
}  // namespace

// Without a choice, exactly one term is sold: permanent on economy 1, monthly on the others.
bool Config::AcceptsTerm(bool permanent) const {
  if (StorageChoice()) return true;
  return permanent == (EconomyVersion == 1);
}

uint64_t Config::LeaseEndForTerm(uint64_t start_slot, bool permanent) const {
  if (permanent) return UINT64_MAX;
  const uint64_t month = policy::MonthlyLeaseSlots(ChainID);
  // A wrapped end would lie before the start; such a lease simply never ends.
  return start_slot > UINT64_MAX - month ? UINT64_MAX : start_slot + month;
}

base::Result<Amount> storageQuote(uint64_t bytes, Amount rate) {
  if (bytes > kMaxQuoteBytes || rate == 0 || rate > kMaxStorageRate) {
    return base::Fail(ErrQuoteInput);
  }
  // At both limits the product is about 2.2 * 10^24, too large for 64 bits, hence the wider type.
  const unsigned __int128 product = static_cast<unsigned __int128>(bytes) * rate;
  if (static_cast<uint64_t>(product >> 64) >= kQuoteUnit) return base::Fail(ErrQuoteOverflow);
  // Adding kQuoteUnit - 1 rounds up: 1,999 bytes at rate 50,000,001 give 99,950,001,999, just
  // under one unit, and cost 1. Zero bytes give 0, which the next line raises to 1.
  const auto price = static_cast<Amount>((product + kQuoteUnit - 1) / kQuoteUnit);
  return price == 0 ? Amount{1} : price;
}

base::Result<Amount> termQuote(uint64_t bytes, Amount rate, bool permanent) {
  const Amount month = EKV_TRY(storageQuote(bytes, rate));
  if (!permanent) return month;
  // Dividing the cap keeps the comparison itself from overflowing, and guards the multiplication
  // below.
  if (month > kSupplyCap / kPermanentMonths) return base::Fail(ErrQuoteSupply);
  return month * kPermanentMonths;
}

bool Transaction::MatchesStorageTerms(const Config& cfg, uint64_t bytes, bool permanent) const {
  if (Kind != kKindStoragePayment || !cfg.AcceptsTerm(permanent)) return false;
  if (cfg.StorageChoice()) {
    return StorageTerm == (permanent ? kTermPermanent : kTermMonth) && StorageBytes == bytes;
  }
  // Such a payment carries no size, so bytes plays no part in the match here.
  return StorageTerm == 0 && StorageBytes == 0;
}

base::Status Transaction::checkStorageRate(ledger::Amount rate) const {
  if (StorageTerm == 0) return base::Ok();
  auto quote = termQuote(StorageBytes, rate, StorageTerm == kTermPermanent);
  // Overpaying is refused like underpaying, and a size or rate that cannot be quoted gives the
  // same error.
  if (!quote || *quote != Amount) return base::Fail(ErrPriceChanged);
  return base::Ok();
}

base::Result<Transaction> NewStoragePaymentForTerm(const Config& cfg, const wallet::Wallet* w,
                                                   Amount amount, uint64_t nonce,
                                                   std::string_view contract_id,
                                                   const std::vector<HostWeight>& hosts,
                                                   uint64_t storage_bytes, bool permanent) {
  if (!cfg.AcceptsTerm(permanent) || storage_bytes > kMaxPaymentBytes) {
    return base::Fail(ErrTermOrSize);
  }
  if (cfg.StorageChoice()) {
    return newStoragePayment(w, amount, nonce, contract_id, hosts, storage_bytes, cfg,
                             permanent ? kTermPermanent : kTermMonth);
  }
  // The size is dropped here, after it has passed the limit check above.
  return NewStoragePayment(w, amount, nonce, contract_id, hosts, cfg);
}

base::Result<Amount> Ledger::StoragePriceForTerm(uint64_t bytes, bool permanent) const {
  std::shared_lock lock(mu_);
  if (!cfg_.AcceptsTerm(permanent)) return base::Fail(ErrTermUnavailable);
  // Permanent storage gets the tenfold price just where a choice exists; where it is the sole
  // term, it costs one month's quote.
  return termQuote(bytes, rateInForce(state_->governance.Rate), cfg_.StorageChoice() && permanent);
}

base::Status Ledger::CheckStorageRateForSlot(const Transaction& t, uint64_t slot) const {
  if (t.StorageTerm == 0) return base::Ok();
  std::shared_lock lock(mu_);
  // Uses the rate for the given slot, which may differ from the current one that
  // StoragePriceForTerm quotes.
  return t.checkStorageRate(rateAtSlotLocked(slot));
}

}  // namespace ekv::ledger
