// Text forms of byte strings: lowercase hex, RFC 4648 Base32 (lowercase, no
// padding), Base58 (Bitcoin alphabet), standard Base64 with padding and
// unpadded URL-safe Base64.
//
// Every decoder is strict: it accepts exactly the texts its encoder writes and
// refuses everything else (other letter case, padding where none belongs or
// missing where it does, white space, non-zero unused bits). Nothing is ever
// normalised, so a decoded value always encodes back to the received text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/base/bytes.hpp"
#include "platform/base/error.hpp"

namespace ekv::encoding {

using base::Bytes;
using base::ByteView;
using base::MutableByteView;
using base::Result;
using base::Status;

inline const base::Sentinel ErrHex{"invalid hex"};
inline const base::Sentinel ErrBase32{"illegal base32 data"};
inline const base::Sentinel ErrBase58{"invalid base58"};
inline const base::Sentinel ErrBase64{"illegal base64 data"};

// ---- hex (lowercase) ----
std::string HexEncode(ByteView data);
void AppendHex(std::string& out, ByteView data);
Result<Bytes> HexDecode(std::string_view text);
// Decodes into exactly out.size() bytes; any other length is refused.
Status HexDecodeInto(std::string_view text, MutableByteView out);
// Exactly `length` characters, all of 0-9 a-f.
bool IsLowerHex(std::string_view text, size_t length);

// ---- Base32: RFC 4648 alphabet, no padding ----
enum class Letters { kLower, kUpper };
std::string Base32Encode(ByteView data, Letters letters = Letters::kLower);
// Only the given letter case is accepted; the other one is refused.
Result<Bytes> Base32Decode(std::string_view text, Letters letters = Letters::kLower);

// ---- Base58 (Bitcoin alphabet): leading zero bytes as leading '1's ----
// Quadratic in the length: callers bound the text before decoding it.
std::string Base58Encode(ByteView data);
Result<Bytes> Base58Decode(std::string_view text);

// ---- Base64 ----
// Standard alphabet with '=' padding (RFC 4648 section 4).
constexpr size_t Base64EncodedLen(size_t n) { return (n + 2) / 3 * 4; }
std::string Base64Encode(ByteView data);
void AppendBase64(std::string& out, ByteView data);
Result<Bytes> Base64Decode(std::string_view text);
// URL-safe alphabet without padding (RFC 4648 section 5, "raw").
std::string Base64UrlEncode(ByteView data);
Result<Bytes> Base64UrlDecode(std::string_view text);

}  // namespace ekv::encoding
