// Upload admission at a host whose two validators hold the seats of a pair
// network, all on loopback. A 64 MiB file goes up as 16 pieces of 4 MiB, at
// most 4 at once (what a host serves one uploader), and each piece is
// admitted before its bytes move, as a put is. Per file: the quorum calls
// the validators saw, the time during which some piece waited for
// admission, and the whole upload; both times against the same pieces moved
// without admission (the anchor, measured in the same run).
// Run by hand from a release build:
//   build/release/bench/chainnet/ekv_chainnet_admission_bench [files] [pieces at once]
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "chainnet/service/testing.hpp"

namespace {

using namespace ekv;
using namespace ekv::chainnet;
using Steady = std::chrono::steady_clock;
using Span = std::pair<Steady::time_point, Steady::time_point>;

constexpr char kPut[] = "/bench/admission-put/1";
constexpr uint32_t kPiece = 4 * 1024 * 1024;
constexpr size_t kPieces = 16;
constexpr size_t kHead = 64 + 64 + 1;  // piece hash, lease, whether to admit

std::string id64(uint64_t v) {
  char tail[17];
  std::snprintf(tail, sizeof tail, "%016llx", static_cast<unsigned long long>(v));
  return std::string(48, '0') + tail;
}

double ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The host's end of the puts; spans of admission waits, per put.
struct Intake {
  UploadAuthorizer authorize;
  std::mutex mu;
  std::vector<Span> waits;  // under mu
  std::string refused;      // under mu
};

base::Task<void> receive(std::shared_ptr<libp2p::Stream> s, Intake* in) {
  std::array<uint8_t, kHead> head{};
  if (auto st = co_await libp2p::ReadFull(*s, head); !st) co_return;
  uint8_t verdict = 1;
  if (head[kHead - 1] == 'a') {
    const std::string hash(head.begin(), head.begin() + 64);
    const std::string lease(head.begin() + 64, head.begin() + 128);
    const auto t0 = Steady::now();
    auto st = co_await in->authorize(base::WithTimeout(std::chrono::seconds(15)),
                                     s->RemotePeer().ToString(), lease, hash, kPiece);
    const auto t1 = Steady::now();
    std::lock_guard lk(in->mu);
    in->waits.emplace_back(t0, t1);
    if (!st) {
      in->refused = st.error().Message();
      verdict = 0;
    }
  }
  auto told = co_await s->Write(base::ByteView(&verdict, 1));
  if (!told || verdict == 0) {
    co_await s->Close();
    co_return;
  }
  base::Bytes piece(kPiece);
  if (auto st = co_await libp2p::ReadFull(*s, piece); !st) co_return;
  const uint8_t ack = 1;
  co_await s->Write(base::ByteView(&ack, 1));
  co_await s->Close();
}

base::Task<base::Status> put(Node& from, std::string host, std::string head, base::ByteView piece) {
  std::vector<std::string> protocols{kPut};
  auto s = co_await from.OpenStream(base::WithTimeout(std::chrono::seconds(60)), host, protocols);
  if (!s) co_return base::Fail(std::move(s).error());
  auto& stream = **s;
  const auto* bytes = reinterpret_cast<const uint8_t*>(head.data());
  if (auto st = co_await stream.Write(base::ByteView(bytes, head.size())); !st) co_return st;
  uint8_t verdict = 0;
  if (auto st = co_await libp2p::ReadFull(stream, base::MutableByteView(&verdict, 1)); !st)
    co_return st;
  if (verdict != 1) co_return base::Fail("admission refused");
  if (auto st = co_await from.writeBulk({}, stream, piece, nullptr); !st) co_return st;
  uint8_t ack = 0;
  if (auto st = co_await libp2p::ReadFull(stream, base::MutableByteView(&ack, 1)); !st)
    co_return st;
  co_await stream.Close();
  co_return base::Ok();
}

// One lane of a file's upload: it takes the next piece until none is left.
base::Task<base::Status> lane(Node& from, std::string host, uint64_t file, bool admit,
                              std::atomic<size_t>* next, base::ByteView piece) {
  for (size_t i = (*next)++; i < kPieces; i = (*next)++) {
    std::string head = id64(file * 100 + i + 1) + id64(file + 1);
    head.push_back(admit ? 'a' : 't');
    if (auto st = co_await put(from, host, std::move(head), piece); !st) co_return st;
  }
  co_return base::Ok();
}

// Time during which at least one of the spans was open.
Steady::duration covered(std::vector<Span> spans) {
  std::sort(spans.begin(), spans.end());
  Steady::duration total{};
  Steady::time_point end{};
  for (const auto& [a, b] : spans) {
    const auto from = std::max(a, end);
    if (b > from) total += b - from;
    end = std::max(end, b);
  }
  return total;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 10;
  const size_t lanes = argc > 2 ? static_cast<size_t>(std::atoi(argv[2])) : 4;
  // Host (wallet c), the two seats (a, b), the uploader (d).
  chainnet::testing::Cluster cl({.members = 4,
                                 .config = ledger::testing::Pair(),
                                 .engine = true,
                                 .wallets = "cabd",
                                 .voters = true});
  std::mutex mu;
  std::map<std::string, int> asked;  // validator 1's requests by method, under mu
  for (size_t i : {1, 2}) {
    Service* svc = cl[i].service.get();
    ServiceTestAccess::SetRouter(
        *svc, [&mu, &asked, i, svc](base::Context ctx, std::string peer, request r) {
          if (i == 1) {
            std::lock_guard lk(mu);
            ++asked[r.Method];
          }
          return svc->routeRequest(std::move(ctx), std::move(peer), std::move(r), true);
        });
    cl[i].engine->on_authorize = [](const std::string&, const std::string&, const std::string&,
                                    const std::string&, uint32_t) { return base::Ok(); };
  }
  cl[0].service->EnableAutomaticUploads("");
  Intake intake;
  intake.authorize = cl[0].node->authorizer();
  if (!intake.authorize) {
    std::fprintf(stderr, "no upload authorizer on the host\n");
    return 1;
  }
  cl[0].host->SetStreamHandler(kPut, [&intake](std::shared_ptr<libp2p::Stream> s) {
    return receive(std::move(s), &intake);
  });
  cl.ConnectAll();

  const base::Bytes piece(kPiece, 0x5a);
  auto upload = [&](uint64_t file, bool admit) -> double {
    std::atomic<size_t> next{0};
    std::vector<std::future<base::Status>> running;
    const auto t0 = Steady::now();
    for (size_t l = 0; l < lanes; ++l)
      running.push_back(chainnet::testing::Start(
          cl.loop(), lane(*cl[3].node, cl[0].id(), file, admit, &next, base::ByteView(piece))));
    for (auto& f : running) {
      auto st = f.get();
      if (!st) {
        std::lock_guard lk(intake.mu);
        std::fprintf(stderr, "upload of file %llu: %s %s\n", static_cast<unsigned long long>(file),
                     st.error().Message().c_str(), intake.refused.c_str());
        std::exit(1);
      }
    }
    return ms(Steady::now() - t0);
  };
  auto snapshot = [&] {
    std::lock_guard lk(mu);
    return asked;
  };

  // The first round opens every connection and stream path; it is not counted.
  (void)upload(0, false);
  (void)upload(1, true);
  std::vector<double> anchor, uploads, admission, batches, singles, probes, calls;
  for (int f = 0; f < files; ++f) {
    anchor.push_back(upload(2 * f + 2, false));
    {
      std::lock_guard lk(intake.mu);
      intake.waits.clear();
    }
    const auto before = snapshot();
    uploads.push_back(upload(2 * f + 3, true));
    auto after = snapshot();
    auto delta = [&](const char* m) {
      auto it = before.find(m);
      return static_cast<double>(after[m] - (it == before.end() ? 0 : it->second));
    };
    batches.push_back(delta("authorize-upload-batch"));
    singles.push_back(delta("authorize-upload"));
    probes.push_back(delta("committee-member"));
    calls.push_back(batches.back() + singles.back());
    std::lock_guard lk(intake.mu);
    if (intake.waits.size() != kPieces) {
      std::fprintf(stderr, "%zu admissions for %zu pieces\n", intake.waits.size(), kPieces);
      return 1;
    }
    admission.push_back(ms(covered(intake.waits)));
  }

  const double t = median(anchor);
  std::printf("%d files of %zu pieces of 4 MiB, %zu at once, medians\n", files, kPieces, lanes);
  std::printf(
      "quorum calls per file: %.0f (batches %.0f, at most %.0f; single pieces %.0f; "
      "calls at most %.0f), roster probes %.0f\n",
      median(calls), median(batches), *std::max_element(batches.begin(), batches.end()),
      median(singles), *std::max_element(calls.begin(), calls.end()), median(probes));
  std::printf("%-40s %12s %12s %8s\n", "case", "ms", "anchor ms", "ratio");
  std::printf("%-40s %12.1f %12.1f %8.3f\n", "admission (some piece waiting)", median(admission), t,
              median(admission) / t);
  std::printf("%-40s %12.1f %12.1f %8.3f\n", "upload with admission", median(uploads), t,
              median(uploads) / t);
  return 0;
}
