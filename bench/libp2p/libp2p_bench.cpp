// Loopback throughput of the host against a raw TCP copy and against
// js-libp2p, plus many streams at once and the memory of idle connections.
// Usage: ekv_libp2p_bench [bytes] [idle-connections]
// EKV_BENCH_QUICK, EKV_BENCH_HOST_ONLY, EKV_BENCH_TLS_ONLY or EKV_BENCH_NOISE_ONLY run part of it.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>

#include "platform/libp2p/host/host.hpp"
#include "platform/libp2p/security/noise.hpp"
#include "platform/libp2p/transport/tcp.hpp"

using namespace ekv::libp2p;
using namespace std::chrono_literals;
using asio::ip::tcp;

namespace {

// Converts to floating-point seconds, so short runs keep their fraction when a byte count is
// divided by them.
double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// The second field of statm is the resident size in pages. With 4096-byte pages each page counts
// as 4 KB, so 2,500 resident pages come back as 10,000. A file that can't be read leaves both
// numbers at 0.
long rssKb() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

struct Pool {
  asio::io_context ctx;
  // The guard keeps ctx.run() from returning while nothing is queued; without it the threads could
  // exit before the first coroutine is spawned. It is built from ctx, so it must stay declared
  // after it.
  asio::executor_work_guard<asio::io_context::executor_type> work{asio::make_work_guard(ctx)};
  std::vector<std::thread> threads;
  explicit Pool(int n) {
    for (int i = 0; i < n; ++i) threads.emplace_back([this] { ctx.run(); });
  }
  // stop() drops handlers still queued, so a coroutine left waiting can't hold up the joins. The
  // threads have to be joined here, before ctx is destroyed under them.
  ~Pool() {
    work.reset();
    ctx.stop();
    for (auto& t : threads) t.join();
  }
};

// The promise belongs to the caller, which must keep it alive until the value arrives. The start
// time is passed in so that the figure covers the sender's first write up to the receiver's last
// byte.
Task<void> rawSink(tcp::socket s, size_t total, std::promise<double>* done,
                   std::chrono::steady_clock::time_point start) {
  std::vector<uint8_t> buf(256 * 1024);
  size_t got = 0;
  while (got < total) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kAsTuple);
    // An error or end of stream leaves the loop instead of throwing, so the promise is still
    // fulfilled and the waiting caller is released.
    if (ec) break;
    got += n;
  }
  done->set_value(seconds(std::chrono::steady_clock::now() - start));
}

