// Shared helpers of the codec's tests: in-memory sources, sinks and writers.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "filecrypto/filecrypto.hpp"

namespace ekv::filecrypto::testing {

// Holds the byte values 0 to 63 in ascending order, so a shifted or truncated seed differs from
// it.
inline Bytes testSeed() {
  Bytes s(64);
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(i);
  return s;
}

// Cheap deterministic content that differs between chunks.
inline Bytes pattern(size_t n, uint32_t salt = 1) {
  Bytes b(n);
  // Adding 1 keeps salt 0 from starting the xorshift at zero, a state it would never leave.
  uint32_t x = salt * 2654435761u + 1;
  for (auto& c : b) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<uint8_t>(x);
  }
  return b;
}

// Hands out the data in reads of at most `step` bytes, like a pipe would.
inline Source bytesSource(const Bytes& data, size_t step = 1 << 20) {
  // The position is shared, so copies of the returned Source read on from one place. The data
  // itself is held by reference and must outlive them.
  auto pos = std::make_shared<size_t>(0);
  return [&data, pos, step](MutableByteView out) -> Result<size_t> {
    // Ten bytes with a step of 4 come out as 4, 4, 2 and then 0, which marks the end.
    const size_t n = std::min({out.size(), data.size() - *pos, step});
    std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(*pos), n, out.begin());
    *pos += n;
    return n;
  };
}

// A name delivered twice appears twice in order, while pieces keeps the later content. Both
// closures hold this, so the object must stay in place while they are used.
struct MemorySink {
  std::vector<std::string> order;
  std::map<std::string, Bytes> pieces;
  Sink sink() {
    return [this](const std::string& name, Bytes piece) -> Status {
      order.push_back(name);
      pieces[name] = std::move(piece);
      return base::Ok();
    };
  }
  Fetch fetch() {
    return [this](const std::string& name) -> Result<Bytes> {
      auto it = pieces.find(name);
      if (it == pieces.end()) return base::Fail("no such piece");
      // Returns a copy, so the same piece can be fetched again.
      return it->second;
    };
  }
};

// Reports the full length for each write, so callers never see a short one.
struct Collector {
  Bytes out;
  Writer writer() {
    return [this](ByteView b) -> Result<size_t> {
      base::Append(out, b);
      return b.size();
    };
  }
};

inline std::vector<std::string> shardNames(const Manifest& m) {
  std::vector<std::string> names;
  for (const auto& s : m.Shards) names.push_back(s.Hash);
  return names;
}

inline std::vector<int64_t> shardSizes(const Manifest& m) {
  std::vector<int64_t> sizes;
  for (const auto& s : m.Shards) sizes.push_back(s.Size);
  return sizes;
}

}  // namespace ekv::filecrypto::testing
