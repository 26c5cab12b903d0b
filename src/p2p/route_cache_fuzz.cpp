// Route cache files of arbitrary bytes: no crash, and what is kept obeys the
// file's rules and survives being written and read back.
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "p2p/route_cache.hpp"

namespace {

using namespace ekv;
using namespace ekv::p2p;

// Aborting, unlike assert, also works where NDEBUG is defined, and the fuzzer sees the abort as a
// crash.
void check(bool ok) {
  if (!ok) std::abort();
}

// Network and genesis equal those in the seed's records, so the seed gets past these two rules.
// Unlike in the unit tests, a circuit through any relay will do.
routeRules rules() {
  routeRules r;
  r.network = "devnet-v2";
  r.genesis = "c903e40879861feb86575c04858b7e5b349b5786845d8219e8e9b4a1597d87d7";
  r.allow_private = true;
  r.own = "12D3KooWK99VoVxNE7XzyBwXEzW7xhK7Gpv85r9F3V3fyKSUKPH5";
  r.is_circuit = [](const Multiaddr& a) { return a.ToString().ends_with("/p2p-circuit"); };
  return r;
}

// A fixed clock makes each input give the same result on every run: the seed's records were issued
// 100 s and 150 s before it.
const SystemTime kThen{std::chrono::seconds(1766000200)};

}  // namespace

extern "C" size_t EkvFuzzSeedCount() { return 1; }

// The pinned route cache file of tests/p2p.
extern "C" const std::vector<uint8_t>* EkvFuzzSeed(size_t) {
  // Static, because the caller is handed a pointer into it that must outlive the call.
  static const std::string text =
      R"json([{"version":2,"network":"devnet-v2","genesis_hash":"c903e40879861feb86575c04858b7e5b349b5786845d8219e8e9b4a1597d87d7","peer_id":"12D3KooWPqT2nMDSiXUSx5D7fasaxhxKigVhcqfkKqrLghCq9jxz","public_key":"0EqyMnQrtKs6E2i9RhXk5tAiSrcaAWuvhSCjMsl3hzc=","sequence":1766000100000000002,"issued_at":1766000100,"expires_at":1766000700,"storage":true,"addresses":["/ip4/198.51.100.7/tcp/4003/p2p/12D3KooWByZqYEvjf2mWz6Bhtn6iGoyV3JZ3gYDiXY6wok3NmD4i/p2p-circuit/p2p/12D3KooWPqT2nMDSiXUSx5D7fasaxhxKigVhcqfkKqrLghCq9jxz"],"signature":"vnBfyvfvebTTcKhihxtWVGqpA5pqGrhwg4vki0v4E2STVXmAx6uTubit+AAEr9V2UXPCrZwJQNKdK/hx90HpBA=="},{"version":2,"network":"devnet-v2","genesis_hash":"c903e40879861feb86575c04858b7e5b349b5786845d8219e8e9b4a1597d87d7","peer_id":"12D3KooWBzG3Lxj5G8qh233wQRxNdGaV7r7Truibfa77gS8QKQaC","public_key":"IEBA42TBDyvsnB/lAKHNTCR8idZQoB7X6CyrqGeHfCE=","sequence":1766000050000000001,"issued_at":1766000050,"expires_at":1766000650,"storage":true,"addresses":["/ip4/198.51.100.7/tcp/4003/p2p/12D3KooWByZqYEvjf2mWz6Bhtn6iGoyV3JZ3gYDiXY6wok3NmD4i/p2p-circuit/p2p/12D3KooWBzG3Lxj5G8qh233wQRxNdGaV7r7Truibfa77gS8QKQaC"],"signature":"spzj7N4NXF+Yd5JvH6wYdpmeyqoZbywv8kHdd58bYy7y/wyXNPHxMOO4C4lSbSN1LYFmho9eVe+apk8gjz0DCQ=="}])json";
  static const std::vector<uint8_t> golden(text.begin(), text.end());
  return &golden;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The input carries no terminating zero, so its length has to travel with it.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto kept = parseRoutes(rules(), text, kThen);
  check(kept.size() <= kMaxRoutes);
  std::set<std::string> seen;
  for (size_t i = 0; i < kept.size(); ++i) {
    check(seen.insert(kept[i].PeerID).second);
    check(kept[i].PeerID != rules().own);
    // Equal sequences are allowed here, since two different peers may share one.
    if (i > 0) check(kept[i - 1].Sequence >= kept[i].Sequence);
  }
  if (!kept.empty()) {
    auto again = json::Encode(kept);
    check(bool(again));
    // Equality covers the order too: a second pass must not reshuffle peers whose sequences tie.
    check(parseRoutes(rules(), *again, kThen) == kept);
  }
  return 0;
}
