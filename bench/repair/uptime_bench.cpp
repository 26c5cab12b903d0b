// Tracker::Save of 10,000 tracked peers (encoding under the tracker's lock,
// a fresh ".uptime-*" file, its flush, the rename and the folder's flush),
// as a ratio to writing the same bytes into one file with one flush, measured
// in the same run and folder. The median of the rounds is reported.
// Run by hand on the release preset, in a folder on the disk to measure:
//   build/release/bench/repair/ekv_repair_uptime_bench [folder]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "../must.hpp"
#include "localfs/fs.hpp"
#include "platform/libp2p/core/peer_id.hpp"
#include "repair/tracker.hpp"

namespace {

using namespace ekv;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 25;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One plain write of data with one flush: the anchor.
void writeOnce(localfs::FileSystem& fs, const localfs::Path& path, const std::string& data) {
  (void)fs.Remove(path);
  auto f = bench::must(fs.Create(path));
  size_t n = bench::must(f->WriteAt(0, base::AsBytes(data)));
  if (n != data.size()) std::abort();
  bench::must(f->Flush());
  bench::must(f->Close());
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path dir =
      argc > 1 ? std::filesystem::path(argv[1]) / "ekv-uptime-bench"
               : std::filesystem::temp_directory_path() / "ekv-uptime-bench";
  std::filesystem::remove_all(dir);
  const localfs::Path path = dir / "uptime.json";

  auto tracker = repair::NewTracker(repair::kDefaultMaxGap);
  const base::TimePoint now{std::chrono::seconds(1'766'000'000)};
  for (int i = 0; i < static_cast<int>(repair::kMaxTrackedPeers); ++i) {
    base::Bytes key(32, 0);
    key[0] = static_cast<uint8_t>(i);
    key[1] = static_cast<uint8_t>(i >> 8);
    const std::string peer = libp2p::PeerId::FromEd25519(key).ToString();
    bench::must(
        tracker->Observe(peer, i % 3 != 0, now + std::chrono::nanoseconds(int64_t{i} * 1'234'567)));
  }
  localfs::FileSystem& fs = localfs::Os();
  bench::must(tracker->Save(path));
  std::string bytes;
  {
    auto f = bench::must(fs.Open(path, localfs::Access::kRead));
    bytes.resize(static_cast<size_t>(bench::must(f->Stat()).size));
    if (bench::must(f->ReadAt(0, base::MutableByteView(reinterpret_cast<uint8_t*>(bytes.data()),
                                                       bytes.size()))) != bytes.size()) {
      std::abort();
    }
  }

  std::vector<double> save, plain;
  for (int r = 0; r < kRounds; ++r) {
    const auto t0 = Clock::now();
    bench::must(tracker->Save(path));
    const auto t1 = Clock::now();
    writeOnce(fs, dir / "plain.json", bytes);
    const auto t2 = Clock::now();
    save.push_back(ms(t1 - t0));
    plain.push_back(ms(t2 - t1));
  }
  std::filesystem::remove_all(dir);

  const double s = median(save), p = median(plain);
  std::printf("uptime.json of %zu peers: %zu bytes\n", repair::kMaxTrackedPeers, bytes.size());
  std::printf("Tracker::Save      %8.3f ms\n", s);
  std::printf("one write + flush  %8.3f ms\n", p);
  std::printf("ratio              %8.2f\n", s / p);
  return 0;
}
