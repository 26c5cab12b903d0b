// Manifest JSON of any shape: decoding, validation and, once such a manifest
// is authenticated, decryption must fail cleanly or succeed, never crash.
#include <cstdint>
#include <string_view>
#include <vector>

#include "filecrypto/internal.hpp"

using namespace ekv;
using namespace ekv::filecrypto;

namespace {

// 64 bytes because derived refuses any other seed length; with a shorter one no input would get
// past authenticate.
const Bytes& seed() {
  static const Bytes s(64, 3);
  return s;
}

// One starting input per layout: two puzzle pieces (7 + 16 and 6 + 16 bytes), the same file with
// parity for three hosts, and an empty version 2 file with one 16-byte piece. Authentication stays
// empty, as the target fills it in.
std::vector<std::vector<uint8_t>> seeds() {
  const std::string_view texts[] = {
      R"({"version":3,"id":"c8c9cacbcccdcecfd0d1d2d3d4d5d6d7","name":"a","size":13,"salt":"6465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f80818283","sha256":"68e656b251e67e8358bef8483ab0d51c6619f3e7a1a9f0e75838d41ff368f728","shards":[{"hash":"c51c028b5002143a0bf8bebeb07272e0a270d21f8543e5ad4aa911f291d8d932","size":23},{"hash":"89d48768b6079dbd939b0b04ed38b54154e8c3dc1b370c8fcf1135f00f9804d8","size":22}],"authentication":""})",
      R"({"recovery_hosts":3,"version":3,"id":"c8c9cacbcccdcecfd0d1d2d3d4d5d6d7","name":"b","size":13,"salt":"6465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f80818283","sha256":"68e656b251e67e8358bef8483ab0d51c6619f3e7a1a9f0e75838d41ff368f728","shards":[{"hash":"c51c028b5002143a0bf8bebeb07272e0a270d21f8543e5ad4aa911f291d8d932","size":23},{"hash":"89d48768b6079dbd939b0b04ed38b54154e8c3dc1b370c8fcf1135f00f9804d8","size":22},{"hash":"338e4a3634c2cd9c3c8c5fe80ee05e586ebc6251a99835527dfa9c95c19c4a31","size":23}],"authentication":""})",
      R"({"version":2,"id":"00000000000000000000000000000000","name":"c","size":0,"salt":"0000000000000000000000000000000000000000000000000000000000000000","sha256":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855","shards":[{"hash":"0000000000000000000000000000000000000000000000000000000000000000","size":16}],"authentication":""})",
  };
  std::vector<std::vector<uint8_t>> out;
  for (auto t : texts) out.emplace_back(t.begin(), t.end());
  return out;
}

}  // namespace

extern "C" size_t EkvFuzzSeedCount() { return seeds().size(); }
// The static list keeps the returned pointer valid after the call. The index is not checked and
// must be below EkvFuzzSeedCount().
extern "C" const std::vector<uint8_t>* EkvFuzzSeed(size_t i) {
  static const auto all = seeds();
  return &all[i];
}

// The first Validate result is dropped on purpose: that call only has to survive a manifest whose
// HMAC is still unset or wrong.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = decodeManifest(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!m) return 0;
  (void)Validate(seed(), *m);
  // Only manifests whose shape passes can be authenticated (the HMAC needs a
  // valid salt); decrypting them exercises the piece and stripe arithmetic.
  if (!authenticate(seed(), *m) || !Validate(seed(), *m)) return 0;
  // Every requested piece is answered with the same first 64 input bytes or fewer, so decryption
  // mostly meets pieces that do not match their shard.
  const Bytes piece(data, data + std::min<size_t>(size, 64));
  // Reports every byte as taken and keeps none, so the writer is not what stops decryption.
  const Writer discard = [](ByteView b) -> Result<size_t> { return b.size(); };
  (void)Decrypt(
      seed(), *m, [&](const std::string&) -> Result<Bytes> { return piece; }, discard);
  return 0;
}
