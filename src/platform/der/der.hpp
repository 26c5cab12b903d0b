// A small strict DER reader and writer: single-byte tags, definite minimal lengths,
// minimal integers and object identifiers. Anything BER allows and DER does not is
// refused, so that a value read here re-encodes to the same bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/base/bytes.hpp"
#include "platform/base/error.hpp"

namespace ekv::der {

using base::Bytes;
using base::ByteView;
using base::Result;

inline const base::Sentinel ErrMalformed{"malformed DER"};

namespace tag {
inline constexpr uint8_t kBoolean = 0x01, kInteger = 0x02, kBitString = 0x03, kOctetString = 0x04,
                         kNull = 0x05, kOid = 0x06, kUtf8String = 0x0c, kPrintableString = 0x13,
                         kUtcTime = 0x17, kGeneralizedTime = 0x18, kSequence = 0x30, kSet = 0x31;
// Context-specific [n], constructed or primitive.
constexpr uint8_t Context(int n, bool constructed = true) {
  return uint8_t(0x80 | (constructed ? 0x20 : 0) | n);
}
}  // namespace tag

struct Element {
  uint8_t tag = 0;
  ByteView content;
  ByteView raw;  // identifier, length and content
};

// Walks the elements of one content (a whole input, a SEQUENCE's or a SET's).
class Reader {
 public:
  explicit Reader(ByteView in) : rest_(in) {}
  bool Empty() const { return rest_.empty(); }
  ByteView Rest() const { return rest_; }
  std::optional<uint8_t> PeekTag() const;

  Result<Element> Any();
  // The next element, which must carry this tag.
  Result<Element> Read(uint8_t tag);
  // The next element's content as a reader of its own (SEQUENCE, SET, constructed [n]).
  Result<Reader> Enter(uint8_t tag);

 private:
  ByteView rest_;
};

// The one element that makes up all of in.
Result<Element> ParseOne(ByteView in);

// INTEGER content checks. Integer content is at least one byte and minimal.
bool IsPositive(ByteView integer_content);
// The magnitude of a non-negative integer without its sign byte.
ByteView Magnitude(ByteView integer_content);
Result<int64_t> SmallInteger(const Element& e);
Result<bool> Boolean(const Element& e);

// Times as Unix seconds. GeneralizedTime may carry a fraction (dropped here; callers that
// need whole seconds compare re-encodings); both need "Z".
Result<int64_t> Time(const Element& e);

// ---- Writer ----
Bytes Tlv(uint8_t tag, ByteView content);
Bytes Cat(std::initializer_list<ByteView> parts);
Bytes Sequence(std::initializer_list<ByteView> parts);
// A non-negative integer from its unsigned big-endian magnitude (leading zeros allowed).
Bytes UnsignedInteger(ByteView magnitude);
Bytes Integer(int64_t v);
Bytes Boolean(bool v);
Bytes Null();
Bytes OctetString(ByteView v);
// From dotted text such as "1.2.840.113549.1.7.2"; the text must be well formed.
Bytes Oid(std::string_view dotted);
// Times of the years 0 to 9999.
Bytes GeneralizedTime(int64_t unix_seconds);  // "YYYYMMDDHHMMSSZ"
Bytes UtcTime(int64_t unix_seconds);          // "YYMMDDHHMMSSZ", years 1950 to 2049
// UTCTime for 1950 to 2049, else GeneralizedTime (the X.509 and CMS rule).
Bytes SigningTime(int64_t unix_seconds);
// SET OF: members sorted by their encodings.
Bytes SetOf(std::vector<Bytes> members);

}  // namespace ekv::der
