/*
 * Maps times to beacon rounds and obtains a round's signature over HTTPS. Fetch asks the API hosts
 * one after another through fetchRelay, which accepts a reply only after Verify has checked it for
 * the requested round, so a host can withhold a signature but not substitute one. Verify relies on
 * a chain key that is decoded once, on first use, and shared by later calls.
 */
#include "launchbeacon/launchbeacon.hpp"

#include <chrono>
#include <optional>

#include "launchbeacon/chain.hpp"
#include "platform/bls12381/bls12381.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/json/json.hpp"

namespace ekv::launchbeacon {

namespace {

using base::Bytes;
using base::Fail;

constexpr auto kAttemptTimeout = std::chrono::seconds(20);
constexpr size_t kMaxReply = 2048;

int HexNibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Upper and lower case are both accepted. On a bad digit out keeps the bytes decoded so far, so
// callers must not use it after false.
bool DecodeHex(std::string_view hex, Bytes* out) {
  if (hex.size() % 2) return false;
  out->clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = HexNibble(hex[i]), lo = HexNibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back((uint8_t)(hi << 4 | lo));
  }
  return true;
}

// The chain key never changes: it is decoded (and checked) and prepared for pairing once.
struct ChainKeyState {
  base::Status status;
  std::optional<bls12381::G2Prepared> prepared;
};

const ChainKeyState& ChainKey() {
  // A function-local static is initialised once even when threads race for it; a failure is kept
  // just like a success.
  static const ChainKeyState key = [] {
    ChainKeyState k;
    Bytes raw;
    if (!DecodeHex(kPublicKey, &raw)) {
      k.status = Fail(ErrInvalidRound);
      return k;
    }
    auto g2 = bls12381::DecompressG2(raw);
    if (!g2 || bls12381::IsIdentity(*g2)) {
      k.status = Fail(ErrInvalidRound);
      return k;
    }
    k.prepared.emplace(*g2);
    return k;
  }();
  return key;
}

// Other keys are ignored; names match without regard to case (the JSON reader's rules).
struct Reply {
  uint64_t round = 0;
  std::string signature;
  template <class V>
  void Fields(V& v) {
    v("round", round);
    v("signature", signature);
  }
};

base::Result<Bytes> fetchRelay(const base::Context& ctx, const http::Client& client,
                               std::string_view host, uint64_t round) {
  base::Context attempt = ctx.WithTimeout(kAttemptTimeout);
  std::string url = "https://" + std::string(host) + "/v2/chains/" + std::string(kChainHash) +
                    "/rounds/" + std::to_string(round);
  // One byte past the bound tells a too-long reply from one that fits exactly.
  auto resp = client.Get(attempt, std::move(url), kMaxReply + 1);
  if (!resp) return Fail(resp.error());
  if (resp->status != 200) return Fail(base::Sprintf("quicknet HTTP %d", resp->status));
  if (resp->body.size() > kMaxReply) return Fail(ErrInvalidRound);
  auto reply = json::Decode<Reply>(base::AsText(resp->body));
  // 96 hex digits are the 48 bytes of a compressed G1 point.
  if (!reply || reply->round != round || reply->signature.size() != 96) {
    return Fail(ErrInvalidRound);
  }
  Bytes sig;
  if (!DecodeHex(reply->signature, &sig)) return Fail(ErrInvalidRound);
  EKV_CHECK(Verify(round, sig));
  return sig;
}

}  // namespace

uint64_t Round(base::TimePoint t) {
  int64_t s = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  if (s < kGenesisUnix) return 0;
  // Unix time 1692803370 is 3 seconds past genesis, so 3 / 3 + 1 gives round 2.
  return (uint64_t)((s - kGenesisUnix) / kPeriodSeconds) + 1;
}

base::Result<Bytes> Fetch(const base::Context& ctx, const http::Client* client, uint64_t round) {
  if (client == nullptr || !client->GetTransport() || round == 0) {
    return Fail(ErrNeedsTransport);
  }
  // Our own client on the caller's transport: same overall time-out, and (as every client
  // of ours) it never follows a redirect.
  http::Client own({.transport = client->GetTransport(), .timeout = client->Timeout()});
  static_assert(!kApiHosts.empty());
  // The list of hosts is not empty, so when the loop runs out last holds an error and can be
  // dereferenced.
  std::optional<base::Error> last;
  for (std::string_view host : kApiHosts) {
    // Tests the caller's context, not the attempt's: a host that uses up its 20 seconds does not
    // keep the next one from being tried.
    EKV_CHECK(ctx.Err());
    auto sig = fetchRelay(ctx, own, host, round);
    if (sig) return sig;
    last = sig.error();
  }
  return Fail(base::Error::Wrap("quicknet request failed", *last));
}

base::Status Verify(uint64_t round, base::ByteView signature) {
  if (round == 0 || signature.size() != 48) return Fail(ErrInvalidRound);
  auto sig = bls12381::DecompressG1(signature);
  if (!sig || bls12381::IsIdentity(*sig)) return Fail(ErrInvalidRound);
  const ChainKeyState& key = ChainKey();
  if (!key.status) return Fail(ErrInvalidRound);
  uint8_t be[8];
  // The message is the round as 8 big-endian bytes: 1000 becomes 00 00 00 00 00 00 03 e8.
  for (int i = 0; i < 8; ++i) be[i] = (uint8_t)(round >> (56 - 8 * i));
  const crypto::Hash256 msg = crypto::Sha256(base::ByteView(be, sizeof be));
  if (!bls12381::VerifyG1Signature(*key.prepared, msg, *sig, base::AsBytes(kSignatureDst))) {
    return Fail(ErrInvalidRound);
  }
  return base::Ok();
}

}  // namespace ekv::launchbeacon
