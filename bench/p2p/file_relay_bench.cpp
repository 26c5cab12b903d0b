// A 4 MiB put relayed end to end through a connected third node, against a
// direct put between the same two nodes in the same run (the anchor).
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "p2p/node.hpp"
#include "platform/crypto/crypto.hpp"

#include "support.hpp"

namespace {

using namespace ekv;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs three nodes in one process and times eight puts from src to end, then eight more after
// src's file route has been set to relay, with hop as the third node. Both passes use the same
// nodes and connections, so the route is what differs between them. The direct pass has to come
// first, because the route is not set back.
constexpr size_t kShard = 4 << 20;
constexpr int kRounds = 8;

using bench::config;
using bench::run;

// Puts the pieces one after another and returns the total seconds, or the first error.
base::Task<base::Result<double>> puts(std::shared_ptr<p2p::Node> from, std::string to,
                                      std::vector<base::Bytes>* shards) {
  auto t0 = Clock::now();
  for (auto& d : *shards) {
    auto r = co_await from->Put(base::WithTimeout(60s), to, d);
    if (!r) co_return base::Fail(r.error());
  }
  co_return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main() {
  auto dir = std::filesystem::temp_directory_path() / "ekv-file-relay-bench";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  // Room for 2 * 8 + 1 = 17 slots: the 16 pieces of both passes and one to spare.
  auto vault =
      storage::Deroz::Create((dir / "vault.dat").string(),
                             storage::kHeaderSize + (2 * kRounds + 1) * storage::kSlotStride);
  if (!vault) {
    std::fprintf(stderr, "vault: %s\n", vault.error().Message().c_str());
    return 1;
  }
  // relayed starts as a copy of direct, but both are then filled with their own random bytes, so
  // the second pass doesn't send pieces that end already stores.
  std::vector<base::Bytes> direct(kRounds, base::Bytes(kShard)), relayed = direct;
  for (auto& s : direct) (void)crypto::RandomBytes(s);
  for (auto& s : relayed) (void)crypto::RandomBytes(s);

  asio::io_context io;
  // Keeps the two threads in run() between tasks, until the reset at the end.
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });

  auto end_cfg = config(1);
  end_cfg.Deroz = vault->get();
  auto end = *run(io, p2p::Node::New({}, end_cfg));
  auto hop_cfg = config(2);
  // Nodes start in the order end, hop, src, because each one's bootstrap list needs the addresses
  // of those before it.
  hop_cfg.Bootstrap = {end->Addresses().at(0)};
  auto hop = *run(io, p2p::Node::New({}, hop_cfg));
  auto src_cfg = config(3);
  src_cfg.Bootstrap = {end->Addresses().at(0), hop->Addresses().at(0)};
  auto src = *run(io, p2p::Node::New({}, src_cfg));
  (void)end->SetWriteAllowlist({src->ID()});
  // Each with the bulk priority a running node installs.
  for (auto& n : {src, hop, end}) {
    n->SetRelayFiles(true);
    n->SetPriority(std::make_shared<p2p::Priority>());
  }

  auto plain = run(io, puts(src, end->ID(), &direct));
  (void)src->SetFileRoute("relay");
  auto through = run(io, puts(src, end->ID(), &relayed));
  if (!plain || !through) {
    std::fprintf(stderr, "%s\n", (!plain ? plain : through).error().Message().c_str());
    return 1;
  }
  // 8 pieces make about 33.6 decimal megabytes.
  const double mb = double(kRounds) * kShard / 1e6;
  std::printf("| %d puts of 4 MiB | MB/s | ratio |\n|---|---|---|\n", kRounds);
  std::printf("| direct put (anchor) | %.0f | 1.00 |\n", mb / *plain);
  // Direct time over relayed time, so 0.10 s against 0.25 s prints 0.40.
  std::printf("| put relayed through a third node | %.0f | %.2f |\n", mb / *through,
              *plain / *through);

  // The nodes close before the vault is freed, since end works on a raw pointer to it.
  for (auto& n : {src, hop, end}) run(io, n->Close());
  vault->reset();
  work.reset();
  for (auto& t : threads) t.join();
  std::filesystem::remove_all(dir);
  return 0;
}
