// The wrappers' per-call cost against `openssl speed` on the same machine in
// the same run: small inputs show what the wrapping adds, large ones the
// throughput the library reaches.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/crypto/crypto.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using ekv::base::Bytes;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::exit(1);
}

// Runs op once untimed, so first-call costs stay out, then repeats it until min_seconds have
// passed. Dividing by the time really elapsed, not by min_seconds, accounts for the last call's
// overrun. The clock is read after each call and that read counts as part of the cost, which shows
// most on small inputs.
template <class F>
double opsPerSecond(double min_seconds, F&& op) {
  op();
  size_t ops = 0;
  auto start = Clock::now();
  double elapsed = 0;
  do {
    op();
    ++ops;
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  } while (elapsed < min_seconds);
  return static_cast<double>(ops) / elapsed;
}

// The fields after the last `skip` colons of the first line starting with tag.
std::vector<double> opensslFigures(const std::string& args, const char* tag) {
  // -mr prints colon-separated lines a program can parse, and -elapsed measures wall time, as the
  // steady clock does here.
  std::string cmd = "openssl speed -elapsed -mr -seconds 2 " + args + " 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) die("cannot run openssl");
  char line[512];
  std::vector<double> out;
  while (std::fgets(line, sizeof line, p) != nullptr) {
    if (std::strncmp(line, tag, std::strlen(tag)) != 0) continue;
    // A later matching line replaces the figures of an earlier one.
    out.clear();
    // Each number starts after a colon and strtod stops at the next one: "+F6:4:253:900.5:300.5"
    // gives 4, 253, 900.5 and 300.5. A field that is not a number becomes 0 and keeps its place.
    for (char* f = std::strchr(line, ':'); f != nullptr; f = std::strchr(f + 1, ':')) {
      out.push_back(std::strtod(f + 1, nullptr));
    }
  }
  ::pclose(p);
  // Callers use back() on the result, so an empty one must not reach them.
  if (out.empty()) die("no figure from: " + cmd);
  return out;
}

}  // namespace

int main() {
  std::printf("| Measurement | Figure | openssl speed (same run) | Ratio |\n|---|---|---|---|\n");
  for (size_t n : {size_t{64}, size_t{4} << 20}) {
    Bytes data(n, 0x61);
    double anchor = opensslFigures("-bytes " + std::to_string(n) + " -evp sha256", "+F:").back();
    double ours = opsPerSecond(2,
                               [&] {
                                 // The empty asm claims to read the digest from memory, so the
                                 // optimizer cannot drop the hash as unused.
                                 auto h = ekv::crypto::Sha256(data);
                                 asm volatile("" : : "r"(h.data()) : "memory");
                               }) *
                  static_cast<double>(n);
    std::printf("| Sha256, %zu bytes | %.1f MB/s | %.1f MB/s | %.2f |\n", n, ours / 1e6,
                anchor / 1e6, ours / anchor);
  }

  auto key = ekv::crypto::Ed25519PrivateKey::FromSeed(Bytes(32, 9));
  if (!key) die("ed25519 key");
  Bytes msg(64, 0x62);
  auto sig = key->Sign(msg);
  auto ed = opensslFigures("ed25519", "+F6:");  // ..., sign/s, verify/s
  double sign = opsPerSecond(2, [&] { (void)key->Sign(msg); });
  double verify = opsPerSecond(2, [&] {
    if (!ekv::crypto::Ed25519Verify(key->PublicKey(), msg, sig)) die("verify");
  });
  // Counted from the end, so the leading fields of the line do not matter.
  double sign_anchor = ed[ed.size() - 2], verify_anchor = ed.back();
  std::printf("| Ed25519 sign, 64 bytes | %.0f /s | %.0f /s | %.2f |\n", sign, sign_anchor,
              sign / sign_anchor);
  std::printf("| Ed25519Verify, 64 bytes | %.0f /s | %.0f /s | %.2f |\n", verify, verify_anchor,
              verify / verify_anchor);
  return 0;
}
