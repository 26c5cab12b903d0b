// Loading a ledger file of many committee blocks on economy 3 (archive
// segments), against the Ed25519 verify rate of the same run on all cores;
// the memory the loaded ledger holds against the bytes on disk; and the save
// latency of one more block against a bare write, flush and rename of the same
// bytes. Run by hand from a release build:
//   build/release/bench/ledger/ekv_bench_ledger_file [blocks] [folder]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ledger/committee.hpp"
#include "ledger/ledger.hpp"
#include "platform/base/pool.hpp"
#include "platform/crypto/crypto.hpp"
#include "wallet/wallet.hpp"

#include "../must.hpp"
#include "../support.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace ekv;
// The time handed to every apply and load, 200,000,800 seconds after the genesis time set in main.
// Being fixed, it keeps the run independent of the machine's clock.
constexpr int64_t kNow = 1'900'000'000;

using bench::must;

double seconds(Clock::time_point t0) { return bench::seconds(Clock::now() - t0); }

// Verifications per second on every core, through the same library call.
double verifyRate(unsigned threads) {
  auto w = must(wallet::Wallet::Generate());
  const base::Bytes msg(200, 7);
  const auto sig = w.Sign(msg);
  const auto pk = w.PublicKey();
  std::atomic<uint64_t> done{0};
  std::atomic<bool> stop{false};
  std::vector<std::jthread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      uint64_t n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        if (!crypto::Ed25519Verify(pk, msg, sig)) std::abort();
        ++n;
      }
      // Each thread counts locally and adds its total once, so the shared counter does not slow
      // the loop.
      done += n;
    });
  }
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  stop = true;
  // Destroying a jthread joins it, so every total is in before `done` is read. `stop` must be set
  // first, or the join would wait forever.
  pool.clear();
  return static_cast<double>(done.load()) / seconds(t0);
}

// Resident memory of this process from Linux's /proc, in KiB, or 0 without such a line. The 6
// skips the "VmRSS:" label; strtol skips the blanks and stops at the unit.
long rssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// Adds the regular files directly inside the segments folder to the main file. The iterator throws
// when that folder is absent, so a save has to come first.
uint64_t bytesOnDisk(const std::string& path) {
  uint64_t n = std::filesystem::file_size(path);
  for (const auto& e : std::filesystem::directory_iterator(path + ".segments")) {
    if (e.is_regular_file()) n += e.file_size();
  }
  return n;
}

