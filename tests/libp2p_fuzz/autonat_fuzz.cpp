// What a peer's AutoNAT message can do to the decoder, and what a decoded
// message re-encodes to.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/libp2p/autonat/message.hpp"
#include "platform/libp2p/core/multiaddr.hpp"
#include "platform/libp2p/core/peer_id.hpp"

namespace {

// The three messages cover the dial branch and both response cases, one carrying an address and
// one without.
std::vector<std::vector<uint8_t>> seeds() {
  using namespace ekv::libp2p;
  auto id = PeerId::FromEd25519(ekv::base::Bytes(32, 5));
  auto addr = Multiaddr::Parse("/ip4/11.7.0.5/tcp/4001")->ToBytes();
  auto v6 = Multiaddr::Parse("/ip6/2a01:4f8::5/tcp/4001")->ToBytes();
  return {
      autonat::Encode(autonat::DialRequest(id.Multihash(), {addr, v6})),
      autonat::Encode(autonat::Answer(autonat::ResponseStatus::kOk, "OK", addr)),
      autonat::Encode(autonat::Answer(autonat::ResponseStatus::kDialError, "dial failed")),
  };
}

}  // namespace

extern "C" size_t EkvFuzzSeedCount() { return seeds().size(); }
extern "C" const std::vector<uint8_t>* EkvFuzzSeed(size_t i) {
  // The static copy keeps the returned pointer valid after the call. The index is not checked, so
  // i must be below EkvFuzzSeedCount().
  static const auto all = seeds();
  return &all[i];
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ekv::libp2p;
  auto m = autonat::Decode(ekv::base::ByteView(data, size));
  if (!m) return 0;
  if (m->dial) {
    // The id is optional and its bytes are arbitrary even after a good decode, so the parse may
    // fail; only the call matters here, not its result.
    if (m->dial->id) (void)PeerId::FromBytes(*m->dial->id);
    for (const auto& a : m->dial->addrs) (void)Multiaddr::FromBytes(a);
  }
  if (m->response && m->response->addr) (void)Multiaddr::FromBytes(*m->response->addr);
  // What decodes must survive its own encoding unchanged.
  auto once = autonat::Encode(*m);
  auto again = autonat::Decode(once);
  // The first encoding is compared with the second, not with the input, so an input that decodes
  // but is not in the encoder's own form passes.
  if (!again || autonat::Encode(*again) != once) std::abort();
  return 0;
}
