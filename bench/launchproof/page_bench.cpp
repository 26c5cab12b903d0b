// Validate of a page of 96 records against 96 times the sum of one beacon check, one
// time-stamp verify and one sample check, measured in the same run. Run by hand with
// the release preset; under taskset -c <core> for the one-core figure.
//
// The test authority dates its stamps when it makes them, not at the page's hour
// boundaries, so every point's stamp check verifies one real stamp in full (path
// validation and the RSA check) and takes the point's time from a stand-in stamp.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "launchdisk/launchdisk.hpp"
#include "launchproof/internal.hpp"
#include "launchproof/testing.hpp"
#include "launchstamp/launchstamp.hpp"

#include "../stamp_authority.hpp"

namespace fs = std::filesystem;
using namespace ekv;
using Clock = std::chrono::steady_clock;

namespace {

// Seconds per call of fn, over about a second of calls.
template <class F>
double perCall(F&& fn) {
  long n = 0;
  const auto t0 = Clock::now();
  while (Clock::now() - t0 < std::chrono::seconds(1)) {
    if (!fn()) std::abort();
    ++n;
  }
  return std::chrono::duration<double>(Clock::now() - t0).count() / n;
}

}  // namespace

int main() {
  auto authority = bench::StampFromAuthority();
  if (!authority) {
    std::fprintf(stderr, "%s\n", authority.error().what());
    return 1;
  }
  const launchstamp::Profile p = authority->Profile();
  const base::Bytes& message = authority->message;
  const launchstamp::Stamp* stamp = &authority->stamp;
  auto realStamp = [&] {
    return launchstamp::internal::Verify(p, stamp->compact, stamp->bundle, message);
  };

  const launchproof::testing::Forge forge;
  const launchproof::Page page = forge.MakePage(0, launchproof::kMaxRecords);
  launchproof::internal::Authorities a = forge.Authorities();
  a.verify_stamp = [&](base::ByteView compact, base::ByteView bundle,
                       base::ByteView msg) -> base::Result<std::chrono::sys_seconds> {
    if (auto r = realStamp(); !r) return base::Fail(r.error());
    return launchproof::testing::VerifyFakeStamp(compact, bundle, msg);
  };

  const uint64_t round = 1'000;
  const base::Bytes sig = forge.beacon.Sign(round);
  const base::Bytes key = forge.OperatorKey();
  const double beacon = perCall([&] { return bool(forge.beacon.Verify(round, sig)); });
  const double stamp_s = perCall([&] { return bool(realStamp()); });
  const double sample =
      perCall([&] { return bool(launchdisk::Expected(forge.journal, key, sig)); });
  const double anchor = launchproof::kMaxRecords * (beacon + stamp_s + sample);
  const double validate = perCall([&] {
    return bool(launchproof::internal::Validate(a, page, forge.journal, forge.start,
                                                forge.recipient, 0, launchproof::kMaxRecords));
  });

  std::printf("%u hardware threads\n", std::thread::hardware_concurrency());
  std::printf("| measurement | ms | ratio to the anchor |\n");
  std::printf("|---|---|---|\n");
  std::printf(
      "| anchor: 96 x (beacon check %.2f + stamp verify %.2f + sample check %.3f ms) | "
      "%.1f | 1.00 |\n",
      beacon * 1e3, stamp_s * 1e3, sample * 1e3, anchor * 1e3);
  std::printf("| Validate, page of 96 records (97 points) | %.1f | %.2f |\n", validate * 1e3,
              validate / anchor);
  return 0;
}
