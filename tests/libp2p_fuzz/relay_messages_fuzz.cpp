/*
 * Decodes the input as a hop message, as a stop message and as a voucher. A message that decodes
 * must reach a stable encoding after one round trip, or the process aborts. Well-formed starting
 * inputs are handed out through two C functions.
 */
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/libp2p/relay/messages.hpp"

namespace {
using namespace ekv::libp2p;
using namespace ekv::libp2p::relay;

// Whatever decodes must encode to bytes that decode to the same encoding.
template <class M, class Dec, class Enc>
void stable(ByteView in, Dec dec, Enc enc) {
  auto m = dec(in);
  if (!m) return;
  // The reference is the first encoding, not the input, so input in a form the encoder would not
  // produce still passes.
  Bytes once = enc(*m);
  auto again = dec(once);
  if (!again || enc(*again) != once) std::abort();
}

const std::vector<std::vector<uint8_t>>& seeds() {
  static const std::vector<std::vector<uint8_t>> s = [] {
    auto relay = *KeyPair::FromSeed(Bytes(32, 1));
    auto peer = KeyPair::FromSeed(Bytes(32, 2))->Id();
    HopMessage ok;
    ok.type = HopType::kStatus;
    ok.status = kOk;
    ok.reservation = Reservation{1700000000,
                                 {*Multiaddr::Parse("/ip4/1.2.3.4/tcp/4001")},
                                 SealVoucher(relay, peer, 1700000000)};
    ok.limit = Limit{120, 1 << 17};
    HopMessage connect;
    connect.type = HopType::kConnect;
    connect.peer = Peer{peer, {}};
    StopMessage stop;
    stop.type = StopType::kConnect;
    stop.peer = Peer{relay.Id(), {}};
    stop.limit = Limit{60, 0};
    // The last seed is a bare voucher, the form OpenVoucher reads directly.
    return std::vector<std::vector<uint8_t>>{EncodeHop(ok), EncodeHop(connect), EncodeStop(stop),
                                             SealVoucher(relay, peer, 5)};
  }();
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteView in(data, size);
  stable<HopMessage>(in, DecodeHop, EncodeHop);
  stable<StopMessage>(in, DecodeStop, EncodeStop);
  (void)OpenVoucher(in);
  return 0;
}

extern "C" size_t EkvFuzzSeedCount() { return seeds().size(); }
// The pointer stays valid because the list is static; i must be below the count.
extern "C" const std::vector<uint8_t>* EkvFuzzSeed(size_t i) { return &seeds()[i]; }
