// The Merkle root of a 4 MiB piece and a batch of four leaf proofs, against
// the same run's plain SHA-256 of the same bytes. Under `taskset -c 0` the
// figures are those of one core; the tree adds 1,024 leaf headers and 1,023
// node hashes (about 4.7 % more compression calls), so about 0.95 is the
// ceiling there.
// A process held to one core (taskset) hashes on its own thread.
// Run by hand from a release build: build/release/bench/proof/ekv_proof_bench [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

#include "platform/base/pool.hpp"
#include "platform/crypto/crypto.hpp"
#include "proof/proof.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// The best of `rounds` runs, in seconds.
double best(int rounds, const std::function<void()>& f) {
  double out = 1e9;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = Clock::now();
    f();
    out = std::min(out, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 50;
  ekv::base::Bytes piece(ekv::proof::kMaxDataSize);
  for (size_t i = 0; i < piece.size(); ++i) piece[i] = uint8_t(i * 131 + (i >> 9));
  volatile uint8_t sink = 0;
  const double sha = best(rounds, [&] { sink = sink ^ ekv::crypto::Sha256(piece)[0]; });
  const double root = best(rounds, [&] { sink = sink ^ ekv::proof::MerkleRoot(piece)[0]; });
  const uint32_t idx[] = {0, 511, 512, 1023};
  const double batch = best(rounds, [&] {
    auto b = ekv::proof::BuildBatch(piece, idx);
    if (!b) std::abort();
    sink = sink ^ b->front().Leaf[0];
  });
  const double mib = double(piece.size()) / (1 << 20);
  std::printf("cpu pool threads %zu, hardware threads %u\n", ekv::base::CpuPoolSize(),
              std::thread::hardware_concurrency());
  std::printf("sha256 4 MiB (anchor)      %8.1f MiB/s\n", mib / sha);
  std::printf("MerkleRoot 4 MiB           %8.1f MiB/s  ratio %.2f\n", mib / root, sha / root);
  std::printf("BuildBatch 4 proofs 4 MiB  %8.1f MiB/s  ratio %.2f\n", mib / batch, sha / batch);
  return 0;
}
