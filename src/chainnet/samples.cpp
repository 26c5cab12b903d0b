// Pair networks: each node proves for this round that it holds a reserved
// vault, so that credited capacity does not rest on the members' own word.
#include <algorithm>
#include <atomic>
#include <map>
#include <set>

#include <asio/experimental/concurrent_channel.hpp>

#include "chainnet/capacity.hpp"
#include "chainnet/service.hpp"
#include "platform/base/pool.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/encoding/encoding.hpp"

namespace ekv::chainnet {

using base::Task;

namespace {

// The untagged names are part of the challenge bytes.
struct challengeRecord {
  // Fields are encoded under these names, and the answering node and the checkers must arrive at
  // the same bytes.
  std::string Genesis;
  std::string Parent;
  // Gives each peer a challenge of its own within one collection.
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

// Lays out tag, zero byte, middle, body. Nothing parts middle from body; the callers pass either
// no middle or a challenge, which is a 32-byte hash.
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

// The signature cannot cover itself, so it is cleared in a copy. Signer and verifier thus encode
// the same bytes whether or not the sample is already signed.
base::Bytes vaultSample::payload(base::ByteView challenge) const {
  vaultSample bare = *this;
  bare.Signature.clear();
  return tagged(kSampleTag, challenge, *json::Encode(bare));
}

// Sizes are checked before the costlier signature. Host is itself the Ed25519 public key, so it
// must be 32 bytes.
bool vaultSample::valid(base::ByteView challenge) const {
  if (Peer.empty() || Peer.size() > kMaxPeerChars) return false;
  if (Host.size() != 32 || Digest.size() != 32 || !eligibleSampleBytes(Bytes)) return false;
  return crypto::Ed25519Verify(Host, payload(challenge), Signature);
}

std::array<uint8_t, 32> sampleSet::challenge(std::string_view genesis, std::string_view parent,
                                             std::string_view peer, uint64_t slot) const {
  challengeRecord c{
      std::string(genesis), std::string(parent), std::string(peer), slot, Coordinator, Nonce};
  return crypto::Sha256(tagged(kChallengeTag, {}, *json::Encode(c)));
}

// Hashes the whole set, samples in their order included, so two nodes get the same commitment only
// for identically ordered sets.
std::string sampleSet::commitment() const {
  return encoding::HexEncode(crypto::Sha256(tagged(kSamplesTag, {}, *json::Encode(*this))));
}

// Checks what can be told from the set and the configuration alone; checkPairSamples() adds what
// this node knows itself.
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
    // Addresses must strictly rise. That rules out two samples of one host wallet and leaves a
    // given group of samples a single order, and so a single commitment.
    if (address <= previous) return false;
    previous = std::move(address);
  }
  return true;
}

bool Service::checkPairSamples(const sampleSet& set, const std::string& parent, uint64_t slot,
                               const ledger::Config& cfg) {
  if (!set.valid(parent, slot, cfg)) return false;
  const std::string self = node->ID();
  for (const auto& s : set.Samples) {
    if (ledger->Banned(wallet::AddressFromPublicKey(s.Host))) return false;
    // Only this node's own sample can be compared with local facts: it must carry this wallet's
    // key and the bytes reserved right now. A set without a sample of this node passes.
    if (s.Peer != self) continue;
    const auto key = wallet_->PublicKey();
    if (s.Host != base::Bytes(key.begin(), key.end()) || s.Bytes != node->LocalReservedBytes())
      return false;
  }
  return true;
}

// Answers a coordinator's challenge with a signed sample of the local reservation. The organizer
// identity must belong to the asking peer and hold a committee seat, and the slot and parent must
// lie in the capacity window, before the vault is read.
Task<response> Service::answerSample(std::string peer, request r) {
  const ledger::Config cfg = ledger->Config();
  if (!cfg.PairNetwork() || r.SampleNonce.size() != 32 || !r.Organizer ||
      !r.Organizer->Verify(peer, genesis_))
    co_return refusal(kInvalidChallenge);
  if (!cfg.CommitteeIndex(r.Organizer->PublicKey).second ||
      !capacityWindow(r.CapacitySlot, r.ParentHash) || ledger->Banned(wallet_->Address()))
    co_return refusal(kChallengeOutside);
  // This set is never sent. It holds just the nonce and coordinator that challenge() reads, so the
  // result equals the one the collector derives.
  sampleSet set;
  set.Nonce = r.SampleNonce;
  set.Coordinator = r.Organizer->PublicKey;
  const std::string self = node->ID();
  const auto challenge = set.challenge(genesis_, r.ParentHash, self, r.CapacitySlot);
  auto [bytes, digest] = co_await node->SampleReservation(challenge);
  if (!digest || !eligibleSampleBytes(bytes)) co_return refusal(kNoReservation);
  vaultSample s;
  s.Peer = self;
  const auto key = wallet_->PublicKey();
  s.Host.assign(key.begin(), key.end());
  s.Bytes = bytes;
  s.Digest.assign(digest->begin(), digest->end());
  // payload() encodes the sample as it stands, so the other fields are filled in before signing.
  const auto sig = wallet_->Sign(s.payload(challenge));
  s.Signature.assign(sig.begin(), sig.end());
  response out;
  out.Sample = std::move(s);
  co_return out;
}

// Shared by the workers of one collection; only the collection reads
// `accepted`, after every worker has ended.
struct Service::sampleCollection {
  base::CancelSource deadline;
  request req;
  sampleSet set;
  std::string parent;
  uint64_t slot = 0;
  std::vector<std::string> targets;
  // Index of the next target to ask; fetch_add hands each index to one worker.
  std::atomic<size_t> next{0};
  std::mutex mu;
  std::vector<vaultSample> accepted;  // under mu
  std::shared_ptr<asio::experimental::concurrent_channel<void(std::error_code, size_t)>> finished;

