// The rules of the capacity rounds: which vaults and samples count, the
// signed bytes of reports and samples, and the agreement that turns a quorum
// of reports into credited capacity.
#include "chainnet/storage/capacity.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "chainnet/mail/parcel_ids.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/encoding/encoding.hpp"
#include "wallet/wallet.hpp"

namespace ekv::chainnet {

namespace {

// Decides whether reports and samples are acceptable and reduces accepted reports to agreed
// payments and weights. Each signed or hashed message is a purpose tag, a zero byte and a JSON
// body, so a signature for one purpose does not verify for another. A sample set yields a
// challenge per peer, the host signs its sample over that challenge, and the set's commitment is
// what reports carry as SetHash. pairCapacity and commonCapacity assume that valid() has already
// passed each report.
base::Bytes tagged(std::string_view tag, std::string_view body) {
  base::Bytes out;
  out.reserve(tag.size() + 1 + body.size());
  out.insert(out.end(), tag.begin(), tag.end());
  out.push_back(0);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace

// Zero fails the lower bound, so a node with nothing reserved is never eligible. 5,000,000,000
// passes; 5,500,000,000 fails the remainder test.
bool eligibleTestVault(uint64_t bytes) {
  return bytes >= 5 * kGigabyte && bytes <= kMaxHostBytes && bytes % kGigabyte == 0;
}

bool eligibleSampleBytes(uint64_t bytes) {
  return bytes >= 10 * kGigabyte && bytes <= kMaxHostBytes && bytes % kGigabyte == 0;
}

// Both signers sign these same bytes, so both signatures are cleared first. The sample set is
// dropped as well, since only one report of a round carries it; SetHash stays in and ties the
// signatures to it.
base::Bytes capacityReport::payload() const {
  capacityReport bare = *this;
  bare.Set.reset();
  bare.HostSig.clear();
  bare.SeatSig.clear();
  // A record of numbers, texts and byte strings always encodes.
  const std::string body = *json::Encode(bare);
  return tagged(Solo ? kSoloCapacityTag : kCommitteeCapacityTag, body);
}

bool capacityReport::valid(uint64_t slot, std::string_view parent,
                           const ledger::Config& cfg) const {
  if (cfg.PairNetwork()) {
    // Only the form of SetHash is checked here. That it equals the commitment of the set in the
    // first report is checked by candidateFromReports.
    if (!canonicalID(SetHash)) return false;
  } else if (Set || !SetHash.empty()) {
    return false;
  }
  // Version 3 reports must state zero bytes, so their capacity can come only from External
  // weights.
  if (cfg.EconomyVersion == 3) {
    if (Solo || Bytes != 0) return false;
  } else if (!eligibleTestVault(Bytes)) {
    return false;
  }
  if (Host.size() != 32 || Seat.size() != 32) return false;
  if (Genesis != ledger::GenesisID(cfg) || Parent != parent || Slot != slot) return false;
  if (Peer.empty() || Peer.size() > kMaxPeerChars) return false;
  if (!cfg.CommitteeIndex(Seat).second) return false;
  if (Ready.size() > kMaxReady || External.size() > kMaxExternal) return false;
  if (Solo && (!Ready.empty() || !External.empty())) return false;
  for (size_t i = 0; i < Ready.size(); ++i) {
    if (!canonicalID(Ready[i])) return false;
    // Strictly ascending order rules out duplicates, so one report adds at most one to a payment's
    // count in pairCapacity.
    if (i > 0 && Ready[i] <= Ready[i - 1]) return false;
  }
  for (size_t i = 0; i < External.size(); ++i) {
    const auto& w = External[i];
    if (w.Bytes == 0 || w.Bytes > kMaxHostBytes || !wallet::ValidateAddress(w.Address))
      return false;
    // One entry per address lets the agreement code take the first match as the report's only
    // weight for that host.
    if (i > 0 && w.Address <= External[i - 1].Address) return false;
  }
  // Signatures come last, after the cheaper checks have had their chance to refuse.
  const base::Bytes signed_bytes = payload();
  return crypto::Ed25519Verify(Seat, signed_bytes, SeatSig) &&
         crypto::Ed25519Verify(Host, signed_bytes, HostSig);
}

namespace {

// The untagged names are part of the challenge bytes.
struct challengeRecord {
  // sampleSet::challenge fills this record by position. Genesis, Parent and Peer are all strings,
  // so swapping them here would still compile but change every challenge.
  std::string Genesis;
  std::string Parent;
  std::string Peer;
  uint64_t Slot = 0;
  base::Bytes Coordinator;
  base::Bytes Nonce;
  template <class V>
  void Fields(V& v) {
    v("Genesis", Genesis);
    v("Parent", Parent);
    v("Peer", Peer);
    v("Slot", Slot);
    v("Coordinator", Coordinator);
    v("Nonce", Nonce);
  }
};

// Puts raw bytes between the zero byte and the body; with an empty middle the layout equals that
// of the two-argument form.
base::Bytes tagged(std::string_view tag, base::ByteView middle, std::string_view body) {
  base::Bytes out;
  out.reserve(tag.size() + 1 + middle.size() + body.size());
  out.insert(out.end(), tag.begin(), tag.end());
  out.push_back(0);
  out.insert(out.end(), middle.begin(), middle.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace

// With the challenge among the signed bytes, a signature holds for one peer, slot, parent and
// nonce, and cannot be carried into another round.
base::Bytes vaultSample::payload(base::ByteView challenge) const {
  vaultSample bare = *this;
  bare.Signature.clear();
  return tagged(kSampleTag, challenge, *json::Encode(bare));
}

// The caller must pass the challenge made for this sample's own Peer, as sampleSet::valid does.
bool vaultSample::valid(base::ByteView challenge) const {
  if (Peer.empty() || Peer.size() > kMaxPeerChars) return false;
  if (Host.size() != 32 || Digest.size() != 32 || !eligibleSampleBytes(Bytes)) return false;
  return crypto::Ed25519Verify(Host, payload(challenge), Signature);
}

// Samples are left out of the record, so a challenge can be computed before any host has answered.
std::array<uint8_t, 32> sampleSet::challenge(std::string_view genesis, std::string_view parent,
                                             std::string_view peer, uint64_t slot) const {
  challengeRecord c{
      std::string(genesis), std::string(parent), std::string(peer), slot, Coordinator, Nonce};
  return crypto::Sha256(tagged(kChallengeTag, {}, *json::Encode(c)));
}

// Hashes the whole encoded set, samples included, into 64 hex characters; changing one sample
// changes the SetHash that reports must carry.
std::string sampleSet::commitment() const {
  return encoding::HexEncode(crypto::Sha256(tagged(kSamplesTag, {}, *json::Encode(*this))));
}

bool sampleSet::valid(std::string_view parent, uint64_t slot, const ledger::Config& cfg) const {
  if (!cfg.PairNetwork()) return false;
  if (Samples.size() > kMaxSamples || Nonce.size() != 32) return false;
  if (!cfg.CommitteeIndex(Coordinator).second) return false;
  const std::string genesis = ledger::GenesisID(cfg);
  std::set<std::string_view> peers;
  std::string previous;
  for (const auto& s : Samples) {
    if (!peers.insert(s.Peer).second) return false;
    if (!s.valid(challenge(genesis, parent, s.Peer, slot))) return false;
    std::string address = wallet::AddressFromPublicKey(s.Host);
    // Ascending addresses allow one sample per host and a single order for a given group of
    // samples. An empty list passes.
    if (address <= previous) return false;
    previous = std::move(address);
  }
  return true;
}

pairAgreement pairCapacity(const std::vector<capacityReport>& reports, const ledger::Config& cfg) {
  pairAgreement out;
  const int q = cfg.Quorum();
  // Only the first report is searched for the set, so callers must keep the report that carries it
  // in front.
  if (q < 2 || reports.size() < static_cast<size_t>(q) || !reports.front().Set) return out;
  std::map<std::string, int> counts;
  for (const auto& r : reports)
    for (const auto& id : r.Ready) ++counts[id];
  // The map iterates in key order, so ready comes out sorted whatever the order of the reports.
  for (const auto& [id, n] : counts)
    if (n >= q) out.ready.push_back(id);
  for (const auto& s : reports.front().Set->Samples) {
    const std::string address = wallet::AddressFromPublicKey(s.Host);
    // Each sampled host is listed as verified, even when too few reports weigh it for the steps
    // below.
    out.verified.push_back({address, s.Bytes});
    std::vector<uint64_t> values;
    for (const auto& r : reports) {
      auto it = std::find_if(r.External.begin(), r.External.end(),
                             [&](const ledger::HostWeight& w) { return w.Address == address; });
      if (it != r.External.end()) values.push_back(it->Bytes);
    }
    if (values.size() < static_cast<size_t>(q)) continue;
    std::sort(values.begin(), values.end(), std::greater<>());
    // At least q reports measured v or more. With q = 2 and weights 30, 10 and 20, the sorted list
    // is 30, 20, 10 and v is 20; a sample of 15 would then leave the host out of occupied.
    const uint64_t v = values[static_cast<size_t>(q) - 1];
    if (s.Bytes >= v) out.occupied.push_back({address, v});
  }
  return out;
}

std::pair<std::vector<std::string>, std::vector<ledger::HostWeight>> commonCapacity(
    const std::vector<capacityReport>& reports, const std::map<std::string, uint64_t>& contributors,
    const ledger::Config& cfg) {
  std::vector<const capacityReport*> bySeat;
  for (const auto& r : reports) bySeat.push_back(&r);
  // Sorting by committee index makes the reference report, and the winner of a tie, independent of
  // the order in which reports arrived.
  std::stable_sort(bySeat.begin(), bySeat.end(), [&cfg](const auto* a, const auto* b) {
    return cfg.CommitteeIndex(a->Seat).first < cfg.CommitteeIndex(b->Seat).first;
  });
  if (bySeat.size() < 2) return {};
  const capacityReport& ref = *bySeat.front();
  std::map<std::string, uint64_t> available;
  for (const auto& w : ref.External)
    if (!contributors.contains(w.Address)) available.emplace(w.Address, w.Bytes);
  const std::set<std::string> refReady(ref.Ready.begin(), ref.Ready.end());

  std::vector<std::string> bestReady;
  std::vector<ledger::HostWeight> bestWeights;
  bool have = false;
  for (size_t i = 1; i < bySeat.size(); ++i) {
    std::vector<std::string> ready;
    for (const auto& id : bySeat[i]->Ready)
      if (refReady.contains(id)) ready.push_back(id);
    std::vector<ledger::HostWeight> weights;
    for (const auto& w : bySeat[i]->External) {
      auto it = available.find(w.Address);
      if (it == available.end()) continue;
      // Weights of 12 and 10 credit 10 in version 3; in other versions they must be equal, so the
      // host is dropped.
      if (w.Bytes == it->second || cfg.EconomyVersion == 3)
        weights.push_back({w.Address, std::min(w.Bytes, it->second)});
    }
    // More shared payments win first, then more shared hosts; the size of the weights does not
    // count. On a full tie the lower seat stays.
    const bool better = !have || ready.size() > bestReady.size() ||
                        (ready.size() == bestReady.size() && weights.size() > bestWeights.size());
    if (better) {
      bestReady = std::move(ready);
      bestWeights = std::move(weights);
      have = true;
    }
  }
  return {std::move(bestReady), std::move(bestWeights)};
}

}  // namespace ekv::chainnet
