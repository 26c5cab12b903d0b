// The state file is read back after every restart, and a damaged or planted
// one must never crash the engine: what decodes must encode to text that
// decodes to the same state, and its leases' checks must only ever answer.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "rewards/internal.hpp"

// Input that decodeState refuses is a normal end. For input it accepts, the process aborts if the
// state cannot be encoded or comes back different.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto s = ekv::rewards::decodeState({data, size});
  if (!s) return 0;
  auto text = ekv::json::Encode(*s);
  if (!text) std::abort();
  auto back = ekv::rewards::decodeState(ekv::base::AsBytes(*text));
  // The states are compared, not the texts, so spacing and key order in the input do not matter.
  if (!back || !(*back == *s)) std::abort();
  for (const auto& e : s->Leases) {
    (void)e.Current.VerifySignature();
    if (e.Reservation) (void)ekv::rewards::authentic(*e.Reservation, e.Current);
    if (!e.Repaired.empty()) (void)ekv::rewards::validateRepaired(e.Repaired, e.Current);
    (void)ekv::rewards::validSpreadSeats(e);
    // The seats are used as decoded, without regard to validSpreadSeats, so a bucket may be 0,
    // negative or far too large; the second seed has -1.
    for (const auto& seat : e.SpreadSeats) {
      (void)ekv::rewards::spreadOffer(e, seat.Host, seat.Address);
      (void)ekv::rewards::spreadParts(e.Current, seat.Bucket);
    }
  }
  for (const auto& [id, r] : s->Retired) {
    // An empty config is enough here, as the answer is thrown away.
    if (r.Revocation) (void)r.Revocation->Verify({}, id, r.Owner);
  }
  for (const auto& tx : s->Pending) (void)tx.ID();
  return 0;
}

namespace {
// One seed has null lists only; the other fills the optional parts, so that the loops above have
// something to visit from the start.
const std::vector<std::vector<uint8_t>> kSeeds = [] {
  std::vector<std::vector<uint8_t>> s;
  for (
      std::string_view t : {
          R"({"version":6,"leases":null,"pending":null})",
          R"({"retired_storage":{"ab":{"spread":true,"committee_revocation":{"key":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=","signature":null},"owner":"o","locations":[{"hash":"h","root":"","size":0,"peer_id":"p","address":"","addresses":null}],"revoked":true}},"version":6,"leases":[{"spread_seats":[{"bucket":2,"host":"p","address":"a"},{"bucket":-1,"host":"","address":""}],"upload_reservation":{"amount":5,"expires":-1,"signature":"AA=="},"lease":{"version":6,"revision":0,"id":"","chain_id":"c","genesis_id":"","owner_public_key":null,"logical_bytes":0,"start_slot":0,"end_slot":0,"assignments":null,"signature":null},"repair_history":[{"hash":"h","root":"","size":0,"peer_id":"p","address":"","addresses":null}],"trusted_bootstrap":true}],"pending":[{"version":6,"chain_id":"c","genesis_id":"g","kind":"transfer","public_key":null,"amount":1,"nonce":1,"signature":null}]})",
      }) {
    s.emplace_back(t.begin(), t.end());
  }
  return s;
}();
}  // namespace

extern "C" size_t EkvFuzzSeedCount() { return kSeeds.size(); }
// The index must be below EkvFuzzSeedCount(). The pointer stays good because the constant list
// never grows.
extern "C" const std::vector<uint8_t>* EkvFuzzSeed(size_t i) { return &kSeeds[i]; }