  sampleCollection(const base::Context& parent_ctx, base::SteadyTime until)
      : deadline(parent_ctx, until) {}
};

// Takes targets until none is left or the deadline has passed. A failed call or a bad sample costs
// only that target, and the worker goes on to the next.
Task<void> Service::sampleWorker(std::shared_ptr<sampleCollection> c) {
  for (;;) {
    const size_t i = c->next.fetch_add(1);
    if (i >= c->targets.size() || c->deadline.Get().Done()) break;
    const std::string target = c->targets[i];
    auto [answer, st] = co_await call(CallContext(c->deadline.Get()), target, c->req);
    // The sample must name the peer that was asked, so no node can hand in another's.
    if (!st || !answer.Sample || answer.Sample->Peer != target) continue;
    vaultSample s = std::move(*answer.Sample);
    // Signature checks go to the CPU pool. Capturing s and c by reference works because this
    // coroutine stays suspended, with both alive, until the check returns.
    const bool ok = co_await base::RunOn(base::CpuPool(), [this, &c, &s] {
      const auto ch = c->set.challenge(c->req.Organizer->Genesis, c->parent, s.Peer, c->slot);
      return s.valid(ch) && !ledger->Banned(wallet::AddressFromPublicKey(s.Host));
    });
    if (!ok) continue;
    std::lock_guard lk(c->mu);
    c->accepted.push_back(std::move(s));
  }
  (void)c->finished->try_send(std::error_code{}, size_t{0});
}

// Asks this node and a slot-dependent choice of connected peers for samples, waits for the workers
// to end, and returns a set in the order that sampleSet::valid() demands. If no random nonce can
// be had, the set returns without coordinator or samples.
Task<sampleSet> Service::collectPairSamples(CallContext ctx, uint64_t slot, std::string parent,
                                            Identity organizer) {
  auto c =
      std::make_shared<sampleCollection>(ctx.ctx, std::chrono::steady_clock::now() + kSampleWindow);
  c->set.Nonce.resize(32);
  if (!crypto::RandomBytes(c->set.Nonce)) co_return c->set;
  c->set.Coordinator = organizer.PublicKey;
  c->parent = parent;
  c->slot = slot;
  c->req.Method = "committee-sample";
  c->req.SampleNonce = c->set.Nonce;
  c->req.CapacitySlot = slot;
  c->req.ParentHash = parent;
  c->req.Organizer = std::move(organizer);

  const std::string self = node->ID();
  std::vector<std::string> connected;
  for (auto& p : node->ConnectedPeers())
    if (p != self) connected.push_back(std::move(p));
  // Sorting makes the rotation below depend on the slot and the peers, not on the order in which
  // the node lists them.
  std::sort(connected.begin(), connected.end());
  connected.erase(std::unique(connected.begin(), connected.end()), connected.end());
  c->targets.push_back(self);
  if (!connected.empty()) {
    // The start moves on by one peer per slot, so that more peers than fit take turns. With 5
    // others and slot 12, 12 % 5 = 2 and the third comes first. This node was added before them
    // and keeps its place.
    std::rotate(connected.begin(),
                connected.begin() + static_cast<std::ptrdiff_t>(slot % connected.size()),
                connected.end());
    if (connected.size() > kMaxSamples - 1) connected.resize(kMaxSamples - 1);
    for (auto& p : connected) c->targets.push_back(std::move(p));
  }

  // This is also the channel's capacity: every worker sends once as it ends, so its try_send finds
  // room even when nobody is receiving yet.
  const size_t workers = std::min(c->targets.size(), kSampleWorkers);
  c->finished =
      std::make_shared<asio::experimental::concurrent_channel<void(std::error_code, size_t)>>(
          node->Executor(), workers);
  // Only workers that really started are waited for; waiting for one that was not spawned would
  // never end.
  size_t started = 0;
  for (size_t i = 0; i < workers; ++i)
    if (tasks_->Spawn("pair samples", sampleWorker(c))) ++started;
  for (size_t i = 0; i < started; ++i) (void)co_await c->finished->async_receive(base::kAsTuple);
  c->deadline.Cancel();

  // One sample per host wallet: the one whose peer sorts first.
  std::map<std::string, vaultSample> kept;
  {
    std::lock_guard lk(c->mu);
    for (auto& s : c->accepted) {
      std::string address = wallet::AddressFromPublicKey(s.Host);
      auto it = kept.find(address);
      if (it == kept.end())
        kept.emplace(std::move(address), std::move(s));
      else if (s.Peer < it->second.Peer)
        it->second = std::move(s);
    }
  }
  // The map is ordered by address, which gives the strictly rising order that valid() checks.
  for (auto& [address, s] : kept) c->set.Samples.push_back(std::move(s));
  co_return c->set;
}

// Merges the members' reports into what a quorum supports. The result is empty for a quorum below
// 2, for fewer reports than the quorum, or when the first report has no sample set. Samples are
// read from that first report.
pairAgreement pairCapacity(const std::vector<capacityReport>& reports, const ledger::Config& cfg) {
  pairAgreement out;
  const int q = cfg.Quorum();
  if (q < 2 || reports.size() < static_cast<size_t>(q) || !reports.front().Set) return out;
  std::map<std::string, int> counts;
  for (const auto& r : reports)
    for (const auto& id : r.Ready) ++counts[id];
  for (const auto& [id, n] : counts)
    if (n >= q) out.ready.push_back(id);
  for (const auto& s : reports.front().Set->Samples) {
    const std::string address = wallet::AddressFromPublicKey(s.Host);
    out.verified.push_back({address, s.Bytes});
    std::vector<uint64_t> values;
    for (const auto& r : reports) {
      auto it = std::find_if(r.External.begin(), r.External.end(),
                             [&](const ledger::HostWeight& w) { return w.Address == address; });
      if (it != r.External.end()) values.push_back(it->Bytes);
    }
    // With fewer than q figures for a host there is no q-th value to take; the host stays in
    // verified but gets no occupied entry.
    if (values.size() < static_cast<size_t>(q)) continue;
    std::sort(values.begin(), values.end(), std::greater<>());
    // The q-th largest figure is the highest one that q reports reach. For q = 3 and figures 90,
    // 80, 70 and 60 it is 70, and the host is credited with 70 only if its sample shows at least
    // 70 bytes.
    const uint64_t v = values[static_cast<size_t>(q) - 1];
    if (s.Bytes >= v) out.occupied.push_back({address, v});
  }
  return out;
}

}  // namespace ekv::chainnet
