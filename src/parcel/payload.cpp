// The content record: its limits, the attachment-name rules and its byte form.
#include <utf8proc.h>

#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "parcel/internal.hpp"
#include "parcel/parcel.hpp"
#include "platform/base/unicode.hpp"

namespace ekv::parcel {

namespace {

// Strict UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF).
// Returns the code point and advances i, or -1.
int32_t nextCodePoint(std::string_view s, size_t& i) {
  // The byte is read without a bounds check, so callers must pass i < s.size().
  const auto b0 = static_cast<uint8_t>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  size_t len = 0;
  uint32_t cp = 0;
  uint32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return -1;
  }
  // A sequence cut off by the end of the string is refused here, before its missing bytes would be
  // read.
  if (s.size() - i < len) return -1;
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<uint8_t>(s[i + k]);
    if ((b & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (b & 0x3F);
  }
  // min is the smallest value that needs this length: C0 80 decodes to 0, below 0x80, and is
  // refused. Since i moves just after this test, a failed call leaves it in place.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  i += len;
  return static_cast<int32_t>(cp);
}

bool validUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (nextCodePoint(s, i) < 0) return false;
  }
  return true;
}

bool isControl(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Format characters (category Cf) come from utf8proc's Unicode tables, so the
// set follows the library's Unicode version rather than a copied list.
bool isFormat(char32_t c) {
  return utf8proc_category(static_cast<utf8proc_int32_t>(c)) == UTF8PROC_CATEGORY_CF;
}

// Works on whole code points at both ends and stops at a malformed byte, so it can run on text
// that was not checked.
std::string_view trimSpace(std::string_view s) {
  size_t lead = 0;
  while (lead < s.size()) {
    size_t j = lead;
    const int32_t c = nextCodePoint(s, j);
    if (c < 0 || !base::IsUnicodeSpace(static_cast<uint32_t>(c))) break;
    lead = j;
  }
  s.remove_prefix(lead);
  // Steps back over continuation bytes to a lead byte and decodes from there. The character must
  // end exactly at the end of s: for 20 80 the space decodes but j is 1, not 2, and trimming
  // stops.
  while (!s.empty()) {
    size_t start = s.size() - 1;
    while (start > 0 && (static_cast<uint8_t>(s[start]) & 0xC0) == 0x80) --start;
    size_t j = start;
    const int32_t c = nextCodePoint(s, j);
    if (c < 0 || j != s.size() || !base::IsUnicodeSpace(static_cast<uint32_t>(c))) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

// Folds ASCII letters only, and only in s; upper must already be in capitals.
bool sameLetters(std::string_view s, std::string_view upper) {
  if (s.size() != upper.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != upper[i]) return false;
  }
  return true;
}

// Names that Windows keeps for devices, whatever follows the first dot. The
// name is content, so it is compared in place rather than copied.
bool reservedName(std::string_view name) {
  // Without a dot, find gives npos and the whole name is the stem. "con .txt" gives "con ",
  // trimmed to "con", which matches CON.
  const std::string_view stem = trimSpace(name.substr(0, name.find('.')));
  for (std::string_view device : {"CON", "PRN", "AUX", "NUL"}) {
    if (sameLetters(stem, device)) return true;
  }
  return stem.size() == 4 &&
         (sameLetters(stem.substr(0, 3), "COM") || sameLetters(stem.substr(0, 3), "LPT")) &&
         stem[3] >= '1' && stem[3] <= '9';
}

// The bytes are wiped before clear(), which sets the length to zero and would leave them in the
// buffer.
void cleanseString(std::string& s) {
  crypto::Cleanse(s.data(), s.size());
  s.clear();
}

uint32_t readU32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

void writeU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

}  // namespace

// The UTF-8 test comes first because the code point loop below relies on it.
Status validatePayload(const Payload& p) {
  if (!validUtf8(p.Text) || !validUtf8(p.Name) || p.Text.size() > kMaxText ||
      p.Name.size() > kMaxName || p.File.size() > kMaxFile) {
    return base::Fail(ErrContentLimits);
  }
  const std::string_view name = p.Name;
  // The length 6 is given because the set holds a NUL; taken as a plain C string it would end
  // there and miss \r and \n.
  if (name.find_first_of(std::string_view("/\\:\0\r\n", 6)) != std::string_view::npos ||
      name == "." || name == "..") {
    return base::Fail(ErrUnsafeName);
  }
  if (!name.empty() && trimSpace(name).size() != name.size()) return base::Fail(ErrUnsafeName);
  if (name.empty()) {
    // Without a name the parcel is text alone: the text must not be empty and file bytes are
    // refused. A named parcel may have an empty file.
    if (p.Text.empty() || !p.File.empty()) return base::Fail(ErrEmptyParcel);
    return base::Ok();
  }
  if (name.back() == '.' || name.find_first_of("<>|?*\"") != std::string_view::npos) {
    return base::Fail(ErrUnsafeName);
  }
  for (size_t i = 0; i < name.size();) {
    const auto c = static_cast<char32_t>(nextCodePoint(name, i));
    if (isControl(c) || isFormat(c)) return base::Fail(ErrUnsafeName);
  }
  if (reservedName(name)) return base::Fail(ErrReservedName);
  return base::Ok();
}

void wipe(Payload& p) {
  cleanseString(p.Text);
  cleanseString(p.Name);
  crypto::Cleanse(p.File);
  p.File.clear();
}

// Four characters for each three bytes, rounded up, plus a fixed allowance. An empty payload gives
// 4 * (26 / 3) + 1500 = 1532.
uint64_t Payload::EstimatedWireBytes() const {
  const uint64_t sealed = uint64_t{Text.size()} + Name.size() + File.size() + 24;
  return 4 * ((sealed + 2) / 3) + 1500;
}

size_t payloadSize(const Payload& p) { return 8 + p.Text.size() + p.Name.size() + p.File.size(); }

// out must hold payloadSize(p) bytes; nothing here checks it. The file has no length field, as it
// runs to the end of the buffer.
void writePayload(const Payload& p, base::MutableByteView out) {
  uint8_t* o = out.data();
  writeU32(o, static_cast<uint32_t>(p.Text.size()));
  writeU32(o + 4, static_cast<uint32_t>(p.Name.size()));
  o += 8;
  if (!p.Text.empty()) std::memcpy(o, p.Text.data(), p.Text.size());
  o += p.Text.size();
  if (!p.Name.empty()) std::memcpy(o, p.Name.data(), p.Name.size());
  o += p.Name.size();
  if (!p.File.empty()) std::memcpy(o, p.File.data(), p.File.size());
}

Result<crypto::SecretBytes> encodePayload(const Payload& p) {
  EKV_CHECK(validatePayload(p));
  crypto::SecretBytes out(payloadSize(p));
  writePayload(p, out.span());
  return out;
}

// Takes the byte form over: the file is moved to the front of the same buffer
// rather than copied, so a large attachment is held once. Every byte of the
// plaintext that does not end up in the payload is wiped, on every path.
Result<Payload> takePayload(Bytes& plain) {
  struct Wiper {
    Bytes& b;
    ~Wiper() {
      crypto::Cleanse(b);
      b.clear();
    }
  } wiper{plain};
  // kMinPayloadBytes must be at least 8, since both length reads and the subtraction below depend
  // on it.
  if (plain.size() < kMinPayloadBytes || plain.size() > kMaxPayloadBytes) {
    return base::Fail(ErrPayloadLength);
  }
  // The lengths are widened to 64 bits so that their sum cannot wrap: in 32 bits, 0xFFFFFFFF + 2
  // would be 1 and pass the test.
  const uint64_t t = readU32(plain.data());
  const uint64_t n = readU32(plain.data() + 4);
  if (t + n > plain.size() - 8) return base::Fail(ErrPayloadFields);
  Payload p;
  const auto* text = reinterpret_cast<const char*>(plain.data() + 8);
  p.Text.assign(text, t);
  p.Name.assign(text + t, n);
  const size_t head = 8 + t + n;
  const size_t file = plain.size() - head;
  if (file > 0) {
    // The ranges may overlap, hence memmove. With head 20 and file 100, the file lands in bytes 0
    // to 99 and the leftovers in 100 to 119 are wiped before resize puts them out of reach.
    std::memmove(plain.data(), plain.data() + head, file);
    crypto::Cleanse(plain.data() + file, plain.size() - file);
    plain.resize(file);
    p.File = std::move(plain);
    plain = Bytes();
  }
  // The plaintext now lives in p, beyond the Wiper's reach, so a refused payload has to be wiped
  // separately.
  if (auto st = validatePayload(p); !st) {
    wipe(p);
    return base::Fail(std::move(st).error());
  }
  return p;
}

// takePayload empties and wipes its argument, so it gets a copy and the caller's bytes stay as
// they are.
Result<Payload> decodePayload(ByteView plain) {
  Bytes copy(plain.begin(), plain.end());
  return takePayload(copy);
}

}  // namespace ekv::parcel
