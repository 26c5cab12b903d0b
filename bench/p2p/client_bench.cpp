// Downloads of 4 MiB pieces through the hedged fetch from 3 holders on
// loopback, one of which stalls after 1 MiB, against the same downloads with
// no stall (the anchor); and uploads through the client's lanes against raw
// puts of the same pieces written straight on a stream (the anchor).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include "p2p/lanes.hpp"
#include "platform/crypto/crypto.hpp"

#include "support.hpp"

namespace {

using namespace ekv;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs four nodes and a client in one process and times four passes over the same random pieces: a
// fetch from two good holders, a fetch with a stalling holder added, raw puts, and uploads through
// the client. Nodes 0 and 1 hold every piece, node 2 only runs the stalling handler, and node 3
// takes the raw puts before a new target replaces it. Each pass is a coroutine that handles one
// piece at a time and returns the elapsed seconds or its first error. Those errors are looked at
// only after all four passes have run.
constexpr size_t kShard = 4 << 20;
// A quarter of a piece: the client gets 1 MiB from the stalling holder and the other 3 MiB have to
// come from elsewhere.
constexpr size_t kStallAfter = 1 << 20;

using bench::run;

using bench::config;

// A holder that serves from memory and goes silent after 1 MiB until its
// stream is reset.
void stallingHolder(const std::shared_ptr<p2p::Node>& n, const std::vector<base::Bytes>* shards) {
  // The handler keeps only a pointer to the pieces, so they must outlive the node.
  n->Host()->SetStreamHandler(
      n->Protocol(), [shards](std::shared_ptr<libp2p::Stream> s) -> base::Task<void> {
        auto body = co_await p2p::readFrameBody(*s);
        p2p::shardRequest req;
        if (!body || !p2p::decodeFrame(*body, req)) co_return s->Reset();
        for (const auto& d : *shards) {
          // Pieces are hashed in order until one matches, so the tenth piece costs ten hashes
          // before the answer starts.
          if (p2p::hashData(d) != req.Hash) continue;
          p2p::shardResponse r;
          r.OK = true;
          r.Hash = req.Hash;
          // Announces the full size although only the first 1 MiB follows, so to the client this
          // looks like a normal transfer that stops midway.
          r.Size = static_cast<uint32_t>(d.size());
          if (!co_await p2p::writeFrame(*s, r)) break;
          if (!co_await s->Write(base::ByteView(d).first(kStallAfter))) break;
          base::Bytes sink(1);
          (void)co_await s->ReadSome(sink);  // ends when the client gives up
          break;
        }
        // Reached for an unknown hash, a failed write and a client that gave up alike, so the
        // stream never stays open.
        s->Reset();
      });
}

base::Task<base::Result<double>> fetchAll(std::shared_ptr<p2p::Node> c,
                                          std::vector<p2p::Replica> holders,
                                          const std::vector<base::Bytes>* shards) {
  auto t0 = Clock::now();
  for (const auto& d : *shards) {
    auto got = co_await c->Fetch(base::WithTimeout(60s), p2p::hashData(d), holders);
    if (!got) co_return base::Fail(got.error());
    // The comparison is inside the timed span, but it costs the same in both fetch passes.
    if (*got != d) co_return base::Fail("wrong bytes");
  }
  co_return std::chrono::duration<double>(Clock::now() - t0).count();
}

base::Task<base::Result<double>> uploadAll(std::shared_ptr<p2p::Node> c, std::string to,
                                           const std::vector<base::Bytes>* shards) {
  // The next put starts only when the previous one has returned, as in rawPuts, so neither pass
  // gains from overlapping pieces.
  auto t0 = Clock::now();
  for (const auto& d : *shards) {
    auto r = co_await c->Put(base::WithTimeout(60s), to, d);
    if (!r) co_return base::Fail(r.error());
  }
  co_return std::chrono::duration<double>(Clock::now() - t0).count();
}

base::Task<base::Result<double>> rawPuts(std::shared_ptr<p2p::Node> c, libp2p::PeerId to,
                                         std::string protocol,
                                         const std::vector<base::Bytes>* shards) {
  auto t0 = Clock::now();
  for (const auto& d : *shards) {
    // Every piece gets a stream of its own, so opening it counts towards the time.
    std::vector<std::string> protocols{protocol};
    auto opened = co_await c->OpenStream(base::WithTimeout(20s), to, protocols);
    if (!opened) co_return base::Fail(opened.error());
    auto s = *opened;
    p2p::shardRequest req;
    req.Version = 2;
    req.Op = "put";
    req.Hash = p2p::hashData(d);
    req.Size = static_cast<uint32_t>(d.size());
    if (!co_await p2p::writeFrame(*s, req)) co_return base::Fail("request");
    // The order on the stream is request, ready frame, payload, receipt; the payload waits until
    // the ready frame has arrived.
    if (!co_await p2p::readFrameBody(*s)) co_return base::Fail("ready");
    if (!co_await s->Write(d)) co_return base::Fail("payload");
    // Waiting for the receipt puts the receiver's handling of the piece into the measured time.
    if (!co_await p2p::readFrameBody(*s)) co_return base::Fail("receipt");
    (void)co_await s->Close();
  }
  co_return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int pieces = argc > 1 ? std::atoi(argv[1]) : 64;
  // Text that is not a number becomes 0 and ends up here too. The upper limit of 256 pieces
  // already means 1 GiB held in memory.
  if (pieces < 1 || pieces > 256) {
    std::fprintf(stderr, "usage: %s [pieces, 1 to 256]\n", argv[0]);
    return 2;
  }
  auto dir = std::filesystem::temp_directory_path() / "ekv-client-bench";
  // Clears what an interrupted run may have left, so the vaults are created in an empty directory.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::vector<base::Bytes> shards(static_cast<size_t>(pieces), base::Bytes(kShard));
  for (auto& s : shards) (void)crypto::RandomBytes(s);

  // Two vaults hold every piece; the upload target gets a vault of its own.
  std::vector<std::unique_ptr<storage::Deroz>> vaults;
  for (int i = 0; i < 4; ++i) {
    auto v = storage::Deroz::Create((dir / ("vault" + std::to_string(i))).string(),
                                    storage::kHeaderSize + (pieces + 1) * storage::kSlotStride);
    if (!v) {
      std::fprintf(stderr, "vault: %s\n", v.error().Message().c_str());
      return 1;
    }
    vaults.push_back(std::move(*v));
  }
  // Filled directly and before any node starts, so this costs none of the passes time.
  for (int i = 0; i < 2; ++i)
    for (auto& s : shards) (void)vaults[i]->Put(s);

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });

  std::vector<std::shared_ptr<p2p::Node>> nodes;
  for (int i = 0; i < 4; ++i) {
    auto cfg = config(static_cast<uint8_t>(1 + i));
    // Nodes 0 and 1 get vaults 0 and 1, node 3 gets vault 2, and node 2 gets none because its
    // handler serves from memory.
    if (i != 2) cfg.Deroz = vaults[i == 3 ? 2 : i].get();
    nodes.push_back(*run(io, p2p::Node::New({}, cfg)));
  }
  auto client = *run(io, p2p::Node::New({}, config(9)));
  // Replaces the handler before the client connects, so no request can reach the node's usual one.
  stallingHolder(nodes[2], &shards);
  for (auto& n : nodes) (void)run(io, client->Connect({}, n->Addresses().at(0)));
  (void)nodes[3]->SetWriteAllowlist({client->ID()});

  auto entry = [](const std::shared_ptr<p2p::Node>& n) { return p2p::Replica{n->ID(), {}}; };
  auto plain = run(io, fetchAll(client, {entry(nodes[0]), entry(nodes[1])}, &shards));
  // The stalling holder is listed first, followed by the same two holders in the same order as in
  // the plain pass.
  auto stalled =
      run(io, fetchAll(client, {entry(nodes[2]), entry(nodes[0]), entry(nodes[1])}, &shards));
  auto raw = run(io, rawPuts(client, nodes[3]->Host()->Id(), nodes[3]->Protocol(), &shards));
  // The raw puts stored every piece already: the client's uploads go to a fresh vault.
  (void)run(io, nodes[3]->Close());
  vaults[3].reset();
  auto v = storage::Deroz::Create((dir / "vault-upload").string(),
                                  storage::kHeaderSize + (pieces + 1) * storage::kSlotStride);
  // The same argument node 3 was configured with (1 + 3), which is free again because that node
  // has been closed.
  auto cfg = config(4);
  cfg.Deroz = v->get();
  auto target = *run(io, p2p::Node::New({}, cfg));
  (void)run(io, client->Connect({}, target->Addresses().at(0)));
  (void)target->SetWriteAllowlist({client->ID()});
  auto up = run(io, uploadAll(client, target->ID(), &shards));
  for (auto* r : {&plain, &stalled, &raw, &up})
    if (!*r) {
      std::fprintf(stderr, "%s\n", r->error().Message().c_str());
      return 1;
    }
  // Decimal megabytes: 64 pieces make about 268.4 MB, so a pass of 2 s prints 134 MB/s.
  const double mb = double(pieces) * kShard / 1e6;
  std::printf("| %d pieces of 4 MiB | MB/s | ratio |\n|---|---|---|\n", pieces);
  std::printf("| fetch from 2 holders, no stall (anchor) | %.0f | 1.00 |\n", mb / *plain);
  // Ratios are the anchor's time over this time, so below 1 is slower: 2.0 s against 2.5 s gives
  // 0.80.
  std::printf("| fetch, first of 3 holders stalls after 1 MiB | %.0f | %.2f |\n", mb / *stalled,
              *plain / *stalled);
  std::printf("| raw put on a stream (anchor) | %.0f | 1.00 |\n", mb / *raw);
  std::printf("| upload through a lane | %.0f | %.2f |\n", mb / *up, *raw / *up);

  run(io, target->Close());
  run(io, client->Close());
  // Only nodes 0 to 2, since node 3 was closed before the uploads. The vaults are freed after this
  // because the nodes hold raw pointers to them.
  for (int i = 0; i < 3; ++i) run(io, nodes[i]->Close());
  vaults.clear();
  v->reset();
  // Without the guard, run() returns once the loop has no work left, and the joins below can
  // finish.
  work.reset();
  for (auto& t : threads) t.join();
  std::filesystem::remove_all(dir);
  return 0;
}
