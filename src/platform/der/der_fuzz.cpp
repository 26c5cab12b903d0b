// Whatever the reader accepts must be DER: re-encoding every element gives its bytes back.
#include <cstdint>
#include <cstdlib>

#include "platform/der/der.hpp"

namespace {
void walk(ekv::der::ByteView in, int depth) {
  ekv::der::Reader r(in);
  while (!r.Empty()) {
    auto e = r.Any();
    if (!e) return;
    if (ekv::der::Tlv(e->tag, e->content) != ekv::der::Bytes(e->raw.begin(), e->raw.end())) {
      std::abort();
    }
    (void)ekv::der::SmallInteger(*e);
    (void)ekv::der::Boolean(*e);
    if (auto t = ekv::der::Time(*e); t && e->tag == ekv::der::tag::kUtcTime) {
      if (ekv::der::UtcTime(*t) != ekv::der::Bytes(e->raw.begin(), e->raw.end())) std::abort();
    }
    if ((e->tag & 0x20) && depth < 32) walk(e->content, depth + 1);
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  walk({data, size}, 0);
  return 0;
}
