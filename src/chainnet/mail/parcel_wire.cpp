/*
 * Builds and parses the parcel byte forms: a statement parts its fields with NUL bytes, an
 * envelope head is 64 id bytes and a big-endian 32-bit length, and a contact block is a big-endian
 * 16-bit length before the code. Each encoder must change together with its reader.
 */
#include "chainnet/mail/parcel_wire.hpp"

#include <algorithm>
#include <cstring>

namespace ekv::chainnet {

std::string parcelStatement(std::string_view kind, std::string_view genesis,
                            std::string_view parcel_id) {
  std::string out;
  out.reserve(144 + kind.size());
  out.append("EKV/parcel/").append(kind).append("/v1");
  out.push_back('\0');
  out.append(genesis);
  out.push_back('\0');
  out.append(parcel_id);
  return out;
}

std::array<uint8_t, kEnvelopeHead> encodeEnvelopeHead(std::string_view id, uint32_t length) {
  std::array<uint8_t, kEnvelopeHead> out{};
  // A shorter id leaves the rest of its field zero and a longer one is cut, so the length starts
  // at byte 64 either way.
  std::memcpy(out.data(), id.data(), std::min<size_t>(id.size(), 64));
  out[64] = static_cast<uint8_t>(length >> 24);
  out[65] = static_cast<uint8_t>(length >> 16);
  out[66] = static_cast<uint8_t>(length >> 8);
  out[67] = static_cast<uint8_t>(length);
  return out;
}

EnvelopeHead decodeEnvelopeHead(const std::array<uint8_t, kEnvelopeHead>& head) {
  EnvelopeHead h;
  h.ID.assign(reinterpret_cast<const char*>(head.data()), 64);
  h.Length = (uint32_t{head[64]} << 24) | (uint32_t{head[65]} << 16) | (uint32_t{head[66]} << 8) |
             uint32_t{head[67]};
  return h;
}

base::Bytes mailboxPrefix(std::string_view code) {
  if (code.empty() || code.size() > kMaxContactBlock) return {};
  base::Bytes out;
  out.reserve(2 + code.size());
  // A code of 300 bytes gets the prefix 0x01 0x2C, which contactLength() reads back as 300.
  out.push_back(static_cast<uint8_t>(code.size() >> 8));
  out.push_back(static_cast<uint8_t>(code.size()));
  out.insert(out.end(), code.begin(), code.end());
  return out;
}

std::optional<uint16_t> contactLength(const std::array<uint8_t, 2>& raw) {
  const uint16_t n = static_cast<uint16_t>((raw[0] << 8) | raw[1]);
  if (n == 0 || n > kMaxContactBlock) return std::nullopt;
  return n;
}

}  // namespace ekv::chainnet
