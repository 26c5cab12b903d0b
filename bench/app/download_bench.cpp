// A 256 MiB file downloaded through the app's download (prefetch window,
// holders in turn, hedged fetch, decryption) from 3 loopback holders, the
// first of which stalls after 1 MiB of every piece, against the same download
// from 3 healthy holders (the anchor, same run). Each run has a client of its
// own, so that what one learnt of a holder does not carry over.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>

#include "app/transfer/flows.hpp"
#include "app/upload/sending.hpp"
#include "filecrypto/filecrypto.hpp"
#include "p2p/lanes.hpp"
#include "platform/crypto/crypto.hpp"
#include "storage/vault.hpp"

#include "../must.hpp"
#include "../p2p/support.hpp"

namespace {

using namespace ekv;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The stalling holder cuts its view of a piece at this length, so each piece it serves has to hold
// at least 1,048,576 bytes.
constexpr size_t kStallAfter = 1 << 20;

using bench::must;
using bench::run;

// Serves from memory and goes silent after 1 MiB until the stream is reset.
void stallingHolder(const std::shared_ptr<p2p::Node>& n,
                    const std::map<std::string, base::Bytes>* pieces) {
  // The handler keeps the bare pointer, so the map has to outlive the node. It takes no lock
  // although several io threads may run it at once: main fills the map before installing the
  // handler and only reads it afterwards.
  n->Host()->SetStreamHandler(
      n->Protocol(), [pieces](std::shared_ptr<libp2p::Stream> s) -> base::Task<void> {
        auto body = co_await p2p::readFrameBody(*s);
        p2p::shardRequest req;
        if (!body || !p2p::decodeFrame(*body, req)) co_return s->Reset();
        auto it = pieces->find(req.Hash);
        if (it != pieces->end()) {
          // The header announces the full size of the piece although just 1 MiB follows, so the
          // client has reason to wait for more bytes.
          p2p::shardResponse r;
          r.OK = true;
          r.Hash = req.Hash;
          r.Size = static_cast<uint32_t>(it->second.size());
          if (co_await p2p::writeFrame(*s, r) &&
              co_await s->Write(base::ByteView(it->second).first(kStallAfter))) {
            // This read parks the coroutine with the stream still open. Without it the Reset below
            // would come at once, and the client would meet a broken stream instead of a silent
            // one.
            base::Bytes sink(1);
            (void)co_await s->ReadSome(sink);  // ends when the client gives up
          }
        }
        // An unknown hash, a failed write and a client that gave up all end here.
        s->Reset();
      });
}

// One download by a fresh client from `holders`; seconds.
double download(asio::io_context& io, const std::vector<std::shared_ptr<p2p::Node>>& holders,
                const base::Bytes& seed, const filecrypto::Manifest& m, uint8_t identity) {
  auto client = must(run(io, p2p::Node::New({}, bench::config(identity))));
  std::vector<p2p::Replica> from;
  for (const auto& h : holders) {
    // Connecting comes before the clock starts, so dialling is not measured. The replicas carry a
    // peer ID and no addresses, which leaves the download to use these connections.
    must(run(io, client->Connect({}, h->Addresses().at(0))));
    from.push_back(p2p::Replica{h->ID(), {}});
  }
  std::map<std::string, std::vector<p2p::Replica>> where;
  // Each piece lists the holders in the caller's order, so a stalling holder passed first is first
  // for all pieces.
  for (const filecrypto::Shard& s : m.Shards) where[s.Hash] = from;
  app::BulkManager bulk;
  app::ShardFetching parts;
  parts.bulk = &bulk;
  parts.fetch = app::NodeFetch(client);
  parts.fetch_assigned = parts.fetch;
  int64_t written = 0;
  // The writer counts the plaintext and drops it, so no disk write enters the time. Returning
  // b.size() reports the whole view as taken.
  filecrypto::Writer w = [&written](base::ByteView b) -> base::Result<size_t> {
    written += static_cast<int64_t>(b.size());
    return b.size();
  };
  const auto t0 = Clock::now();
  must(run(io, app::downloadShards(parts, base::WithTimeout(600s), seed, m, where, w)));
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  // This compares the byte count alone; the content is not checked.
  if (written != m.Size) {
    std::fprintf(stderr, "wrote %lld of %lld bytes\n", static_cast<long long>(written),
                 static_cast<long long>(m.Size));
    std::exit(1);
  }
  must(run(io, client->Close()));
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  // atoi turns text that is no number into 0, which the range check below answers with the usage
  // line.
  const int mib = argc > 1 ? std::atoi(argv[1]) : 256;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 2;
  if (mib < 4 || mib > 1024 || rounds < 1 || rounds > 8) {
    std::fprintf(stderr, "usage: %s [MiB, 4 to 1024] [rounds, 1 to 8]\n", argv[0]);
    return 2;
  }
  const auto dir = std::filesystem::temp_directory_path() / "ekv-download-bench";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);

