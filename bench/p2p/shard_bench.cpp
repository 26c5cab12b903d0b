// A 4 MiB put and get of the shard protocol between two nodes on loopback,
// against a raw TCP copy of the same bytes in the same run (the anchor).
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include "p2p/node.hpp"
#include "platform/crypto/crypto.hpp"

#include "support.hpp"

namespace {

using namespace ekv;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr size_t kShard = 4 << 20;
constexpr int kRounds = 8;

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

base::Task<base::Result<double>> puts(std::shared_ptr<p2p::Node> c, libp2p::PeerId to,
                                      std::string protocol, std::vector<base::Bytes>* shards) {
  auto t0 = Clock::now();
  for (auto& d : *shards) {
    std::vector<std::string> protocols{protocol};
    auto opened = co_await c->OpenStream(base::WithTimeout(20s), to, protocols);
    if (!opened) co_return base::Fail(opened.error());
    auto s = *opened;
    p2p::shardRequest req;
    req.Version = 2;
    req.Op = "put";
    req.Hash = p2p::hashData(d);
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
                                      std::string protocol, std::vector<base::Bytes>* shards) {
  base::Bytes buf(kShard);
  auto t0 = Clock::now();
  for (auto& d : *shards) {
    std::vector<std::string> protocols{protocol};
    auto opened = co_await c->OpenStream(base::WithTimeout(20s), to, protocols);
    if (!opened) co_return base::Fail(opened.error());
    auto s = *opened;
    p2p::shardRequest req;
    req.Version = 2;
    req.Op = "get";
    req.Hash = p2p::hashData(d);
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

using bench::config;

}  // namespace

int main() {
  auto dir = std::filesystem::temp_directory_path() / "ekv-shard-bench";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto vault = storage::Deroz::Create((dir / "vault.dat").string(),
                                      storage::kHeaderSize + (kRounds + 1) * storage::kSlotStride);
  if (!vault) {
    std::fprintf(stderr, "vault: %s\n", vault.error().Message().c_str());
    return 1;
  }
  std::vector<base::Bytes> shards(kRounds, base::Bytes(kShard));
  for (auto& s : shards) (void)crypto::RandomBytes(s);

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
  const auto to = server->Host()->Id();

  double raw = run(io, rawCopy(&shards));
  auto put = run(io, puts(client, to, server->Protocol(), &shards));
  auto get = run(io, gets(client, to, server->Protocol(), &shards));
  if (!put || !get) {
    std::fprintf(stderr, "%s\n", (!put ? put : get).error().Message().c_str());
    return 1;
  }
  const double mb = double(kRounds) * kShard / 1e6;
  std::printf("| %d shards of 4 MiB | MB/s | ratio |\n|---|---|---|\n", kRounds);
  std::printf("| raw TCP copy (anchor) | %.0f | 1.00 |\n", mb / raw);
  std::printf("| put (vault write and flush included) | %.0f | %.2f |\n", mb / *put, raw / *put);
  std::printf("| get | %.0f | %.2f |\n", mb / *get, raw / *get);

  run(io, client->Close());
  run(io, server->Close());
  vault->reset();
  work.reset();
  for (auto& t : threads) t.join();
  std::filesystem::remove_all(dir);
  return 0;
}
