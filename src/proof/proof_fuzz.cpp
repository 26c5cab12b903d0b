// Proofs arrive from hosts: decoding must never crash, what it accepts must
// encode again to a proof that decodes the same, and checking it against any
// root must only ever answer.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "proof/proof.hpp"

namespace {
const std::string kRoot = [] {
  std::vector<uint8_t> data(4097);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 31 + 17);
  return ekv::proof::MerkleRoot(data);
}();
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto p = ekv::proof::DecodeProof(in);
  if (!p) return 0;
  auto text = ekv::proof::EncodeProof(*p);
  if (!text) std::abort();
  auto back = ekv::proof::DecodeProof(*text);
  if (!back || !(*back == *p)) std::abort();
  (void)ekv::proof::Verify(kRoot, *p);
  if (p->Siblings && !p->Siblings->empty()) (void)ekv::proof::Verify(p->Siblings->front(), *p);
  return 0;
}

namespace {
const std::vector<std::vector<uint8_t>> kSeeds = [] {
  std::vector<std::vector<uint8_t>> s;
  for (
      std::string_view t : {
          R"({"index":0,"leaf":"EQ==","siblings":[],"totalLeaves":1,"totalBytes":1})",
          R"({"index":1,"leaf":"7w==","siblings":["862c6c7698b1600872e89aeac92968380570f09beeab3f74f7ea9b88b7ac71fe"],"totalLeaves":2,"totalBytes":4097})",
          R"({"index":0,"leaf":null,"siblings":null,"totalLeaves":0,"totalBytes":0})",
      }) {
    s.emplace_back(t.begin(), t.end());
  }
  return s;
}();
}  // namespace

extern "C" size_t EkvFuzzSeedCount() { return kSeeds.size(); }
extern "C" const std::vector<uint8_t>* EkvFuzzSeed(size_t i) { return &kSeeds[i]; }
