// Pair networks: each node proves for this round that it holds a reserved
// vault, so that credited capacity does not rest on the members' own word.
#include <algorithm>
#include <atomic>
#include <map>
#include <set>

#include <asio/experimental/concurrent_channel.hpp>

#include "chainnet/storage/capacity.hpp"
#include "chainnet/storage/capacity_rounds.hpp"
#include "platform/base/pool.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/encoding/encoding.hpp"

namespace ekv::chainnet {

using base::Task;

// Each member runs this before it signs a report over the set. A set without this node's own
// sample can still pass, because the comparison with local state applies only to the entry that
// bears its ID.
bool CapacityRounds::checkPairSamples(const sampleSet& set, const std::string& parent,
                                      uint64_t slot, const ledger::Config& cfg) {
  if (!set.valid(parent, slot, cfg)) return false;
  const std::string self = node_->ID();
  for (const auto& s : set.Samples) {
    if (ledger_->Banned(wallet::AddressFromPublicKey(s.Host))) return false;
    if (s.Peer != self) continue;
    const auto key = wallet_->PublicKey();
    // Its own entry is the one a node can compare with first-hand knowledge: the key must be its
    // wallet's and the size must equal what is reserved now. If the reservation changed after the
    // sample was taken, the set is refused.
    if (s.Host != base::Bytes(key.begin(), key.end()) || s.Bytes != node_->LocalReservedBytes())
      return false;
  }
  return true;
}

Task<response> CapacityRounds::answerSample(std::string peer, request r) {
  const ledger::Config cfg = ledger_->Config();
  if (!cfg.PairNetwork() || r.SampleNonce.size() != 32 || !r.Organizer ||
      !r.Organizer->Verify(peer, genesis_))
    co_return refusal(kInvalidChallenge);
  if (!cfg.CommitteeIndex(r.Organizer->PublicKey).second ||
      !capacityWindow(r.CapacitySlot, r.ParentHash) || ledger_->Banned(wallet_->Address()))
    co_return refusal(kChallengeOutside);
  // This set carries no samples; it exists to derive the challenge. The organizer's worker derives
  // it again from its own set, so nonce, coordinator, parent, peer and slot must agree on both
  // sides or the sample will not verify.
  sampleSet set;
  set.Nonce = r.SampleNonce;
  set.Coordinator = r.Organizer->PublicKey;
  const std::string self = node_->ID();
  const auto challenge = set.challenge(genesis_, r.ParentHash, self, r.CapacitySlot);
  auto [bytes, digest] = co_await node_->SampleReservation(challenge);
  if (!digest || !eligibleSampleBytes(bytes)) co_return refusal(kNoReservation);
  vaultSample s;
  s.Peer = self;
  const auto key = wallet_->PublicKey();
  s.Host.assign(key.begin(), key.end());
  s.Bytes = bytes;
  s.Digest.assign(digest->begin(), digest->end());
  // Signed last, once peer, host, size and digest are in place, since the payload is taken from
  // the filled sample and the challenge.
  const auto sig = wallet_->Sign(s.payload(challenge));
  s.Signature.assign(sig.begin(), sig.end());
  response out;
  out.Sample = std::move(s);
  co_return out;
}

// Shared by the workers of one collection; only the collection reads
// `accepted`, after every worker has ended.
struct CapacityRounds::sampleCollection {
  base::CancelSource deadline;
  request req;
  sampleSet set;
  std::string parent;
  uint64_t slot = 0;
  std::vector<std::string> targets;
  std::atomic<size_t> next{0};
  std::mutex mu;
  std::vector<vaultSample> accepted;  // under mu
  std::shared_ptr<asio::experimental::concurrent_channel<void(std::error_code, size_t)>> finished;

