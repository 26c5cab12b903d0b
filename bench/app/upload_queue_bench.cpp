// Twenty 4 MiB uploads approved at once on the loopback laboratory network
// (a validator, three hosts, the uploading node): the time from the first
// approval to the last row "Stored · payment confirmed", as a ratio to the
// same run's mean block interval times the number of payments, which is what
// one unconfirmed payment at a time must wait at least. The rest is the
// queue's own share.
// Run by hand on the release preset: build/release/bench/app/ekv_app_upload_queue_bench
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../must.hpp"
#include "app/operations/operations.hpp"
#include "app/upload/quotes.hpp"
#include "lab.hpp"
#include "ledger/money.hpp"

namespace {

using namespace ekv;
using Clock = std::chrono::steady_clock;
using bench::need;
using bench::seconds;

constexpr int kUploads = 20;
constexpr size_t kBytes = 4 << 20;
constexpr std::string_view kStoredPaid = "Stored · payment confirmed";

}  // namespace

int main() {
  app::testing::LabNetwork net(3);
  auto client = bench::fundedClient(net);
  app::Service& s = *client->svc;

  std::mt19937 rng(20);
  std::vector<std::string> tokens;
  ledger::Amount total = 0;
  for (int i = 0; i < kUploads; ++i) {
    std::string data(kBytes, '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    const std::string path = client->Path(base::Sprintf("upload-%02d.bin", i));
    std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(kBytes));
    app::Quote q = bench::must(net.run(app::QuotePath(s, {}, path)));
    total += bench::must(ledger::ParseAmount(q.Price));
    tokens.push_back(q.Token);
  }
  // The hosts' grants too, when the client's own does not pay for all.
  for (auto& h : net.hosts) {
    if (total <= client->balance()) break;
    net.welcome(h->address);
    need(net.funded(*h), "a host's lab grant never arrived");
    const ledger::Amount gift = h->balance();
    const ledger::Amount want = client->balance() + gift;
    bench::must(net.run(app::Send(*h->svc, {}, client->address, ledger::FormatAmount(gift))));
    const auto until = Clock::now() + std::chrono::minutes(2);
    while (client->balance() < want && Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
  need(total <= client->balance(), "the lab grants do not pay for every upload");

  auto ledger = client->ledger();
  std::vector<Clock::time_point> blocks;  // when the client saw each new height
  uint64_t height = ledger->Height();
  auto watch = [&] {
    if (const uint64_t h = ledger->Height(); h != height) {
      height = h;
      blocks.push_back(Clock::now());
    }
  };

  const Clock::time_point start = Clock::now();
  std::vector<std::string> ids;
  for (const std::string& token : tokens) {
    // A refusal here is a record saved for the queue's own retry.
    base::Result<app::FileSummary> got = net.run(app::Upload(s, {}, token, 0));
    watch();
    if (got) ids.push_back(got->id);
  }
  const auto limit = start + std::chrono::minutes(20);
  for (;;) {
    watch();
    const app::State st = app::CurrentState(s);
    const int paid = static_cast<int>(std::ranges::count_if(
        *st.files, [](const app::FileSummary& f) { return f.status.starts_with(kStoredPaid); }));
    if (paid == kUploads) break;
    need(Clock::now() < limit, "not every upload was confirmed within 20 minutes");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const Clock::duration took = Clock::now() - start;
  need(blocks.size() >= 2, "fewer than two blocks seen");
  const double interval =
      seconds(blocks.back() - blocks.front()) / static_cast<double>(blocks.size() - 1);
  std::printf("%d uploads of %zu bytes: %.1f s from the first approval to the last confirmed\n",
              kUploads, kBytes, seconds(took));
  std::printf("mean block interval %.2f s over %zu blocks; anchor %.1f s\n", interval,
              blocks.size(), interval * kUploads);
  std::printf("ratio %.2f\n", seconds(took) / (interval * kUploads));
  net.stop(*client);
  return 0;
}
