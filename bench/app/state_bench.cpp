// The state record the window polls, with a full catalog of 500 records,
// read from 3 threads while a fourth keeps storing records: p50 and p99 of
// one answer, as ratios to one sealed encoding of the same catalog
// (encodeCatalog, what a save of the catalog costs) measured in the same run.
// Run by hand on the release preset: build/release/bench/app/ekv_app_state_bench
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "../must.hpp"
#include "../support.hpp"
#include "app/catalog/catalog.hpp"
#include "app/lifecycle/lifecycle.hpp"
#include "app/lifecycle/testing.hpp"
#include "app/state/state.hpp"
#include "platform/base/pool.hpp"

namespace {

using namespace ekv;
using Clock = std::chrono::steady_clock;
using bench::millis;
using bench::run;

constexpr int kPolls = 3000;  // per poller
constexpr int kPieces = 4;

// The record depends on i alone, so calling it again with the same i gives the same ID. The writer
// thread relies on this to replace records instead of adding them.
app::FileRecord record(int i) {
  app::FileRecord r;
  r.ID = base::Sprintf("%032x", i);
  r.Name = base::Sprintf("document-%03d.pdf", i);
  r.Size = 1'000'000 + i;
  r.Price = "0.00012345";
  // The day stays within 1 to 28 and so exists in every month. For i = 499 this gives
  // 2026-08-24T19:19:00Z.
  r.Created = base::Sprintf("2026-%02d-%02dT%02d:%02d:00Z", 1 + i % 12, 1 + i % 28, i % 24, i % 60);
  r.Status = "Stored · awaiting block confirmation";
  r.PaymentNonce = static_cast<uint64_t>(i);
  r.Lease.ID = base::Sprintf("%064x", i);
  r.Lease.EndSlot = 1'000'000'000;
  for (int p = 0; p < kPieces; ++p) {
    app::Placement placed{.Hash = std::string(64, 'a'), .Copies = 2};
    for (int h = 0; h < 2; ++h) {
      placed.Replicas.push_back(
          {.PeerID = "12D3KooWHost", .Addresses = {"/ip4/10.0.0.1/tcp/4001"}});
    }
    r.Placements.push_back(std::move(placed));
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const int kPollers = argc > 1 ? std::atoi(argv[1]) : 3;
  // The switch is read from the second argument, so the poller count has to be given before it.
  // Without the writer, the polls are measured free of its hold on the mutex.
  const bool store = argc <= 2 || std::string_view(argv[2]) != "--no-store";
  ::setenv("EKV_LISTEN", "/ip4/127.0.0.1/tcp/0", 1);
  // The process id keeps runs started side by side in separate folders.
  const std::string dir =
      (std::filesystem::temp_directory_path() / ("ekv-state-bench-" + std::to_string(::getpid())))
          .string();
  std::filesystem::create_directories(dir);
  app::testing::SparseDisk disk;
  base::IoThreads io;
  auto svc = std::make_unique<app::Service>(dir, app::ServiceOptions{.fs = &disk});
  bench::must(run(io, app::GenerateWallet(*svc, {})));
  bench::must(run(io, app::StartNode(*svc, {}, "correct-pony-bench", 5, "", "")));

  std::shared_ptr<const wallet::Wallet> w;
  {
    // The catalog is filled and swapped in under mu_, the same mutex the writer thread takes for
    // its changes.
    std::lock_guard lk(svc->mu_);
    auto catalog = std::make_shared<app::Catalog>();
    for (int i = 0; i < static_cast<int>(app::kMaxCatalogFiles); ++i) {
      app::FileRecord r = record(i);
      // std::move is only a cast here, so r.ID is still intact when it serves as the key; the
      // record is moved from by the assignment itself.
      catalog->Files[r.ID] = std::move(r);
    }
    svc->files_ = std::move(catalog);
    w = svc->wallet_;
  }

  // The anchor: one sealed encoding of the same 500 records, best of 15.
  app::FileMap copy;
  {
    std::lock_guard lk(svc->mu_);
    // The copy lets the encodings below run without holding the mutex.
    copy = svc->files_->Files;
  }
  // Starting from the largest duration lets the first round set the value; later rounds can only
  // lower it.
  Clock::duration anchor = Clock::duration::max();
  for (int round = 0; round < 15; ++round) {
    const auto t0 = Clock::now();
    bench::must(app::encodeCatalog(copy, *w));
    anchor = std::min(anchor, Clock::now() - t0);
  }

  std::atomic<bool> done{false};
  std::atomic<int> stored{0};
  // Stores as storeRecord does in memory: a whole record put back under mu.
  std::thread writer([&] {
    for (int i = 0; store && !done.load(); ++i) {
      // The index wraps, so i = 500 rewrites record 0. The catalog therefore keeps its size, which
      // the pollers check after each answer.
      app::FileRecord r = record(i % static_cast<int>(app::kMaxCatalogFiles));
      r.Status = base::Sprintf("Stored · revision %d", i);
      {
        // The record is built before the lock is taken, which keeps the mutex held just for the
        // replacement.
        std::lock_guard lk(svc->mu_);
        svc->files_->Files[r.ID] = std::move(r);
      }
      stored.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  // Each poller appends to its own vector, and the outer one is sized before the threads start, so
  // the samples need no lock.
  std::vector<std::vector<Clock::duration>> took(kPollers);
  std::vector<std::thread> pollers;
  for (int p = 0; p < kPollers; ++p) {
    // p is captured by value because the loop changes it while the threads run.
    pollers.emplace_back([&, p] {
      took[p].reserve(kPolls);
      for (int i = 0; i < kPolls; ++i) {
        const auto t0 = Clock::now();
        app::State st = app::CurrentState(*svc);
        took[p].push_back(Clock::now() - t0);
        // The check lies outside the timed span, so it adds nothing to the sample.
        if (st.files->size() != app::kMaxCatalogFiles) std::abort();
      }
    });
  }
  // The pollers are joined before the writer is told to stop, so storing goes on until the last
  // poll has finished.
  for (auto& t : pollers) t.join();
  done.store(true);
  writer.join();

  std::vector<Clock::duration> all;
  for (auto& t : took) all.insert(all.end(), t.begin(), t.end());
  std::sort(all.begin(), all.end());
  // The percentiles are plain indexes into the sorted samples: 3 pollers give 9000, so p50 is
  // all[4500] and p99 is all[8910].
  const Clock::duration p50 = all[all.size() / 2];
  const Clock::duration p90 = all[all.size() * 90 / 100];
  const Clock::duration p99 = all[all.size() * 99 / 100];
  std::printf("state record, 500 files, %d pollers x %d polls, %d records stored meanwhile\n",
              kPollers, kPolls, stored.load());
  std::printf("anchor: one sealed catalog encoding  %.3f ms\n", millis(anchor));
  std::printf("p50  %.3f ms  ratio %.2f\n", millis(p50), millis(p50) / millis(anchor));
  std::printf("p90  %.3f ms  ratio %.2f\n", millis(p90), millis(p90) / millis(anchor));
  std::printf("p99  %.3f ms  ratio %.2f  (goal < 5 ms)\n", millis(p99),
              millis(p99) / millis(anchor));

  bench::must(run(io, app::Close(*svc)));
  svc.reset();
  std::filesystem::remove_all(dir);
  return 0;
}
