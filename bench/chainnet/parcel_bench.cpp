// One sealed parcel of about 50 MB delivered over loopback libp2p (payment
// check, body, the receiver's check, trial opening and durable write),
// against a plain copy of the same number of bytes over the same connection
// measured in the same run; and the growth of the process's peak memory
// (sender and receiver share it here) during the delivery, in parcel sizes.
// Run by hand from a release build: build/release/bench/chainnet/ekv_chainnet_parcel_bench [rounds]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "chainnet/service/parcel_testing.hpp"

namespace {

using namespace ekv;
using Clock = std::chrono::steady_clock;
constexpr char kSink[] = "/bench/sink/1";

long peakKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

base::Task<void> sink(std::shared_ptr<libp2p::Stream> s, uint64_t n) {
  std::vector<uint8_t> buf(256 * 1024);
  uint64_t got = 0;
  while (got < n) {
    auto r = co_await s->ReadSome(buf);
    if (!r) co_return;
    got += *r;
  }
  const uint8_t one = 1;
  co_await s->Write(base::ByteView(&one, 1));
  co_await s->Close();
}

base::Task<base::Status> copy(chainnet::Node& from, std::string to, base::ByteView data) {
  std::vector<std::string> protocols{kSink};
  auto s = co_await from.OpenStream(base::WithTimeout(std::chrono::minutes(5)), to, protocols);
  if (!s) co_return base::Fail(std::move(s).error());
  if (auto st = co_await from.writeBulk({}, **s, data, nullptr); !st) co_return st;
  uint8_t ack = 0;
  if (auto st = co_await libp2p::ReadFull(**s, base::MutableByteView(&ack, 1)); !st) co_return st;
  co_await (*s)->Close();
  co_return base::Ok();
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  chainnet::testing::ParcelNet net(2);
  const auto p = net.paid('a', 1, "bench", {}, base::Bytes(37'500'000, 0x42));
  const uint64_t size = p.sealed.size();
  net.cl[1].host->SetStreamHandler(
      kSink, [size](std::shared_ptr<libp2p::Stream> s) { return sink(std::move(s), size); });

  double best_copy = 1e9, best_parcel = 1e9;
  long growth = 0;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    auto st = net.cl.loop().Run(copy(*net.cl[0].node, net.cl[1].id(), p.sealed));
    if (!st) {
      std::fprintf(stderr, "copy: %s\n", st.error().Message().c_str());
      return 1;
    }
    best_copy = std::min(best_copy, std::chrono::duration<double>(Clock::now() - t0).count());

    // A fresh inbox each round, so every round stores the parcel.
    std::filesystem::remove_all(net.folder(1) / "parcel-inbox");
    const long before = peakKiB();
    t0 = Clock::now();
    st = net.cl.loop().Run(net.cl[0].service->Deliver(
        chainnet::CallContext(base::WithTimeout(std::chrono::minutes(5))), net.contact(1), p.id(),
        p.sealed));
    if (!st) {
      std::fprintf(stderr, "deliver: %s\n", st.error().Message().c_str());
      return 1;
    }
    best_parcel = std::min(best_parcel, std::chrono::duration<double>(Clock::now() - t0).count());
    growth = std::max(growth, peakKiB() - before);
  }
  std::printf("parcel bytes %llu, rounds %d\n", static_cast<unsigned long long>(size), rounds);
  std::printf("stream copy (anchor)  %8.3f s  %8.1f MB/s  1.00\n", best_copy,
              size / best_copy / 1e6);
  std::printf("parcel delivery       %8.3f s  %8.1f MB/s  %.2f\n", best_parcel,
              size / best_parcel / 1e6, best_parcel / best_copy);
  std::printf("peak memory growth    %.2f parcel sizes\n", growth * 1024.0 / size);
  return 0;
}
