// Vault throughput against dd on the same file system, in the same run:
//   ekv_vault_bench [--dir DIR] [--pieces N] [--rounds R] [--fill-bytes B] [--slots a,b,c]
// Needs dd on PATH and about max(N * 4 MiB * 2, 2 * B) bytes free in DIR.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "storage/vault.hpp"

namespace {

using namespace ekv::storage;
using Clock = std::chrono::steady_clock;

double Since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Wall time of one shell command, the start of the shell included. A non-zero exit ends the whole
// benchmark, so a failed dd cannot pass for a fast one.
double TimeShell(const std::string& cmd) {
  auto t = Clock::now();
  if (std::system((cmd + " 2>/dev/null").c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", cmd.c_str());
    std::exit(1);
  }
  return Since(t);
}

void Die(const ekv::base::Error& e) {
  std::fprintf(stderr, "%s\n", e.Message().c_str());
  std::exit(1);
}

// Sorts its own copy, so the caller's order stays. v must not be empty. An even count gives the
// upper of the two middle values: 1, 2, 3, 4 picks index 2, which is 3.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Storing whole 4 MiB pieces, each flushed, against dd writing 4 MiB blocks
// with O_DSYNC into an already allocated file; rounds alternate so that both
// see the same disk weather. The hashing alone is timed as well, since every
// store names its piece by SHA-256.
void BenchStore(const std::string& dir, int pieces, int rounds) {
  // The fixed seed gives the same pieces on each run, and filling happens before any clock starts.
  std::mt19937_64 rng(1);
  std::vector<ekv::base::Bytes> data(pieces, ekv::base::Bytes(kMaxShard));
  for (auto& d : data) {
    for (size_t i = 0; i < d.size(); i += 8) {
      uint64_t x = rng();
      std::memcpy(&d[i], &x, 8);
    }
  }
  const std::string path = dir + "/bench-store.dat";
  const std::string target = dir + "/bench-dd-store.bin";
  std::vector<double> vault_s, parallel_s, dd_s, hash_s;
  for (int round = 0; round < rounds; ++round) {
    std::filesystem::remove(path);
    // The offset of slot number pieces is the end of the slot before it, so the file has room for
    // slots 0 to pieces - 1. Creating it stays outside the timed part.
    auto v = Deroz::Create(path, SlotOffset(pieces));
    if (!v) Die(v.error());
    auto t = Clock::now();
    for (const auto& d : data) {
      auto r = (*v)->Put(d);
      if (!r) Die(r.error());
    }
    vault_s.push_back(Since(t));
    (void)(*v)->Close();
    std::filesystem::remove(path);

    // The same pieces from four callers at once: naming runs outside the lock.
    v = Deroz::Create(path, SlotOffset(pieces));
    if (!v) Die(v.error());
    t = Clock::now();
    std::vector<std::thread> callers;
    for (int c = 0; c < 4; ++c) {
      callers.emplace_back([&, c] {
        // Caller c takes pieces c, c + 4, c + 8 and so on, so no piece is stored twice. With 64
        // pieces each caller stores 16.
        for (int i = c; i < pieces; i += 4) {
          auto r = (*v)->Put(data[i]);
          if (!r) Die(r.error());
        }
      });
    }
    // The callers use v and data by reference, so they must be joined before the vault is closed,
    // and before the time is taken for it to cover them all.
    for (auto& th : callers) th.join();
    parallel_s.push_back(Since(t));
    (void)(*v)->Close();
    std::filesystem::remove(path);

    // This untimed run allocates the file. The timed one needs conv=notrunc, or dd would cut the
    // file to nothing first and pay for allocation again.
    TimeShell("dd if=/dev/zero of=" + target + " bs=4M count=" + std::to_string(pieces) +
              " conv=fsync");
    dd_s.push_back(TimeShell("dd if=/dev/zero of=" + target + " bs=4M count=" +
                             std::to_string(pieces) + " oflag=dsync conv=notrunc"));
    std::filesystem::remove(target);

    t = Clock::now();
    // Folding a byte of each digest into a value that is tested below keeps the compiler from
    // dropping the hashing as unused.
    uint8_t sink = 0;
    for (const auto& d : data) sink ^= ekv::crypto::Sha256(d)[0];
    hash_s.push_back(Since(t));
    if (sink == 0x5a) std::printf(" ");
  }
  // A piece counts as 4 MiB, so 64 pieces are 256 MiB. The last column divides times, not speeds:
  // above 1 means slower than dd.
  const double mib = pieces * 4.0, v = Median(vault_s), d = Median(dd_s), h = Median(hash_s);
  std::printf(
      "| store %d x 4 MiB pieces (median of %d) | %.3f s (%.0f MiB/s) | dd bs=4M "
      "oflag=dsync %.3f s (%.0f MiB/s) | %.2f |\n",
      pieces, rounds, v, mib / v, d, mib / d, v / d);
  const double p = Median(parallel_s);
  std::printf("| store, 4 concurrent callers | %.3f s (%.0f MiB/s) | same dd | %.2f |\n", p,
              mib / p, p / d);
  std::printf("| SHA-256 naming alone, one thread | %.3f s (%.0f MiB/s) | | %.2f |\n", h, mib / h,
              h / d);
}

void BenchFill(const std::string& dir, int64_t bytes, int rounds) {
  const std::string path = dir + "/bench-fill.dat";
  const std::string target = dir + "/bench-dd-fill.bin";
  std::vector<double> vault_s, dd_s;
  for (int round = 0; round < rounds; ++round) {
    std::filesystem::remove(path);
    auto t = Clock::now();
    auto v = Deroz::Create(path, bytes);
    if (!v) Die(v.error());
    vault_s.push_back(Since(t));
    (void)(*v)->Close();
    std::filesystem::remove(path);

    // iflag=count_bytes makes count a number of bytes rather than blocks, so dd writes exactly the
    // vault's size even when that is no multiple of 1 MiB, as with the default 10000000000.
    // conv=fsync puts the flush inside the measured time.
    dd_s.push_back(TimeShell("dd if=/dev/zero of=" + target + " bs=1M count=" +
                             std::to_string(bytes) + " iflag=count_bytes conv=fsync"));
    std::filesystem::remove(target);
  }
  // Decimal megabytes here, unlike the MiB of the store rows: 10000000000 bytes are 10000 MB.
  const double mb = bytes / 1e6, v = Median(vault_s), d = Median(dd_s);
  std::printf(
      "| create (zero-fill) %.1f GB (median of %d) | %.2f s (%.0f MB/s) | dd bs=1M zeros + "
      "fsync %.2f s (%.0f MB/s) | %.2f |\n",
      bytes / 1e9, rounds, v, mb / v, d, mb / d, v / d);
}

// A vault of the given slot count with a shard record in every slot; the
// data areas stay holes, since opening never reads them.
void BenchOpen(const std::string& dir, int64_t slots) {
  const std::string path = dir + "/bench-open.dat";
  std::filesystem::remove(path);
  {
    auto fs = OsFileSystem();
    auto f = fs->Create(path);
    if (!f) Die(f.error());
    const int64_t capacity = SlotOffset(slots);
    // Growing the empty file by truncation sets its full size without writing the data areas. Only
    // the header and one record per slot are written after it.
    if (auto st = (*f)->Truncate(capacity); !st) Die(st.error());
    HeaderBytes h = capacityHeader(capacity);
    if (auto st = (*f)->WriteAt(0, h); !st) Die(st.error());
    for (int64_t s = 0; s < slots; ++s) {
      Record r;
      r.generation = 1;
      r.active = true;
      r.length = 4096;
      uint64_t seed = static_cast<uint64_t>(s);
      // Hashing the slot number gives each slot a different name, so the shard count checked after
      // opening can equal the slot count.
      r.hash = ekv::crypto::Sha256(ekv::base::ByteView(reinterpret_cast<uint8_t*>(&seed), 8));
      RecordBytes b = encodeRecord(r);
      if (auto st = (*f)->WriteAt(SlotOffset(s), b); !st) Die(st.error());
    }
    (void)(*f)->Flush();
  }
  // Keeps the fastest of three opens, starting from a value any real run beats.
  double best = 1e9;
  for (int run = 0; run < 3; ++run) {
    auto t = Clock::now();
    auto v = Deroz::Open(path);
    if (!v) Die(v.error());
    best = std::min(best, Since(t));
    // An open that misses records would look fast, so a wrong count ends the run, with status 2 to
    // tell it from the other failures.
    if ((*v)->Stats().Shards != slots) std::exit(2);
  }
  std::filesystem::remove(path);
  // best is in seconds: 0.05 s for 10000 slots prints as 50.0 ms and 5.00 us per slot.
  std::printf("| open %lld slots (all holding shards, warm cache) | %.1f ms | %.2f us per slot |\n",
              static_cast<long long>(slots), best * 1e3, best * 1e6 / slots);
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = ".";
  int pieces = 64;
  int rounds = 3;
  int64_t fill = 10000000000;
  std::vector<int64_t> slots = {1000, 10000, 100000};
  // Takes arguments in pairs of name and value. An unknown name is skipped along with its value,
  // and a last name without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--dir") dir = argv[i + 1];
    if (a == "--pieces") pieces = std::atoi(argv[i + 1]);
    if (a == "--rounds") rounds = std::atoi(argv[i + 1]);
    if (a == "--fill-bytes") fill = std::atoll(argv[i + 1]);
    if (a == "--slots") {
      slots.clear();
      // strtok cuts the argument in place, which is allowed since argv strings are writable.
      for (char* p = std::strtok(argv[i + 1], ","); p; p = std::strtok(nullptr, ","))
        slots.push_back(std::atoll(p));
    }
  }
  std::printf("| benchmark | vault | anchor | vault / anchor |\n|---|---|---|---|\n");
  BenchStore(dir, pieces, rounds);
  // --fill-bytes 0 leaves out the zero-fill row and its disk use.
  if (fill > 0) BenchFill(dir, fill, rounds);
  for (int64_t s : slots) BenchOpen(dir, s);
  return 0;
}
