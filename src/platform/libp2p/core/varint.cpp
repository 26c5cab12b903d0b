/*
 * Encodes and decodes varints, seven bits per byte with the lowest group first, and builds the
 * protobuf reader and writer on them. Two decoders exist because the rules differ: PeekUvarint is
 * strict about length and minimal form, while readProtoVarint takes ten bytes and padded forms.
 * ProtoReader::Next consumes its message field by field.
 */
#include "platform/libp2p/core/varint.hpp"

namespace ekv::libp2p {

// 300 becomes AC 02: the low seven bits with the continuation bit set, then the remaining 2.
// Values must stay below 2^63 for PeekUvarint to accept them back.
void AppendUvarint(Bytes& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

size_t UvarintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

Result<std::optional<std::pair<uint64_t, size_t>>> PeekUvarint(ByteView in) {
  uint64_t v = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    if (i >= kMaxVarintLen) return base::Fail(ErrVarint.With("too long"));
    uint8_t b = in[i];
    v |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) {
      // A last byte of zero adds nothing, so 80 00 would be a second spelling of 0.
      if (b == 0 && i > 0) return base::Fail(ErrVarint.With("not minimally encoded"));
      return std::optional<std::pair<uint64_t, size_t>>(std::pair{v, i + 1});
    }
  }
  // Nine bytes that all have the continuation bit set cannot become valid, so this fails instead
  // of asking for more.
  if (in.size() >= kMaxVarintLen) return base::Fail(ErrVarint.With("too long"));
  return std::optional<std::pair<uint64_t, size_t>>();
}

Result<uint64_t> ReadUvarint(ByteView& in) {
  auto r = EKV_TRY(PeekUvarint(in));
  if (!r) return base::Fail(ErrVarint.With("truncated"));
  in = in.subspan(r->second);
  return r->first;
}

// Protobuf varints may be up to 10 bytes and need not be minimal.
static Result<uint64_t> readProtoVarint(ByteView& in) {
  uint64_t v = 0;
  for (size_t i = 0; i < in.size() && i < 10; ++i) {
    uint8_t b = in[i];
    // The tenth byte lands at bit 63, so just its lowest bit fits in 64.
    if (i == 9 && b > 1) break;
    v |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) {
      in = in.subspan(i + 1);
      return v;
    }
  }
  return base::Fail(ErrProtobuf.With("bad varint"));
}

Result<std::optional<ProtoReader::Field>> ProtoReader::Next() {
  // Running out of bytes is the normal end between fields; inside a field it is an error.
  if (rest_.empty()) return std::optional<Field>();
  uint64_t key = EKV_TRY(readProtoVarint(rest_));
  Field f;
  f.wire_type = static_cast<uint32_t>(key & 7);
  uint64_t number = key >> 3;
  if (number == 0 || number > 0x1fffffff) return base::Fail(ErrProtobuf.With("bad field number"));
  f.number = static_cast<uint32_t>(number);
  switch (f.wire_type) {
    case 0:
      f.varint = EKV_TRY(readProtoVarint(rest_));
      break;
    case 1:
    case 5: {
      size_t n = f.wire_type == 1 ? 8 : 4;
      if (rest_.size() < n) return base::Fail(ErrProtobuf.With("truncated fixed field"));
      f.bytes = rest_.first(n);
      rest_ = rest_.subspan(n);
      break;
    }
    case 2: {
      uint64_t len = EKV_TRY(readProtoVarint(rest_));
      if (len > rest_.size()) return base::Fail(ErrProtobuf.With("truncated field"));
      // The field is a view into the message, which must outlive it.
      f.bytes = rest_.first(static_cast<size_t>(len));
      rest_ = rest_.subspan(static_cast<size_t>(len));
      break;
    }
    default:
      return base::Fail(ErrProtobuf.With("unsupported wire type"));
  }
  return std::optional<Field>(f);
}

void ProtoWriter::Varint(uint32_t field, uint64_t v) {
  // The key holds the field number above three bits of wire type: field 1 gives 08 here, and field
  // 2 gives 12 in BytesField.
  AppendUvarint(out_, (static_cast<uint64_t>(field) << 3) | 0);
  // Protobuf varints are unbounded by the multiformats 9-byte rule.
  while (v >= 0x80) {
    out_.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out_.push_back(static_cast<uint8_t>(v));
}

void ProtoWriter::BytesField(uint32_t field, ByteView v) {
  AppendUvarint(out_, (static_cast<uint64_t>(field) << 3) | 2);
  AppendUvarint(out_, v.size());
  base::Append(out_, v);
}

}  // namespace ekv::libp2p
