// The upload road on a loopback laboratory network: a pinned validator, three
// hosts and an uploading node, each a real node service, from the quote to
// the row "Stored · payment confirmed" and back by download.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "app/operations/operations.hpp"
#include "app/upload/quotes.hpp"
#include "app/upload/upload.hpp"
#include "ledger/money.hpp"
#include "localfs/localfs.hpp"
#include "support/lab_network.hpp"
#include "wallet/wallet.hpp"

namespace ekv::app {
namespace {

using namespace std::chrono_literals;
using testing::LabNetwork;
using testing::LabNode;
using testing::ReadFile;
using testing::SeededBytes;

constexpr std::string_view kLabStoredPaid = "Stored · payment confirmed";

std::string writeFile(LabNode& n, const std::string& name, const base::Bytes& data) {
  const std::string path = n.Path(name);
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  return path;
}

// A download that had to fall back on the encrypted backup did not come from
// the hosts.
bool restoredFromBackup(Service& s) {
  return std::ranges::any_of(s.logLines(), [](const std::string& line) {
    return line.find(kLogBackupRestored) != std::string::npos;
  });
}

ledger::Amount units(const std::string& amount) {
  auto a = ledger::ParseAmount(amount);
  EXPECT_TRUE(a) << amount;
  return a ? *a : 0;
}

// The client on the network, funded by the lab grant.
struct Lab {
  LabNetwork net{3};
  std::unique_ptr<LabNode> client = net.join();

  Lab() {
    net.welcome(client->address);
    EXPECT_TRUE(net.funded(*client)) << "the lab grant never reached the client";
  }
  Service& svc() { return *client->svc; }

  base::Result<Quote> quote(const std::string& path) { return net.run(QuotePath(svc(), {}, path)); }
  base::Result<FileSummary> upload(const std::string& token) {
    return net.run(Upload(svc(), {}, token, 0));
  }
};

TEST(LabUpload, UploadsReachConfirmedPaymentAndDownloadByteEqual) {
  Lab t;
  const ledger::Amount before = t.client->balance();
  struct File {
    size_t size;
    base::Bytes data;
    std::string path;
    Quote quote;
    std::string id;
  };
  std::vector<File> files;
  for (size_t size : {size_t{1}, size_t{4'194'288}}) {
    File f{.size = size, .data = SeededBytes(size, static_cast<uint32_t>(size))};
    f.path = writeFile(*t.client, "plain-" + std::to_string(size), f.data);
    auto q = t.quote(f.path);
    ASSERT_TRUE(q) << q.error().Message();
    f.quote = *q;
    files.push_back(std::move(f));
  }
  // Both approved before either confirms: the queue carries the second on.
  ledger::Amount paid = 0;
  for (File& f : files) {
    SCOPED_TRACE(f.size);
    auto got = t.upload(f.quote.Token);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->size, static_cast<int64_t>(f.size));
    f.id = got->id;
    paid += units(f.quote.Price);
  }
  // A coin transfer while the storage payments are unconfirmed waits its turn.
  const std::string to = wallet::Wallet::Generate()->Address();
  auto sent = t.net.run(Send(t.svc(), {}, to, "0.5"));
  ASSERT_TRUE(sent) << sent.error().Message();
  EXPECT_EQ(sent->status, kSendQueuedLocally);

  for (File& f : files) {
    SCOPED_TRACE(f.size);
    const std::string row = LabNetwork::awaitStatus(t.svc(), f.id, kLabStoredPaid, 60s);
    EXPECT_TRUE(row.starts_with(kLabStoredPaid)) << row;
  }
  EXPECT_TRUE(support::Eventually([&] { return t.client->ledger()->Balance(to) != 0; }, 60s, 200ms))
      << "the queued transfer never confirmed";
  EXPECT_EQ(t.client->ledger()->Balance(to), ledger::kCoin / 2);
  EXPECT_EQ(t.client->balance(), before - paid - ledger::kCoin / 2) << "each upload paid once";

