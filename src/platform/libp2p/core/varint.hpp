// Unsigned varints as multiformats use them, and the few protobuf wire
// shapes that the libp2p messages need (varint, length-delimited).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/base/bytes.hpp"
#include "platform/base/error.hpp"

namespace ekv::libp2p {

using base::Bytes;
using base::ByteView;
using base::Result;
using base::Status;

inline const base::Sentinel ErrVarint{"invalid varint"};
inline const base::Sentinel ErrProtobuf{"malformed protobuf"};

// Multiformats caps varints at 9 bytes (63 bits) and refuses non-minimal forms.
inline constexpr size_t kMaxVarintLen = 9;

void AppendUvarint(Bytes& out, uint64_t v);
size_t UvarintSize(uint64_t v);

// Decodes one varint from the front of `in`; returns the value and the number
// of bytes used. `in` shorter than the varint gives nullopt (need more bytes);
// an overlong or non-minimal varint fails.
Result<std::optional<std::pair<uint64_t, size_t>>> PeekUvarint(ByteView in);
// Like PeekUvarint but a truncated varint fails too; advances `in`.
Result<uint64_t> ReadUvarint(ByteView& in);

// A forward-only protobuf reader over one message.
class ProtoReader {
 public:
  explicit ProtoReader(ByteView msg) : rest_(msg) {}
  struct Field {
    uint32_t number = 0;
    uint32_t wire_type = 0;  // 0 varint, 2 length-delimited; others are skipped
    uint64_t varint = 0;
    ByteView bytes;
  };
  // Next field, nullopt at the end; unknown wire types 1 and 5 are read and
  // returned so callers can skip them; groups fail.
  Result<std::optional<Field>> Next();

 private:
  ByteView rest_;
};

class ProtoWriter {
 public:
  void Varint(uint32_t field, uint64_t v);
  void BytesField(uint32_t field, ByteView v);
  void String(uint32_t field, std::string_view v) { BytesField(field, base::AsBytes(v)); }
  const Bytes& Out() const { return out_; }
  Bytes Take() { return std::move(out_); }

 private:
  Bytes out_;
};

}  // namespace ekv::libp2p
