/*
 * Feeds the same bytes to the protobuf field reader and to the key, peer ID and identify decoders;
 * results are dropped, as only a crash counts.
 */
#include <cstdint>

#include "platform/libp2p/core/peer_id.hpp"
#include "platform/libp2p/core/varint.hpp"
#include "platform/libp2p/protocol/identify.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ekv::libp2p;
  ByteView in(data, size);
  ProtoReader r(in);
  for (int i = 0; i < 10000; ++i) {
    auto f = r.Next();
    if (!f || !*f) break;
  }
  (void)UnmarshalEd25519PublicKey(in);
  (void)PeerId::FromPublicKeyProto(in);
  static const PeerId someone = PeerId::FromEd25519(Bytes(32, 7));
  (void)DecodeIdentify(in, someone);
  return 0;
}