  for (File& f : files) {
    SCOPED_TRACE(f.size);
    const std::string out = t.client->Path("back-" + std::to_string(f.size));
    base::Status got = t.net.run(DownloadTo(t.svc(), {}, f.id, out));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(ReadFile(out), f.data);
    EXPECT_FALSE(restoredFromBackup(t.svc()));
  }
  t.net.stop(*t.client);
}

// With every other node gone the upload stays queued on this device, and the
// queue carries it on once they are back.
TEST(LabUpload, QueuedWhileNoNodeAnswersThenStoredOnceTheyDo) {
  Lab t;
  const ledger::Amount before = t.client->balance();
  const base::Bytes data = SeededBytes(4'194'288, 3);
  auto q = t.quote(writeFile(*t.client, "offline.bin", data));
  ASSERT_TRUE(q) << q.error().Message();
  // The network goes once the upload's record is listed, before its pieces
  // are sent: the validator first, so that the sync before sending fails.
  std::atomic<bool> listed{false};
  std::thread takedown([&] {
    support::Eventually(
        [&] {
          const State st = CurrentState(t.svc());
          return st.files && !st.files->empty();
        },
        60s, 1ms);
    listed = true;
    t.net.stop(t.net.validator);
    for (auto& h : t.net.hosts) t.net.stop(*h);
  });
  auto got = t.upload(q->Token);
  takedown.join();
  ASSERT_TRUE(listed);
  ASSERT_FALSE(got) << "stored while its network went away";
  EXPECT_TRUE(support::Eventually(
      [&] {
        std::lock_guard lk(t.svc().mu_);
        return t.svc().node_->Peers() == 0;
      },
      30s));
  const State st = CurrentState(t.svc());
  ASSERT_TRUE(st.files && st.files->size() == 1u);
  const FileSummary f = st.files->front();
  // Queued, or signed with no piece acknowledged, as far as it got first.
  RecordProperty("status_offline", f.status);
  EXPECT_TRUE(f.status.starts_with("Upload pending · ")) << f.status;
  EXPECT_EQ(t.client->balance(), before);

  t.net.restartInPlace(t.net.validator);
  for (auto& h : t.net.hosts) t.net.restartInPlace(*h);
  const std::string row = LabNetwork::awaitStatus(t.svc(), f.id, kLabStoredPaid, 90s);
  EXPECT_TRUE(row.starts_with(kLabStoredPaid)) << row;
  EXPECT_EQ(t.client->balance(), before - units(q->Price)) << "paid once";
  const std::string out = t.client->Path("offline-back.bin");
  base::Status back = t.net.run(DownloadTo(t.svc(), {}, f.id, out));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(ReadFile(out), data);
  EXPECT_FALSE(restoredFromBackup(t.svc()));
  t.net.stop(*t.client);
}

// The largest case alone: encryption, staging and sending of 100 MiB take
// most of a minute under the sanitizers.
TEST(LabUpload, HundredMiBUploadsAndDownloadsByteEqual) {
  Lab t;
  const ledger::Amount before = t.client->balance();
  const base::Bytes data = SeededBytes(100 << 20, 100);
  const std::string path = writeFile(*t.client, "large.bin", data);
  auto q = t.quote(path);
  ASSERT_TRUE(q) << q.error().Message();
  const auto started = std::chrono::steady_clock::now();
  auto got = t.upload(q->Token);
  std::string id = got ? got->id : "";
  if (!got) {
    // Saved for the queue's retry (a send past its deadline on a loaded
    // machine): the road goes on from the listed record.
    const State shown = CurrentState(t.svc());
    ASSERT_TRUE(shown.files && shown.files->size() == 1u) << got.error().Message();
    id = shown.files->front().id;
  }
  const std::string row = LabNetwork::awaitStatus(t.svc(), id, kLabStoredPaid, 180s);
  EXPECT_TRUE(row.starts_with(kLabStoredPaid)) << row;
  RecordProperty(
      "upload_seconds",
      base::Sprintf(
          "%.1f",
          std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count()));
  EXPECT_EQ(t.client->balance(), before - units(q->Price));
  const std::string out = t.client->Path("large-back.bin");
  base::Status back = t.net.run(DownloadTo(t.svc(), {}, id, out));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_TRUE(ReadFile(out) == data);
  EXPECT_FALSE(restoredFromBackup(t.svc()));
  t.net.stop(*t.client);
}

constexpr const char* kLabChildDir = "EKV_LAB_UPLOAD_DIR";
constexpr const char* kLabChildFile = "EKV_LAB_UPLOAD_FILE";
constexpr const char* kLabChildFd = "EKV_LAB_UPLOAD_FD";

// Run by KilledLabUpload.FinishesAfterRestartWithoutPayingTwice: the client
// unlocked from its folder, which says 'r' on the pipe once the upload's
// record is listed and is killed somewhere after.
TEST(KilledLabUpload, Child) {
  const char* at = std::getenv(kLabChildDir);
  const char* file = std::getenv(kLabChildFile);
  const char* fd = std::getenv(kLabChildFd);
  if (at == nullptr || file == nullptr || fd == nullptr) GTEST_SKIP() << "run by the SIGKILL test";
  const int out = std::atoi(fd);
  base::IoThreads io(4);
  LabNode client{std::string(at)};
  auto st = testing::RunOn(io, Unlock(*client.svc, {}, std::string(testing::kLabPassword)));
  if (!st) ::_exit(2);
  auto q = testing::RunOn(io, QuotePath(*client.svc, {}, file));
  if (!q) ::_exit(3);
  std::atomic<bool> done{false};
  std::thread watch([&] {
    while (!done) {
      const State shown = CurrentState(*client.svc);
      if (shown.files && !shown.files->empty()) {
        const char listed = 'r';
        if (::write(out, &listed, 1) != 1) ::_exit(4);
        return;
      }
      std::this_thread::sleep_for(5ms);
    }
  });
  (void)testing::RunOn(io, Upload(*client.svc, {}, q->Token, 0));
  done = true;
  watch.join();
  for (;;) std::this_thread::sleep_for(1s);
}

// Killed at a random moment after its record was stored, the client started
// again from its folder carries the upload on to a confirmed payment, paid
// once.
TEST(KilledLabUpload, FinishesAfterRestartWithoutPayingTwice) {
  LabNetwork net(3);
  auto client = net.join();
  net.welcome(client->address);
  ASSERT_TRUE(net.funded(*client));
  const base::Bytes data = SeededBytes(4'194'288, 7);
  const std::string path = writeFile(*client, "killed.bin", data);
  const ledger::Amount before = client->balance();
  const std::string at = client->folder;
  net.stop(*client);

  const testing::SelfChild child = testing::SpawnSelf(
      "KilledLabUpload.Child",
      {std::string(kLabChildDir) + "=" + at, std::string(kLabChildFile) + "=" + path}, kLabChildFd);
  char got = 0;
  const ssize_t n = ::read(child.fd, &got, 1);
  std::mt19937 rng(std::random_device{}());
  std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 600));
  ::kill(child.pid, SIGKILL);
  ::close(child.fd);
  ASSERT_TRUE(testing::KilledBySigkill(testing::Reap(child.pid)));
  ASSERT_EQ(n, 1) << "the child never listed its upload";

  LabNode again{at};
  net.unlock(again);
  const State shown = CurrentState(*again.svc);
  ASSERT_TRUE(shown.files);
  ASSERT_EQ(shown.files->size(), 1u);
  const FileSummary f = shown.files->front();
  RecordProperty("status_after_restart", f.status);
  const std::string row = LabNetwork::awaitStatus(*again.svc, f.id, kLabStoredPaid, 90s);
  EXPECT_TRUE(row.starts_with(kLabStoredPaid)) << row;
  EXPECT_EQ(again.balance(), before - units(f.price)) << "paid once";
  const std::string back = again.Path("back.bin");
  base::Status fetched = net.run(DownloadTo(*again.svc, {}, f.id, back));
  ASSERT_TRUE(fetched) << fetched.error().Message();
  EXPECT_EQ(ReadFile(back), data);
  EXPECT_FALSE(restoredFromBackup(*again.svc));
  net.stop(again);
}

}  // namespace
}  // namespace ekv::app
