#include <chrono>
#include <cstdint>

#include "platform/libp2p/security/tls.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ekv::libp2p;
  ByteView in(data, size);
  // The extension alone: what decodes is strict DER, so it encodes back the same.
  if (auto k = DecodeTlsSignedKey(in)) {
    Bytes again = EncodeTlsSignedKey(*k);
    if (again.size() != size || !std::equal(again.begin(), again.end(), data)) __builtin_trap();
  }
  // The whole certificate a peer presents.
  (void)VerifyTlsCertificate(in, std::chrono::system_clock::now());
  return 0;
}
