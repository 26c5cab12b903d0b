// Latency of a small payment message between two nodes on loopback while
// 4 MiB bulk writes run on the same connection, with and without the bulk
// priority, against the same message on an idle connection (the anchor).
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>
#include <vector>

#include "p2p/node.hpp"

#include "support.hpp"

namespace {

using namespace ekv;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kPing = "/bench/payment/1";
constexpr const char* kBulk = "/bench/bulk/1";
constexpr size_t kMessage = 256;
constexpr int kSamples = 200;

using bench::run;

// Only a whole 256-byte message is answered, since ReadFull fills the buffer before the write. A
// failed read or write ends the loop and resets the stream.
base::Task<void> echo(std::shared_ptr<libp2p::Stream> s) {
  std::array<uint8_t, kMessage> buf{};
  while (co_await libp2p::ReadFull(*s, buf)) {
    if (!co_await s->Write(buf)) break;
  }
  s->Reset();
}

base::Task<void> sink(std::shared_ptr<libp2p::Stream> s) {
  std::vector<uint8_t> buf(1 << 16);
  while (co_await s->ReadSome(buf)) {
  }
  s->Reset();
}

// Lives in the frame of measure(), while bulkLoop() reads it on an io thread through a raw
// pointer, so measure() must wait for that loop to end before it returns.
struct Shared {
  std::atomic<bool> stop{false};
};

base::Task<base::Status> bulkLoop(std::shared_ptr<p2p::Node> n, libp2p::PeerId to, Shared* sh) {
  std::vector<std::string> protocols{kBulk};
  auto s = co_await n->OpenStream(base::WithTimeout(10s), to, protocols);
  if (!s) co_return base::Fail(s.error());
  base::Bytes data(4 << 20, 0x5a);
  // The flag is looked at between writes only, so a stop takes effect once the current 4 MiB write
  // has returned.
  while (!sh->stop.load()) {
    auto st = co_await n->writeBulk({}, **s, data);
    if (!st) co_return st;
  }
  (*s)->Reset();
  co_return base::Ok();
}

// Times one round trip after another on a single stream. If the stream does not open the result is
// empty, and a failed round trip ends the loop, so there can be fewer than 200 samples.
base::Task<std::vector<double>> payments(std::shared_ptr<p2p::Node> n, libp2p::PeerId to) {
  std::vector<std::string> protocols{kPing};
  auto s = co_await n->OpenStream(base::WithTimeout(10s), to, protocols);
  std::vector<double> out;
  if (!s) co_return out;
  std::array<uint8_t, kMessage> msg{};
  asio::steady_timer gap(co_await asio::this_coro::executor);
  for (int i = 0; i < kSamples; ++i) {
    auto t0 = Clock::now();
    auto end = n->BeginMessage();
    bool ok = co_await (*s)->Write(msg) && co_await libp2p::ReadFull(**s, msg);
    // Called before the result is checked, so the message is ended even when the round trip
    // failed.
    end();
    if (!ok) break;
    out.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    gap.expires_after(2ms);
    co_await gap.async_wait(base::kAsTuple);
  }
  (*s)->Reset();
  co_return out;
}

using bench::config;

struct Row {
  const char* name;
  double median, p99;
};

Row measure(asio::io_context& io, const char* name, std::shared_ptr<p2p::Node> from,
            libp2p::PeerId to, bool bulk) {
  Shared sh;
  std::future<base::Status> bulk_done;
  if (bulk) {
    std::promise<base::Status> p;
    bulk_done = p.get_future();
    asio::co_spawn(io, bulkLoop(from, to, &sh),
                   [p = std::move(p)](std::exception_ptr, base::Status st) mutable {
                     p.set_value(std::move(st));
                   });
    std::this_thread::sleep_for(200ms);  // let the bulk stream fill the link
  }
  auto lat = run(io, payments(from, to));
  sh.stop = true;
  // The stop must be set first, or this would wait for as long as the writes succeed.
  if (bulk) bulk_done.get();
  std::sort(lat.begin(), lat.end());
  // Guards the indexing below. With 200 samples the median is sorted element 100 and p99 is
  // element 200 * 99 / 100 = 198, the second largest.
  if (lat.empty()) return {name, 0, 0};
  return {name, lat[lat.size() / 2], lat[lat.size() * 99 / 100]};
}

}  // namespace

int main() {
  asio::io_context io;
  // Keeps io.run() from returning while nothing is queued; otherwise the threads could end before
  // the first task is spawned.
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });

  auto a = *run(io, p2p::Node::New({}, config(1)));
  a->Host()->SetStreamHandler(kPing, echo);
  a->Host()->SetStreamHandler(kBulk, sink);
  auto b_cfg = config(2);
  b_cfg.Bootstrap = {a->Addresses().at(0)};
  auto b = *run(io, p2p::Node::New({}, b_cfg));
  const auto to = a->Host()->Id();

  std::vector<Row> rows;
  rows.push_back(measure(io, "idle connection (anchor)", b, to, false));
  rows.push_back(measure(io, "4 MiB bulk writes, no priority", b, to, true));
  // Installed only after the second row is measured, so that row runs without it. Node b is the
  // one that sends both the payments and the bulk.
  b->SetPriority(std::make_shared<p2p::Priority>());
  rows.push_back(measure(io, "4 MiB bulk writes, priority installed", b, to, true));

  std::printf("| payment message of %zu bytes | median ms | p99 ms | median ratio |\n", kMessage);
  std::printf("|---|---|---|---|\n");
  for (const auto& r : rows)
    std::printf("| %s | %.3f | %.3f | %.2f |\n", r.name, r.median, r.p99,
                rows[0].median > 0 ? r.median / rows[0].median : 0.0);

  run(io, b->Close());
  run(io, a->Close());
  // The closes above need the running threads. Dropping the guard then lets io.run() return, so
  // the joins can finish.
  work.reset();
  for (auto& t : threads) t.join();
  return 0;
}
