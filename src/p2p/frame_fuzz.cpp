// Node frames and the shard protocol's request and reply records on arbitrary
// bytes: no crash, and whatever decodes encodes to a frame that decodes the same.
#include <cstdlib>
#include <string>

#include "p2p/frame.hpp"

namespace {

using namespace ekv;

// Aborts in every build, unlike assert, which NDEBUG removes.
void check(bool ok) {
  if (!ok) std::abort();
}

// The caller supplies the comparison, so a record type needs no operator== of its own.
template <class T, class Eq>
void roundTrip(base::ByteView body, Eq same) {
  T v;
  if (!p2p::decodeFrame(body, v)) return;
  auto frame = p2p::encodeFrame(v);
  // The encoder chooses its own spelling, so a value can come out longer than the body it was read
  // from. Passing the frame limit is the one failure allowed here.
  if (!frame) {
    check(frame.error().Is(p2p::ErrFrameSize));
    return;
  }
  T again;
  check(bool(p2p::decodeFrame(base::ByteView(*frame).subspan(4), again)));
  check(same(v, again));
}

}  // namespace

extern "C" size_t EkvFuzzSeedCount() { return 4; }

// Built once on first use and kept, so the returned pointers stay valid. The index must be below
// EkvFuzzSeedCount.
extern "C" const std::vector<uint8_t>* EkvFuzzSeed(size_t i) {
  static const std::vector<std::vector<uint8_t>> seeds = [] {
    const std::string h(64, 'a');
    std::vector<std::string> texts = {
        R"({"version":2,"op":"put","hash":")" + h + R"(","size":5,"lease_id":")" + h + "\"}",
        R"({"version":2,"op":"proofs","hash":")" + h + R"(","size":2})",
        "[1,2,3]",
        R"({"ok":true,"hash":")" + h +
            R"(","proof":{"index":0,"leaf":"AA==","siblings":[],"totalLeaves":1,"totalBytes":1}})",
    };
    std::vector<std::vector<uint8_t>> out;
    for (const auto& t : texts) {
      // Seeds carry a real frame header: the 7 bytes of "[1,2,3]" become 0, 0, 0, 7 and the text.
      std::vector<uint8_t> f{0, 0, static_cast<uint8_t>(t.size() >> 8),
                             static_cast<uint8_t>(t.size())};
      f.insert(f.end(), t.begin(), t.end());
      out.push_back(std::move(f));
    }
    return out;
  }();
  return &seeds[i];
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const uint32_t n = (uint32_t{data[0]} << 24) | (uint32_t{data[1]} << 16) |
                     (uint32_t{data[2]} << 8) | uint32_t{data[3]};
  // The size check above keeps size - 4 from wrapping. Bytes after the announced length are
  // ignored.
  if (n == 0 || n > p2p::kMaxFrame || n > size - 4) return 0;
  base::ByteView body(data + 4, n);
  roundTrip<p2p::shardRequest>(body, [](const auto& a, const auto& b) {
    return a.Version == b.Version && a.Op == b.Op && a.Hash == b.Hash && a.Size == b.Size &&
           a.Index == b.Index && a.LeaseID == b.LeaseID;
  });
  roundTrip<p2p::shardResponse>(body, [](const auto& a, const auto& b) {
    return a.OK == b.OK && a.Error == b.Error && a.Hash == b.Hash && a.Size == b.Size &&
           a.Storage == b.Storage && a.Proof == b.Proof;
  });
  // A bare list takes the codec through a value that is not an object.
  roundTrip<std::vector<uint32_t>>(body, [](const auto& a, const auto& b) { return a == b; });
  return 0;
}
