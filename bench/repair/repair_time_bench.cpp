// Repair time of a 100 MiB file's pieces once a holder's death is observed:
// each piece fetched from a surviving holder, its size and Merkle root
// checked, put to the replacement host under the lease, read back and
// compared, as the owner's repair does. Against the same run's plain piece
// copy (fetch + put under the lease to another host) of the same bytes.
// Nodes on loopback in one process; the median of the rounds is reported.
// Run by hand on the release preset:
//   build/release/bench/repair/ekv_repair_time_bench
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../must.hpp"
#include "../p2p/support.hpp"
#include "p2p/node.hpp"
#include "platform/crypto/crypto.hpp"
#include "proof/proof.hpp"
#include "storage/vault.hpp"

namespace {

using namespace ekv;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr size_t kPiece = 4 << 20;
constexpr size_t kPieces = 25;  // 100 MiB
constexpr int kRounds = 3;
const std::string kLease(64, 'e');

// What a piece must look like, recorded before its bytes go to the source host, so a fetched copy
// is checked against values that no holder supplied.
struct Piece {
  std::string hash;
  std::string root;
  uint32_t size = 0;
};

// Sorts its own copy, so the caller's order stays. Needs at least one value; with three rounds,
// index 3 / 2 = 1 is the middle one.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Moves the pieces one after another, as verifiedRepair() does, but without its root check,
// read-back and compare. The first failure ends the run with its error.
base::Task<base::Result<double>> plainCopy(std::shared_ptr<p2p::Node> owner,
                                           const std::vector<Piece>* pieces, std::string from,
                                           std::string to) {
  const auto t0 = Clock::now();
  for (const Piece& p : *pieces) {
    std::vector<p2p::Replica> holders{{from, {}}};
    // Each call gets its own 60 seconds, so the limit does not span the whole run. The list names
    // a single holder, which fixes the source.
    auto data = co_await owner->Fetch(base::WithTimeout(60s), p.hash, holders);
    if (!data) co_return base::Fail(data.error());
    auto put = co_await owner->PutForLease(base::WithTimeout(60s), to, *data, kLease);
    if (!put) co_return base::Fail(put.error());
  }
  co_return std::chrono::duration<double>(Clock::now() - t0).count();
}

base::Task<base::Result<double>> verifiedRepair(std::shared_ptr<p2p::Node> owner,
                                                const std::vector<Piece>* pieces, std::string from,
                                                std::string to) {
  const auto t0 = Clock::now();
  for (const Piece& p : *pieces) {
    std::vector<p2p::Replica> holders{{from, {}}};
    auto data = co_await owner->FetchProgress(base::WithTimeout(60s), p.hash, holders, {});
    if (!data) co_return base::Fail(data.error());
    // Checked before the put, so a copy that fails is not passed on to the replacement host. The
    // size is compared first, which spares hashing a piece of the wrong length.
    if (data->size() != p.size || proof::MerkleRoot(*data) != p.root) {
      co_return base::Fail("repair source integrity mismatch");
    }
    auto put = co_await owner->PutForLease(base::WithTimeout(60s), to, *data, kLease);
    if (!put) co_return base::Fail(put.error());
    // Reads from the host just written to and compares the full contents, so a put that reported
    // success but stored other bytes still fails the run.
    auto back = co_await owner->ReadReplica(base::WithTimeout(60s), to, p.hash);
    if (!back) co_return base::Fail(back.error());
    if (*back != *data) co_return base::Fail("read-back differs");
  }
  co_return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Accepts every upload without looking at its arguments, so the lease string needs no record
// behind it.
base::Task<base::Status> admitAll(base::Context, std::string, std::string, std::string, uint32_t) {
  co_return base::Ok();
}

}  // namespace

int main() {
  const auto dir = std::filesystem::temp_directory_path() / "ekv-repair-time-bench";
  // The folder name is fixed, so what an earlier run left there is removed before the vaults are
  // created.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });

  // The surviving holder, the replacement host and the plain copy's host.
  std::vector<std::unique_ptr<storage::Deroz>> vaults;
  std::vector<std::shared_ptr<p2p::Node>> hosts;
  // Started before the hosts, since its address goes into their bootstrap lists.
  auto owner = *bench::run(io, p2p::Node::New({}, bench::config(1)));
  for (uint8_t i = 0; i < 3; ++i) {
    const auto path = (dir / ("vault" + std::to_string(i) + ".dat")).string();
    vaults.push_back(bench::must(
        storage::Deroz::Create(path, storage::kHeaderSize + (kPieces + 1) * storage::kSlotStride)));
    p2p::NodeConfig cfg = bench::config(static_cast<uint8_t>(10 + i));
    // The node gets a raw pointer while the vector keeps ownership. When the vector grows it moves
    // the unique_ptr, not the vault, so the pointer stays valid.
    cfg.Deroz = vaults.back().get();
    cfg.Bootstrap = {owner->Addresses().at(0)};
    hosts.push_back(*bench::run(io, p2p::Node::New({}, cfg)));
    bench::must(hosts.back()->SetWriteAllowlist({owner->ID()}));
    hosts.back()->SetUploadAuthorizer(admitAll);
  }
  // Both runs read from hosts[0]; the repairs go to hosts[1] and the plain copies to hosts[2].
  const std::string source = hosts[0]->ID();

  std::vector<Piece> pieces;
  for (size_t i = 0; i < kPieces; ++i) {
    base::Bytes d(kPiece);
    bench::must(crypto::RandomBytes(d));
    pieces.push_back({p2p::hashData(d), proof::MerkleRoot(d), static_cast<uint32_t>(d.size())});
    bench::must(bench::run(io, owner->PutForLease(base::WithTimeout(60s), source, d, kLease)));
  }

  std::vector<double> plain, repair;
  // Both kinds run in each round, so a slow spell of the machine is less likely to fall on one of
  // them alone.
  for (int r = 0; r < kRounds; ++r) {
    plain.push_back(bench::must(bench::run(io, plainCopy(owner, &pieces, source, hosts[2]->ID()))));
    repair.push_back(
        bench::must(bench::run(io, verifiedRepair(owner, &pieces, source, hosts[1]->ID()))));
  }
  // 25 * 4194304 / 1048576 = 100 MiB.
  const double mib = double(kPieces) * kPiece / double(1 << 20);
  const double p = median(plain), q = median(repair);
  std::printf("| %zu pieces of 4 MiB (%.0f MiB), median of %d | seconds | ratio |\n|---|---|---|\n",
              kPieces, mib, kRounds);
  std::printf("| plain copy: fetch + put (anchor) | %.2f | 1.00 |\n", p);
  std::printf("| repair: fetch, root check, put, read-back, compare | %.2f | %.2f |\n", q, q / p);

  for (auto& h : hosts) bench::run(io, h->Close());
  bench::run(io, owner->Close());
  // Comes after the nodes are closed, because they were given raw pointers to these vaults.
  vaults.clear();
  work.reset();
  for (auto& t : threads) t.join();
  std::filesystem::remove_all(dir);
  return 0;
}
