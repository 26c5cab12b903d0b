// Leases arrive from owners and peers: decoding must never crash, what it
// accepts must encode to bytes that decode to the same record again (or the
// signature could not be checked), and the checks must only ever answer.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "rewards/lease.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto l = ekv::rewards::DecodeLease(in);
  if (!l) return 0;
  auto text = ekv::json::Encode(*l);
  if (!text) std::abort();
  auto back = ekv::rewards::DecodeLease(*text);
  if (!back || !(*back == *l)) std::abort();
  auto again = ekv::json::Encode(*back);
  if (!again || *again != *text) std::abort();
  (void)l->VerifySignature();
  (void)l->Weights();
  return 0;
}

namespace {
const std::vector<std::vector<uint8_t>> kSeeds = [] {
  std::vector<std::vector<uint8_t>> s;
  for (
      std::string_view t : {
          R"({"version":6,"revision":0,"id":"","chain_id":"ekv-dev-golden","genesis_id":"","owner_public_key":null,"logical_bytes":0,"start_slot":7,"end_slot":727,"assignments":null,"signature":null})",
          R"({"recovery_hosts":3,"version":6,"revision":18446744073709551615,"id":"ab","chain_id":"ekv-lab-x","genesis_id":"0f","owner_public_key":"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=","logical_bytes":11,"start_slot":0,"end_slot":18446744073709551615,"until_deleted":true,"auto_repair":true,"spread_route":"relay","standby_peers":["12D3KooWDpJ7As7BWAwRMfu1VU2WCqNjvq387JEYKDBj4kx6nXTN"],"assignments":[{"hash":"11","root":"22","size":22,"peer_id":"12D3KooWDpJ7As7BWAwRMfu1VU2WCqNjvq387JEYKDBj4kx6nXTN","address":"a\u003cb","addresses":[]},{"hash":"33","root":"44","size":21,"peer_id":"p","address":"q","addresses":null}],"signature":"AA=="})",
      }) {
    s.emplace_back(t.begin(), t.end());
  }
  return s;
}();
}  // namespace

extern "C" size_t EkvFuzzSeedCount() { return kSeeds.size(); }
extern "C" const std::vector<uint8_t>* EkvFuzzSeed(size_t i) { return &kSeeds[i]; }
