/*
 * Feeds arbitrary bytes to the holepunch message decoder and aborts if an accepted message does
 * not encode, decode and encode again to identical bytes. The seeds are one connect message with
 * an IPv4 and an IPv6 address, and one sync message with no addresses set.
 */
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/libp2p/holepunch/holepunch.hpp"

namespace {
using namespace ekv::libp2p;

const std::vector<std::vector<uint8_t>>& seeds() {
  // Built once on first use, so the pointers EkvFuzzSeed hands out stay valid between calls.
  static const std::vector<std::vector<uint8_t>> s = [] {
    holepunch::Message connect;
    connect.type = holepunch::Type::kConnect;
    connect.addrs = {*Multiaddr::Parse("/ip4/203.0.113.9/tcp/4001"),
                     *Multiaddr::Parse("/ip6/2001:db8::1/tcp/4001")};
    holepunch::Message sync;
    sync.type = holepunch::Type::kSync;
    return std::vector<std::vector<uint8_t>>{holepunch::Encode(connect), holepunch::Encode(sync)};
  }();
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = holepunch::Decode(ByteView(data, size));
  if (!m) return 0;
  // Decoding what it encodes gives back the same message.
  Bytes once = holepunch::Encode(*m);
  auto again = holepunch::Decode(once);
  if (!again || holepunch::Encode(*again) != once) std::abort();
  return 0;
}

extern "C" size_t EkvFuzzSeedCount() { return seeds().size(); }
extern "C" const std::vector<uint8_t>* EkvFuzzSeed(size_t i) { return &seeds()[i]; }