  sampleCollection(const base::Context& parent_ctx, base::SteadyTime until)
      : deadline(parent_ctx, until) {}
};

// Several of these run over one collection. A target that fails, answers for another peer or does
// not verify is skipped without a retry, and the worker moves on.
Task<void> CapacityRounds::sampleWorker(std::shared_ptr<sampleCollection> c) {
  for (;;) {
    // The atomic counter gives each target to exactly one worker. It may run past the end: with
    // three targets and two workers, indices 3 and 4 are handed out too, and each ends its worker.
    const size_t i = c->next.fetch_add(1);
    if (i >= c->targets.size() || c->deadline.Get().Done()) break;
    const std::string target = c->targets[i];
    auto [answer, st] = co_await agreement_->call(CallContext(c->deadline.Get()), target, c->req);
    if (!st || !answer.Sample || answer.Sample->Peer != target) continue;
    vaultSample s = std::move(*answer.Sample);
    // The lambda borrows `s` and `c` from this coroutine's frame, which stays alive because the
    // result is awaited here.
    const bool ok = co_await base::RunOn(base::CpuPool(), [this, &c, &s] {
      const auto ch = c->set.challenge(c->req.Organizer->Genesis, c->parent, s.Peer, c->slot);
      return s.valid(ch) && !ledger_->Banned(wallet::AddressFromPublicKey(s.Host));
    });
    if (!ok) continue;
    // Taken after the last suspension of the iteration and released at its end, so the mutex is
    // never held across a co_await.
    std::lock_guard lk(c->mu);
    c->accepted.push_back(std::move(s));
  }
  (void)c->finished->try_send(std::error_code{}, size_t{0});
}

Task<sampleSet> CapacityRounds::collectPairSamples(CallContext ctx, uint64_t slot,
                                                   std::string parent, Identity organizer) {
  // The deadline hangs on the caller's context, so collection ends at the sample window or when
  // the caller is cancelled, whichever comes first.
  auto c =
      std::make_shared<sampleCollection>(ctx.ctx, std::chrono::steady_clock::now() + kSampleWindow);
  c->set.Nonce.resize(32);
  // Without a random nonce nobody is asked, and the set goes back with no samples.
  if (!crypto::RandomBytes(c->set.Nonce)) co_return c->set;
  c->set.Coordinator = organizer.PublicKey;
  c->parent = parent;
  c->slot = slot;
  c->req.Method = "committee-sample";
  c->req.SampleNonce = c->set.Nonce;
  c->req.CapacitySlot = slot;
  c->req.ParentHash = parent;
  c->req.Organizer = std::move(organizer);

  const std::string self = node_->ID();
  std::vector<std::string> connected;
  for (auto& p : node_->ConnectedPeers())
    if (p != self) connected.push_back(std::move(p));
  // Sorting gives the rotation below a fixed base, and unique needs equal IDs side by side.
  std::sort(connected.begin(), connected.end());
  connected.erase(std::unique(connected.begin(), connected.end()), connected.end());
  // The node itself goes first and is therefore never cut by the limit below.
  c->targets.push_back(self);
  if (!connected.empty()) {
    // Moves the starting peer with the slot, so the limit does not always cut the same ones. With
    // five peers and slot 7 the order starts at index 2.
    std::rotate(connected.begin(),
                connected.begin() + static_cast<std::ptrdiff_t>(slot % connected.size()),
                connected.end());
    if (connected.size() > kMaxSamples - 1) connected.resize(kMaxSamples - 1);
    for (auto& p : connected) c->targets.push_back(std::move(p));
  }

  const size_t workers = std::min(c->targets.size(), kSampleWorkers);
  // Must exist before a worker is spawned, as each one reports its end here. It has room for one
  // message per worker, so try_send does not find it full.
  c->finished =
      std::make_shared<asio::experimental::concurrent_channel<void(std::error_code, size_t)>>(
          node_->Executor(), workers);
  size_t started = 0;
  // Only workers that really started are counted; waiting for one that was refused would never
  // end.
  for (size_t i = 0; i < workers; ++i)
    if (tasks_->Spawn("pair samples", sampleWorker(c))) ++started;
  for (size_t i = 0; i < started; ++i) (void)co_await c->finished->async_receive(base::kAsTuple);
  c->deadline.Cancel();

  // One sample per host wallet: the one whose peer sorts first.
  std::map<std::string, vaultSample> kept;
  {
    std::lock_guard lk(c->mu);
    // Arrival order does not matter: if peers "b" and "a" answer for the same wallet, "a" is kept
    // either way, and the map then yields the samples sorted by address.
    for (auto& s : c->accepted) {
      std::string address = wallet::AddressFromPublicKey(s.Host);
      auto it = kept.find(address);
      if (it == kept.end())
        kept.emplace(std::move(address), std::move(s));
      else if (s.Peer < it->second.Peer)
        it->second = std::move(s);
    }
  }
  for (auto& [address, s] : kept) c->set.Samples.push_back(std::move(s));
  co_return c->set;
}

}  // namespace ekv::chainnet
