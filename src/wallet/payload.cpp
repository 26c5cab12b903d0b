/*
 * Writes the phrase and passphrase as one compact JSON object and reads such an object back.
 * decodePayload runs a Reader over the text; readObject pulls tokens from it and fills a
 * WalletPayload, and the version and the end of the input are checked afterwards. The Reader is a
 * single cursor that a failed read may leave part-way, so a false result ends the parse, except
 * where the surrogate code restores the position itself. Texts that may be secret are overwritten
 * when replaced or destroyed.
 */
#include "wallet/payload.hpp"

#include "platform/crypto/crypto.hpp"
#include "platform/json/json.hpp"
#include "wallet/wallet.hpp"

namespace ekv::wallet {

// Also runs when decodePayload fails, so a payload that was read half-way is overwritten too.
WalletPayload::~WalletPayload() {
  crypto::Cleanse(mnemonic.data(), mnemonic.size());
  crypto::Cleanse(passphrase.data(), passphrase.size());
}

namespace {

// Length of the well-formed UTF-8 sequence at s[i] (1 to 4), or 0.
size_t utf8Length(std::string_view s, size_t i, uint32_t* cp) {
  const auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  // The caller guarantees i < s.size(). On a return of 0, *cp keeps its old value.
  const uint8_t c = b(i);
  size_t n;
  uint32_t v;
  if (c < 0x80) return *cp = c, 1;
  // 0xC0 and 0xC1 are left out because they could begin nothing but overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, v = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, v = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, v = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    v = v << 6 | (b(i + k) & 0x3F);
  }
  // The lead byte alone does not exclude these. E0 80 80 decodes to 0, which is overlong; ED A0 80
  // gives the surrogate 0xD800; F4 90 80 80 gives 0x110000, past the last code point.
  if ((n == 3 && (v < 0x800 || (v >= 0xD800 && v <= 0xDFFF))) ||
      (n == 4 && (v < 0x10000 || v > 0x10FFFF))) {
    return 0;
  }
  return *cp = v, n;
}

// Does not check for surrogates, so readString replaces them with U+FFFD first. As an example,
// 0xE9 takes the second branch and becomes C3 A9.
void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | cp >> 6));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | cp >> 12));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | cp >> 18));
    out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Not the JSON layer's reader: a standard decoder takes invalid UTF-8 and lone
// surrogate escapes inside a text as U+FFFD, where the layer refuses them, and
// a passphrase stored that way must still open.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  void skipSpace() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
      ++pos_;
    }
  }
  bool atEnd() const { return pos_ >= s_.size(); }
  size_t size() const { return s_.size(); }
  // White space before the token is consumed even when the character does not match; the character
  // itself is consumed on a match.
  bool eat(char c) {
    skipSpace();
    if (pos_ < s_.size() && s_[pos_] == c) return ++pos_, true;
    return false;
  }
  bool peek(char c) {
    skipSpace();
    return pos_ < s_.size() && s_[pos_] == c;
  }
  // What follows the word is not examined. In "nullx" the match succeeds, and the caller then
  // fails when it looks for a comma or brace at the x.
  bool literal(std::string_view word) {
    skipSpace();
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // Appends to out as it goes, so after a false return out still holds the part that was read and
  // the caller has to treat it as a secret.
  bool readString(std::string& out) {
    if (!eat('"')) return false;
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c == '"') return ++pos_, true;
      // Control characters have to be written as escapes; a raw newline inside a string refuses
      // the payload.
      if (static_cast<uint8_t>(c) < 0x20) return false;
      if (c != '\\') {
        uint32_t cp = 0;
        const size_t n = utf8Length(s_, pos_, &cp);
        if (n == 0) {
          // One replacement character per bad byte, moving on by a single byte. The cut-off
          // sequence E2 82 before a closing quote yields two of them.
          appendUtf8(out, 0xFFFD);
          ++pos_;
        } else {
          out.append(s_.substr(pos_, n));
          pos_ += n;
        }
        continue;
      }
      if (++pos_ >= s_.size()) return false;
      const char e = s_[pos_++];
      switch (e) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          uint32_t cp;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp < 0xDC00) {
            uint32_t lo;
            const size_t save = pos_;
            if (s_.substr(pos_, 2) == "\\u" && (pos_ += 2, hex4(lo)) && lo >= 0xDC00 &&
                lo < 0xE000) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              pos_ = save;
              cp = 0xFFFD;
            }
          } else if (cp >= 0xDC00 && cp < 0xE000) {
            cp = 0xFFFD;
          }
          appendUtf8(out, cp);
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }

  // A JSON number token; integral tells whether it has no fraction or exponent.
  bool readNumber(std::string_view& token, bool& integral) {
    skipSpace();
    const size_t start = pos_;
    integral = true;
    if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
    if (pos_ >= s_.size() || !isDigit(s_[pos_])) return false;
    // A leading zero ends the integer part. For 02 the token is "0", and the 2 left over makes
    // readObject fail at its next comma or brace.
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (pos_ < s_.size() && isDigit(s_[pos_])) ++pos_;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      integral = false;
      ++pos_;
      if (pos_ >= s_.size() || !isDigit(s_[pos_])) return false;
      while (pos_ < s_.size() && isDigit(s_[pos_])) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      integral = false;
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (pos_ >= s_.size() || !isDigit(s_[pos_])) return false;
      while (pos_ < s_.size() && isDigit(s_[pos_])) ++pos_;
    }
    token = s_.substr(start, pos_ - start);
    return true;
  }

 private:
  static bool isDigit(char c) { return c >= '0' && c <= '9'; }
  // On failure the cursor may already have passed some digits and v is incomplete, so the
  // surrogate branch saves its position beforehand.
  bool hex4(uint32_t& v) {
    if (pos_ + 4 > s_.size()) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = s_[pos_++];
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v |= static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v |= static_cast<uint32_t>(c - 'A' + 10);
      } else {
        return false;
      }
    }
    return true;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

