// The strict canonical decoder behind contacts and parcels: whatever it
// accepts must be exactly the encoding of what it decoded.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "parcel/internal.hpp"

namespace {
// A refusal is a normal outcome. Accepted input is encoded once more outside decodeExact, and any
// difference aborts so that the fuzzer records it.
template <class T>
void roundTrip(std::string_view in) {
  T record{};
  if (!ekv::parcel::decodeExact(in, record)) return;
  auto again = ekv::json::Encode(record);
  if (!again || *again != in) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  // The input does not say which type it is meant for, so each one is tried on a fresh record.
  roundTrip<ekv::parcel::Contact>(in);
  roundTrip<ekv::parcel::Header>(in);
  roundTrip<ekv::parcel::Packet>(in);
  return 0;
}

namespace {
// The first three seeds have the shape of a contact, a header and a packet. They need not pass
// Verify, since only decoding is tested. The last holds two objects and leads to the trailing-data
// error.
const std::vector<std::vector<uint8_t>> kSeeds = [] {
  std::vector<std::vector<uint8_t>> s;
  for (
      std::string_view t : {
          R"({"version":1,"genesis":"aa","peer_id":"p","addresses":["/x","\u003c"],"public_key":"AAAA","encryption_key":null,"signature":"AQI="})",
          R"({"custodians":["a","b"],"version":1,"genesis":"g","sender":"AA==","recipient":null,"ephemeral":null,"nonce":"AAECAwQFBgcICQoL"})",
          R"({"header":{"version":1,"genesis":"g","sender":null,"recipient":null,"ephemeral":null,"nonce":null},"ciphertext":"AAAA","signature":null})",
          R"({"version":1} {"version":1})",
      }) {
    s.emplace_back(t.begin(), t.end());
  }
  return s;
}();
}  // namespace

extern "C" size_t EkvFuzzSeedCount() { return kSeeds.size(); }
// i must be below EkvFuzzSeedCount(); the index is not checked.
extern "C" const std::vector<uint8_t>* EkvFuzzSeed(size_t i) { return &kSeeds[i]; }
