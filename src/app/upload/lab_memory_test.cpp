// The uploader's resident memory while it sends and fetches back 100 MiB on the
// loopback laboratory network. The uploading node runs alone in a child run of
// this program: in this process the validator and the hosts would count too.
// Under ASan, freed blocks stay resident in its quarantine (256 MiB unless
// told), so the child runs without one; its peak is the kernel's high-water
// mark, reset once the node is running, so a short burst between samples
// still counts.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "app/operations/operations.hpp"
#include "app/upload/quotes.hpp"
#include "app/upload/upload.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/encoding/encoding.hpp"
#include "support/lab_network.hpp"

namespace ekv::app {
namespace {

using namespace std::chrono_literals;
using testing::LabNetwork;
using testing::LabNode;

constexpr int64_t kFileSize = int64_t{100} << 20;
constexpr int64_t kGrowthLimit = int64_t{64} << 20;
constexpr std::string_view kStoredPaid = "Stored · payment confirmed";

constexpr const char* kChildDir = "EKV_LAB_MEMORY_DIR";
constexpr const char* kChildFile = "EKV_LAB_MEMORY_FILE";
constexpr const char* kChildOut = "EKV_LAB_MEMORY_OUT";
constexpr const char* kChildFd = "EKV_LAB_MEMORY_FD";

// A field of /proc/self/status in bytes, -1 when absent.
int64_t statusBytes(std::string_view field) {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::strtoll(line.c_str() + field.size() + 1, nullptr, 10) * 1024;
    }
  }
  return -1;
}

// Resets the high-water mark to what is resident now; that figure.
int64_t resetPeak() {
  std::ofstream("/proc/self/clear_refs") << "5";
  return statusBytes("VmRSS");
}

std::string hashFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  crypto::Sha256Stream h;
  std::vector<char> buf(1 << 20);
  while (f.read(buf.data(), static_cast<std::streamsize>(buf.size())) || f.gcount() > 0) {
    h.Update(base::ByteView(reinterpret_cast<const uint8_t*>(buf.data()),
                            static_cast<size_t>(f.gcount())));
  }
  return encoding::HexEncode(h.Final());
}

// Written a piece at a time, so that only its hash is kept.
std::string writeRandomFile(const std::string& path, int64_t size) {
  std::mt19937_64 rng(58);
  std::ofstream f(path, std::ios::binary);
  std::vector<uint64_t> chunk((1 << 20) / sizeof(uint64_t));
  for (int64_t done = 0; done < size; done += 1 << 20) {
    for (auto& w : chunk) w = rng();
    f.write(reinterpret_cast<const char*>(chunk.data()), 1 << 20);
  }
  f.close();
  return hashFile(path);
}

// Run by LabUploadMemory.HundredMiBStaysWithinBound: the client unlocked from
// its folder uploads the file, waits for its payment, downloads it again and
// writes one line on the pipe: "ok <rss> <upload peak> <rss> <download peak>",
// or "fail <reason>".
TEST(LabUploadMemory, Child) {
  const char* at = std::getenv(kChildDir);
  const char* file = std::getenv(kChildFile);
  const char* out_path = std::getenv(kChildOut);
  const char* fd = std::getenv(kChildFd);
  if (at == nullptr || file == nullptr || out_path == nullptr || fd == nullptr) {
    GTEST_SKIP() << "run by the memory test";
  }
  const int out = std::atoi(fd);
  auto say = [out](const std::string& line) {
    const std::string l = line + "\n";
    ASSERT_EQ(::write(out, l.data(), l.size()), static_cast<ssize_t>(l.size()));
  };
  base::IoThreads io(4);
  LabNode client{std::string(at)};
  auto st = testing::RunOn(io, Unlock(*client.svc, {}, std::string(testing::kLabPassword)));
  if (!st) return say("fail unlock: " + st.error().Message());
  client.io = &io;
  auto q = testing::RunOn(io, QuotePath(*client.svc, {}, file));
  if (!q) return say("fail quote: " + q.error().Message());

  const int64_t before_upload = resetPeak();
  auto got = testing::RunOn(io, Upload(*client.svc, {}, q->Token, 0));
  std::string id = got ? got->id : "";
  if (!got) {
    // Saved for the queue's retry (a stream reset on a loaded machine): the
    // road goes on from the listed record, and its memory counts the same.
    const State shown = CurrentState(*client.svc);
    if (!shown.files || shown.files->size() != 1) {
      return say("fail upload: " + got.error().Message());
    }
    id = shown.files->front().id;
  }
  const std::string row = LabNetwork::awaitStatus(*client.svc, id, kStoredPaid, 180s);
  if (!row.starts_with(kStoredPaid)) return say("fail row: " + row);
  const int64_t upload_peak = statusBytes("VmHWM");

  const int64_t before_download = resetPeak();
  base::Status back = testing::RunOn(io, DownloadTo(*client.svc, {}, id, out_path));
  if (!back) return say("fail download: " + back.error().Message());
  const int64_t download_peak = statusBytes("VmHWM");
  for (const std::string& line : client.svc->logLines()) {
    if (line.find(kLogBackupRestored) != std::string::npos) {
      return say("fail download came from the local encrypted backup");
    }
  }
  say(base::Sprintf("ok %lld %lld %lld %lld", static_cast<long long>(before_upload),
                    static_cast<long long>(upload_peak), static_cast<long long>(before_download),
                    static_cast<long long>(download_peak)));
}

