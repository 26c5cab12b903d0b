// Sealing throughput against `openssl speed` and AtomicWrite against the bare
// system calls it is made of, each reported as a ratio measured in one run.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "localfs/localfs.hpp"
#include "platform/crypto/crypto.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using ekv::base::Bytes;
namespace fs = std::filesystem;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::exit(1);
}

// Runs the operation once untimed, then at least once timed. The clock is checked after each
// operation, so the run overshoots min_seconds by up to one operation and divides by the time
// really taken: 1000 operations of 4 MiB in 2 s give about 2.1e9.
template <class F>
double bytesPerSecond(size_t bytes_per_op, double min_seconds, F&& op) {
  op();  // warm up
  size_t ops = 0;
  auto start = Clock::now();
  double elapsed = 0;
  do {
    op();
    ++ops;
    elapsed = seconds(Clock::now() - start);
  } while (elapsed < min_seconds);
  return static_cast<double>(ops * bytes_per_op) / elapsed;
}

// `openssl speed -mr` prints "+F:<n>:<name>:<bytes per second>" per size.
double opensslSpeed(size_t bytes, int secs) {
  std::string cmd = "openssl speed -elapsed -mr -seconds " + std::to_string(secs) + " -bytes " +
                    std::to_string(bytes) + " -evp aes-256-gcm 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) die("cannot run openssl");
  char line[512];
  double rate = 0;
  while (std::fgets(line, sizeof line, p) != nullptr) {
    if (std::strncmp(line, "+F:", 3) != 0) continue;
    // The rate is the text after the last colon, so a line ending in ":2000000000" gives 2e9.
    // Should several lines match, the last one counts.
    const char* last = std::strrchr(line, ':');
    if (last != nullptr) rate = std::strtod(last + 1, nullptr);
  }
  ::pclose(p);
  // The anchor is a divisor in the report, so a missing figure ends the run instead of printing a
  // meaningless ratio.
  if (rate <= 0) die("no figure from openssl speed");
  return rate;
}

// Sorts its own copy, leaving the caller's samples in order. For an even count it takes the upper
// middle: index 250 of 500, index 1 of 3. An empty vector isn't allowed.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void must(bool ok, const char* what) {
  if (!ok) die(what);
}

// What AtomicWrite does, without its checks: write, flush, rename, flush dir.
void bareReplace(const fs::path& dir, const fs::path& target, const Bytes& data) {
  // The temporary file sits beside the target because rename can't cross file systems.
  fs::path tmp = dir / ".bare-tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  must(fd >= 0, "open");
  // A short write counts as failure; there is no loop to write the rest.
  must(::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size()), "write");
  // Flushed before the rename, so that after a crash the target name doesn't lead to data that
  // never reached the disk.
  must(::fsync(fd) == 0, "fsync");
  must(::close(fd) == 0, "close");
  must(::rename(tmp.c_str(), target.c_str()) == 0, "rename");
  // The rename changes the directory, so the directory needs its own fsync for the new name to be
  // durable.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  must(dfd >= 0, "open dir");
  must(::fsync(dfd) == 0, "fsync dir");
  ::close(dfd);
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::current_path() / "localfs-bench-tmp";
  const size_t kBig = size_t{4} << 20;
  const int kSecs = 2;

  Bytes key(64, 7), plaintext(kBig, 0x5a);
  // Sealed once outside the timing; the Open rounds below read this result and must pass the same
  // key and label.
  auto sealed = ekv::localfs::Seal(key, plaintext, "catalog");
  must(sealed.has_value(), "seal");

  auto gcm = ekv::crypto::AesGcm::New(Bytes(32, 1));
  must(gcm.has_value(), "aes-gcm");
  // The 16 extra bytes hold the GCM authentication tag.
  Bytes out(kBig + 16), nonce(12, 3);
  // Rounds alternate with the anchor; each figure is the median over rounds.
  std::vector<double> anchor_r, seal_r, open_r, raw_r;
  for (int round = 0; round < 3; ++round) {
    anchor_r.push_back(opensslSpeed(kBig, kSecs));
    seal_r.push_back(bytesPerSecond(kBig, kSecs, [&] {
      auto r = ekv::localfs::Seal(key, plaintext, "catalog");
      must(r.has_value(), "seal");
    }));
    open_r.push_back(bytesPerSecond(kBig, kSecs, [&] {
      auto r = ekv::localfs::Open(key, *sealed, "catalog");
      must(r.has_value(), "open");
    }));
    // Writes into a buffer allocated beforehand, so comparing it with the Seal figure shows what
    // Seal costs beyond the bare cipher.
    raw_r.push_back(bytesPerSecond(kBig, kSecs, [&] {
      must(gcm->SealInto(nonce, plaintext, {}, out).has_value(), "seal into");
    }));
  }
  double anchor = median(anchor_r), seal = median(seal_r), open = median(open_r),
         raw = median(raw_r);

  // Interleaved so that both sides see the same disk weather.
  must(ekv::localfs::PrivateDir(dir).has_value(), "bench dir");
  Bytes small(4096, 0x33);
  // Each side replaces a file of its own in the same directory, so from the second round on both
  // renames land on an existing file.
  fs::path a = dir / "atomic.bin", b = dir / "bare.bin";
  std::vector<double> atomic_us, bare_us;
  const int kRounds = 500;
  for (int i = 0; i < kRounds; ++i) {
    auto t0 = Clock::now();
    must(ekv::localfs::AtomicWrite(a, small).has_value(), "atomic write");
    // One reading ends the first interval and starts the second, so the two timings touch without
    // a gap.
    auto t1 = Clock::now();
    bareReplace(dir, b, small);
    auto t2 = Clock::now();
    atomic_us.push_back(seconds(t1 - t0) * 1e6);
    bare_us.push_back(seconds(t2 - t1) * 1e6);
  }
  // With an error code a failed cleanup doesn't throw, and the results are still printed.
  std::error_code ec;
  fs::remove_all(dir, ec);

  // Rates are in decimal megabytes, although the buffers are sized in binary units.
  auto mbs = [](double bps) { return bps / 1e6; };
  std::printf("| Measurement | Figure | Anchor (same run) | Ratio |\n");
  std::printf("|---|---|---|---|\n");
  std::printf(
      "| Seal, 4 MiB plaintext | %.0f MB/s | openssl speed -evp aes-256-gcm, 4 MiB: %.0f MB/s "
      "| %.2f |\n",
      mbs(seal), mbs(anchor), seal / anchor);
  std::printf("| Open, 4 MiB plaintext | %.0f MB/s | same | %.2f |\n", mbs(open), open / anchor);
  std::printf("| crypto::AesGcm::SealInto, 4 MiB | %.0f MB/s | same | %.2f |\n", mbs(raw),
              raw / anchor);
  double am = median(atomic_us), bm = median(bare_us);
  std::printf(
      "| AtomicWrite, 4 KiB (median of %d) | %.0f us | write+fsync+rename+dir fsync: %.0f us "
      "| %.2f |\n",
      kRounds, am, bm, am / bm);
  return 0;
}
