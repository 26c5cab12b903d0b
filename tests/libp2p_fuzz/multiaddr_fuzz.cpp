/*
 * Parses the input as a binary address and again as text, and aborts when an accepted address
 * changes on its way through the other form.
 */
#include <cstdint>
#include <cstdlib>

#include "platform/libp2p/core/multiaddr.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ekv::libp2p;
  ByteView in(data, size);
  if (auto m = Multiaddr::FromBytes(in)) {
    // What decodes must round-trip through both forms.
    if (m->ToBytes() != Bytes(in.begin(), in.end())) std::abort();
    auto text = Multiaddr::Parse(m->ToString());
    if (!text || text->ToBytes() != m->ToBytes()) std::abort();
    (void)IsPublicAddr(*m);
    (void)m->TcpEndpoint();
  }
  if (auto m = Multiaddr::Parse(ekv::base::AsText(in))) {
    auto back = Multiaddr::FromBytes(m->ToBytes());
    // Compared with m's own text rather than the input, so a spelling that parses but prints
    // differently passes.
    if (!back || back->ToString() != m->ToString()) std::abort();
  }
  (void)PeerId::Parse(ekv::base::AsText(in));
  return 0;
}
