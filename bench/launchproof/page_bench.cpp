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

namespace fs = std::filesystem;
using namespace ekv;
using Clock = std::chrono::steady_clock;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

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
  std::string tmpl = (fs::temp_directory_path() / "page-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  const fs::path dir = tmpl;
  const std::string py = std::string(EKV_PYTHON) + " " + EKV_AUTHORITY;
  const base::Bytes message(32, 0x5a), nonce(16, 0x07);
  {
    std::ofstream(dir / "query.der", std::ios::binary)
        << base::AsText(launchstamp::internal::Query(message, nonce));
  }
  if (std::system((py + " setup " + tmpl).c_str()) != 0 ||
      std::system(
          (py + " reply " + tmpl + " good < " + tmpl + "/query.der > " + tmpl + "/reply.der")
              .c_str()) != 0) {
    return 1;
  }
  std::string policy, prefix, issuer;
  std::ifstream profile(dir / "profile.txt");
  for (std::string line; std::getline(profile, line);) {
    const size_t sp = line.find(' ');
    const std::string key = line.substr(0, sp), value = line.substr(sp + 1);
    if (key == "policy") policy = value;
    if (key == "prefix") prefix = value;
    if (key == "issuer_sha256") issuer = value;
  }
  const launchstamp::Profile p{"http://127.0.0.1/", policy, prefix, issuer};
  auto stamp =
      launchstamp::internal::Compact(p, base::AsBytes(slurp(dir / "reply.der")), nonce, message);
  fs::remove_all(dir);
  if (!stamp) {
    std::fprintf(stderr, "%s\n", stamp.error().what());
    return 1;
  }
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
