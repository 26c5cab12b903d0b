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

namespace fs = std::filesystem;
using namespace ekv;
using Clock = std::chrono::steady_clock;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

double opensslVerifyRate() {
  FILE* p = ::popen("openssl speed -mr -seconds 3 rsa4096 2>/dev/null", "r");
  if (p == nullptr) return 0;
  char line[256];
  double sign = 0, verify = 0;
  unsigned k = 0, bits = 0;
  while (std::fgets(line, sizeof line, p) != nullptr) {
    std::sscanf(line, "+F2:%u:%u:%lf:%lf", &k, &bits, &sign, &verify);
  }
  ::pclose(p);
  return verify;
}

}  // namespace

int main() {
  std::string tmpl = (fs::temp_directory_path() / "stamp-bench-XXXXXX").string();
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
  const std::string reply = slurp(dir / "reply.der");
  auto stamp = launchstamp::internal::Compact(p, base::AsBytes(reply), nonce, message);
  fs::remove_all(dir);
  if (!stamp) {
    std::fprintf(stderr, "%s\n", stamp.error().what());
    return 1;
  }

  const double anchor = opensslVerifyRate();
  long n = 0;
  const auto t0 = Clock::now();
  while (Clock::now() - t0 < std::chrono::seconds(3)) {
    if (!launchstamp::internal::Verify(p, stamp->compact, stamp->bundle, message)) return 1;
    ++n;
  }
  const double rate = n / std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("| measurement | per second | ratio to openssl speed rsa4096 verify |\n");
  std::printf("|---|---|---|\n");
  std::printf("| openssl speed rsa4096 verify | %.0f | 1.00 |\n", anchor);
  std::printf("| launchstamp Verify, one compact stamp | %.0f | %.2f |\n", rate,
              anchor > 0 ? rate / anchor : 0.0);
  return 0;
}
