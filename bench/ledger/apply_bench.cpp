// Applying blocks of 1,000 transfers, each one signature check, against the
// same run's `openssl speed ed25519` verify rate: on one core, and on all
// cores against `openssl speed -multi <cores>` and against the same library
// call on as many threads. "All cores" are those of the process's affinity,
// so under `taskset` the anchor and the ledger's pool count the same cores.
// Run by hand from a release build: build/release/bench/ledger/ekv_bench_ledger [blocks]
// "ekv_bench_ledger verify" gives the library's verify rate alone on 1 to
// <cores> threads against `openssl speed -multi` on as many processes.
#include <sys/resource.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ledger/ledger.hpp"
#include "platform/base/pool.hpp"
#include "platform/crypto/crypto.hpp"
#include "wallet/wallet.hpp"

#include "../must.hpp"
#include "../support.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace ekv;
constexpr int64_t kNow = 1'800'000'000;
constexpr size_t kPerBlock = 1'000;

using bench::must;
using bench::seconds;

// Verifications per second by the openssl command, summed over its processes.
double opensslVerifyRate(unsigned processes) {
  std::string cmd = "openssl speed -mr -elapsed -seconds 3 ";
  if (processes > 1) cmd += "-multi " + std::to_string(processes) + " ";
  cmd += "ed25519 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) std::exit(1);
  char line[512];
  double rate = 0;
  while (std::fgets(line, sizeof line, p)) {
    // "+F6:<n>:253:Ed25519:<sign/s>:<verify/s>"
    std::string s(line);
    if (s.rfind("+F6:", 0) != 0 || s.find("Ed25519") == std::string::npos) continue;
    rate = std::strtod(s.substr(s.rfind(':') + 1).c_str(), nullptr);
  }
  ::pclose(p);
  if (rate <= 0) {
    std::fprintf(stderr, "could not read the openssl speed output\n");
    std::exit(1);
  }
  return rate;
}

// Verifications per second through the same library call on `threads`
// threads of this process: what is left of the gap to openssl's separate
// processes once the library's own cost of running in threads is taken out.
double libraryVerifyRate(unsigned threads) {
  auto w = must(wallet::Wallet::Generate());
  const base::Bytes msg(200, 7);
  const auto sig = w.Sign(msg);
  const auto pk = w.PublicKey();
  std::atomic<uint64_t> done{0};
  std::atomic<bool> stop{false};
  std::vector<std::jthread> pool;
  const auto t0 = Clock::now();
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      uint64_t n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        if (!crypto::Ed25519Verify(pk, msg, sig)) std::abort();
        ++n;
      }
      done += n;
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));
  stop = true;
  pool.clear();
  return static_cast<double>(done.load()) / seconds(Clock::now() - t0);
}

struct Setup {
  ledger::Config cfg;
  std::vector<ledger::Block> blocks;  // blocks[0] funds the senders
};

Setup build(size_t count) {
  auto validator = must(wallet::Wallet::Generate());
  Setup s;
  s.cfg.ChainID = "ekv-dev-bench";
  s.cfg.GenesisTime = 1'699'999'200;
  const auto vk = validator.PublicKey();
  s.cfg.ValidatorPublicKey.assign(vk.begin(), vk.end());
  std::vector<wallet::Wallet> senders;
  std::vector<ledger::HostWeight> hosts;
  for (int i = 0; i < 8; ++i) {
    senders.push_back(must(wallet::Wallet::Generate()));
    hosts.push_back({senders.back().Address(), 1});
  }
  std::sort(hosts.begin(), hosts.end(), [](auto& a, auto& b) { return a.Address < b.Address; });
  std::vector<std::string> recipients;
  for (int i = 0; i < 256; ++i) {
    base::Bytes key(32, static_cast<uint8_t>(i));
    recipients.push_back(wallet::AddressFromPublicKey(key));
  }
  auto l = must(ledger::Ledger::New(s.cfg));
  auto funding = must(l->MakeBlock(0, {}, hosts));
  must(funding.Sign(&validator));
  must(l->ApplyBlock(funding, kNow));
  s.blocks.push_back(funding);
  std::vector<uint64_t> nonce(senders.size(), 0);
  for (size_t b = 0; b < count; ++b) {
    std::vector<ledger::Transaction> txs;
    for (size_t i = 0; i < kPerBlock; ++i) {
      const size_t from = i % senders.size();
      txs.push_back(must(ledger::NewTransfer(&senders[from], recipients[(b * 7 + i) % 256], 1,
                                             ++nonce[from], s.cfg)));
    }
    auto block = must(l->MakeBlock(b + 1, txs, {}));
    must(block.Sign(&validator));
    must(l->ApplyBlock(block, kNow));
    s.blocks.push_back(std::move(block));
  }
  return s;
}

double applyRate(const Setup& s, unsigned threads) {
  ledger::SetVerifyThreads(threads);
  auto l = must(ledger::Ledger::New(s.cfg));
  must(l->ApplyBlock(s.blocks[0], kNow));
  rusage r0{}, r1{};
  ::getrusage(RUSAGE_SELF, &r0);
  const auto t0 = Clock::now();
  for (size_t i = 1; i < s.blocks.size(); ++i) must(l->ApplyBlock(s.blocks[i], kNow));
  const double secs = seconds(Clock::now() - t0);
  ::getrusage(RUSAGE_SELF, &r1);
  auto tv = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  std::fprintf(stderr, "threads %u: %.1f ms a block, %.2f cores busy\n", threads,
               secs * 1e3 / (s.blocks.size() - 1),
               (tv(r1.ru_utime) + tv(r1.ru_stime) - tv(r0.ru_utime) - tv(r0.ru_stime)) / secs);
  return static_cast<double>((s.blocks.size() - 1) * kPerBlock) / secs;
}

int verifyOnly(unsigned cores) {
  std::printf("| threads | library verify/s | openssl ed25519 verify/s | ratio |\n");
  std::printf("|---|---|---|---|\n");
  for (unsigned n = 1; n <= cores; ++n) {
    const double anchor = opensslVerifyRate(n);
    const double library = libraryVerifyRate(n);
    std::printf("| %u | %.0f | %.0f | %.2f |\n", n, library, anchor, library / anchor);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "verify") {
    return verifyOnly(static_cast<unsigned>(base::UsableCores()));
  }
  const size_t blocks = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  const auto cores = static_cast<unsigned>(base::UsableCores());
  std::printf("building %zu blocks of %zu transfers...\n", blocks, kPerBlock);
  const Setup s = build(blocks);

  const double anchor1 = opensslVerifyRate(1);
  const double one = applyRate(s, 1);
  const double anchorN = opensslVerifyRate(cores);
  const double all = applyRate(s, cores);
  const double libraryN = libraryVerifyRate(cores);
  std::printf("| case | transfers/s | openssl ed25519 verify/s | ratio |\n");
  std::printf("|---|---|---|---|\n");
  std::printf("| apply blocks, 1 core | %.0f | %.0f | %.2f |\n", one, anchor1, one / anchor1);
  std::printf("| apply blocks, %u cores | %.0f | %.0f | %.2f |\n", cores, all, anchorN,
              all / anchorN);
  std::printf("| same, against the library's verify on %u threads | %.0f | %.0f | %.2f |\n", cores,
              all, libraryN, all / libraryN);
  return 0;
}
