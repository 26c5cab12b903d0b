// Whatever the reader accepts must be DER: re-encoding every element gives its bytes back.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/der/der.hpp"

namespace {
void walk(ekv::der::ByteView in, int depth) {
  ekv::der::Reader r(in);
  while (!r.Empty()) {
    auto e = r.Any();
    // Refused input is no finding; only accepted elements are held to the round trip.
    if (!e) return;
    if (ekv::der::Tlv(e->tag, e->content) != ekv::der::Bytes(e->raw.begin(), e->raw.end())) {
      std::abort();
    }
    (void)ekv::der::SmallInteger(*e);
    (void)ekv::der::Boolean(*e);
    // GeneralizedTime is left out because Time drops a fraction, so its re-encoding may differ.
    if (auto t = ekv::der::Time(*e); t && e->tag == ekv::der::tag::kUtcTime) {
      if (ekv::der::UtcTime(*t) != ekv::der::Bytes(e->raw.begin(), e->raw.end())) std::abort();
    }
    // Bit 0x20 marks a constructed element, whose content is parsed as elements again. The depth
    // limit bounds the recursion on deeply nested input.
    if ((e->tag & 0x20) && depth < 32) walk(e->content, depth + 1);
  }
}
std::vector<std::vector<uint8_t>> makeSeeds() {
  namespace der = ekv::der;
  // The 200-byte string forces long-form lengths on itself and on the elements around it.
  const der::Bytes nested = der::Sequence(
      {der::Integer(3), der::Oid("1.2.840.113549.1.9.16.1.4"), der::Boolean(true), der::Null(),
       der::Tlv(der::tag::Context(0), der::OctetString(der::Bytes(200, 0x41))),
       der::SetOf({der::UtcTime(1767225600), der::GeneralizedTime(2524608000),
                   der::UnsignedInteger(der::Bytes(20, 0xff))})});
  return {nested};
}
const std::vector<std::vector<uint8_t>>& seeds() {
  // Built once and kept, so the pointers EkvFuzzSeed returns stay valid.
  static const auto s = makeSeeds();
  return s;
}

}  // namespace

extern "C" size_t EkvFuzzSeedCount() { return seeds().size(); }
extern "C" const std::vector<uint8_t>* EkvFuzzSeed(size_t i) { return &seeds()[i]; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  walk({data, size}, 0);
  return 0;
}
