// One short-signature verification here against @noble/curves verifying the same
// signatures in the same run (the machine is shared: only the ratio means anything).
//   cmake --preset release && cmake --build --preset release --target ekv_bench_bls12381
//   build/release/bench/bls12381/ekv_bench_bls12381 [seconds]
#include <simdjson.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "launchbeacon/launchbeacon.hpp"
#include "platform/bls12381/bls12381.hpp"

namespace {

using namespace ekv;
using Clock = std::chrono::steady_clock;

base::Bytes FromHex(std::string_view hex) {
  base::Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back((uint8_t)std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

struct Case {
  base::Bytes pk, msg, sig;
};

// Microseconds per call of f, run for about `seconds`.
double Time(double seconds, const std::function<void(size_t)>& f) {
  for (size_t i = 0; i < 3; ++i) f(i);
  size_t n = 0;
  auto start = Clock::now();
  auto end = start + std::chrono::duration<double>(seconds);
  auto now = start;
  while (now < end) {
    f(n++);
    now = Clock::now();
  }
  return std::chrono::duration<double, std::micro>(now - start).count() / (double)n;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  auto json = simdjson::padded_string::load(EKV_SOURCE_DIR "/tests/bls_interop/vectors.json");
  simdjson::dom::parser parser;
  simdjson::dom::element doc = parser.parse(json.value());
  std::string dst{std::string_view(doc["dst"])};
  std::vector<Case> cases;
  for (auto s : doc["signatures"].get_array()) {
    if (!bool(s["valid"])) continue;
    cases.push_back({FromHex(std::string_view(s["pk"])), FromHex(std::string_view(s["msg"])),
                     FromHex(std::string_view(s["sig"]))});
  }
  const auto dstb = base::AsBytes(dst);
  bool all_ok = true;

  double full = Time(seconds, [&](size_t i) {
    const Case& c = cases[i % cases.size()];
    auto pk = bls12381::DecompressG2(c.pk);
    auto sig = bls12381::DecompressG1(c.sig);
    all_ok &= pk && sig && bls12381::VerifyG1Signature(*pk, c.msg, *sig, dstb);
  });
  // A long-lived key decoded and prepared once.
  std::vector<bls12381::G2Prepared> prepared;
  for (const Case& c : cases) prepared.emplace_back(*bls12381::DecompressG2(c.pk));
  double with_prepared = Time(seconds, [&](size_t i) {
    const Case& c = cases[i % cases.size()];
    auto sig = bls12381::DecompressG1(c.sig);
    all_ok &= sig && bls12381::VerifyG1Signature(prepared[i % cases.size()], c.msg, *sig, dstb);
  });
  // The beacon's own check: the chain key is decoded once per process.
  const base::Bytes beacon_sig = FromHex(
      "b44679b9a59af2ec876b1a6b1ad52ea9b1615fc3982b19576350f93447cb1125e342b73a8dd2bacbe47e4b6b6"
      "3ed5e39");
  double beacon =
      Time(seconds, [&](size_t) { all_ok &= (bool)launchbeacon::Verify(1000, beacon_sig); });
  // Parts of one verification.
  auto pk0 = *bls12381::DecompressG2(cases[0].pk);
  auto sig0 = *bls12381::DecompressG1(cases[0].sig);
  double dec_g1 =
      Time(seconds / 3, [&](size_t) { all_ok &= (bool)bls12381::DecompressG1(cases[0].sig); });
  double dec_g2 =
      Time(seconds / 3, [&](size_t) { all_ok &= (bool)bls12381::DecompressG2(cases[0].pk); });
  double h2c = Time(seconds / 3, [&](size_t) { (void)bls12381::HashToG1(cases[0].msg, dstb); });
  auto h = bls12381::HashToG1(cases[0].msg, dstb);
  double pairing = Time(seconds / 3, [&](size_t) {
    all_ok &= bls12381::PairingProductIsOne(sig0, bls12381::G2Generator(), -h, pk0);
  });
  if (!all_ok) {
    std::fprintf(stderr, "a valid signature failed to verify\n");
    return 1;
  }

  std::string cmd = "node " EKV_SOURCE_DIR "/bench/bls12381/bench.mjs " + std::to_string(seconds);
  FILE* p = popen(cmd.c_str(), "r");
  char buf[256] = {};
  double noble = 0;
  if (p && std::fgets(buf, sizeof buf, p)) {
    std::string out(buf);
    auto at = out.find("\"verify_us\":");
    if (at != std::string::npos) noble = std::atof(out.c_str() + at + 12);
  }
  if (p) pclose(p);

  std::printf("| operation | time (us) | vs @noble/curves verify |\n|---|---:|---:|\n");
  auto row = [&](const char* name, double us) {
    if (noble > 0) {
      std::printf("| %s | %.1f | %.1fx faster |\n", name, us, noble / us);
    } else {
      std::printf("| %s | %.1f | (node run failed) |\n", name, us);
    }
  };
  if (noble > 0)
    std::printf("| @noble/curves: decode key and signature, hash, pairing | %.1f | 1.0x |\n",
                noble);
  row("this: decode key and signature, hash, pairing", full);
  row("this: decode signature, hash, pairing (key prepared once)", with_prepared);
  row("this: launchbeacon Verify (chain key prepared once)", beacon);
  std::printf("| part: decompress G1 (with subgroup check) | %.1f | |\n", dec_g1);
  std::printf("| part: decompress G2 (with subgroup check) | %.1f | |\n", dec_g2);
  std::printf("| part: hash to G1 | %.1f | |\n", h2c);
  std::printf("| part: two-pair pairing check | %.1f | |\n", pairing);
  return 0;
}
