// The one encoder of every byte string the ledger signs or hashes: length-
// prefixed items, big-endian numbers, no dependence on any transport encoding.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "ledger/money.hpp"
#include "platform/base/bytes.hpp"

namespace ekv::ledger {

class Canonical {
 public:
  Canonical() = default;

  void str(std::string_view text) { blob(base::AsBytes(text)); }
  void blob(base::ByteView bytes) {
    u64(bytes.size());
    base::Append(buf_, bytes);
  }
  void u8(uint8_t v) { buf_.push_back(v); }
  void u64(uint64_t v) {
    for (int shift = 56; shift >= 0; shift -= 8) buf_.push_back(static_cast<uint8_t>(v >> shift));
  }
  void weights(std::span<const HostWeight> list) {
    u64(list.size());
    for (const auto& w : list) {
      str(w.Address);
      u64(w.Bytes);
    }
  }

  const base::Bytes& bytes() const { return buf_; }
  base::Bytes take() && { return std::move(buf_); }

 private:
  base::Bytes buf_;
};

inline Canonical newCanonical() { return Canonical(); }

}  // namespace ekv::ledger
