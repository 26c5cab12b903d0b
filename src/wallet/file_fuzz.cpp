// Wallet files come from disk, where anything may have changed them. The last
// byte picks the mode. Mode 0: the rest is a whole file, which must not open unless it is the seed.
// Mode 1: the rest is a payload sealed correctly, so decoding runs; whatever
// opens must save and load again as the same wallet.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "wallet/internal.hpp"
#include "wallet/payload.hpp"
#include "wallet/wallet.hpp"

namespace {

using namespace ekv::wallet;

constexpr std::string_view kPassword = "fuzzing password";
// The least Argon2id allows, so each input costs little.
const internal::FileKdf kCheap{1, 8, 1};

const std::string kPayload =
    R"({"version":2,"mnemonic":"abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about","passphrase":"caf\u00e9"})";

const std::vector<uint8_t>& sealedSeed() {
  static const std::vector<uint8_t> s = [] {
    auto f = internal::SealFile(kPayload, kPassword, kCheap);
    if (!f) std::abort();
    std::vector<uint8_t> v = std::move(*f);
    v.push_back(0);
    return v;
  }();
  return s;
}

const std::vector<std::vector<uint8_t>>& seeds() {
  static const std::vector<std::vector<uint8_t>> s = [] {
    std::vector<std::vector<uint8_t>> out{sealedSeed()};
    std::vector<uint8_t> payload(kPayload.begin(), kPayload.end());
    payload.push_back(1);
    out.push_back(std::move(payload));
    return out;
  }();
  return s;
}

// A private folder removed at exit.
const std::string& scratch() {
  static const struct Scratch {
    std::string dir;
    Scratch() {
      dir = (std::filesystem::temp_directory_path() / "ekv-wallet-fuzz-XXXXXX").string();
      if (::mkdtemp(dir.data()) == nullptr) std::abort();
    }
    ~Scratch() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } s;
  return s.dir;
}

void roundTrip(const Wallet& w) {
  const std::string path = scratch() + "/wallet.enc";
  std::filesystem::remove(path);
  if (auto s = internal::SaveWithKdf(w, path, kPassword, kCheap); !s) {
    // Only what Load could never open may be refused.
    if (!s.error().Is(ErrInputTooLong) && !s.error().Is(ErrInputEncoding)) {
      std::fprintf(stderr, "save failed: %s\n", s.error().Message().c_str());
      std::abort();
    }
    return;
  }
  auto back = internal::LoadWithKdf(path, kPassword, kCheap);
  if (!back || back->Address() != w.Address() || back->Mnemonic() != w.Mnemonic()) {
    std::fprintf(stderr, "a saved wallet came back different\n");
    std::abort();
  }
}

}  // namespace

extern "C" size_t EkvFuzzSeedCount() { return seeds().size(); }
extern "C" const std::vector<uint8_t>* EkvFuzzSeed(size_t i) { return &seeds()[i]; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const ekv::base::ByteView rest(data, size - 1);
  if (data[size - 1] % 2 == 0) {
    auto w = internal::OpenFile(rest, kPassword, kCheap);
    if (w && !std::equal(rest.begin(), rest.end(), sealedSeed().begin(), sealedSeed().end() - 1)) {
      std::fprintf(stderr, "an altered wallet file opened\n");
      std::abort();
    }
    return 0;
  }
  auto sealed = internal::SealFile(ekv::base::AsText(rest), kPassword, kCheap);
  if (!sealed) std::abort();
  auto w = internal::OpenFile(*sealed, kPassword, kCheap);
  if (w) roundTrip(*w);
  return 0;
}
