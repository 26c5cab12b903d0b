// Judging a full exchange response: decoding its frame body and validating its
// 8 advertisements, against the 8 bare Ed25519 verifies those need (the
// anchor), and storing the whole batch (self + 8) in a table against 9.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "p2p/exchange.hpp"
#include "p2p/frame.hpp"
#include "p2p/testing.hpp"
#include "platform/crypto/crypto.hpp"

namespace {

using namespace ekv;
using namespace ekv::p2p;
using Clock = std::chrono::steady_clock;

// Builds one response holding a self advertisement and 8 signed peers, then times two things a
// receiver does with it and the bare signature checks each needs. The advertisements are signed
// for one fixed time, and the same time is passed as now, so the result does not depend on the
// clock. A check that fails aborts the run, so an early rejection can't pass for a fast result.
constexpr int64_t kAt = 1766000000;
constexpr int kRounds = 2000;
const std::string kGenesis = "c903e40879861feb86575c04858b7e5b349b5786845d8219e8e9b4a1597d87d7";

// Returns the seconds per call of the fastest of five passes, since interruptions only ever add
// time. The huge start value is replaced by the first pass.
template <class F>
double best(F f) {
  double b = 1e300;
  for (int pass = 0; pass < 5; ++pass) {
    auto t0 = Clock::now();
    for (int i = 0; i < kRounds; ++i) f();
    b = std::min(b, std::chrono::duration<double>(Clock::now() - t0).count() / kRounds);
  }
  return b;
}

}  // namespace

int main() {
  exchangeResponse resp;
  resp.Version = 2;
  resp.Nonce = Bytes(32, 1);
  resp.Self = testing::signedAd(1, kAt, {"/ip4/1.2.3.4/tcp/4001/p2p/{id}"}, true);
  resp.Peers.emplace();
  for (uint8_t i = 0; i < 8; ++i)
    resp.Peers->push_back(
        testing::signedAd(static_cast<uint8_t>(10 + i), kAt,
                          {"/ip4/5." + std::to_string(i) + ".0.1/tcp/4001/p2p/{id}",
                           "/ip6/2a00:" + std::to_string(i + 1) + "::1/tcp/4001/p2p/{id}"},
                          true));
  const Bytes frame = *encodeFrame(resp);
  // decodeFrame takes the body alone, so the 4 bytes in front are skipped. This is a view into
  // frame, not a copy.
  const base::ByteView body = base::ByteView(frame).subspan(4);
  const SystemTime now{std::chrono::seconds(kAt)};

  std::vector<Bytes> msgs;
  // Self sits at index 0, so verify(1) checks the 8 peers and verify(0) all 9.
  std::vector<advertisement> batch{resp.Self};
  for (const auto& ad : *resp.Peers) batch.push_back(ad);
  // The signed bytes are built ahead of time, which leaves only the verifies in the anchor. msgs
  // and batch share their indexes.
  for (const auto& ad : batch) msgs.push_back(*ad.signingBytes());
  auto verify = [&](size_t from) {
    bool ok = true;
    for (size_t i = from; i < batch.size(); ++i)
      ok &= crypto::Ed25519Verify(batch[i].PublicKey, msgs[i], batch[i].Signature);
    if (!ok) std::abort();
  };

  const double anchor8 = best([&] { verify(1); });
  const double judged = best([&] {
    exchangeResponse r;
    if (!decodeFrame(body, r)) std::abort();
    for (const auto& ad : *r.Peers)
      if (!validateAdvertisement("devnet-v2", kGenesis, false, now, ad)) std::abort();
  });
  const double anchor9 = best([&] { verify(0); });
  exchangeSettings s;
  s.network = "devnet-v2";
  s.genesis = kGenesis;
  const double stored = best([&] {
    // A new table for each call, so the batch is never already known; building it is part of the
    // time.
    peerExchange table(nullptr, testing::keyOf(200), s);
    if (!table.accept(batch, now)) std::abort();
  });

  std::printf("%-44s %10s %10s %6s\n", "case", "us", "anchor us", "ratio");
  // The ratio is anchor over measured time: 400 us of verifies within 500 us of work prints 0.80.
  std::printf("%-44s %10.1f %10.1f %6.2f\n", "decode + validate 8 vs 8 verifies", judged * 1e6,
              anchor8 * 1e6, anchor8 / judged);
  std::printf("%-44s %10.1f %10.1f %6.2f\n", "accept self + 8 into a table vs 9 verifies",
              stored * 1e6, anchor9 * 1e6, anchor9 / stored);
  return 0;
}
