// What one poll of the page costs: GetState through the binding table and
// through the loopback host (one HTTP request each, as the browser transport
// makes them), as ratios to the state record's own build (CurrentState) in
// the same run, for a running node with 500 files and 100 activity lines.
// Run by hand on the release preset:
//   build/release/bench/desktop/ekv_desktop_state_bench [polls]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "../must.hpp"
#include "app/catalog/catalog.hpp"
#include "app/lifecycle/lifecycle.hpp"
#include "app/lifecycle/testing.hpp"
#include "app/state/state.hpp"
#include "desktop/app/app.hpp"
#include "platform/webview/loopback_host.hpp"

namespace {

using namespace ekv;
using Clock = std::chrono::steady_clock;

// A distinct ID for each i, since the catalog is keyed by it and equal IDs would collapse into one
// entry. The date parts wrap within ranges valid in every month: i = 499 gives month 08, day 24,
// 19:19.
app::FileRecord record(int i) {
  app::FileRecord r;
  r.ID = base::Sprintf("%032x", i);
  r.Name = base::Sprintf("document-%03d.pdf", i);
  r.Size = 1'000'000 + i;
  r.Price = "0.00012345";
  r.Created = base::Sprintf("2026-%02d-%02dT%02d:%02d:00Z", 1 + i % 12, 1 + i % 28, i % 24, i % 60);
  r.Status = "Stored · awaiting block confirmation";
  r.Lease.ID = base::Sprintf("%064x", i);
  r.Lease.EndSlot = 1'000'000'000;
  return r;
}

// One request on a connection of its own; the whole answer (the host closes).
std::string request(uint16_t port, const std::string& path, const std::string& body,
                    const std::string& nonce) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    std::perror("connect");
    std::abort();
  }
  // Content-Length must equal the body's byte count, because it tells the host where the request
  // ends.
  std::string head = base::Sprintf(
      "POST %s HTTP/1.1\r\nHost: 127.0.0.1:%u\r\nContent-Type: application/json\r\n"
      "Content-Length: %zu\r\n",
      path.c_str(), port, body.size());
  if (!nonce.empty()) head.append("X-Kestrowin-Session: ").append(nonce).append("\r\n");
  head.append("\r\n").append(body);
  // send may take only part of the data, so the loop resumes at the first unsent byte.
  // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE.
  for (size_t at = 0; at < head.size();) {
    ssize_t n = ::send(fd, head.data() + at, head.size() - at, MSG_NOSIGNAL);
    if (n <= 0) std::abort();
    at += static_cast<size_t>(n);
  }
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof(buf), 0)) > 0;)
    out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

struct Figures {
  double p50, p99;
};

// Times each poll on its own and reads the percentiles from the sorted times: with 2,000 polls,
// p50 is element 1,000 and p99 element 1,980. polls must be at least 1, or there is no element to
// read.
Figures measure(int polls, const std::function<void()>& poll) {
  std::vector<double> took;
  took.reserve(polls);
  for (int i = 0; i < polls; ++i) {
    const auto t0 = Clock::now();
    poll();
    took.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(took.begin(), took.end());
  return {took[took.size() / 2], took[took.size() * 99 / 100]};
}

}  // namespace

