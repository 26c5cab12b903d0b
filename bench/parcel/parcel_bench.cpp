// Seal, parse and open of the largest attachment against the work the format
// cannot avoid (one AES-256-GCM pass and one SHA-256 of the same bytes), and
// the peak resident memory the three take beyond their inputs, against the
// sealed parcel's size.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <numeric>
#include <string>

#include "parcel/parcel.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using ekv::base::Bytes;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::exit(1);
}

// Resident and peak resident KiB from /proc/self/status.
long statusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::string(field).size());
  }
  die(std::string("no ") + field);
}

// Lets VmHWM restart from the current resident size.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

template <class F>
double bestSeconds(int runs, F&& op) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    op();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

Bytes seed(uint8_t first) {
  Bytes s(32);
  std::iota(s.begin(), s.end(), first);
  return s;
}

}  // namespace

int main() {
  namespace parcel = ekv::parcel;
  namespace crypto = ekv::crypto;
  const std::string genesis(64, 'a');
  auto sender = *crypto::Ed25519PrivateKey::FromSeed(seed(1));
  auto recipient = *crypto::Ed25519PrivateKey::FromSeed(seed(2));
  auto x = *crypto::X25519PrivateKey::FromBytes(seed(3));
  const Bytes sender_pub(sender.PublicKey().begin(), sender.PublicKey().end());
  const Bytes recipient_pub(recipient.PublicKey().begin(), recipient.PublicKey().end());
  const parcel::SignFunc sign_sender = [&](ekv::base::ByteView m) { return sender.Sign(m); };
  auto contact = parcel::NewContact(
      genesis, "12D3KooWPeer", {}, &x, [&](ekv::base::ByteView m) { return recipient.Sign(m); },
      recipient_pub);
  if (!contact) die(contact.error().Message());

  parcel::Payload payload{"bench", "big.bin", Bytes(parcel::kMaxFile)};
  if (!crypto::RandomBytes(payload.File)) die("random");

  // Anchor: one AES-256-GCM seal and one SHA-256 of the same bytes.
  const Bytes key(32, 7), nonce(12, 9);
  Bytes out(payload.File.size() + 16);
  const double anchor = bestSeconds(3, [&] {
    if (!crypto::AesGcmSealInto(key, nonce, payload.File, {}, out)) die("gcm");
    (void)crypto::Sha256(out);
  });
  Bytes().swap(out);

  size_t sealed_size = 0;
  long peak_kib = 0;
  const double full = bestSeconds(3, [&] {
    const long base_kib = statusKiB("VmRSS:");
    resetPeak();
    auto sealed =
        parcel::SealForHosts(sender_pub, sign_sender, {"12D3KooWHostA"}, *contact, payload);
    if (!sealed) die(sealed.error().Message());
    if (!parcel::Parse(*sealed, genesis)) die("parse");
    auto opened = parcel::Open(*sealed, genesis, recipient_pub, &x);
    if (!opened || opened->File.size() != payload.File.size()) die("open");
    sealed_size = sealed->size();
    peak_kib = statusKiB("VmHWM:") - base_kib;
  });

  // What the format itself forces on top: the sender's Ed25519 signature over
  // the whole sealed document, made once and checked by each of the three.
  const Bytes document(sealed_size, 'x');
  const double signatures = bestSeconds(3, [&] {
    const auto sig = sender.Sign(document);
    for (int i = 0; i < 3; ++i) {
      if (!crypto::Ed25519Verify(sender_pub, document, sig)) die("verify");
    }
  });

  const double mb = static_cast<double>(payload.File.size()) / 1e6;
  std::printf("| measurement | anchor (same run) | ratio |\n|---|---|---|\n");
  std::printf(
      "| seal + parse + open, %.0f MB attachment: %.0f MB/s | AES-256-GCM + SHA-256 of the "
      "same bytes: %.0f MB/s | %.2f |\n",
      mb, mb / full, mb / anchor, anchor / full);
  std::printf("| same | anchor + Ed25519 sign and 3 verifies of the %.0f MB document | %.2f |\n",
              static_cast<double>(sealed_size) / 1e6, (anchor + signatures) / full);
  std::printf(
      "| peak resident memory beyond the inputs: %.0f MB | sealed parcel: %.0f MB | %.2f× |\n",
      static_cast<double>(peak_kib) * 1024 / 1e6, static_cast<double>(sealed_size) / 1e6,
      static_cast<double>(peak_kib) * 1024 / static_cast<double>(sealed_size));
  return 0;
}
