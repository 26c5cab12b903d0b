/*
 * Checks that a varint which decodes re-encodes to the bytes it came from, and that peeking yields
 * the same value.
 */
#include <cstdint>
#include <cstdlib>

#include "platform/libp2p/core/varint.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ekv::libp2p;
  ByteView in(data, size);
  auto peek = PeekUvarint(in);
  ByteView rest = in;
  auto v = ReadUvarint(rest);
  if (v) {
    // A value that decodes must re-encode to the same bytes.
    Bytes again;
    AppendUvarint(again, *v);
    // The size difference is the number of bytes the read consumed.
    if (again.size() != in.size() - rest.size() || !std::equal(again.begin(), again.end(), data))
      std::abort();
    if (!peek || !*peek || (*peek)->first != *v) std::abort();
  }
  return 0;
}
