// Sealed files come from disk, where anything may have changed them: Open must
// refuse every altered input with one of its own failures.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "localfs/localfs.hpp"

namespace {

const std::vector<uint8_t>& key() {
  static const std::vector<uint8_t> k(64, 0x42);
  return k;
}

const std::vector<uint8_t>& seed() {
  static const std::vector<uint8_t> s = [] {
    auto sealed = ekv::localfs::Seal(key(), ekv::base::AsBytes("catalog record"), "catalog");
    if (!sealed) std::abort();
    return *sealed;
  }();
  return s;
}

}  // namespace

extern "C" size_t EkvFuzzSeedCount() { return 1; }
extern "C" const std::vector<uint8_t>* EkvFuzzSeed(size_t) { return &seed(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ekv::base::ByteView in(data, size);
  auto opened = ekv::localfs::Open(key(), in, "catalog");
  if (opened) {
    if (!std::equal(in.begin(), in.end(), seed().begin(), seed().end())) {
      std::fprintf(stderr, "an altered sealed file opened\n");
      std::abort();
    }
    return 0;
  }
  const auto& e = opened.error();
  if (!e.Is(ekv::localfs::ErrInvalidSealedFile) && !e.Is(ekv::localfs::ErrSealedAuth)) {
    std::fprintf(stderr, "unexpected failure: %s\n", e.Message().c_str());
    std::abort();
  }
  return 0;
}
