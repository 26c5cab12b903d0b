// Lease heads and evidence arrive from other committee members: decoding
// must never crash, what decodes must encode back to the same record, and
// every check built on them (heads, canonical forms, the proven entry) must
// only ever answer.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "rewards/internal.hpp"
#include "wallet/wallet.hpp"

namespace {

// Built on first use and never freed, so the returned reference stays good for the whole run and
// each input is checked against the same chain. The two committee addresses come from fixed keys
// of 32 equal bytes, and are sorted because the order of the keys says nothing about the order of
// the addresses.
const ekv::ledger::Config& Network() {
  static const ekv::ledger::Config* cfg = [] {
    auto* c = new ekv::ledger::Config();
    c->ChainID = std::string(ekv::ledger::kPairPrefix) + "fuzz";
    c->GenesisTime = 1'699'999'200;
    c->EconomyVersion = 3;
    c->CommitteeAddresses = {ekv::wallet::AddressFromPublicKey(ekv::base::Bytes(32, 1)),
                             ekv::wallet::AddressFromPublicKey(ekv::base::Bytes(32, 2))};
    std::sort(c->CommitteeAddresses.begin(), c->CommitteeAddresses.end());
    return c;
  }();
  return *cfg;
}

// Input that strict decoding rejects is an ordinary outcome and returns quietly. Once a value
// decodes, failing to encode it, to decode that text again or to get an equal value aborts, which
// the fuzzer records as a crash. Values are compared rather than text, so the input's own spacing
// or key order doesn't matter.
template <class T>
void RoundTrip(std::string_view in) {
  auto v = ekv::json::Decode<T>(in, ekv::json::kStrict);
  if (!v) return;
  auto text = ekv::json::Encode(*v);
  if (!text) std::abort();
  auto back = ekv::json::Decode<T>(*text, ekv::json::kStrict);
  if (!back || !(*back == *v)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace r = ekv::rewards;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  RoundTrip<r::LeaseHead>(in);
  RoundTrip<r::LeaseEvidence>(in);
  auto ev = ekv::json::Decode<r::LeaseEvidence>(in, ekv::json::kStrict);
  if (!ev) return 0;
  // Evidence without an initial lease gets a fixed ID of 64 characters, so it still reaches the
  // checks below.
  const std::string id = ev->Initial ? ev->Initial->ID : std::string(64, 'a');
  (void)r::custodyHead(id, *ev);
  const auto ordered = r::orderedLocations(ev->History);
  // Ordering must be a fixed point: sorting an ordered list again changes nothing.
  if (r::orderedLocations(ordered) != ordered) std::abort();
  if (!r::sameLocations(ev->History, ordered)) std::abort();
  if (ev->Retired) (void)r::custodyHead(id, r::archiveEvidence(*ev->Retired));
  auto entry = r::recoverEntry(id, ev->Pending, *ev, Network());
  if (entry) {
    // Puts the input's own seats on the entry, so the seat check and the re-signed evidence see
    // them.
    entry->SpreadSeats = ev->SpreadSeats;
    (void)r::validSpreadSeats(*entry);
    (void)r::custodyHead(id, r::signedEvidence(*entry));
  }
  return 0;
}

namespace {
// One lease head and one evidence record with its optional parts filled in, giving mutation a
// start beyond the strict decoder.
const std::vector<std::vector<uint8_t>> kSeeds = [] {
  std::vector<std::vector<uint8_t>> s;
  for (
      std::string_view t : {
          R"({"digest":"00","retired":true,"id":"ab","revision":3,"revoked":true})",
          R"({"spread_seats":[{"bucket":2,"host":"p","address":"a"}],"retired":{"signed_custody":{"lease":{"version":6,"revision":0,"id":"","chain_id":"c","genesis_id":"","owner_public_key":null,"logical_bytes":0,"start_slot":0,"end_slot":0,"assignments":null,"signature":null}},"owner":"o","locations":[{"hash":"h","root":"","size":0,"peer_id":"p","address":"","addresses":null}],"revoked":true},"initial":{"version":6,"revision":0,"id":"ab","chain_id":"c","genesis_id":"","owner_public_key":null,"logical_bytes":0,"start_slot":0,"end_slot":0,"assignments":[{"hash":"11","root":"22","size":22,"peer_id":"p","address":"q","addresses":[]}],"signature":null},"pending":{"version":6,"chain_id":"c","genesis_id":"g","kind":"storage_payment","public_key":null,"amount":1,"nonce":1,"signature":null},"revocation":{"key":"AA==","signature":null},"history":[{"hash":"h","root":"","size":0,"peer_id":"q","address":"","addresses":null},{"hash":"h","root":"","size":0,"peer_id":"p","address":"","addresses":null}]})",
      }) {
    s.emplace_back(t.begin(), t.end());
  }
  return s;
}();
}  // namespace

extern "C" size_t EkvFuzzSeedCount() { return kSeeds.size(); }
// The pointer refers into kSeeds and i is not checked, so it must be below EkvFuzzSeedCount().
extern "C" const std::vector<uint8_t>* EkvFuzzSeed(size_t i) { return &kSeeds[i]; }
