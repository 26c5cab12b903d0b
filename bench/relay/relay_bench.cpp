// One stream through a relay on loopback against the direct stream of the
// same run, and the relay's memory per circuit against its memory per idle
// direct connection. The relay runs in a child process so that its memory
// is its own.
// Usage: ekv_relay_bench [bytes] [circuits] [relay buffer bytes]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "platform/libp2p/relay/client.hpp"
#include "platform/libp2p/relay/service.hpp"

using namespace ekv::libp2p;
using namespace std::chrono_literals;

namespace {

// A fixed set of threads running one io_context. The guard keeps them in run() while idle, and the
// destructor drops it before the joins, which could not finish otherwise. Member order matters:
// ctx is built before the guard and the threads that use it.
struct Pool {
  asio::io_context ctx;
  asio::executor_work_guard<asio::io_context::executor_type> work{asio::make_work_guard(ctx)};
  std::vector<std::thread> threads;
  explicit Pool(int n) {
    for (int i = 0; i < n; ++i) threads.emplace_back([this] { ctx.run(); });
  }
  ~Pool() {
    work.reset();
    for (auto& t : threads) t.join();
  }
  // Spawns the task on the pool and blocks the caller until deliver() has set the promise, which
  // lives in this frame. Meant for a thread outside the pool, since a pool thread would be tied up
  // while it waits.
  template <class T>
  T Run(Task<T> task) {
    std::promise<T> p;
    asio::co_spawn(ctx, deliver(std::move(task), p), asio::detached);
    return p.get_future().get();
  }
  template <class T>
  static Task<void> deliver(Task<T> task, std::promise<T>& p) {
    p.set_value(co_await std::move(task));
  }
};

// The second field of statm is the resident size in pages, so with 4096-byte pages a count of 1000
// gives 1000 * 4 = 4000 KiB. If the file cannot be read the result is 0.
long rssKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

KeyPair seeded(uint8_t b) { return *KeyPair::FromSeed(ekv::base::Bytes(32, b)); }

std::shared_ptr<Host> host(Pool& pool, uint8_t seed) {
  HostConfig cfg;
  cfg.listen = {*Multiaddr::Parse("/ip4/127.0.0.1/tcp/0")};
  return *Host::New(pool.ctx.get_executor(), seeded(seed), std::move(cfg));
}

// The relay: no limit on data or time, room for every circuit of the run.
[[noreturn]] void runRelay(int out_fd, int in_fd, size_t circuits, size_t buffer) {
  // Built after the fork, because a parent's other threads do not carry over into a child process.
  Pool pool(2);
  auto r = host(pool, 1);
  relay::ServiceOptions opts;
  opts.resources.limit = relay::Limit{0, 0};
  opts.resources.max_circuits = circuits + 8;
  opts.resources.buffer_size = buffer;
  auto svc = relay::Service::Start(r, opts);
  // The parent learns the relay's port and peer ID from this line and cuts off the newline before
  // parsing.
  std::string line = r->ListenAddrs()[0].WithPeer(r->Id()).ToString() + "\n";
  (void)!write(out_fd, line.data(), line.size());
  char c;
  (void)!read(in_fd, &c, 1);  // until the parent is done
  svc->Close();
  pool.Run(r->Close());
  // Ends the child without running destructors or the exit handlers it inherited through fork.
  _exit(0);
}

// Replies with one byte only after its reads have ended, so push() stops its clock once the data
// was taken in here, not when its own last write returned.
Task<void> sink(std::shared_ptr<Stream> s) {
  ekv::base::Bytes buf(256 << 10);
  while (co_await s->ReadSome(buf)) {
  }
  ekv::base::Bytes one{1};
  co_await s->Write(one);
  co_await s->Close();
}

// Seconds to push `total` bytes through a new stream on `c` and hear back.
Task<double> push(std::shared_ptr<Connection> c, size_t total) {
  std::vector<std::string> protocols{"/sink/1"};
  auto strand = c->Session().Strand();
  auto opened =
      co_await asio::co_spawn(strand, c->NewStream(std::move(protocols)), asio::use_awaitable);
  if (!opened) co_return -1;
  auto s = *opened;
  ekv::base::Bytes chunk(1 << 20, 7), ack(1);
  auto start = std::chrono::steady_clock::now();
  for (size_t sent = 0; sent < total; sent += chunk.size())
    if (!co_await s->Write(chunk)) co_return -1;
  // Ends the sink's read loop while the other direction stays open for the reply.
  co_await s->CloseWrite();
  if (!co_await ReadFull(*s, ack)) co_return -1;
  co_return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  size_t total = argc > 1 ? std::stoull(argv[1]) : (256u << 20);
  size_t circuits = argc > 2 ? std::stoull(argv[2]) : 200;
  size_t buffer = argc > 3 ? std::stoull(argv[3]) : 2048;
  // The first pipe carries the relay's address to the parent, the second the byte that tells the
  // child to finish.
  int up[2], down[2];
  if (pipe(up) != 0 || pipe(down) != 0) return 1;
  // Forks before the parent has started a thread of its own.
  pid_t child = fork();
  if (child == 0) runRelay(up[1], down[0], circuits, buffer);
  char buf[512];
  ssize_t n = read(up[0], buf, sizeof buf - 1);
  if (n <= 0) return 1;
  buf[n] = 0;
  auto relay_addr = *Multiaddr::Parse(std::string(buf, static_cast<size_t>(n - 1)));
  auto relay_id = *relay_addr.TrailingPeer();

  Pool pool(4);
  auto a = host(pool, 2);
  auto b = host(pool, 3);
  b->SetStreamHandler("/sink/1", sink);
  auto ca = relay::Client::Attach(a);
  auto cb = relay::Client::Attach(b);
  std::vector<Multiaddr> relay_tcp{relay_addr.WithoutTrailingPeer()};
  // Host b needs its reservation at the relay before a can dial it through there.
  if (!pool.Run(cb->Reserve(relay_id, relay_tcp, ekv::base::WithTimeout(10s)))) return 2;
  // Extends the relay's address, peer ID included, with the circuit part and then the peer ID of b
  // as the final target.
  auto circuit = relay_addr.Encapsulate(*Multiaddr::Parse("/p2p-circuit")).WithPeer(b->Id());
  auto direct = pool.Run(a->Connect(b->ListenAddrs()[0].WithPeer(b->Id())));
  auto relayed = pool.Run(ca->Dial(circuit, ekv::base::WithTimeout(10s)));
  if (!direct || !relayed) return 3;

  // Alternate so that both see the same machine load.
  double d = 0, r = 0;
  for (int round = 0; round < 3; ++round) {
    d += pool.Run(push(*direct, total));
    r += pool.Run(push(*relayed, total));
  }
  // Bytes of all three rounds over their summed seconds: with the default 268435456 bytes and 3 s
  // in all, 805306368 / 3 / 1e6 is about 268 MB/s.
  double direct_mbs = 3 * total / d / 1e6, relayed_mbs = 3 * total / r / 1e6;
  std::printf(
      "one stream: direct %.0f MB/s, through the relay (%zu-byte buffer) %.0f MB/s, "
      "ratio %.2f\n",
      direct_mbs, buffer, relayed_mbs, relayed_mbs / direct_mbs);
  (*relayed)->Close();

  // Memory at the relay: idle direct connections (the anchor), then circuits.
  long base_kb = rssKb(child);
  // Holding the hosts keeps their connections open for the later readings. Only peers that
  // connected are stored and counted.
  std::vector<std::shared_ptr<Host>> peers;
  // Seeds 10 to 209: one peer each, at most 200.
  for (size_t i = 0; i < std::min<size_t>(circuits, 200); ++i) {
    auto p = host(pool, static_cast<uint8_t>(10 + i));
    if (pool.Run(p->Connect(relay_addr))) peers.push_back(p);
  }
  std::this_thread::sleep_for(500ms);
  long conns_kb = rssKb(child);
  std::vector<std::shared_ptr<Connection>> open;
  for (size_t i = 0; i < circuits; ++i)
    if (auto c = pool.Run(ca->Dial(circuit, ekv::base::WithTimeout(10s)))) open.push_back(*c);
  std::this_thread::sleep_for(500ms);
  long circuits_kb = rssKb(child);
  // Each figure is the growth since the previous reading, so the relay's fixed cost drops out:
  // from 10000 to 14000 KiB with 200 peers is 20 KiB each.
  double per_conn = double(conns_kb - base_kb) / double(peers.size());
  double per_circuit = double(circuits_kb - conns_kb) / double(open.size());
  std::printf(
      "relay memory: %.1f KiB per idle connection (%zu), %.1f KiB per circuit (%zu), "
      "ratio %.2f\n",
      per_conn, peers.size(), per_circuit, open.size(), per_circuit / per_conn);

  for (auto& c : open) c->Close();
  for (auto& p : peers) pool.Run(p->Close());
  pool.Run(a->Close());
  pool.Run(b->Close());
  (void)!write(down[1], "x", 1);
  waitpid(child, nullptr, 0);
  return 0;
}
