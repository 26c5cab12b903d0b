// Wallet unlock against Debian's argon2 command at the same cost (3 passes,
// 64 MiB, 1 lane), alternated in one run so machine noise hits both alike.
// Run by hand from a release build: build/release/bench/wallet/ekv_bench_wallet [rounds]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "wallet/wallet.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr char kPassword[] = "bench password 123";

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One hash by the argon2 command, password on stdin, as an unlock would do it.
double argonCommand() {
  const auto t0 = Clock::now();
  FILE* p = ::popen("argon2 ekvbenchsalt0001 -id -t 3 -m 16 -p 1 -l 32 -r >/dev/null", "w");
  if (!p) std::abort();
  std::fputs(kPassword, p);
  if (::pclose(p) != 0) {
    std::fprintf(stderr, "argon2 command failed (is the argon2 package installed?)\n");
    std::exit(1);
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  namespace fs = std::filesystem;
  std::string tmpl = (fs::temp_directory_path() / "ekv-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  const std::string path = tmpl + "/wallet.enc";
  auto w = ekv::wallet::Wallet::Generate();
  if (!w || !w->Save(path, kPassword)) return 1;

  std::vector<double> unlock, command, raw;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    auto loaded = ekv::wallet::Load(path, kPassword);
    unlock.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!loaded) return 1;
    command.push_back(argonCommand());
    t0 = Clock::now();
    auto key = ekv::crypto::Argon2id(ekv::base::AsBytes(kPassword),
                                     ekv::base::AsBytes("ekvbenchsalt0001"), 3, 65'536, 1, 32);
    raw.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!key) return 1;
  }
  fs::remove_all(tmpl);
  const double u = median(unlock), c = median(command), r = median(raw);
  std::printf("rounds %d (medians)\n", rounds);
  std::printf("| measure | ms | ratio to argon2 command |\n|---|---|---|\n");
  std::printf("| argon2 command (anchor) | %.1f | 1.00 |\n", c);
  std::printf("| wallet unlock (Load) | %.1f | %.2f |\n", u, u / c);
  std::printf("| Argon2id in process | %.1f | %.2f |\n", r, r / c);
  return 0;
}