int main(int argc, char** argv) {
  const int polls = argc > 1 ? std::atoi(argv[1]) : 2000;
  ::setenv("EKV_LISTEN", "/ip4/127.0.0.1/tcp/0", 1);
  const std::string dir = (std::filesystem::temp_directory_path() /
                           ("ekv-desktop-state-bench-" + std::to_string(::getpid())))
                              .string();
  std::filesystem::create_directories(dir);
  // Declared before the service that holds its address, so it is destroyed after it.
  app::testing::SparseDisk disk;
  auto owned = std::make_unique<app::Service>(dir, app::ServiceOptions{.fs = &disk});
  // Taken before the move below: moving the unique_ptr hands over ownership but leaves the service
  // at the same address, so the benchmark can still reach it.
  app::Service& svc = *owned;
  desktop::App a(desktop::ServiceOperations(std::move(owned)), std::nullopt);
  webview::Bindings b;
  bench::must(a.Bind(b));
  bench::must(b.Invoke("GenerateWallet", {}));
  bench::must(b.Invoke("StartNode", {json::Value::String("correct-pony-bench"), json::Value::Int(5),
                                     json::Value::String(""), json::Value::String("")}));
  {
    std::lock_guard lk(svc.mu_);
    // The catalog is filled while still private and then swapped in whole under the service's
    // mutex.
    auto catalog = std::make_shared<app::Catalog>();
    for (int i = 0; i < static_cast<int>(app::kMaxCatalogFiles); ++i) {
      app::FileRecord r = record(i);
      // std::move is only a cast here; the record is moved by the assignment itself, after r.ID
      // has selected the entry.
      catalog->Files[r.ID] = std::move(r);
    }
    svc.files_ = std::move(catalog);
  }
  for (size_t i = 0; i < app::kLogLines; ++i) {
    svc.log(base::Sprintf("Stored document-%03zu.pdf on 2 hosts", i));
  }

  webview::LoopbackOptions options;
  options.bindings = &b;
  auto host = bench::must(webview::LoopbackHost::Start(std::move(options)));
  const std::string url = host->StartUrl();
  const std::string token = url.substr(url.find('#') + 1);
  // Trades the token from the start URL's fragment for the session nonce. No nonce exists yet, so
  // the empty argument leaves the session header out; the /rpc polls below send it.
  std::string answer = request(host->Port(), "/session", "{\"token\":\"" + token + "\"}", "");
  const size_t at = answer.find("\"nonce\":\"");
  if (at == std::string::npos) std::abort();
  // 9 is the length of the searched text "nonce":" with its quotes, so the copy starts at the
  // value's first character.
  const std::string nonce = answer.substr(at + 9, 64);
  size_t bytes = 0;

  // Interleaved rounds: the machine's load moves separate runs apart.
  Figures own{1e9, 1e9}, table{1e9, 1e9}, loop{1e9, 1e9};
  // Keeps the lowest p50 and the lowest p99 separately, so the two may come from different rounds.
  // The 1e9 starting values give way to the first round.
  auto best = [](Figures& f, Figures g) {
    f.p50 = std::min(f.p50, g.p50);
    f.p99 = std::min(f.p99, g.p99);
  };
  for (int round = 0; round < 3; ++round) {
    best(own, measure(polls, [&] {
           // A record with fewer files or lines would be cheaper to build and would skew both
           // ratios, so a wrong count aborts the run.
           app::State st = app::CurrentState(svc);
           if (st.files->size() != app::kMaxCatalogFiles || st.logs.size() != app::kLogLines) {
             std::abort();
           }
         }));
    best(table, measure(polls, [&] { bytes = bench::must(b.Invoke("GetState", {})).text.size(); }));
    best(loop, measure(polls, [&] {
           // Connecting, sending and reading to the close all fall inside the timed poll. The
           // status check keeps a quick error reply from passing as a fast poll.
           std::string r =
               request(host->Port(), "/rpc", R"({"method":"GetState","args":[]})", nonce);
           if (!r.starts_with("HTTP/1.1 200")) std::abort();
         }));
  }
  std::printf("GetState, 500 files, 100 log lines, %zu bytes of JSON; %d polls x 3 rounds (best)\n",
              bytes, polls);
  std::printf("anchor: CurrentState          p50 %.3f ms  p99 %.3f ms\n", own.p50, own.p99);
  std::printf("binding table                 p50 %.3f ms  p99 %.3f ms  ratio %.2f / %.2f\n",
              table.p50, table.p99, table.p50 / own.p50, table.p99 / own.p99);
  std::printf("loopback host (HTTP)          p50 %.3f ms  p99 %.3f ms  ratio %.2f / %.2f\n",
              loop.p50, loop.p99, loop.p50 / own.p50, loop.p99 / own.p99);

  // The host goes first because it holds a pointer to the bindings, which lead into the app; the
  // folder goes last, once the app has shut down.
  host->Stop();
  a.Shutdown();
  std::filesystem::remove_all(dir);
  return 0;
}
