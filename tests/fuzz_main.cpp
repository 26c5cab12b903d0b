// Drives a libFuzzer-style entry point without libFuzzer: replays any files
// named on the command line, then feeds bounded random and mutated inputs so
// that CI exercises every decoder under the sanitizers.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
// Optional seeds a target may provide to start mutation from.
extern "C" __attribute__((weak)) size_t EkvFuzzSeedCount();
extern "C" __attribute__((weak)) const std::vector<uint8_t>* EkvFuzzSeed(size_t i);

int main(int argc, char** argv) {
  long iterations = 10000;
  std::vector<std::vector<uint8_t>> corpus;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--iterations") == 0 && i + 1 < argc) {
      iterations = std::strtol(argv[++i], nullptr, 10);
      continue;
    }
    std::ifstream in(argv[i], std::ios::binary);
    corpus.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  if (EkvFuzzSeedCount != nullptr) {
    for (size_t i = 0; i < EkvFuzzSeedCount(); ++i) corpus.push_back(*EkvFuzzSeed(i));
  }
  for (const auto& c : corpus) LLVMFuzzerTestOneInput(c.data(), c.size());

  std::mt19937_64 rng(0x6b657374726f77ULL);
  std::vector<uint8_t> buf;
  for (long it = 0; it < iterations; ++it) {
    if (!corpus.empty() && (it & 1)) {
      buf = corpus[rng() % corpus.size()];
      size_t edits = 1 + rng() % 8;
      for (size_t e = 0; e < edits; ++e) {
        switch (rng() % 4) {
          case 0:
            if (!buf.empty()) buf[rng() % buf.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
            break;
          case 1:
            if (!buf.empty()) buf.resize(rng() % buf.size());
            break;
          case 2:
            buf.insert(buf.begin() + (buf.empty() ? 0 : rng() % buf.size()),
                       static_cast<uint8_t>(rng()));
            break;
          default:
            if (!buf.empty()) buf[rng() % buf.size()] = static_cast<uint8_t>(rng());
        }
      }
    } else {
      buf.resize(rng() % 512);
      for (auto& b : buf) b = static_cast<uint8_t>(rng());
    }
    LLVMFuzzerTestOneInput(buf.data(), buf.size());
  }
  std::printf("fuzz: %ld inputs, no crash\n", iterations + static_cast<long>(corpus.size()));
  return 0;
}