// Case-insensitive as a standard decoder matches keys: simple case folding,
// under which only the Kelvin sign and the long s reach ASCII letters. The
// dotted and dotless i fold only in Turkic rules, so they match nothing here.
bool keyIs(std::string_view key, std::string_view want) {
  // want must be lower-case ASCII. One of its letters can match several bytes of key, as C5 BF
  // folds to "s", so lengths cannot be compared up front; the final test refuses longer keys such
  // as "mnemonics".
  size_t i = 0;
  for (char w : want) {
    if (i >= key.size()) return false;
    uint32_t cp = 0;
    const size_t n = utf8Length(key, i, &cp);
    if (n == 0) return false;
    i += n;
    if (cp >= 'A' && cp <= 'Z') cp += 'a' - 'A';
    if (cp == 0x17F) cp = 's';
    if (cp == 0x212A) cp = 'k';
    if (cp != static_cast<uint32_t>(w)) return false;
  }
  return i == key.size();
}

// Expects a token from readNumber that is integral, so everything after the sign is a digit.
bool parseInt(std::string_view token, int64_t& out) {
  const bool neg = token.starts_with('-');
  if (neg) token.remove_prefix(1);
  uint64_t v = 0;
  for (char c : token) {
    // Leaves room for one more digit of up to 9. Without it 18446744073709551618, which is 2^64 +
    // 2, would wrap round to 2 and pass as the right version.
    if (v > (UINT64_MAX - 9) / 10) return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > (neg ? uint64_t{1} << 63 : uint64_t{INT64_MAX})) return false;
  // Negating in unsigned arithmetic lets the smallest int64_t through without signed overflow.
  out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

// One object {version, mnemonic, passphrase}; a null leaves its field as it is.
bool readObject(Reader& r, WalletPayload& p) {
  // A bare null counts as an object with no fields; version then stays 0 and decodePayload refuses
  // it.
  if (r.literal("null")) return true;
  if (!r.eat('{')) return false;
  if (r.eat('}')) return true;
  do {
    std::string key;
    key.reserve(r.size());
    if (!r.readString(key) || !r.eat(':')) return false;
    const bool is_version = keyIs(key, "version");
    std::string* text = keyIs(key, "mnemonic")     ? &p.mnemonic
                        : keyIs(key, "passphrase") ? &p.passphrase
                                                   : nullptr;
    crypto::Cleanse(key.data(), key.size());
    if (!is_version && !text) return false;
    // In a do-while loop, continue jumps to the condition, so the comma after the null is still
    // consumed there.
    if (r.literal("null")) continue;
    if (is_version) {
      std::string_view token;
      bool integral = false;
      if (!r.readNumber(token, integral) || !integral || !parseInt(token, p.version)) return false;
    } else {
      std::string value;
      value.reserve(r.size());  // no reallocation leaves copies of the secret behind
      // The outcome is kept until the text has moved into p, so that a half-read secret is
      // overwritten by p's destructor. With a repeated key the earlier value is wiped and the
      // later one stays.
      const bool ok = r.readString(value);
      crypto::Cleanse(text->data(), text->size());
      *text = std::move(value);
      if (!ok) return false;
    }
  } while (r.eat(','));
  return r.eat('}');
}

}  // namespace

std::string encodePayload(std::string_view mnemonic, std::string_view passphrase) {
  std::string out;
  // Room for the widest escaping, so no reallocation strands a copy of a secret.
  out.reserve(64 + (mnemonic.size() + passphrase.size()) * 6);
  out.append("{\"version\":2,\"mnemonic\":");
  json::AppendQuoted(out, mnemonic);
  out.append(",\"passphrase\":");
  json::AppendQuoted(out, passphrase);
  out.push_back('}');
  return out;
}

bool wellFormedUtf8(std::string_view text) {
  uint32_t cp = 0;
  for (size_t i = 0; i < text.size();) {
    const size_t n = utf8Length(text, i, &cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

base::Result<WalletPayload> decodePayload(std::string_view json) {
  Reader r(json);
  WalletPayload p;
  // The version is judged before the rest of the input, so a wrong version followed by extra text
  // reports ErrPayload and not ErrTrailing.
  if (!readObject(r, p) || p.version != 2) return base::Fail(ErrPayload);
  r.skipSpace();
  if (!r.atEnd()) return base::Fail(ErrTrailing);
  // Moved into the result: declaring a move constructor leaves the type without a copy
  // constructor.
  return p;
}

}  // namespace ekv::wallet