// Memory stays bounded by the write gate and the flow window, not by the
// file: 100 MiB up and back grows the uploader by less than 64 MiB.
TEST(LabUploadMemory, HundredMiBStaysWithinBound) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "TSan's shadow of every piece is resident: the figure would be the sanitizer's";
#endif
  LabNetwork net(3);
  auto client = net.join();
  net.welcome(client->address);
  ASSERT_TRUE(net.funded(*client)) << "the lab grant never reached the client";
  const std::string path = client->Path("large.bin");
  const std::string back = client->Path("large-back.bin");
  const std::string want = writeRandomFile(path, kFileSize);
  const std::string at = client->folder;
  net.stop(*client);

  // ASan's default quarantine alone could hold four times the bound; without
  // it the child's figure is a release build's plus the shadow's eighth.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string asan_options =
      (asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "") +
      "quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
  const std::string old_asan = asan != nullptr ? asan : "";
  ::setenv("ASAN_OPTIONS", asan_options.c_str(), 1);
  const testing::SelfChild child =
      testing::SpawnSelf("LabUploadMemory.Child",
                         {std::string(kChildDir) + "=" + at, std::string(kChildFile) + "=" + path,
                          std::string(kChildOut) + "=" + back},
                         kChildFd);
  if (asan != nullptr) {
    ::setenv("ASAN_OPTIONS", old_asan.c_str(), 1);
  } else {
    ::unsetenv("ASAN_OPTIONS");
  }
  std::string report;
  char c = 0;
  while (::read(child.fd, &c, 1) == 1 && c != '\n') report.push_back(c);
  ::close(child.fd);
  const int status = testing::Reap(child.pid);
  ASSERT_TRUE(report.starts_with("ok ")) << "the child said: " << report;
  EXPECT_TRUE(testing::ExitedCleanly(status)) << status;

  std::istringstream figures(report.substr(3));
  int64_t before_upload = 0, upload_peak = 0, before_download = 0, download_peak = 0;
  figures >> before_upload >> upload_peak >> before_download >> download_peak;
  ASSERT_GT(before_upload, 0);
  const int64_t upload_growth = upload_peak - before_upload;
  const int64_t download_growth = download_peak - before_download;
  RecordProperty("upload_growth_mib", base::Sprintf("%.1f", upload_growth / 1048576.0));
  RecordProperty("download_growth_mib", base::Sprintf("%.1f", download_growth / 1048576.0));
  EXPECT_LT(upload_growth, kGrowthLimit)
      << "upload from " << before_upload << " to " << upload_peak << " bytes resident";
  EXPECT_LT(download_growth, kGrowthLimit)
      << "download from " << before_download << " to " << download_peak << " bytes resident";
  EXPECT_EQ(hashFile(back), want);
}

}  // namespace
}  // namespace ekv::app
