/*
 * Converts between 16 bytes of entropy and a 12-word phrase, and brings typed text to the one
 * spelling that lookup and key derivation rely on. Both directions share one bit layout: 128
 * entropy bits, then 4 checksum bits, cut into twelve 11-bit word indexes. Phrases typed by a
 * person go through normalizePhrase before validMnemonic12, since the lookup compares bytes
 * exactly. The word list and its reverse index are built on first use and then shared. Buffers
 * that held entropy or phrase text are overwritten before they are released.
 */
#include "wallet/bip39.hpp"

#include <utf8proc.h>

#include <unordered_map>

#include "platform/base/unicode.hpp"
#include "platform/crypto/crypto.hpp"

namespace ekv::wallet {

extern const unsigned char kBip39EnglishText[];
extern const size_t kBip39EnglishSize;

base::ByteView Bip39EnglishText() { return {kBip39EnglishText, kBip39EnglishSize}; }

// The views point into the embedded array, which lives as long as the program, so no word is
// copied. A newline after the last word adds no empty entry, because the loop ends once nothing is
// left.
const std::vector<std::string_view>& bip39Words() {
  static const std::vector<std::string_view> words = [] {
    std::vector<std::string_view> out;
    std::string_view all = base::AsText(Bip39EnglishText());
    while (!all.empty()) {
      const size_t nl = all.find('\n');
      out.push_back(all.substr(0, nl));
      all = nl == std::string_view::npos ? std::string_view{} : all.substr(nl + 1);
    }
    return out;
  }();
  return words;
}

namespace {

// The reverse of bip39Words: a word's position in the list is its 11-bit value, so reordering the
// list would change what existing phrases mean.
const std::unordered_map<std::string_view, uint16_t>& wordIndex() {
  static const auto index = [] {
    std::unordered_map<std::string_view, uint16_t> m;
    const auto& words = bip39Words();
    for (size_t i = 0; i < words.size(); ++i) m.emplace(words[i], static_cast<uint16_t>(i));
    return m;
  }();
  return index;
}

void appendNfkd(std::string& out, std::string_view run) {
  if (run.empty()) return;
  // Decomposed into a buffer of our own: the library's mapping call shrinks
  // its buffer with realloc and so frees copies of the phrase unscrubbed.
  const auto* in = reinterpret_cast<const utf8proc_uint8_t*>(run.data());
  const auto len = static_cast<utf8proc_ssize_t>(run.size());
  const auto opts =
      static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT);
  // With no buffer the call just counts the code points; the second call fills a vector of exactly
  // that size, which therefore never grows.
  const utf8proc_ssize_t need = utf8proc_decompose(in, len, nullptr, 0, opts);
  if (need < 0) {
    out.append(run);  // not reached for a well-formed run
    return;
  }
  std::vector<utf8proc_int32_t> points(static_cast<size_t>(need));
  // Decomposition also sorts combining marks into canonical order across neighbours, which is why
  // a whole run is passed instead of one character at a time.
  const utf8proc_ssize_t n = utf8proc_decompose(in, len, points.data(), need, opts);
  utf8proc_uint8_t bytes[4];
  if (n < 0 || n > need) {
    out.append(run);
  } else {
    for (utf8proc_ssize_t i = 0; i < n; ++i) {
      const utf8proc_ssize_t k = utf8proc_encode_char(points[static_cast<size_t>(i)], bytes);
      out.append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(k));
    }
  }
  crypto::Cleanse(points.data(), points.size() * sizeof(points[0]));
  crypto::Cleanse(bytes, sizeof bytes);
}

// Length of the well-formed UTF-8 sequence at the start of s, or -1.
int sequenceLength(std::string_view s, uint32_t* cp) {
  utf8proc_int32_t c = 0;
  const utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                                              static_cast<utf8proc_ssize_t>(s.size()), &c);
  if (n <= 0) return -1;
  if (cp) *cp = static_cast<uint32_t>(c);
  return static_cast<int>(n);
}

}  // namespace

