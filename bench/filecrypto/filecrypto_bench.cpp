// By-hand benchmark of file encryption and recovery coding; every figure is
// reported as a ratio against an anchor measured in the same run.
//
//   cmake --preset release && cmake --build --preset release --target ekv_filecrypto_bench
//   build/release/bench/filecrypto/ekv_filecrypto_bench [MiB=1024]
#include <isa-l/erasure_code.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "filecrypto/filecrypto.hpp"
#include "filecrypto/gf.hpp"
#include "platform/base/pool.hpp"

using namespace ekv;
using namespace ekv::filecrypto;

namespace {

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// MB/s of an `openssl speed` line for 16 KiB blocks ("1000s of bytes" units).
double opensslSpeedOnce(const char* algorithm) {
  const std::string cmd = std::string("openssl speed -evp ") + algorithm +
                          " -bytes 16384 -seconds 2 2>/dev/null | tail -1";
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return 0;
  char line[512] = {};
  const bool got = fgets(line, sizeof line, f) != nullptr;
  pclose(f);
  if (!got) return 0;
  std::string s(line);
  const size_t k = s.rfind('k');
  const size_t start = s.find_last_of(' ', k);
  if (k == std::string::npos || start == std::string::npos) return 0;
  return std::atof(s.substr(start + 1, k - start - 1).c_str()) / 1000.0;
}

// Best of three, like the measurements it anchors.
double opensslSpeed(const char* algorithm) {
  double best = 0;
  for (int run = 0; run < 3; ++run) best = std::max(best, opensslSpeedOnce(algorithm));
  return best;
}

Bytes pattern(size_t n) {
  Bytes b(n);
  uint32_t x = 12345;
  for (auto& c : b) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<uint8_t>(x);
  }
  return b;
}

// Best of three runs, MB/s.
// hosts 0: plain layout; otherwise the recovery layout over that many hosts.
double encryptRate(uint64_t total, int workers, const Bytes& block, int hosts = 0) {
  Bytes seed(64, 7);
  double best = 0;
  for (int run = 0; run < 3; ++run) {
    uint64_t left = total;
    size_t pos = 0;
    const Source source = [&](MutableByteView out) -> Result<size_t> {
      const size_t n =
          static_cast<size_t>(std::min<uint64_t>({out.size(), left, block.size() - pos}));
      std::copy_n(block.begin() + static_cast<std::ptrdiff_t>(pos), n, out.begin());
      pos = (pos + n) % block.size();
      left -= n;
      return n;
    };
    const Sink sink = [](const std::string&, Bytes) -> Status { return base::Ok(); };
    const auto t0 = std::chrono::steady_clock::now();
    auto m = hosts == 0 ? Encrypt(seed, "bench.bin", source, sink, {workers})
                        : EncryptRecovery(seed, "bench.bin", source, static_cast<int64_t>(total),
                                          hosts, sink, {workers});
    const double s = seconds(std::chrono::steady_clock::now() - t0);
    if (!m) {
      std::fprintf(stderr, "encrypt: %s\n", m.error().what());
      std::exit(1);
    }
    best = std::max(best, static_cast<double>(total) / s / 1e6);
  }
  return best;
}

