// Peer-exchange requests and responses on arbitrary frame bodies: no crash;
// whatever decodes encodes to a body that decodes the same, and an
// advertisement judged valid stays valid once encoded again.
#include <algorithm>
#include <cstdlib>
#include <string>

#include "p2p/exchange.hpp"
#include "p2p/frame.hpp"

namespace {

using namespace ekv;
using namespace ekv::p2p;

const std::string kGenesis(64, 'c');
// Caps the judging time in judge: as nanoseconds in a signed 64-bit count this is about 4.1e18,
// below the limit of about 9.2e18.
constexpr int64_t kLatest = 4102444800;  // 2100-01-01

// Aborts instead of using assert, so a broken property stops the run even when NDEBUG is defined.
void check(bool ok) {
  if (!ok) std::abort();
}

void judge(const advertisement& ad) {
  // Judged at its own issue time so that valid ones pass; clamped, because a clock
  // in nanoseconds cannot hold any 64-bit count of seconds.
  const SystemTime at{std::chrono::seconds(std::clamp<int64_t>(ad.IssuedAt, 1, kLatest))};
  // The two address policies are judged separately, so an advertisement refused under one can
  // still be checked under the other.
  for (bool allow : {false, true}) {
    auto rec = validateAdvertisement("devnet-v2", kGenesis, allow, at, ad);
    if (!rec) continue;
    // Validation must neither drop nor add an address: the record holds one parsed entry for each
    // one the advertisement counts.
    check(rec->addrs.size() == ad.addressCount());
    auto text = json::Encode(ad);
    check(bool(text));
    auto back = json::Decode<advertisement>(*text, json::kStrict);
    check(back && *back == ad);
    check(bool(validateAdvertisement("devnet-v2", kGenesis, allow, at, *back)));
  }
}

// Returns true whenever the body decoded, even if it could not be encoded again, so the caller
// still judges the contents left in v.
template <class T, class Eq>
bool roundTrip(base::ByteView body, T& v, Eq same) {
  if (!decodeFrame(body, v)) return false;
  auto frame = encodeFrame(v);
  if (!frame) {
    // Size is the one accepted reason for an encoding failure, since a body that fitted may grow
    // when written again.
    check(frame.error().Is(ErrFrameSize));
    return true;
  }
  T again;
  // encodeFrame puts a four-byte length first, while decodeFrame takes the body alone.
  check(bool(decodeFrame(base::ByteView(*frame).subspan(4), again)));
  check(same(v, again));
  return true;
}

advertisement seedAd(uint8_t seed, bool with_addresses) {
  // The key comes from one repeated byte, so the same seed number gives the same peer ID in every
  // run.
  auto key = *libp2p::KeyPair::FromSeed(Bytes(32, seed));
  advertisement ad;
  ad.Version = 2;
  ad.Network = "devnet-v2";
  ad.GenesisHash = kGenesis;
  ad.PeerID = key.Id().ToString();
  ad.PublicKey.assign(key.PublicKey().begin(), key.PublicKey().end());
  ad.Sequence = 1766000000123456789u;
  ad.IssuedAt = 1766000000;
  ad.ExpiresAt = ad.IssuedAt + 600;
  ad.Storage = true;
  if (with_addresses) ad.Addresses = {{"/ip4/127.0.0.1/tcp/4001/p2p/" + ad.PeerID}};
  // Signing comes last because the signature covers the fields filled in above; a later change to
  // them would invalidate it.
  auto sig = key.Sign(*ad.signingBytes());
  ad.Signature.assign(sig.begin(), sig.end());
  return ad;
}

}  // namespace

// Must equal the number of frames built in EkvFuzzSeed, which indexes its list without a range
// check.
extern "C" size_t EkvFuzzSeedCount() { return 2; }

extern "C" const std::vector<uint8_t>* EkvFuzzSeed(size_t i) {
  // Built once on first use and kept for the whole process, so the returned pointers stay valid.
  static const std::vector<std::vector<uint8_t>> seeds = [] {
    exchangeRequest req;
    req.Version = 2;
    req.Network = "devnet-v2";
    req.GenesisHash = kGenesis;
    req.Nonce = Bytes(32, 7);
    req.Self = seedAd(1, true);
    exchangeResponse resp;
    resp.Version = 2;
    resp.Nonce = req.Nonce;
    resp.Self = seedAd(2, false);
    resp.Peers = std::vector<advertisement>{seedAd(3, true)};
    return std::vector<std::vector<uint8_t>>{*encodeFrame(req), *encodeFrame(resp)};
  }();
  return &seeds[i];
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  // The length is big-endian: the bytes 0, 0, 1, 0 announce a body of 256 bytes.
  const uint32_t n = (uint32_t{data[0]} << 24) | (uint32_t{data[1]} << 16) |
                     (uint32_t{data[2]} << 8) | uint32_t{data[3]};
  // The check for four bytes above keeps size - 4 from wrapping round. Bytes after the announced
  // body are ignored.
  if (n == 0 || n > kMaxFrame || n > size - 4) return 0;
  base::ByteView body(data + 4, n);
  exchangeRequest req;
  if (roundTrip(body, req, [](const auto& a, const auto& b) {
        return a.Version == b.Version && a.Network == b.Network && a.GenesisHash == b.GenesisHash &&
               a.Nonce == b.Nonce && a.Self == b.Self && a.Contact == b.Contact;
      }))
    judge(req.Self);
  // The same body is tried as a response too, whether or not it decoded as a request.
  exchangeResponse resp;
  if (roundTrip(body, resp, [](const auto& a, const auto& b) {
        return a.Version == b.Version && a.Nonce == b.Nonce && a.Self == b.Self &&
               a.Peers == b.Peers && a.Contact == b.Contact && a.Contacts == b.Contacts;
      })) {
    judge(resp.Self);
    if (resp.Peers)
      for (const auto& ad : *resp.Peers) judge(ad);
  }
  return 0;
}