std::string nfkd(std::string_view text) {
  std::string out;
  // Room for the largest NFKD expansion, so no reallocation strands a copy of a secret.
  out.reserve(text.size() * 18 + 16);
  // Bytes from run_start up to i are well-formed and not yet written. For "a", 0xFF, "b" the loop
  // writes the run "a", then the raw 0xFF, and the call after the loop writes "b".
  size_t run_start = 0, i = 0;
  while (i < text.size()) {
    const int n = sequenceLength(text.substr(i), nullptr);
    if (n > 0) {
      i += static_cast<size_t>(n);
      continue;
    }
    appendNfkd(out, text.substr(run_start, i - run_start));
    out.push_back(text[i]);
    run_start = ++i;
  }
  appendNfkd(out, text.substr(run_start));
  return out;
}

std::string normalizePhrase(std::string_view phrase) {
  std::string n = nfkd(phrase);
  std::string out;
  // Each run of white space shrinks to at most one blank, so the result fits in n.size() bytes.
  out.reserve(n.size());
  std::string_view rest = n;
  bool pending_blank = false;
  while (!rest.empty()) {
    uint32_t cp = 0;
    const int len = sequenceLength(rest, &cp);
    const size_t take = len > 0 ? static_cast<size_t>(len) : 1;
    if (len > 0 && base::IsUnicodeSpace(cp)) {
      // A blank is remembered here and written just before the next character. Leading white space
      // is dropped because out is still empty, and trailing white space because no character
      // follows it.
      pending_blank = !out.empty();
    } else {
      if (pending_blank) out.push_back(' ');
      pending_blank = false;
      out.append(rest.substr(0, take));
    }
    rest.remove_prefix(take);
  }
  crypto::Cleanse(n.data(), n.size());
  return out;
}

std::string entropyToMnemonic(base::ByteView entropy16) {
  const crypto::Hash256 sum = crypto::Sha256(entropy16);
  // 128 bits of entropy and 4 checksum bits, read 11 bits at a time.
  std::array<uint8_t, 17> bits{};
  // The copy reads exactly 16 bytes, so the caller must pass that many.
  std::copy(entropy16.begin(), entropy16.begin() + 16, bits.begin());
  // Bits 128 to 131 are the checksum; the low half of this byte is never read, as 12 words take
  // 132 bits.
  bits[16] = sum[0] & 0xF0;
  const auto& words = bip39Words();
  std::string out;
  out.reserve(12 * 9);
  for (int w = 0; w < 12; ++w) {
    unsigned idx = 0;
    for (int b = 0; b < 11; ++b) {
      const int bit = w * 11 + b;
      // Bits are taken from the top of each byte. Word 1 starts at bit 11, which is byte 1 shifted
      // right by 4.
      idx = idx << 1 | ((bits[bit / 8] >> (7 - bit % 8)) & 1);
    }
    if (w) out.push_back(' ');
    out.append(words[idx]);
  }
  crypto::Cleanse(bits.data(), bits.size());
  return out;
}

bool validMnemonic12(std::string_view normalized) {
  std::array<uint8_t, 17> bits{};
  int count = 0;
  bool ok = true;
  std::string_view rest = normalized;
  while (ok && !rest.empty()) {
    const size_t sp = rest.find(' ');
    const std::string_view word = rest.substr(0, sp);
    rest = sp == std::string_view::npos ? std::string_view{} : rest.substr(sp + 1);
    const auto it = wordIndex().find(word);
    // A thirteenth word has to be refused before its bits are stored, since they would run past
    // the 17 bytes of the array.
    if (it == wordIndex().end() || count == 12) {
      ok = false;
      break;
    }
    for (int b = 0; b < 11; ++b) {
      const int bit = count * 11 + b;
      // Mirrors the packing in entropyToMnemonic, highest index bit first. A twelfth word with
      // index 3 sets bits 130 and 131, so bits[16] becomes 0x30.
      if ((it->second >> (10 - b)) & 1) bits[bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
    }
    ++count;
  }
  if (ok && count == 12) {
    const crypto::Hash256 sum = crypto::Sha256(base::ByteView(bits.data(), 16));
    ok = (sum[0] & 0xF0) == bits[16];
  } else {
    ok = false;
  }
  crypto::Cleanse(bits.data(), bits.size());
  return ok;
}

}  // namespace ekv::wallet
