// A 100 MiB file uploaded end to end on the loopback laboratory network (a
// validator, three hosts and the uploading node, the tests' fixture): from
// the approval to the log line of the last storage receipt, against the same
// run's encryption of the file into memory plus raw PutForLease of its pieces,
// as many copies and as many at once as the upload's widest flow, to loopback
// hosts that take any lease. Then the download of the same file through the
// app against raw Fetch of the anchor's pieces plus their Decrypt.
// Run by hand on the release preset: build/release/bench/app/ekv_app_upload_bench [MiB]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <asio/this_coro.hpp>

#include "../must.hpp"
#include "../p2p/support.hpp"
#include "app/operations/operations.hpp"
#include "app/upload/quotes.hpp"
#include "filecrypto/filecrypto.hpp"
#include "lab.hpp"
#include "platform/base/task_group.hpp"
#include "storage/vault.hpp"

namespace {

using namespace ekv;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using bench::need;
using bench::seconds;

constexpr int kWidth = 8;  // a flow's widest window
// This text and the next are matched against what the app writes, so a change of wording there has
// to be followed here, or the waits run into their limits.
constexpr std::string_view kReceipts = "transfer and storage receipts";
constexpr std::string_view kStoredPaid = "Stored · payment confirmed";

// Both texts have to occur in the same line. Each call scans the whole log again, which the 10 ms
// polling below can afford.
bool logged(app::Service& s, std::string_view id, std::string_view what) {
  for (const std::string& line : s.logLines()) {
    if (line.find(id) != std::string::npos && line.find(what) != std::string::npos) return true;
  }
  return false;
}

// The anchor's encrypted file: the pieces by hash, and the manifest that gives their order and is
// needed to decrypt them.
struct Held {
  filecrypto::Manifest manifest;
  std::map<std::string, base::Bytes> pieces;
};

// Every piece to every host, `width` at once.
base::Task<base::Status> rawPuts(std::shared_ptr<p2p::Node> c, std::vector<std::string> hosts,
                                 const Held* held, int width) {
  auto ex = co_await asio::this_coro::executor;
  // The jobs point into held->pieces instead of copying them, so `held` must stay unchanged until
  // the group is done. With 25 pieces and 4 hosts there are 100 jobs, the first four being one
  // piece for each host.
  std::vector<std::pair<const base::Bytes*, std::string>> jobs;
  for (const auto& [hash, piece] : held->pieces) {
    for (const std::string& h : hosts) jobs.emplace_back(&piece, h);
  }
  std::atomic<size_t> next{0};
  const std::string lease(64, 'b');
  auto worker = [&]() -> base::Task<base::Status> {
    for (;;) {
      // fetch_add hands each index to one worker. Workers that find nothing left push the counter
      // past the end, which the next line takes as the signal to stop.
      const size_t i = next.fetch_add(1);
      if (i >= jobs.size()) co_return base::Ok();
      auto r =
          co_await c->PutForLease(base::WithTimeout(120s), jobs[i].second, *jobs[i].first, lease);
      if (!r) co_return base::Fail(r.error());
    }
  };
  base::TaskGroup group(ex);
  for (int w = 0; w < width; ++w) (void)group.Spawn("raw put", worker());
  // The workers refer to locals of this coroutine, so it has to wait for the group before its
  // frame goes away.
  co_return co_await group.Wait();
}

// Every piece once, from the hosts in turn, `width` at once.
base::Task<base::Result<std::map<std::string, base::Bytes>>> rawFetches(
    std::shared_ptr<p2p::Node> c, std::vector<std::string> hosts, const Held* held, int width) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<std::string> hashes;
  for (const filecrypto::Shard& s : held->manifest.Shards) hashes.push_back(s.Hash);
  std::map<std::string, base::Bytes> got;
  std::mutex mu;
  std::atomic<size_t> next{0};
  auto worker = [&]() -> base::Task<base::Status> {
    for (;;) {
      const size_t i = next.fetch_add(1);
      if (i >= hashes.size()) co_return base::Ok();
      // One replica is offered per fetch, so there is no other holder to fall back on. With 4
      // hosts, piece 5 is asked of hosts[1]; this works because rawPuts left every piece on every
      // host.
      std::vector<p2p::Replica> from{p2p::Replica{hosts[i % hosts.size()], {}}};
      auto r = co_await c->Fetch(base::WithTimeout(120s), hashes[i], std::move(from));
      if (!r) co_return base::Fail(r.error());
      // The lock guards the shared map against workers on other threads. It is taken after the
      // co_await, so it is not held while a fetch is suspended.
      std::lock_guard lk(mu);
      got[hashes[i]] = std::move(*r);
    }
  };
  base::TaskGroup group(ex);
  for (int w = 0; w < width; ++w) (void)group.Spawn("raw fetch", worker());
  base::Status st = co_await group.Wait();
  if (!st) co_return base::Fail(st.error());
  co_return got;
}

}  // namespace

