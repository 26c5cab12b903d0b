// Point decoding of outside bytes: never crashes, and whatever decodes is a valid
// subgroup point whose encoding is exactly the input (one encoding per point).
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/bls12381/bls12381.hpp"

using namespace ekv::bls12381;

namespace {
std::vector<std::vector<uint8_t>> Seeds() {
  std::vector<std::vector<uint8_t>> s;
  auto g1 = Compress(G1Generator());
  auto g2 = Compress(G2Generator());
  auto i1 = Compress(G1Identity());
  auto i2 = Compress(G2Identity());
  s.emplace_back(g1.begin(), g1.end());
  s.emplace_back(g2.begin(), g2.end());
  s.emplace_back(i1.begin(), i1.end());
  s.emplace_back(i2.begin(), i2.end());
  return s;
}
// The function-local static builds the list once, on first use, so the pointers that EkvFuzzSeed
// hands out stay valid across calls.
const std::vector<std::vector<uint8_t>>& SeedList() {
  static const auto seeds = Seeds();
  return seeds;
}
// Re-encoding is what proves uniqueness: if two byte strings decoded to one point, at most one
// could equal what Compress returns, and the other would abort. The caller must have seen p
// succeed, since it is dereferenced here.
template <class P, size_t N>
void Check(const ekv::base::Result<P>& p, const std::array<uint8_t, N>& again, const uint8_t* in) {
  if (!IsOnCurve(*p) || !InSubgroup(*p) || std::memcmp(again.data(), in, N) != 0) std::abort();
}
}  // namespace

extern "C" size_t EkvFuzzSeedCount() { return SeedList().size(); }
extern "C" const std::vector<uint8_t>* EkvFuzzSeed(size_t i) { return &SeedList()[i]; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ekv::base::ByteView in(data, size);
  auto p1 = DecompressG1(in);
  auto p2 = DecompressG2(in);
  if (p1) {
    // The length check comes first because Check reads 48 bytes from data.
    if (size != 48) std::abort();
    Check(p1, Compress(*p1), data);
  }
  if (p2) {
    if (size != 96) std::abort();
    Check(p2, Compress(*p2), data);
  }
  return 0;
}