// Parity of `stripes` stripes of k pieces: our coder against ISA-L called
// directly on the same buffers (tables built once, as a raw caller would).
// ragged: the last data piece is one byte short, as in most stripes of a file.
void codingRatio(int k, int p, size_t piece, int stripes, bool ragged = false) {
  std::vector<Bytes> data(static_cast<size_t>(k)), parity(static_cast<size_t>(p), Bytes(piece));
  for (int c = 0; c < k; ++c) {
    data[c] = pattern(piece);
    data[c][0] ^= static_cast<uint8_t>(c);
  }
  const std::vector<uint8_t> matrix = parityMatrix(k, p);
  std::vector<uint8_t> coeffs = matrix, tbls(32 * matrix.size());
  ec_init_tables(k, p, coeffs.data(), tbls.data());
  std::vector<uint8_t*> src, dst;
  for (auto& d : data) src.push_back(d.data());
  for (auto& q : parity) dst.push_back(q.data());
  std::vector<ByteView> in(data.begin(), data.end());
  if (ragged) in.back() = in.back().first(piece - 1);
  std::vector<MutableByteView> out(parity.begin(), parity.end());

  double raw = 1e9, ours = 1e9;
  for (int round = 0; round < 5; ++round) {
    auto t0 = std::chrono::steady_clock::now();
    for (int s = 0; s < stripes; ++s) {
      ec_encode_data(static_cast<int>(piece), k, p, tbls.data(), src.data(), dst.data());
    }
    raw = std::min(raw, seconds(std::chrono::steady_clock::now() - t0));
    t0 = std::chrono::steady_clock::now();
    for (int s = 0; s < stripes; ++s) combine(matrix, in, out);
    ours = std::min(ours, seconds(std::chrono::steady_clock::now() - t0));
  }
  const double mb = static_cast<double>(piece) * k * stripes / 1e6;
  std::printf(
      "| recovery parity k=%d p=%d, %zu-byte pieces%s | %.0f MB/s | ISA-L ec_encode_data %.0f "
      "MB/s | %.3f |\n",
      k, p, piece, ragged ? ", last one byte short" : "", mb / ours, mb / raw, raw / ours);
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const uint64_t total = mib << 20;
  const double aes = opensslSpeed("aes-256-gcm");
  const double sha = opensslSpeed("sha256");
  const double anchor = 1.0 / (1.0 / aes + 1.0 / sha);
  // The format hashes every byte twice: the whole-file digest of the
  // plaintext and each piece's name over its ciphertext.
  const double format_limit = 1.0 / (1.0 / aes + 2.0 / sha);
  std::printf(
      "openssl speed (16 KiB blocks): aes-256-gcm %.0f MB/s, sha256 %.0f MB/s, "
      "one-core anchor 1/(1/aes+1/sha) = %.0f MB/s, one-core limit of the format "
      "1/(1/aes+2/sha) = %.0f MB/s\n\n",
      aes, sha, anchor, format_limit);
  std::printf("| measurement | rate | anchor | ratio |\n|---|---|---|---|\n");
  const Bytes block = pattern(64 << 20);
  const auto cores = static_cast<unsigned>(base::UsableCores());
  double one = 0;
  for (unsigned w : {1u, 2u, 4u, 8u, cores}) {
    if (w > cores && w != 1) continue;
    const double rate = encryptRate(total, static_cast<int>(w), block);
    if (w == 1) one = rate;
    std::printf(
        "| encrypt %llu MiB plain, %u worker%s | %.0f MB/s | %.0f MB/s one-core | %.2f "
        "(%.2f of the format's limit; x%.2f of 1 worker) |\n",
        static_cast<unsigned long long>(mib), w, w == 1 ? "" : "s", rate, anchor, rate / anchor,
        rate / format_limit, rate / one);
    if (w == cores) break;
  }
  {
    // What a caller gets without asking: the process's worker pool.
    const double rate = encryptRate(total, EncryptOptions{}.workers, block);
    std::printf(
        "| encrypt %llu MiB plain, default options (worker pool) | %.0f MB/s | %.0f MB/s one-core "
        "| %.2f (%.2f of the format's limit; x%.2f of 1 worker) |\n",
        static_cast<unsigned long long>(mib), rate, anchor, rate / anchor, rate / format_limit,
        rate / one);
  }
  // The coder inside the whole upload path: recovery against plain layout.
  const uint64_t coded = std::min<uint64_t>(total, 2'900'000'000ULL);
  for (int w : {1, 4}) {
    const double plain = encryptRate(coded, w, block);
    const double recovery = encryptRate(coded, w, block, 10);
    std::printf(
        "| encrypt %llu MiB recovery layout, 10 hosts, %d worker%s | %.0f MB/s | %.0f MB/s plain "
        "layout, same workers | %.2f |\n",
        static_cast<unsigned long long>(coded >> 20), w, w == 1 ? "" : "s", recovery, plain,
        recovery / plain);
  }
  codingRatio(7, 3, 4'194'304, 16);
  codingRatio(7, 3, 4'194'304, 16, true);
  codingRatio(2, 1, 4'194'304, 48);
  codingRatio(4, 2, 65'536, 2000);
  return 0;
}