int main(int argc, char** argv) {
  const int mib = argc > 1 ? std::atoi(argv[1]) : 100;
  if (mib < 4 || mib > 512) {
    std::fprintf(stderr, "usage: %s [MiB, 4 to 512]\n", argv[0]);
    return 2;
  }
  const int64_t size = int64_t{mib} << 20;
  app::testing::LabNetwork net(3);
  auto client = bench::fundedClient(net);
  app::Service& s = *client->svc;

  const std::string path = client->Path("large.bin");
  {
    std::mt19937_64 rng(std::random_device{}());
    // The stream closes at the end of this block, which flushes the file before the quote reads
    // it.
    std::ofstream f(path, std::ios::binary);
    std::vector<uint64_t> chunk((1 << 20) / sizeof(uint64_t));
    // The size is a whole number of MiB, so full chunks of 131,072 eight-byte words fill it
    // exactly. Fresh random words keep the chunks from repeating.
    for (int64_t done = 0; done < size; done += 1 << 20) {
      for (auto& w : chunk) w = rng();
      f.write(reinterpret_cast<const char*>(chunk.data()), 1 << 20);
    }
  }

  // The upload, end to end.
  app::Quote q = bench::must(net.run(app::QuotePath(s, {}, path)));
  // The clock starts once the quote is in hand, so working out the quote is left out of the upload
  // time.
  const Clock::time_point approved = Clock::now();
  app::FileSummary f = bench::must(net.run(app::Upload(s, {}, q.Token, 0)));
  const std::string short_id = f.id.substr(0, 8);
  // Upload can return before the receipts are in, so the end of the transfer is read from the log.
  // Polling adds up to about 10 ms to the result.
  while (!logged(s, short_id, kReceipts)) {
    need(Clock::now() - approved < 10min, "no receipts within 10 minutes");
    std::this_thread::sleep_for(10ms);
  }
  const double upload_s = seconds(Clock::now() - approved);
  const std::string row = app::testing::LabNetwork::awaitStatus(s, f.id, kStoredPaid, 120s);
  need(row.starts_with(kStoredPaid), "the upload was not confirmed");
  // This is measured from the approval too, so it contains the upload time instead of adding to
  // it.
  const double confirmed_s = seconds(Clock::now() - approved);
  int64_t copies = 0;
  for (const std::string& line : s.logLines()) {
    const auto at = line.find(" fragment copies.");
    if (line.find(short_id) == std::string::npos || at == std::string::npos) continue;
    // The number stands between \" in \" and the words found above. In a line ending \"in 75
    // fragment copies.\", the search goes back to \" in \", skips its 4 characters, and atoll
    // reads 75 up to the space. If several lines match, the last one counts.
    const auto from = line.rfind(" in ", at);
    copies = std::atoll(line.c_str() + from + 4);
  }

  // The anchor: the same file into memory, then its pieces to hosts that take any lease.
  const base::Bytes seed = bench::must(crypto::RandomBytes(64));
  Held held;
  // The clock starts before the file is opened, so reading it from disk is part of the anchor's
  // encryption time.
  const Clock::time_point enc0 = Clock::now();
  {
    std::ifstream in(path, std::ios::binary);
    filecrypto::Source source = [&in](base::MutableByteView out) -> base::Result<size_t> {
      in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
      // gcount gives the bytes really read: less than asked at the end of the file, and 0 after
      // it, which ends the input.
      return static_cast<size_t>(in.gcount());
    };
    filecrypto::Sink sink = [&held](const std::string& hash, base::Bytes piece) {
      held.pieces[hash] = std::move(piece);
      return base::Ok();
    };
    held.manifest = bench::must(filecrypto::Encrypt(seed, "large.bin", source, sink));
  }
  const double encrypt_s = seconds(Clock::now() - enc0);
  const int pieces = static_cast<int>(held.pieces.size());
  // The anchor stores as many copies as the upload did, one per host. With 25 pieces, 75 copies
  // give 3 hosts; 80 copies do not divide evenly, so the count falls back to 4, as it does when no
  // log line was found.
  const int hosts = copies > 0 && copies % pieces == 0 ? static_cast<int>(copies / pieces) : 4;

  const auto dir = std::filesystem::path(client->folder) / "anchor";
  std::filesystem::create_directories(dir);
  std::vector<std::unique_ptr<storage::Deroz>> vaults;
  auto raw = bench::must(net.run(p2p::Node::New({}, bench::config(9))));
  std::vector<std::shared_ptr<p2p::Node>> raw_hosts;
  std::vector<std::string> peers;
  for (int i = 0; i < hosts; ++i) {
    // Every host receives all the pieces, so each vault has a slot for each of them and two more.
    vaults.push_back(bench::must(
        storage::Deroz::Create((dir / ("vault" + std::to_string(i))).string(),
                               storage::kHeaderSize + (pieces + 2) * storage::kSlotStride)));
    auto cfg = bench::config(static_cast<uint8_t>(1 + i));
    // The vault sits behind a unique_ptr, so its address holds when the vector grows. It still has
    // to outlive the node that uses it.
    cfg.Deroz = vaults.back().get();
    auto n = bench::must(net.run(p2p::Node::New({}, cfg)));
    // The lease sent by rawPuts is a made-up string, so the hosts need an authorizer that accepts
    // whatever it is given.
    n->SetUploadAuthorizer([](base::Context, std::string, std::string, std::string,
                              uint32_t) -> base::Task<base::Status> { co_return base::Ok(); });
    // The connections are made before the put clock starts, so dialling is not charged to the
    // anchor.
    bench::must(net.run(raw->Connect({}, n->Addresses().at(0))));
    peers.push_back(n->ID());
    raw_hosts.push_back(std::move(n));
  }
  const Clock::time_point put0 = Clock::now();
  bench::must(net.run(rawPuts(raw, peers, &held, kWidth)));
  const double put_s = seconds(Clock::now() - put0);

  // The download through the app, then the anchor's.
  const std::string back = client->Path("large-back.bin");
  const Clock::time_point down0 = Clock::now();
  bench::must(net.run(app::DownloadTo(s, {}, f.id, back)));
  const double download_s = seconds(Clock::now() - down0);
  const Clock::time_point fetch0 = Clock::now();
  // All pieces are brought into memory before any is decrypted, so the two anchor times do not
  // overlap and can be added.
  std::map<std::string, base::Bytes> fetched =
      bench::must(net.run(rawFetches(raw, peers, &held, kWidth)));
  const double fetch_s = seconds(Clock::now() - fetch0);
  const Clock::time_point dec0 = Clock::now();
  {
    // The anchor writes a file as the app's download does. The stream closes within the block, so
    // flushing it falls inside the decryption time.
    std::ofstream out(client->Path("anchor-back.bin"), std::ios::binary);
    filecrypto::Fetch from = [&fetched](const std::string& name) -> base::Result<base::Bytes> {
      // The piece is copied out of the map. A missing name would throw, but a failed fetch has
      // already stopped the run by then.
      return fetched.at(name);
    };
    filecrypto::Writer to = [&out](base::ByteView b) -> base::Result<size_t> {
      out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
      return b.size();
    };
    bench::must(filecrypto::Decrypt(seed, held.manifest, from, to));
  }
  const double decrypt_s = seconds(Clock::now() - dec0);
  // Only the length of the app's download is checked, not its content.
  need(std::filesystem::file_size(back) == static_cast<uintmax_t>(size), "the download is short");

  const double mb = double(size) / 1e6;
  std::printf("%d MiB, %d pieces, %d copies each, %d at once\n", mib, pieces, hosts, kWidth);
  std::printf("upload: approval to last receipt %.2f s (%.0f MB/s); to confirmed row %.2f s\n",
              upload_s, mb / upload_s, confirmed_s);
  std::printf("anchor: encrypt into memory %.2f s + raw PutForLease %.2f s = %.2f s (%.0f MB/s)\n",
              encrypt_s, put_s, encrypt_s + put_s, mb / (encrypt_s + put_s));
  // The anchor's time is divided by the app's, so higher is better: 3 s against 4 s prints 0.75,
  // and 1.00 would mean the app adds nothing.
  std::printf("upload ratio %.2f\n", (encrypt_s + put_s) / upload_s);
  std::printf("download: %.2f s (%.0f MB/s); anchor: raw Fetch %.2f s + Decrypt %.2f s = %.2f s\n",
              download_s, mb / download_s, fetch_s, decrypt_s, fetch_s + decrypt_s);
  std::printf("download ratio %.2f\n", (fetch_s + decrypt_s) / download_s);
  for (const std::string& line : s.logLines()) {
    if (line.find(short_id) != std::string::npos) std::printf("  %s\n", line.c_str());
  }

  // The raw nodes are closed through the laboratory's own loop, so they go before net.stop, and
  // the vaults are freed once no node uses them.
  bench::must(net.run(raw->Close()));
  for (auto& n : raw_hosts) bench::must(net.run(n->Close()));
  vaults.clear();
  net.stop(*client);
  return 0;
}
