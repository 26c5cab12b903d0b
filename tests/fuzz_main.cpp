// The harness around every fuzz driver (cmake/fuzz_drivers.txt).
// Without libFuzzer it is the driver's main: it replays the files and folders
// named on the command line and the driver's seeds, then feeds bounded random
// and mutated inputs, so that CI exercises every decoder under the sanitizers.
// With libFuzzer (EKV_LIBFUZZER) it only hands the driver's seeds to
// libFuzzer's first corpus folder (scripts/fuzz).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
// Optional seeds a target may provide to start mutation from.
extern "C" __attribute__((weak)) size_t EkvFuzzSeedCount();
extern "C" __attribute__((weak)) const std::vector<uint8_t>* EkvFuzzSeed(size_t i);

#ifdef EKV_LIBFUZZER

// libFuzzer calls this once, before it reads its corpus folders: with
// EKV_FUZZ_SEED_DIR set the seeds are written there first. In this process, as
// a driver may build a seed that differs from run to run (a fresh nonce).
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* dir = std::getenv("EKV_FUZZ_SEED_DIR");
  if (dir == nullptr) return 0;
  size_t n = EkvFuzzSeedCount != nullptr ? EkvFuzzSeedCount() : 0;
  for (size_t i = 0; i < n; ++i) {
    const std::vector<uint8_t>& seed = *EkvFuzzSeed(i);
    std::ofstream out(std::string(dir) + "/seed-" + std::to_string(i), std::ios::binary);
    out.write(reinterpret_cast<const char*>(seed.data()),
              static_cast<std::streamsize>(seed.size()));
    if (!out) {
      std::fprintf(stderr, "fuzz: cannot write seeds into %s\n", dir);
      std::exit(1);
    }
  }
  return 0;
}

#else

namespace {

std::vector<uint8_t> readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char** argv) {
  long iterations = 10000;
  std::vector<std::vector<uint8_t>> corpus;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--iterations") == 0 && i + 1 < argc) {
      iterations = std::strtol(argv[++i], nullptr, 10);
      continue;
    }
    std::error_code ec;
    std::filesystem::path path(argv[i]);
    if (std::filesystem::is_directory(path, ec)) {
      // Sorted, so a failing run replays in the same order.
      std::vector<std::filesystem::path> files;
      for (const auto& entry : std::filesystem::directory_iterator(path)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
      }
      std::sort(files.begin(), files.end());
      for (const auto& f : files) corpus.push_back(readFile(f));
    } else if (std::filesystem::exists(path, ec)) {
      corpus.push_back(readFile(path));
    }
    // A driver without a kept corpus yet names a folder that does not exist.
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

#endif
