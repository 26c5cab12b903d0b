// Verify of one compact stamp (path validation and one RSA-4096 check) against the same
// run's `openssl speed rsa4096` verify rate. Run by hand with the release preset.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "launchstamp/launchstamp.hpp"

#include "../stamp_authority.hpp"

namespace fs = std::filesystem;
using namespace ekv;
using Clock = std::chrono::steady_clock;

namespace {

// Lets the openssl tool time itself and reads its machine-readable output. Returns 0 when the
// command cannot start or prints no matching line, and main then shows a ratio of 0.
double opensslVerifyRate() {
  FILE* p = ::popen("openssl speed -mr -seconds 3 rsa4096 2>/dev/null", "r");
  if (p == nullptr) return 0;
  char line[256];
  double sign = 0, verify = 0;
  unsigned k = 0, bits = 0;
  while (std::fgets(line, sizeof line, p) != nullptr) {
    // Lines of another form fail at the "+F2:" prefix and leave the values alone, so the last
    // matching line decides.
    std::sscanf(line, "+F2:%u:%u:%lf:%lf", &k, &bits, &sign, &verify);
  }
  ::pclose(p);
  return verify;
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

  // Finished before our own loop starts, so the two measurements do not compete for a core.
  const double anchor = opensslVerifyRate();
  long n = 0;
  const auto t0 = Clock::now();
  while (Clock::now() - t0 < std::chrono::seconds(3)) {
    // One failed check ends the run, so the rate counts successful verifications only.
    if (!launchstamp::internal::Verify(p, stamp->compact, stamp->bundle, message)) return 1;
    ++n;
  }
  // The clock is read again because the last call may run past the three seconds.
  const double rate = n / std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("| measurement | per second | ratio to openssl speed rsa4096 verify |\n");
  std::printf("|---|---|---|\n");
  std::printf("| openssl speed rsa4096 verify | %.0f | 1.00 |\n", anchor);
  std::printf("| launchstamp Verify, one compact stamp | %.0f | %.2f |\n", rate,
              anchor > 0 ? rate / anchor : 0.0);
  return 0;
}
