// 256 MiB of staged pieces sent to 3 loopback hosts by the piece sender in
// one bulk flow, against raw PutForLease of as many pieces held in memory
// (the anchors, same run): 6 at once, the width a new flow starts with and
// keeps until its first rate sample a second later, and 8, its widest. Each
// run sends fresh pieces, so that no host already holds what it is sent; the
// rounds alternate anchors and flow.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/this_coro.hpp>

#include "app/catalog/catalog.hpp"
#include "app/transfer/flows.hpp"
#include "app/upload/hosts.hpp"
#include "app/upload/sending.hpp"
#include "localfs/localfs.hpp"
#include "platform/base/task_group.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/encoding/encoding.hpp"
#include "storage/vault.hpp"

#include "../must.hpp"
#include "../p2p/support.hpp"
#include "../support.hpp"

namespace {

using namespace ekv;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr size_t kPiece = p2p::kMaxShard;
constexpr int kHosts = 3;

using bench::must;
using bench::run;
using bench::seconds;

std::string hexHash(base::ByteView b) { return encoding::HexEncode(crypto::Sha256(b)); }

std::vector<base::Bytes> freshPieces(int n) {
  std::vector<base::Bytes> out(static_cast<size_t>(n), base::Bytes(kPiece));
  for (auto& p : out) must(crypto::RandomBytes(p));
  return out;
}

// Piece i goes to host i mod 3, as the flow's record places it; `width`
// workers spread over the hosts, each taking its host's next piece.
base::Task<base::Result<double>> rawPuts(std::shared_ptr<p2p::Node> c,
                                         std::vector<std::string> hosts, std::string lease,
                                         const std::vector<base::Bytes>* pieces, int width) {
  auto ex = co_await asio::this_coro::executor;
  const auto t0 = Clock::now();
  std::vector<std::atomic<size_t>> next(hosts.size());
  for (size_t h = 0; h < hosts.size(); ++h) next[h] = h;
  auto worker = [&](size_t h) -> base::Task<base::Status> {
    for (;;) {
      const size_t i = next[h].fetch_add(hosts.size());
      if (i >= pieces->size()) co_return base::Ok();
      auto r = co_await c->PutForLease(base::WithTimeout(120s), hosts[h], (*pieces)[i], lease);
      if (!r) co_return base::Fail(r.error());
    }
  };
  base::TaskGroup group(ex);
  for (int w = 0; w < width; ++w) {
    (void)group.Spawn("raw put", worker(static_cast<size_t>(w) % hosts.size()));
  }
  base::Status st = co_await group.Wait();
  if (!st) co_return base::Fail(st.error());
  co_return seconds(Clock::now() - t0);
}

}  // namespace

int main(int argc, char** argv) {
  const int mib = argc > 1 ? std::atoi(argv[1]) : 256;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 2;
  if (mib < 4 || mib > 1024 || mib % 4 != 0 || rounds < 1 || rounds > 8) {
    std::fprintf(stderr, "usage: %s [MiB, 4 to 1024, a multiple of 4] [rounds, 1 to 8]\n", argv[0]);
    return 2;
  }
  const int pieces = mib / 4;
  const auto dir = std::filesystem::temp_directory_path() / "ekv-flow-bench";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);

  // Each host keeps every piece it is sent: a third of the three runs of every round.
  const int slots = (pieces / kHosts + 1) * 3 * rounds + 2;
  std::vector<std::unique_ptr<storage::Deroz>> vaults;
  for (int i = 0; i < kHosts; ++i) {
    vaults.push_back(
        must(storage::Deroz::Create((dir / ("vault" + std::to_string(i))).string(),
                                    storage::kHeaderSize + slots * storage::kSlotStride)));
  }

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });

  auto client = must(run(io, p2p::Node::New({}, bench::config(9))));
  std::vector<std::shared_ptr<p2p::Node>> hosts;
  std::vector<std::string> peers;
  for (int i = 0; i < kHosts; ++i) {
    auto cfg = bench::config(static_cast<uint8_t>(1 + i));
    cfg.Deroz = vaults[i].get();
    auto n = must(run(io, p2p::Node::New({}, cfg)));
    n->SetUploadAuthorizer([](base::Context, std::string, std::string, std::string,
                              uint32_t) -> base::Task<base::Status> { co_return base::Ok(); });
    must(run(io, client->Connect({}, n->Addresses().at(0))));
    peers.push_back(n->ID());
    hosts.push_back(std::move(n));
  }
  const std::string lease(64, 'b');

  app::BulkManager bulk;
  app::HostPerformance history;
  std::vector<double> raw6_s, raw8_s, flow_s;
  for (int round = 0; round < rounds; ++round) {
    const std::vector<base::Bytes> six = freshPieces(pieces);
    raw6_s.push_back(must(run(io, rawPuts(client, peers, lease, &six, 6))));
    const std::vector<base::Bytes> eight = freshPieces(pieces);
    raw8_s.push_back(must(run(io, rawPuts(client, peers, lease, &eight, 8))));

    // The flow's pieces, staged as the automatic upload leaves them.
    const std::vector<base::Bytes> sent = freshPieces(pieces);
    const std::string stage = (dir / ("stage" + std::to_string(round))).string();
    must(localfs::PrivateDir(stage));
    app::FileRecord record;
    record.ID = std::string(31, 'f') + std::to_string(round % 10);
    record.Lease.ID = lease;
    for (int i = 0; i < pieces; ++i) {
      const base::Bytes& p = sent[static_cast<size_t>(i)];
      const std::string hash = hexHash(p);
      must(localfs::AtomicWrite(localfs::Path(stage) / hash, p));
      const std::string& peer = peers[static_cast<size_t>(i % kHosts)];
      record.Lease.Assignments.push_back(
          {hash, hash, static_cast<uint32_t>(p.size()), peer, "", {}});
      record.Placements.push_back(app::Placement{hash, 1, {p2p::Replica{peer, {}}}});
    }
    app::ShardSending parts;
    parts.bulk = &bulk;
    parts.history = &history;
    parts.fs = &localfs::Os();
    parts.stage = stage;
    parts.put = app::NodePut(client);
    // The record's store is the catalog's; here only its place in the loop.
    parts.store = [](const app::FileRecord&) { return base::Ok(); };
    const auto t0 = Clock::now();
    must(run(io, app::sendStagedShards(parts, base::WithTimeout(600s), record)));
    flow_s.push_back(seconds(Clock::now() - t0));
    if (record.UploadedShards != pieces) {
      std::fprintf(stderr, "%lld of %d pieces acknowledged\n",
                   static_cast<long long>(record.UploadedShards), pieces);
      return 1;
    }
    std::filesystem::remove_all(stage);
  }

  const double mb = double(pieces) * kPiece / 1e6;
  std::printf(
      "| %d MiB to %d hosts, round | raw PutForLease, 6 / 8 at once, MB/s (anchors) | "
      "flow MB/s | ratio to 6 / 8 |\n|---|---|---|---|\n",
      mib, kHosts);
  for (int r = 0; r < rounds; ++r) {
    std::printf("| %d | %.0f / %.0f | %.0f | %.2f / %.2f |\n", r + 1, mb / raw6_s[r],
                mb / raw8_s[r], mb / flow_s[r], raw6_s[r] / flow_s[r], raw8_s[r] / flow_s[r]);
  }

  must(run(io, client->Close()));
  for (auto& n : hosts) must(run(io, n->Close()));
  vaults.clear();
  work.reset();
  for (auto& t : threads) t.join();
  std::filesystem::remove_all(dir);
  return 0;
}
