// The head and contact block of a parcel or mailbox stream come from any
// peer. Decoding may not crash, a head reads back byte for byte, and a
// contact block is taken only within its bounds.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "chainnet/mail/parcel_ids.hpp"
#include "chainnet/mail/parcel_wire.hpp"
#include "parcel/contact.hpp"

namespace {

using namespace ekv;
using namespace ekv::chainnet;

const std::string kGenesis(64, 'a');

const std::vector<std::vector<uint8_t>> kSeeds = [] {
  auto seed = [](std::string id, uint32_t len, std::string tail) {
    const auto h = encodeEnvelopeHead(id, len);
    // Sized up front: growing the head's vector draws a false -Warray-bounds from g++ 12 at -O3.
    std::vector<uint8_t> out(h.size() + tail.size());
    std::copy(tail.begin(), tail.end(), std::copy(h.begin(), h.end(), out.begin()));
    return out;
  };
  const std::string code = "ekvcontact1:eyJ2ZXJzaW9uIjoxfQ";
  std::string block;
  block.push_back(static_cast<char>(code.size() >> 8));
  block.push_back(static_cast<char>(code.size()));
  block += code;
  return std::vector<std::vector<uint8_t>>{
      seed(std::string(64, 'f'), 1200, block),
      seed("abc", 65536, std::string("\x20\x01", 2)),
      seed(std::string(64, 'A'), 0, std::string("\0\0", 2)),
      seed(std::string(64, '0'), 0xffffffffu, ""),
  };
}();

}  // namespace

extern "C" size_t EkvFuzzSeedCount() { return kSeeds.size(); }
extern "C" const std::vector<uint8_t>* EkvFuzzSeed(size_t i) { return &kSeeds[i]; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kEnvelopeHead) return 0;
  std::array<uint8_t, kEnvelopeHead> raw{};
  std::memcpy(raw.data(), data, kEnvelopeHead);
  const EnvelopeHead head = decodeEnvelopeHead(raw);
  if (head.ID.size() != 64) std::abort();
  if (encodeEnvelopeHead(head.ID, head.Length) != raw) std::abort();
  (void)canonicalID(head.ID);

  data += kEnvelopeHead;
  size -= kEnvelopeHead;
  if (size < 2) return 0;
  const auto len = contactLength({data[0], data[1]});
  if (!len) return 0;
  if (*len == 0 || *len > kMaxContactBlock) std::abort();
  if (size - 2 < *len) return 0;
  const std::string code(reinterpret_cast<const char*>(data + 2), *len);
  auto c = parcel::DecodeContact(code, kGenesis);
  if (c && !c->Verify(kGenesis)) std::abort();
  const base::Bytes prefix = mailboxPrefix(code);
  if (prefix.size() != code.size() + 2 || prefix[0] != data[0] || prefix[1] != data[1])
    std::abort();
  return 0;
}