  // Encryption and the downloads share this seed; the pieces decrypt only with the seed that made
  // them.
  const base::Bytes seed(64, 0x42);
  const int64_t size = int64_t{mib} << 20;
  int64_t at = 0;
  filecrypto::Source source = [&](base::MutableByteView out) -> base::Result<size_t> {
    // The last read is cut to what is left: with 10 bytes to go and a buffer of 64, k is 10, and
    // the next call returns 0 to end the file.
    const size_t k = static_cast<size_t>(std::min<int64_t>(int64_t(out.size()), size - at));
    EKV_CHECK(crypto::RandomBytes(out.first(k)));
    at += static_cast<int64_t>(k);
    return k;
  };
  std::map<std::string, base::Bytes> pieces;
  filecrypto::Sink sink = [&](const std::string& hash, base::Bytes piece) {
    pieces[hash] = std::move(piece);
    return base::Ok();
  };
  const filecrypto::Manifest m = must(filecrypto::Encrypt(seed, "film.mkv", source, sink));

  // Three healthy holders keep every piece in their vaults; a fourth serves
  // them from memory and stalls.
  std::vector<std::unique_ptr<storage::Deroz>> vaults;
  const int64_t slots = static_cast<int64_t>(pieces.size()) + 2;
  for (int i = 0; i < 3; ++i) {
    auto v = must(storage::Deroz::Create((dir / ("vault" + std::to_string(i))).string(),
                                         storage::kHeaderSize + slots * storage::kSlotStride));
    for (const auto& [hash, piece] : pieces) must(v->Put(piece));
    vaults.push_back(std::move(v));
  }

  asio::io_context io;
  // The guard keeps io.run() from returning while nothing is queued; otherwise the threads could
  // finish before the first node is made.
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });

  std::vector<std::shared_ptr<p2p::Node>> healthy;
  for (int i = 0; i < 3; ++i) {
    auto cfg = bench::config(static_cast<uint8_t>(1 + i));
    // The node gets a bare pointer while `vaults` keeps ownership, so the nodes are closed before
    // the vaults are cleared.
    cfg.Deroz = vaults[static_cast<size_t>(i)].get();
    healthy.push_back(must(run(io, p2p::Node::New({}, cfg))));
  }
  auto stalling = must(run(io, p2p::Node::New({}, bench::config(4))));
  stallingHolder(stalling, &pieces);

  std::vector<double> plain_s, stalled_s;
  // Two clients a round for at most 8 rounds take 20 to 35, clear of the holders' 1 to 4.
  uint8_t identity = 20;
  for (int r = 0; r < rounds; ++r) {
    plain_s.push_back(download(io, healthy, seed, m, identity++));
    // The stalling node replaces the third healthy one, so both runs have three holders to draw
    // on.
    stalled_s.push_back(download(io, {stalling, healthy[0], healthy[1]}, seed, m, identity++));
  }

  const double mb = double(m.Size) / 1e6;
  std::printf(
      "| %d MiB from 3 holders, round | all healthy MB/s (anchor) | first stalls MB/s | "
      "ratio |\n|---|---|---|---|\n",
      mib);
  for (int r = 0; r < rounds; ++r) {
    // The ratio is healthy time over stalled time: 2.0 s against 2.5 s prints 0.80, and 1.00 would
    // mean the stall cost nothing.
    std::printf("| %d | %.0f | %.0f | %.2f |\n", r + 1, mb / plain_s[r], mb / stalled_s[r],
                plain_s[r] / stalled_s[r]);
  }

  // Closing needs the io threads still running, so the guard goes after the nodes and vaults. The
  // join then waits for run() to return, and the folder is removed last.
  must(run(io, stalling->Close()));
  for (auto& n : healthy) must(run(io, n->Close()));
  vaults.clear();
  work.reset();
  for (auto& t : threads) t.join();
  std::filesystem::remove_all(dir);
  return 0;
}
