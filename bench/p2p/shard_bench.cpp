// A 4 MiB put and get of the shard protocol between two nodes on loopback,
// against a raw TCP copy of the same bytes in the same run (the anchor), with
// what the stream alone and the vault alone cost beside them.
// Usage: ekv_p2p_shard_bench [pieces]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include "p2p/exchanges.hpp"
#include "p2p/node.hpp"
#include "p2p/shard_stream.hpp"
#include "platform/crypto/crypto.hpp"

#include "support.hpp"

namespace {

using namespace ekv;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr size_t kShard = 4 << 20;
int kRounds = 8;

using bench::run;

base::Task<double> rawCopy(std::vector<base::Bytes>* shards) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::acceptor acc(ex, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket out(ex);
  co_await out.async_connect(acc.local_endpoint(), asio::use_awaitable);
  auto in = co_await acc.async_accept(asio::use_awaitable);
  base::Bytes buf(kShard);
  auto t0 = Clock::now();
  for (auto& s : *shards) {
    using namespace asio::experimental::awaitable_operators;
    co_await (asio::async_write(out, asio::buffer(s), asio::use_awaitable) &&
              asio::async_read(in, asio::buffer(buf), asio::use_awaitable));
  }
  co_return std::chrono::duration<double>(Clock::now() - t0).count();
}

// An upload knows each piece's name from sealing it, and a download from its
// record, so neither hashes in the timed loop.
base::Task<base::Result<double>> puts(std::shared_ptr<p2p::Node> c, libp2p::PeerId to,
                                      std::string protocol, std::vector<base::Bytes>* shards,
                                      const std::vector<std::string>* names) {
  auto t0 = Clock::now();
  for (size_t i = 0; i < shards->size(); ++i) {
    auto& d = (*shards)[i];
    std::vector<std::string> protocols{protocol};
    auto opened = co_await c->OpenStream(base::WithTimeout(20s), to, protocols);
    if (!opened) co_return base::Fail(opened.error());
    auto s = *opened;
    p2p::shardRequest req;
    req.Version = 2;
    req.Op = "put";
    req.Hash = (*names)[i];
    req.Size = static_cast<uint32_t>(d.size());
    auto sent = co_await p2p::writeFrame(*s, req);
    if (!sent) co_return base::Fail(sent.error());
    auto ready = co_await p2p::readFrameBody(*s);
    if (!ready) co_return base::Fail(ready.error());
    auto body = co_await s->Write(d);
    if (!body) co_return base::Fail(body.error());
    auto got = co_await p2p::readFrameBody(*s);
    if (!got) co_return base::Fail(got.error());
    auto& receipt = *got;
    if (base::AsText(receipt).find("\"ok\":true") == std::string_view::npos)
      co_return base::Fail(std::string(base::AsText(receipt)));
    (void)co_await s->Close();
  }
  co_return std::chrono::duration<double>(Clock::now() - t0).count();
}

base::Task<base::Result<double>> gets(std::shared_ptr<p2p::Node> c, libp2p::PeerId to,
                                      std::string protocol, const std::vector<std::string>* names) {
  base::Bytes buf(kShard);
  auto t0 = Clock::now();
  for (auto& name : *names) {
    std::vector<std::string> protocols{protocol};
    auto opened = co_await c->OpenStream(base::WithTimeout(20s), to, protocols);
    if (!opened) co_return base::Fail(opened.error());
    auto s = *opened;
    p2p::shardRequest req;
    req.Version = 2;
    req.Op = "get";
    req.Hash = name;
    auto sent = co_await p2p::writeFrame(*s, req);
    if (!sent) co_return base::Fail(sent.error());
    auto head = co_await p2p::readFrameBody(*s);
    if (!head) co_return base::Fail(head.error());
    auto read = co_await libp2p::ReadFull(*s, buf);
    if (!read) co_return base::Fail(read.error());
    (void)co_await s->Close();
  }
  co_return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The same gets as a download makes them: the client's exchange with its
// progress steps, into buffers of a pool, each piece hashed against its name.
base::Task<base::Result<double>> clientGets(std::shared_ptr<p2p::Node> c, libp2p::PeerId to,
                                            std::string protocol,
                                            const std::vector<std::string>* names) {
  base::BufferPool buffers(kShard, 2);
  uint64_t progressed = 0;
  p2p::ProgressFunc progress = [&progressed](uint64_t n) { progressed += n; };
  auto t0 = Clock::now();
  for (auto& name : *names) {
    std::vector<std::string> protocols{protocol};
    auto opened = co_await c->OpenStream(base::WithTimeout(20s), to, protocols);
    if (!opened) co_return base::Fail(opened.error());
    p2p::directShardStream s(*opened);
    auto got = co_await p2p::getExchange(s, name, progress, &buffers);
    if (!got) co_return base::Fail(got.error());
    buffers.Give(std::move(*got));
    (void)co_await s.Close();
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  if (progressed != names->size() * kShard) co_return base::Fail("progress short of the pieces");
  co_return secs;
}

// Minor page faults of the whole process so far.
long minorFaults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

using bench::config;

constexpr const char* kSink = "/ekv-bench/sink/1";

// The same pieces, each on a new stream to a sink that answers one byte: what
// the protocol's stream costs before the protocol itself.
base::Task<base::Result<double>> streamCopies(std::shared_ptr<p2p::Node> c, libp2p::PeerId to,
                                              std::vector<base::Bytes>* shards) {
  auto t0 = Clock::now();
  for (auto& d : *shards) {
    std::vector<std::string> protocols{kSink};
    auto opened = co_await c->OpenStream(base::WithTimeout(20s), to, protocols);
    if (!opened) co_return base::Fail(opened.error());
    auto s = *opened;
    auto body = co_await s->Write(d);
    if (!body) co_return base::Fail(body.error());
    uint8_t ack = 0;
    auto got = co_await libp2p::ReadFull(*s, base::MutableByteView(&ack, 1));
    if (!got) co_return base::Fail(got.error());
    (void)co_await s->Close();
  }
  co_return std::chrono::duration<double>(Clock::now() - t0).count();
}

base::Task<void> sink(std::shared_ptr<libp2p::Stream> s) {
  base::Bytes buf(kShard);
  auto got = co_await libp2p::ReadFull(*s, buf);
  if (got) {
    uint8_t ack = 1;
    (void)co_await s->Write(base::ByteView(&ack, 1));
  }
  (void)co_await s->Close();
}

// Put, Get and Delete of every piece straight on the vault, as the node's
// blocking pool runs them: what the vault itself costs.
bool vaultAlone(storage::Deroz& v, const std::vector<base::Bytes>& shards, double* put,
                double* get) {
  *put = *get = 0;
  base::Bytes back;  // one buffer for every read, as the node keeps its own
  for (auto& d : shards) {
    auto t0 = Clock::now();
    auto name = v.Put(d);
    auto t1 = Clock::now();
    if (!name) return false;
    auto read = v.GetInto(*name, back);
    auto t2 = Clock::now();
    if (!read || !v.Delete(*name)) return false;
    *put += std::chrono::duration<double>(t1 - t0).count();
    *get += std::chrono::duration<double>(t2 - t1).count();
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) kRounds = std::max(1, std::atoi(argv[1]));
  // A folder of its own: two runs at once must not share a vault.
  std::string made = (std::filesystem::temp_directory_path() / "ekv-shard-bench-XXXXXX").string();
  if (::mkdtemp(made.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::filesystem::path dir = made;
  auto vault = storage::Deroz::Create((dir / "vault.dat").string(),
                                      storage::kHeaderSize + (kRounds + 1) * storage::kSlotStride);
  if (!vault) {
    std::fprintf(stderr, "vault: %s\n", vault.error().Message().c_str());
    return 1;
  }
  std::vector<base::Bytes> shards(kRounds, base::Bytes(kShard));
  std::vector<std::string> names;
  for (auto& s : shards) {
    (void)crypto::RandomBytes(s);
    names.push_back(p2p::hashData(s));
  }

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });

  auto server_cfg = config(1);
  server_cfg.Deroz = vault->get();
  auto server = *run(io, p2p::Node::New({}, server_cfg));
  auto client_cfg = config(2);
  client_cfg.Bootstrap = {server->Addresses().at(0)};
  auto client = *run(io, p2p::Node::New({}, client_cfg));
  (void)server->SetWriteAllowlist({client->ID()});
  // A running node always has one: bulk bytes then go in 64 KiB steps.
  p2p::Priority priority;
  server->SetPriority(std::shared_ptr<p2p::Priority>(&priority, [](p2p::Priority*) {}));
  client->SetPriority(std::shared_ptr<p2p::Priority>(&priority, [](p2p::Priority*) {}));
  const auto to = server->Host()->Id();

  server->Host()->SetStreamHandler(kSink, sink);

  double raw = run(io, rawCopy(&shards));
  auto copies = run(io, streamCopies(client, to, &shards));
  double vault_put = 0, vault_get = 0;
  if (!vaultAlone(**vault, shards, &vault_put, &vault_get)) {
    std::fprintf(stderr, "vault alone failed\n");
    return 1;
  }
  long faults = minorFaults();
  auto put = run(io, puts(client, to, server->Protocol(), &shards, &names));
  const long put_faults = minorFaults() - faults;
  faults = minorFaults();
  auto get = run(io, gets(client, to, server->Protocol(), &names));
  const long get_faults = minorFaults() - faults;
  faults = minorFaults();
  auto client_get = run(io, clientGets(client, to, server->Protocol(), &names));
  const long client_get_faults = minorFaults() - faults;
  for (auto* r : {&copies, &put, &get, &client_get}) {
    if (!*r) {
      std::fprintf(stderr, "%s\n", r->error().Message().c_str());
      return 1;
    }
  }
  const double mb = double(kRounds) * kShard / 1e6;
  // The last column: against the stream alone, which bounds what a put or
  // get can reach whatever the protocol does.
  auto row = [&](const char* what, double secs) {
    std::printf("| %s | %.0f | %.2f | %.2f |\n", what, mb / secs, raw / secs, *copies / secs);
  };
  std::printf("| %d shards of 4 MiB | MB/s | ratio | of the sink |\n|---|---|---|---|\n", kRounds);
  row("raw TCP copy (anchor)", raw);
  row("each piece on a new stream to a sink", *copies);
  row("put (vault write and flush included)", *put);
  row("get", *get);
  row("get through the download client (progress, hash check)", *client_get);
  row("the vault alone: Put (hash, write, flush)", vault_put);
  row("the vault alone: Get (read, check)", vault_get);
  // Both nodes' faults: a get that fills or fetches fresh memory per piece shows here.
  std::printf("\nminor page faults per piece: put %.0f, get %.0f, client get %.0f\n",
              double(put_faults) / kRounds, double(get_faults) / kRounds,
              double(client_get_faults) / kRounds);

  run(io, client->Close());
  run(io, server->Close());
  vault->reset();
  work.reset();
  for (auto& t : threads) t.join();
  std::filesystem::remove_all(dir);
  return 0;
}
