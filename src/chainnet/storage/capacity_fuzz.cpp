// Capacity reports and sample sets come from every committee member and
// every sampled node. Whatever they send: a report that passes the rule
// passes it again after a round trip with the same signed bytes, and the
// agreement over passing reports credits only what they and the samples
// hold.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "chainnet/mail/parcel_ids.hpp"
#include "chainnet/storage/capacity.hpp"
#include "platform/crypto/crypto.hpp"
#include "wallet/wallet.hpp"

namespace {

using namespace ekv;
using namespace ekv::chainnet;

// Feeds untrusted text to the report and sample set rules and aborts when something they accept
// breaks a promised property; refused input is simply ignored. The first byte selects a config and
// either checkReports or checkSet. Seeds are signed with fixed keys over the same parent and slot
// that the checks pass to valid(), so mutation can start from reports built to be accepted.
const std::string kParent(64, '7');
constexpr uint64_t kSlot = 5;

// Seats of three fixed keys, so that signed seeds can pass.
crypto::Ed25519PrivateKey key(uint8_t fill) {
  // 32 bytes is the full length of an Ed25519 seed, which is why the result is dereferenced
  // without a check.
  return std::move(*crypto::Ed25519PrivateKey::FromSeed(base::Bytes(32, fill)));
}
base::Bytes pub(uint8_t fill) {
  const auto k = key(fill).PublicKey();
  return base::Bytes(k.begin(), k.end());
}

// The remainder by three picks the network: 0 gives a pair with two seats, 1 three seats under
// economy version 3, 2 three seats under version 2. A first byte of 3 therefore means the pair
// again.
ledger::Config config(uint8_t pick) {
  ledger::Config c;
  c.GenesisTime = 1'699'999'200;
  c.EconomyVersion = 3;
  if (pick % 3 == 0) {
    c.ChainID = std::string(ledger::kPairPrefix) + "fuzz";
    c.CommitteeAddresses = {wallet::AddressFromPublicKey(pub(1)),
                            wallet::AddressFromPublicKey(pub(2))};
  } else {
    c.ChainID = "ekv-lab-public-v2-fuzz";
    if (pick % 3 == 2) c.EconomyVersion = 2;
    c.CommitteeAddresses = {wallet::AddressFromPublicKey(pub(1)),
                            wallet::AddressFromPublicKey(pub(2)),
                            wallet::AddressFromPublicKey(pub(3))};
  }
  // Sorted by address, so a seat's committee index need not follow its key number.
  std::sort(c.CommitteeAddresses.begin(), c.CommitteeAddresses.end());
  return c;
}

// The seat must be one of the config's own keys: 1 or 2 for the pair, 1 to 3 otherwise.
std::string signedReport(uint8_t pick, uint8_t seat) {
  const ledger::Config cfg = config(pick);
  capacityReport r;
  // valid() asks only for the form of a commitment, so no matching sample set is needed.
  if (cfg.PairNetwork()) r.SetHash = std::string(64, 'e');
  r.Genesis = ledger::GenesisID(cfg);
  r.Parent = kParent;
  r.Slot = kSlot;
  r.Peer = "12D3KooWFuzz" + std::to_string(seat);
  // valid() wants zero bytes in version 3 and an eligible vault otherwise; 20 GB is one.
  r.Bytes = cfg.EconomyVersion == 3 ? 0 : 20'000'000'000;
  r.Host = pub(9);
  r.Seat = pub(seat);
  r.Ready = {std::string(64, '1')};
  r.External = {{wallet::AddressFromPublicKey(pub(4)), 10}};
  // Signing has to follow the last change to a signed field. The two signatures may come in either
  // order, since payload() clears both.
  const auto host_sig = key(9).Sign(r.payload());
  const auto seat_sig = key(seat).Sign(r.payload());
  r.HostSig.assign(host_sig.begin(), host_sig.end());
  r.SeatSig.assign(seat_sig.begin(), seat_sig.end());
  return *json::Encode(r);
}

// Built during static initialization and dependent on kParent through signedReport, so it has to
// stay below kParent in this file.
const std::vector<std::vector<uint8_t>> kSeeds = [] {
  auto seed = [](uint8_t pick, std::string_view text) {
    // Sized up front: growing a one-byte vector draws a false -Warray-bounds from g++ 12 at -O3.
    std::vector<uint8_t> out(1 + text.size(), pick);
    std::copy(text.begin(), text.end(), out.begin() + 1);
    return out;
  };
  return std::vector<std::vector<uint8_t>>{
      seed(1, "[" + signedReport(1, 1) + "," + signedReport(1, 2) + "]"),
      seed(0, "[" + signedReport(0, 1) + "," + signedReport(0, 2) + "]"),
      seed(2, "[" + signedReport(2, 3) + "]"),
      seed(0x80, "{\"nonce\":\"" + std::string(43, 'A') +
                     "=\",\"coordinator\":null,\"samples\":"
                     "[{\"peer\":\"p\",\"host\":null,\"bytes\":10000000000,\"digest\":null,"
                     "\"signature\":null}]}"),
      seed(3, "[]"),
  };
}();

void checkReports(std::string_view text, const ledger::Config& cfg) {
  auto reports = json::Decode<std::vector<capacityReport>>(text, json::kStrict);
  if (!reports) return;
  std::vector<capacityReport> passing;
  for (const auto& r : *reports) {
    if (!r.valid(kSlot, kParent, cfg)) continue;
    auto back = json::Decode<capacityReport>(*json::Encode(r), json::kStrict);
    // Signatures cover the encoded form, so a report that encoded differently after a round trip
    // would be accepted by one member and refused by the next.
    if (!back || back->payload() != r.payload() || !back->valid(kSlot, kParent, cfg)) std::abort();
    // Two reports of the same seat may both get this far, unlike in candidateFromReports, so the
    // properties below must hold for repeated seats too.
    passing.push_back(r);
  }
  if (passing.empty()) return;
  if (cfg.PairNetwork()) {
    const pairAgreement a = pairCapacity(passing, cfg);
    if (!std::is_sorted(a.ready.begin(), a.ready.end()) ||
        std::adjacent_find(a.ready.begin(), a.ready.end()) != a.ready.end())
      std::abort();
    for (const auto& w : a.occupied) {
      auto v = std::find_if(a.verified.begin(), a.verified.end(),
                            [&](const auto& x) { return x.Address == w.Address; });
      // An occupied weight may never exceed what the host's own sample covers, and a host without
      // a sample may not appear.
      if (v == a.verified.end() || v->Bytes < w.Bytes) std::abort();
    }
    return;
  }
  // With no contributors given, no host is held back and the weights of all hosts can be compared.
  auto [ready, weights] = commonCapacity(passing, {}, cfg);
  std::set<std::string> any_ready;
  for (const auto& r : passing) any_ready.insert(r.Ready.begin(), r.Ready.end());
  for (const auto& id : ready)
    if (!any_ready.contains(id)) std::abort();
  // Inputs lie between 1 and kMaxHostBytes after valid(), and taking an equal or smaller weight
  // must keep them there.
  for (const auto& w : weights)
    if (w.Bytes == 0 || w.Bytes > kMaxHostBytes) std::abort();
}

void checkSet(std::string_view text, const ledger::Config& cfg) {
  auto set = json::Decode<sampleSet>(text, json::kStrict);
  if (!set) return;
  // Checked before valid(), because any set that decodes must give a well-formed commitment, even
  // one that is refused afterwards.
  if (!canonicalID(set->commitment())) std::abort();
  if (!set->valid(kParent, kSlot, cfg)) return;
  std::set<std::string> hosts;
  for (const auto& s : set->Samples)
    if (!eligibleSampleBytes(s.Bytes) || !hosts.insert(wallet::AddressFromPublicKey(s.Host)).second)
      std::abort();
}

}  // namespace

extern "C" size_t EkvFuzzSeedCount() { return kSeeds.size(); }
// The index must be below EkvFuzzSeedCount(). The pointer leads into kSeeds, so the caller must
// not free it.
extern "C" const std::vector<uint8_t>* EkvFuzzSeed(size_t i) { return &kSeeds[i]; }

// The first byte picks the network (low bits) and whether the rest is a list
// of reports or a sample set (high bit).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The high bit is masked off before the network is picked: 0x80 becomes 0, the pair network, and
  // still sends the text to checkSet.
  const ledger::Config cfg = config(data[0] & 0x7f);
  // The view points into the fuzzer's buffer without copying; a one-byte input gives empty text.
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 0x80)
    checkSet(text, cfg);
  else
    checkReports(text, cfg);
  return 0;
}