double rawTcp(size_t total) {
  Pool pool(2);
  tcp::acceptor acc(pool.ctx, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket client(pool.ctx);
  client.connect(acc.local_endpoint());
  tcp::socket server = acc.accept();
  std::promise<double> done;
  auto start = std::chrono::steady_clock::now();
  // The sink must be running before the blocking writes below begin: once the socket buffers are
  // full, those writes advance only as fast as it reads.
  asio::co_spawn(asio::make_strand(pool.ctx), rawSink(std::move(server), total, &done, start),
                 asio::detached);
  std::vector<uint8_t> chunk(1 << 20, 7);
  for (size_t sent = 0; sent < total; sent += chunk.size())
    asio::write(client, asio::buffer(chunk));
  // Waits for the receiver's clock, since the last write returns while bytes may still sit in
  // kernel buffers.
  double secs = done.get_future().get();
  return total / secs / 1e6;
}

// The cipher alone on one core: the ceiling for one encrypted stream.
double sealOnly(size_t total) {
  // The output has room for the plaintext and the 16-byte Poly1305 tag: 65519 + 16 = 65535, the
  // largest Noise message. Only plaintext bytes are counted in the rate.
  ekv::base::Bytes key(32, 1), nonce(12, 0), pt(65519, 3), out(65535);
  auto start = std::chrono::steady_clock::now();
  size_t done = 0;
  // The counter goes into the nonce after its first four bytes, so each message is sealed under a
  // different one. The loop works in whole messages and may pass the total by less than one of
  // them.
  for (uint32_t i = 0; done < total; ++i, done += pt.size()) {
    std::memcpy(nonce.data() + 4, &i, 4);
    (void)ekv::crypto::ChaChaPolySealInto(key, nonce, pt, {}, out);
  }
  return done / seconds(std::chrono::steady_clock::now() - start) / 1e6;
}

// A Noise channel's own Write and ReadSome over one loopback TCP connection,
// as a relayed file stream uses them: no yamux, no host.
Task<ekv::base::Result<std::shared_ptr<NoiseStream>>> noiseEnd(std::shared_ptr<ByteStream> s,
                                                               bool initiator) {
  NoiseOptions o;
  o.initiator = initiator;
  co_return co_await NoiseHandshake(std::move(s), *KeyPair::FromSeed(ekv::base::Bytes(32, 5)),
                                    std::move(o));
}

// Sends whole 1 MiB chunks, so a total that isn't a multiple is exceeded; noiseOnly rounds its
// total down beforehand for that reason.
Task<ekv::base::Status> noiseSend(std::shared_ptr<NoiseStream> s, size_t total) {
  ekv::base::Bytes chunk(1 << 20, 7);
  for (size_t sent = 0; sent < total; sent += chunk.size()) EKV_CO_CHECK(co_await s->Write(chunk));
  co_return ekv::base::Ok();
}

Task<size_t> noiseSink(std::shared_ptr<NoiseStream> s, size_t total) {
  ekv::base::Bytes buf(1 << 20);
  size_t got = 0;
  while (got < total) {
    auto n = co_await s->ReadSome(buf);
    // A failed read ends the count early, and the caller then computes its rate from the bytes
    // that did arrive.
    if (!n) break;
    got += *n;
  }
  co_return got;
}

double noiseOnly(size_t total) {
  Pool pool(4);
  tcp::acceptor acc(pool.ctx, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket client(pool.ctx);
  client.connect(acc.local_endpoint());
  // The answering side is only started here, not waited for. Each handshake needs messages from
  // the other, so blocking on this one before the initiator runs would never finish.
  auto server = asio::co_spawn(pool.ctx, noiseEnd(std::make_shared<TcpStream>(acc.accept()), false),
                               asio::use_future);
  auto a = asio::co_spawn(pool.ctx, noiseEnd(std::make_shared<TcpStream>(std::move(client)), true),
                          asio::use_future)
               .get();
  auto b = server.get();
  if (!a || !b) {
    std::fprintf(stderr, "noise handshake failed\n");
    std::exit(1);
  }
  // Rounds down to whole MiB so that sender and sink agree on the byte count: 10,000,000 becomes 9
  // * 1,048,576 = 9,437,184. A total below 1 MiB becomes 0.
  total = total / (1 << 20) * (1 << 20);
  auto start = std::chrono::steady_clock::now();
  // Sink and sender get strands of their own, so opening and sealing can run on different pool
  // threads at the same time.
  auto got = asio::co_spawn(asio::make_strand(pool.ctx), noiseSink(*b, total), asio::use_future);
  auto st =
      asio::co_spawn(asio::make_strand(pool.ctx), noiseSend(*a, total), asio::use_future).get();
  if (!st) std::fprintf(stderr, "noise send: %s\n", st.error().what());
  // The clock is read after this, so the time includes the receiver draining what the sender had
  // already handed over.
  size_t n = got.get();
  return n / seconds(std::chrono::steady_clock::now() - start) / 1e6;
}

// With the managers a node runs: its resource limits, trimming and a gate.
void manage(HostConfig& cfg) {
  ekv::libp2p::ResourceLimits l;
  l.system.streams = 512;
  l.system.conns = 512;
  l.system.memory = 512ull << 20;
  l.protocol.streams = 128;
  // The managed run with 64 streams opens them all for one protocol to one peer, which is exactly
  // this number. Raising the stream count in main means raising this limit too.
  l.protocol_peer.streams = 64;
  l.peer.streams = 128;
  l.peer.memory = 384ull << 20;
  cfg.resources = ekv::libp2p::ResourceManager::New(l);
  cfg.conn_manager =
      std::make_shared<ekv::libp2p::ConnManager>(ekv::libp2p::ConnManagerConfig{32, 512});
  cfg.gater = std::make_shared<ekv::libp2p::ConnectionGater>();
}

// The seed fixes the host's key and so its peer ID; hosts that talk to each other need different
// seeds. Without tls the security list keeps the HostConfig default.
std::shared_ptr<Host> makeHost(Pool& pool, uint8_t seed, bool listen, bool managed = false,
                               bool tls = false) {
  HostConfig cfg;
  if (tls) cfg.security = {std::string(kTlsProtocolId)};
  // Port 0 lets the system choose a free port, so callers must take the real address from
  // ListenAddrs().
  if (listen) cfg.listen = {*Multiaddr::Parse("/ip4/127.0.0.1/tcp/0")};
  if (managed) manage(cfg);
  return *Host::New(pool.ctx.get_executor(), *KeyPair::FromSeed(ekv::base::Bytes(32, seed)), cfg);
}

Task<ekv::base::Status> sendOn(std::shared_ptr<Host> a, PeerId b, size_t bytes) {
  std::vector<std::string> protos{"/sink/1"};
  auto s = co_await a->NewStream(b, protos);
  if (!s) co_return ekv::base::Fail(s.error());
  ekv::base::Bytes chunk(1 << 20, 7);
  for (size_t sent = 0; sent < bytes; sent += chunk.size()) {
    // The last write is cut to what is left: for 1,500,000 bytes the writes are 1,048,576 and then
    // 451,424.
    auto st = co_await (*s)->Write(
        ekv::base::ByteView(chunk).first(std::min(chunk.size(), bytes - sent)));
    if (!st) co_return st;
  }
  // Closing the write side is what ends the receiver's read loop. Without it the handler in
  // hostCopy would keep waiting and never count the stream as finished.
  co_return co_await (*s)->CloseWrite();
}

// `streams` streams at once carrying `total` bytes between two hosts.
void closeAll(Pool& pool, std::vector<std::shared_ptr<Host>> hosts) {
  for (auto& h : hosts) {
    // Blocks until each host has closed, one after the other, so the pool's threads must still be
    // running when this is called.
    auto st = asio::co_spawn(pool.ctx, h->Close(), asio::use_future).get();
    if (!st) std::fprintf(stderr, "close: %s\n", st.error().what());
  }
}

double hostCopy(size_t total, int streams, bool managed = false, bool tls = false) {
  // Being static, the thread count is read from the environment once and holds for all later runs
  // in the process.
  static const int threads =
      std::getenv("EKV_BENCH_THREADS") ? std::atoi(std::getenv("EKV_BENCH_THREADS")) : 4;
  Pool pool(threads);
  auto a = makeHost(pool, 1, false, managed, tls);
  auto b = makeHost(pool, 2, true, managed, tls);
  // Handlers of different streams may run on different pool threads at once, so both counters are
  // atomic.
  std::atomic<size_t> received{0};
  std::atomic<int> finished{0};
  std::promise<void> all;
  // The handler refers to locals of this function. They stay valid because the function waits for
  // the last stream and closes both hosts before it returns.
  b->SetStreamHandler("/sink/1", [&, streams](std::shared_ptr<Stream> s) -> Task<void> {
    ekv::base::Bytes buf(1 << 20);
    while (true) {
      auto n = co_await s->ReadSome(buf);
      if (!n) break;
      received += *n;
    }
    if (std::getenv("EKV_BENCH_VERBOSE"))
      std::fprintf(stderr, "stream window %u\n", s->Raw().ReceiveWindow());
    co_await s->Close();
    // The increment yields each value once, so a single handler sees the full count and the
    // promise is set just once; setting it a second time would throw.
    if (++finished == streams) all.set_value();
  });
  a->AddAddrs(b->Id(), b->ListenAddrs());
  auto c = asio::co_spawn(pool.ctx, a->Connect(b->Id()), asio::use_future).get();
  if (!c) {
    std::fprintf(stderr, "connect: %s\n", c.error().what());
    std::exit(1);
  }
  // Timing starts once the hosts are connected, leaving the handshake out, but opening the streams
  // is included.
  auto start = std::chrono::steady_clock::now();
  std::vector<std::future<ekv::base::Status>> sends;
  for (int i = 0; i < streams; ++i) {
    // The lambda isn't a coroutine itself: it passes its captures by value into sendOn, whose
    // frame then owns them. The integer division drops a remainder, so 1000 bytes over 64 streams
    // send 15 each, 960 in all.
    sends.push_back(asio::co_spawn(
        pool.ctx, [a, id = b->Id(), n = total / streams] { return sendOn(a, id, n); },
        asio::use_future));
  }
  for (auto& f : sends) {
    auto st = f.get();
    if (!st) std::fprintf(stderr, "send: %s\n", st.error().what());
  }
  all.get_future().wait();
  double secs = seconds(std::chrono::steady_clock::now() - start);
  closeAll(pool, {a, b});
  // Uses the bytes that arrived, not the requested total, so a dropped remainder doesn't inflate
  // the rate.
  return received.load() / secs / 1e6;
}

double jsToJs(size_t total) {
  std::string cmd = std::string("cd ") + EKV_INTEROP_DIR +
                    " && node --import ./polyfill.mjs js_bench.mjs " + std::to_string(total);
  FILE* p = popen(cmd.c_str(), "r");
  // Returns 0 when no figure is found, whether the shell, the directory or the script failed. main
  // leaves the row out in that case.
  if (!p) return 0;
  char line[256];
  double mbps = 0;
  while (fgets(line, sizeof line, p))
    if (std::sscanf(line, "JS_MBPS %lf", &mbps) == 1) break;
  pclose(p);
  return mbps;
}

long idleConnectionBytes(int n, bool managed = false, bool tls = false) {
  Pool pool(2);
  auto server = makeHost(pool, 2, true, managed, tls);
  std::vector<std::shared_ptr<Host>> clients;
  for (int i = 0; i < n; ++i)
    clients.push_back(makeHost(pool, static_cast<uint8_t>(10 + i % 200), false, managed, tls));
  // Hosts first, so that only the connections are measured.
  long before = rssKb();
  for (auto& c : clients) {
    std::vector<Multiaddr> at = server->ListenAddrs();
    auto r = asio::co_spawn(pool.ctx, c->Connect(server->Id(), at), asio::use_future).get();
    if (!r) std::fprintf(stderr, "connect: %s\n", r.error().what());
  }
  // Gives work that follows the connects time to settle before memory is read.
  std::this_thread::sleep_for(500ms);
  long after = rssKb();
  // The server joins the list last, so it is closed after its clients.
  clients.push_back(server);
  closeAll(pool, clients);
  // Growth in KB becomes bytes per connection: 10,000 KB over 200 connections is 51,200 bytes.
  // Both ends live in this process, so the figure covers the pair.
  return (after - before) * 1024 / n;
}

// In a fresh process each: memory a process freed stays counted in its RSS,
// so a second measurement in the same one would read too low.
long idleInChild(int n, bool managed, bool tls = false) {
  // The shell popen starts would be /proc/self/exe for the child.
  char self[4096];
  // readlink doesn't terminate the string, hence the byte held back in the buffer and the zero
  // written below.
  ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
  if (len <= 0) return 0;
  self[len] = 0;
  // The mode number is the contract with main: 1 is plain, 2 managed, 3 TLS. If both flags are
  // set, TLS wins and the managers stay off.
  int mode = tls ? 3 : (managed ? 2 : 1);
  // The 0 only fills the place of the byte total, so that the connection count lands in the second
  // argument.
  std::string cmd = ekv::base::Sprintf("EKV_BENCH_IDLE_ONLY=%d '%s' 0 %d", mode, self, n);
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return 0;
  char line[256];
  long bytes = 0;
  while (fgets(line, sizeof line, p))
    if (std::sscanf(line, "IDLE_BYTES %ld", &bytes) == 1) break;
  pclose(p);
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  size_t total = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : (size_t{1} << 30);
  int idle = argc > 2 ? std::atoi(argv[2]) : 200;
  // Tested before the other switches, because the child inherits the parent's environment and must
  // print only the line its parent scans for.
  if (const char* which = std::getenv("EKV_BENCH_IDLE_ONLY")) {
    std::printf("IDLE_BYTES %ld\n",
                idleConnectionBytes(idle, std::atoi(which) == 2, std::atoi(which) == 3));
    return 0;
  }
  if (std::getenv("EKV_BENCH_HOST_ONLY")) {
    std::printf("host 1 stream: %.0f MB/s\n", hostCopy(total, 1));
    return 0;
  }
  if (std::getenv("EKV_BENCH_NOISE_ONLY")) {
    std::printf("noise channel: %.0f MB/s\n", noiseOnly(total));
    return 0;
  }
  // For profiling the TLS session alone.
  if (std::getenv("EKV_BENCH_TLS_ONLY")) {
    std::printf("host 1 stream over TLS: %.0f MB/s\n", hostCopy(total, 1, false, true));
    return 0;
  }
  double raw = rawTcp(total);
  double seal = sealOnly(total);
  double noise = noiseOnly(total);
  double one = hostCopy(total, 1);
  double many = hostCopy(total, 64);
  double one_tls = hostCopy(total, 1, false, true);
  // The quick run stops before the managed hosts, the JavaScript comparison and the idle-memory
  // children.
  if (std::getenv("EKV_BENCH_QUICK")) {
    std::printf(
        "raw %.0f MB/s, cipher %.0f, noise channel %.0f (%.2f), 1 stream %.0f (%.2f), 64 streams "
        "%.0f (%.2f), tls %.0f (%.2f of noise)\n",
        raw, seal, noise, noise / raw, one, one / raw, many, many / raw, one_tls, one_tls / one);
    return 0;
  }
  double one_managed = hostCopy(total, 1, true);
  double many_managed = hostCopy(total, 64, true);
  double js = jsToJs(total);
  long idle_bytes = idleInChild(idle, false);
  long idle_managed = idleInChild(idle, true);
  long idle_tls = idleInChild(idle, false, true);
  std::printf("| measurement | MB/s | ratio |\n|---|---|---|\n");
  std::printf("| raw TCP copy, 1 stream | %.0f | 1.00 |\n", raw);
  std::printf("| ChaCha20-Poly1305 seal alone, one core | %.0f | %.2f of raw TCP |\n", seal,
              seal / raw);
  std::printf(
      "| host to host, 1 stream (Noise + yamux) | %.0f | %.2f of raw TCP, %.2f of the cipher |\n",
      one, one / raw, one / seal);
  std::printf("| Noise channel alone, Write and ReadSome | %.0f | %.2f of raw TCP |\n", noise,
              noise / raw);
  std::printf("| host to host, 64 streams at once | %.0f | %.2f of raw TCP |\n", many, many / raw);
  std::printf("| host to host over TLS, 1 stream | %.0f | %.2f of Noise, %.2f of raw TCP |\n",
              one_tls, one_tls / one, one_tls / raw);
  std::printf("| managers on, 1 stream | %.0f | %.2f of managers off |\n", one_managed,
              one_managed / one);
  std::printf("| managers on, 64 streams | %.0f | %.2f of managers off |\n", many_managed,
              many_managed / many);
  if (js > 0)
    std::printf("| js-libp2p to js-libp2p, 1 stream | %.0f | host is %.1fx |\n", js, one / js);
  std::printf("| memory per idle connection (both ends, %d connections) | %ld bytes | |\n", idle,
              idle_bytes);
  std::printf("| memory per idle connection, managers on | %ld bytes | |\n", idle_managed);
  std::printf("| memory per idle connection over TLS | %ld bytes | |\n", idle_tls);
  return 0;
}
