// Test support: points and pages that pass every check against stand-in authorities
// (a BLS key pair of the test's own for the beacon, a keyed digest for time stamps).
// Production code never includes this.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "launchbeacon/chain.hpp"
#include "launchbeacon/launchbeacon.hpp"
#include "launchdisk/launchdisk.hpp"
#include "launchproof/internal.hpp"
#include "platform/bls12381/bls12381.hpp"
#include "platform/crypto/crypto.hpp"
#include "wallet/wallet.hpp"

namespace ekv::launchproof::testing {

// A beacon signer: the chain's hashing and tag, a key of the test's own.
class TestBeacon {
 public:
  explicit TestBeacon(uint64_t seed = 0)
      : sk_{0x243f6a8885a308d3 ^ seed, 0x13198a2e03707344, 0xa4093822299f31d0, 0},
        pk_(bls12381::Mul(bls12381::G2Generator(), sk_.data(), sk_.size())) {}

  base::Bytes Sign(uint64_t round) const {
    auto s = bls12381::Compress(bls12381::Mul(hashRound(round), sk_.data(), sk_.size()));
    return base::Bytes(s.begin(), s.end());
  }
  base::Status Verify(uint64_t round, base::ByteView sig) const {
    auto p = sig.size() == 48 ? bls12381::DecompressG1(sig) : base::Fail(bls12381::ErrInvalidPoint);
    if (round == 0 || !p || bls12381::IsIdentity(*p) ||
        !bls12381::PairingProductIsOne(*p, -bls12381::G2Generator(), hashRound(round), pk_)) {
      return base::Fail(launchbeacon::ErrInvalidRound);
    }
    return base::Ok();
  }

 private:
  static bls12381::G1 hashRound(uint64_t round) {
    uint8_t be[8];
    for (int i = 0; i < 8; ++i) be[i] = (uint8_t)(round >> (56 - 8 * i));
    const crypto::Hash256 msg = crypto::Sha256(base::ByteView(be, sizeof be));
    return bls12381::HashToG1(msg, base::AsBytes(launchbeacon::kSignatureDst));
  }
  std::array<uint64_t, 4> sk_;  // below the group order
  bls12381::G2 pk_;
};

// A stand-in stamp: generation time (8 bytes, big-endian seconds), a keyed digest of
// message and bundle, zeros to the compact size.
inline base::Bytes FakeStamp(int64_t generated, base::ByteView bundle, base::ByteView message) {
  base::Bytes out(launchstamp::kCompactSize, 0);
  for (int i = 0; i < 8; ++i) out[i] = (uint8_t)((uint64_t)generated >> (56 - 8 * i));
  base::Bytes input(message.begin(), message.end());
  input.insert(input.end(), bundle.begin(), bundle.end());
  auto mac = crypto::HmacSha256(base::AsBytes(std::string_view("fake stamp")), input);
  std::copy(mac.begin(), mac.end(), out.begin() + 8);
  return out;
}
inline base::Result<std::chrono::sys_seconds> VerifyFakeStamp(base::ByteView compact,
                                                              base::ByteView bundle,
                                                              base::ByteView message) {
  if (compact.size() != launchstamp::kCompactSize || bundle.empty()) {
    return base::Fail(launchstamp::ErrInvalidStamp);
  }
  uint64_t t = 0;
  for (int i = 0; i < 8; ++i) t = t << 8 | compact[i];
  base::Bytes want = FakeStamp((int64_t)t, bundle, message);
  if (!std::equal(want.begin(), want.end(), compact.begin())) {
    return base::Fail(launchstamp::ErrInvalidStamp);
  }
  return std::chrono::sys_seconds(std::chrono::seconds((int64_t)t));
}

// Makes valid points and pages for one journal, operator and recipient.
struct Forge {
  TestBeacon beacon;
  wallet::Wallet signer = wallet::Wallet::Generate().value();
  std::string journal = std::string(64, 'a');
  std::string recipient = wallet::AddressFromPublicKey(signer.PublicKey());
  int64_t start = 1735689600;  // 2025-01-01T00:00:00Z
  std::vector<base::Bytes> bundles = {base::Bytes(5000, 0x51), base::Bytes(300, 0x52)};

  base::Bytes OperatorKey() const {
    auto pk = signer.PublicKey();
    return base::Bytes(pk.begin(), pk.end());
  }

  internal::Authorities Authorities() const {
    internal::Authorities a;
    a.verify_stamp = VerifyFakeStamp;
    a.verify_beacon = [this](uint64_t r, base::ByteView s) { return beacon.Verify(r, s); };
    return a;
  }

  // The point of boundary hour, stamped offset seconds after it.
  base::Bytes Point(uint64_t hour, const base::Bytes& bundle, int64_t offset = 17) const {
    const int64_t t = start + (int64_t)hour * kHourSeconds;
    const base::Bytes sig =
        beacon.Sign(internal::roundAt(std::chrono::sys_seconds{std::chrono::seconds(t)}));
    const base::Bytes key = OperatorKey();
    auto sample = launchdisk::Expected(journal, key, sig).value();
    const crypto::Hash256 statement = internal::payload(journal, key, recipient, hour, sig, sample);
    const auto op_sig = signer.Sign(statement);
    const crypto::Hash256 message = internal::imprint(statement, op_sig);
    const crypto::Hash256 digest = crypto::Sha256(bundle);
    const base::Bytes stamp = FakeStamp(t + offset, bundle, message);
    // Sized up front: growing the vector draws a false -Wstringop-overflow from g++ 12 at -O3.
    base::Bytes point(digest.size() + sig.size() + op_sig.size() + stamp.size());
    auto at = std::copy(digest.begin(), digest.end(), point.begin());
    at = std::copy(sig.begin(), sig.end(), at);
    at = std::copy(op_sig.begin(), op_sig.end(), at);
    std::copy(stamp.begin(), stamp.end(), at);
    return point;
  }

  static std::vector<base::Bytes> Chunks(const base::Bytes& bundle) {
    std::vector<base::Bytes> out;
    for (size_t i = 0; i < bundle.size(); i += kChunkBytes) {
      out.emplace_back(bundle.begin() + i,
                       bundle.begin() + std::min(bundle.size(), i + kChunkBytes));
    }
    return out;
  }

  // Hours first .. first + n - 1; the start uses the first bundle, the ends take turns
  // from the second.
  Page MakePage(uint64_t first, size_t n) const {
    Page p;
    p.Operator = OperatorKey();
    p.Recipient = recipient;
    p.Bundles.push_back(Chunks(bundles[0]));
    p.Bundles.push_back(Chunks(bundles[1]));
    p.Start = Point(first, bundles[0]);
    for (uint64_t h = first; h < first + n; ++h) {
      p.Records.push_back({h, Point(h + 1, bundles[(h - first) % 2 == 0 ? 1 : 0])});
    }
    return p;
  }
};

}  // namespace ekv::launchproof::testing
