/*
 * Converts coin amounts to and from text, adds them under the supply cap, and splits them without
 * losing a unit. Nothing is remembered between calls: the fee split hands its fractional carry
 * back, and the caller passes it into the next split. Bad input comes back as a sentinel error,
 * and in the parser the order of the checks decides which error a text with several faults gets.
 */
#include "ledger/money.hpp"

#include <algorithm>
#include <cinttypes>

#include "platform/base/unicode.hpp"

namespace ekv::ledger {

using u128 = unsigned __int128;

std::string FormatAmount(Amount a) {
  return base::Sprintf("%" PRIu64 ".%08" PRIu64, a / kCoin, a % kCoin);
}

base::Result<Amount> addAmount(Amount a, Amount b) {
  if (a > kSupplyCap || b > kSupplyCap || b > kSupplyCap - a) return base::Fail(ErrAmountOverflow);
  return a + b;
}

namespace {

// Decodes the well-formed UTF-8 sequence s exactly, or returns false.
bool decodeOne(std::string_view s, uint32_t& out) {
  const auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  if (s.size() == 1 && b(0) < 0x80) return out = b(0), true;
  if (s.size() == 2 && b(0) >= 0xC2 && b(0) <= 0xDF && (b(1) & 0xC0) == 0x80) {
    return out = (uint32_t{b(0)} & 0x1F) << 6 | (b(1) & 0x3F), true;
  }
  if (s.size() == 3 && (b(0) & 0xF0) == 0xE0 && (b(1) & 0xC0) == 0x80 && (b(2) & 0xC0) == 0x80) {
    out = (uint32_t{b(0)} & 0x0F) << 12 | (uint32_t{b(1)} & 0x3F) << 6 | (b(2) & 0x3F);
    return out >= 0x800 && (out < 0xD800 || out > 0xDFFF);
  }
  return false;  // no white space needs four bytes
}

// Tries prefixes of one to three bytes; the first that decodes is the first character. A malformed
// start yields false, which leaves the text to the digit check.
bool startsWithSpace(std::string_view s) {
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    uint32_t c;
    if (decodeOne(s.substr(0, n), c)) return base::IsUnicodeSpace(c);
  }
  return false;
}

// A lone continuation byte never decodes, so growing the suffix from one byte finds the last
// character and not a piece of it.
bool endsWithSpace(std::string_view s) {
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    uint32_t c;
    if (decodeOne(s.substr(s.size() - n), c)) return base::IsUnicodeSpace(c);
  }
  return false;
}

bool allDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

base::Result<Amount> ParseAmount(std::string_view s) {
  if (s.empty() || s.size() > 32 || startsWithSpace(s) || endsWithSpace(s)) {
    return base::Fail(ErrInvalidAmount);
  }
  const size_t dot = s.find('.');
  const std::string_view whole = s.substr(0, dot);
  const bool has_fraction = dot != std::string_view::npos;
  const std::string_view fraction = has_fraction ? s.substr(dot + 1) : std::string_view{};
  if (has_fraction && fraction.find('.') != std::string_view::npos) {
    return base::Fail(ErrInvalidAmount);
  }
  if (whole.empty()) return base::Fail(ErrInvalidAmount);
  if (!allDigits(whole)) return base::Fail(ErrAmountDigits);
  if (has_fraction) {
    if (fraction.empty()) return base::Fail(ErrInvalidAmount);
    if (!allDigits(fraction)) return base::Fail(ErrAmountDigits);
  }
  if (whole.size() > 1 && whole[0] == '0') return base::Fail(ErrAmountLeadingZeros);
  // At most 32 digits, so the value cannot overflow 128 bits.
  u128 coins = 0;
  for (char c : whole) coins = coins * 10 + static_cast<unsigned>(c - '0');
  // The limit is 75,000,000 whole coins. Testing it here keeps the later narrowing to 64 bits and
  // the multiplication by kCoin from overflowing.
  if (coins > kSupplyCap / kCoin) return base::Fail(ErrAmountExceedsCap);
  if (fraction.size() > 8) return base::Fail(ErrAmountDecimals);
  Amount units = 0;
  // Missing decimals count as zeros, so "1.5" gives 50,000,000 units for its fraction.
  for (size_t i = 0; i < 8; ++i) {
    units = units * 10 + (i < fraction.size() ? static_cast<unsigned>(fraction[i] - '0') : 0);
  }
  const Amount total = static_cast<Amount>(coins) * kCoin + units;
  // Catches what the whole-coin test lets through: 75,000,000 coins plus even one unit.
  if (total > kSupplyCap) return base::Fail(ErrAmountExceedsCap);
  return total;
}

base::Result<PercentPart> percentCarry(Amount amount, uint64_t percent, uint8_t carry) {
  if (amount > kSupplyCap || carry >= 100) return base::Fail(ErrInvalidPercentage);
  // Working in hundreds avoids forming amount x percent whole. For 7 at 30 percent with carry 95,
  // e is 305: part 3, carry 5.
  const uint64_t e = (amount % 100) * percent + carry;
  return PercentPart{(amount / 100) * percent + e / 100, static_cast<uint8_t>(e % 100)};
}

base::Result<FeeSplit> SplitStorageFee(Amount amount, uint8_t carry) {
  // A fee of 15 with carry 0 burns 1 and carries 50; another 15 with that carry burns 2 and
  // carries 0.
  const PercentPart burn = EKV_TRY(percentCarry(amount, 10, carry));
  return FeeSplit{amount - burn.part, burn.part, burn.carry};
}

base::Result<std::map<std::string, Amount>> distribute(Amount amount,
                                                       const std::vector<HostWeight>& weights) {
  std::map<std::string, Amount> out;
  if (weights.empty()) {
    if (amount == 0) return out;
    return base::Fail(ErrNoEligibleHosts);
  }
  // 4,096 weights of up to 2^60 and amount x weight both fit in 128 bits.
  u128 total = 0;
  for (const auto& w : weights) total += w.Bytes;
  // Refused even for a zero amount, because the shares below divide by total.
  if (total == 0) return base::Fail(ErrZeroHostWeight);

  struct Remainder {
    const std::string* address;
    u128 rest;
  };
  std::vector<Remainder> rests;
  rests.reserve(weights.size());
  Amount handed = 0;
  for (const auto& w : weights) {
    const u128 product = static_cast<u128>(amount) * w.Bytes;
    const Amount share = static_cast<Amount>(product / total);
    // Accumulate so a repeated address cannot lose its earlier share.
    out[w.Address] += share;
    handed += share;
    rests.push_back({&w.Address, product % total});
  }
  // Each share was rounded down by less than one unit, so leftover is smaller than the number of
  // weights and one pass hands it all out. For 7 over weights 1 and 2, the shares are 2 and 4, and
  // the last unit goes to the larger remainder.
  Amount leftover = amount - handed;
  std::sort(rests.begin(), rests.end(), [](const Remainder& a, const Remainder& b) {
    if (a.rest != b.rest) return a.rest > b.rest;
    return *a.address < *b.address;
  });
  for (size_t i = 0; i < rests.size() && leftover > 0; ++i, --leftover) out[*rests[i].address]++;
  return out;
}

}  // namespace ekv::ledger