// Takes a copy because it sorts, and needs at least one sample. With 300 samples, 0.5 picks index
// 150 and 0.99 index 297; the cap matters for p = 1.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// The bare anchor: the same bytes written, flushed and renamed into place.
double bareWrite(const std::string& dir, const std::string& bytes) {
  // The temporary file sits in the target's folder, so the rename stays within one filesystem.
  const std::string tmp = dir + "/.bare-tmp", dst = dir + "/bare.json";
  const auto t0 = Clock::now();
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // Flushing before the rename means the final name does not point at data still unwritten. A
  // short write counts as a failure.
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
      ::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(tmp.c_str(), dst.c_str()) != 0) {
    std::exit(1);
  }
  // Flushing the folder makes the rename itself durable, and its cost is part of the anchor.
  int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d >= 0) {
    (void)::fsync(d);
    (void)::close(d);
  }
  return seconds(t0);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100'000;
  const std::string dir =
      argc > 2 ? argv[2]
               : std::filesystem::temp_directory_path().string() + "/ekv-ledger-file-bench";
  // Deletes whatever the folder holds, and the end of main does so again, so the argument must
  // name a folder this run may own.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/ledger.json";
  const auto cores = static_cast<unsigned>(base::UsableCores());

  std::vector<wallet::Wallet> seats;
  for (int i = 0; i < 3; ++i) seats.push_back(must(wallet::Wallet::Generate()));
  ledger::Config cfg;
  cfg.ChainID = "ekv-lab-public-v2-filebench";
  cfg.GenesisTime = 1'699'999'200;
  cfg.EconomyVersion = 3;
  for (auto& w : seats) {
    const auto k = w.PublicKey();
    cfg.Committee.emplace_back(k.begin(), k.end());
  }
  // Keys are 32 bytes; a fixed-length compare spares g++ 12 a false
  // -Wstringop-overread in the vector ordering at -O3.
  std::sort(cfg.Committee.begin(), cfg.Committee.end(),
            [](const base::Bytes& x, const base::Bytes& y) {
              return std::memcmp(x.data(), y.data(), 32) < 0;
            });
  const std::string genesis = ledger::GenesisID(cfg);
  // Signs a block for seats 0 up to the quorum, in seat order. The wallets are in order of
  // creation while the committee is sorted by key, so each q searches for the wallet that holds
  // that seat.
  auto seal = [&](ledger::Block& b) {
    const uint64_t ballot = cfg.ballotStride();
    for (int q = 0; q < cfg.Quorum(); ++q) {
      for (auto& w : seats) {
        const auto key = w.PublicKey();
        const base::Bytes pk(key.begin(), key.end());
        const auto [seat, ok] = cfg.CommitteeIndex(pk);
        if (!ok || seat != q) continue;
        const auto sig = w.Sign(ledger::committeeMessage(genesis, ballot, b));
        b.Certificate.push_back({ballot, seat, pk, base::Bytes(sig.begin(), sig.end())});
      }
    }
  };

  std::printf("building %zu blocks...\n", count);
  std::vector<ledger::HostWeight> hosts;
  for (int i = 0; i < 4; ++i) {
    hosts.push_back({wallet::AddressFromPublicKey(base::Bytes(32, static_cast<uint8_t>(i + 1))),
                     uint64_t{10'000'000'000} * (i + 1)});
  }
  std::sort(hosts.begin(), hosts.end(), [](auto& a, auto& b) { return a.Address < b.Address; });
  auto writer = must(ledger::Ledger::New(cfg));
  for (size_t i = 0; i < count; ++i) {
    // The order matters: the signatures cover the finished block, and it must be applied before
    // the next height can be built on it.
    auto b = must(writer->MakeBlock(i, {}, hosts));
    seal(b);
    must(writer->ApplyBlock(b, kNow));
  }
  must(writer->Save(path));
  // Measured before the save loop below adds its 300 blocks, so it matches what LoadAt reads.
  const uint64_t disk = bytesOnDisk(path);

  const double verify = verifyRate(cores);
  // `writer` is still alive and already counted here, so the later difference shows only the
  // growth during the load.
  const long rss0 = rssKiB();
  auto t0 = Clock::now();
  auto loaded = must(ledger::Ledger::LoadAt(path, cfg, kNow));
  const double load_s = seconds(t0);
  const long rss1 = rssKiB();
  const double blocks_per_s = static_cast<double>(count) / load_s;
  // Each block carries a quorum of commit signatures.
  const double bound = verify / cfg.Quorum();

  std::vector<double> save, bare;
  for (size_t i = 0; i < 300; ++i) {
    auto b = must(loaded->MakeBlock(count + i, {}, hosts));
    seal(b);
    // Building and signing the block stay outside the measured save.
    t0 = Clock::now();
    must(loaded->ApplyBlockAndSave(b, kNow, path));
    save.push_back(seconds(t0));
    std::ifstream in(path, std::ios::binary);
    // The anchor writes the main file just as this save left it, so its size follows the ledger's
    // from block to block.
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    bare.push_back(bareWrite(dir, bytes));
  }

  std::printf("| case | measure | anchor | ratio |\n|---|---|---|---|\n");
  std::printf(
      "| load %zu blocks, %u cores | %.0f blocks/s | %.0f blocks/s (Ed25519 bound) | %.2f |\n",
      count, cores, blocks_per_s, bound, blocks_per_s / bound);
  std::printf("| memory after load | %.1f MiB | %.1f MiB on disk | %.2f |\n",
              (rss1 - rss0) / 1024.0, disk / 1048576.0,
              (rss1 - rss0) * 1024.0 / static_cast<double>(disk));
  // Each series is ranked on its own, so the ratio compares two percentiles and not the saves pair
  // by pair.
  for (double p : {0.5, 0.99}) {
    const double s = percentile(save, p), a = percentile(bare, p);
    std::printf("| save one block, p%.0f | %.3f ms | %.3f ms bare write+fsync+rename | %.2f |\n",
                p * 100, s * 1e3, a * 1e3, s / a);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
