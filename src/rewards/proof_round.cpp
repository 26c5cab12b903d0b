// Proof rounds: challenge every copy a closed slot pays for, then settle the
// slot from what was proven. Hosts are asked with the engine's mutex released,
// so a slow host never holds up registration.
#include <algorithm>
#include <array>
#include <atomic>
#include <limits>
#include <set>

#include "platform/base/join.hpp"
#include "platform/crypto/crypto.hpp"
#include "rewards/engine.hpp"
#include "rewards/internal.hpp"

namespace ekv::rewards {

namespace {

// Uniform in [0, n): rejection keeps the larger indices as likely as the rest.
base::Result<uint32_t> drawIndex(uint32_t n) {
  // The largest multiple of n that fits. For n = 7 the maximum leaves remainder 1, so the top two
  // values are drawn again. n must not be 0; verifyAssignment rejects empty pieces before it calls
  // this.
  const uint64_t limit =
      std::numeric_limits<uint64_t>::max() - std::numeric_limits<uint64_t>::max() % n;
  for (;;) {
    uint64_t r = 0;
    EKV_CHECK(crypto::RandomBytes(base::MutableByteView(reinterpret_cast<uint8_t*>(&r), sizeof r)));
    if (r < limit) return uint32_t(r % n);
  }
}

// A proof counts only for the challenge it answers: a valid proof of another leaf, or one that
// states another piece size, is refused before the hash check.
bool answers(const proof::Proof& p, uint32_t index, uint32_t size, const std::string& root) {
  return p.Index == index && p.TotalBytes == size && proof::Verify(root, p);
}

// Names one copy, a piece on a host. Two leases that share a copy get the same key, so it is
// challenged once and earns once.
std::string workKey(const Assignment& a) { return a.PeerID + "/" + a.Hash; }

}  // namespace

// A lease that takes part in the round, copied so that it stays readable while the engine's mutex
// is released.
struct Engine::RoundLease {
  Lease lease;
  std::vector<Assignment> effective;
  // Whether the lease's copies may earn. It starts true for a paid lease and turns true for a
  // pending one when settleRound picks its payment.
  bool credited = false;
};

// Shared by the workers. jobs points into proofRound's work_set, which must stay unchanged until
// the workers finish.
struct Engine::RoundWork {
  std::vector<const Assignment*> jobs;
  std::atomic<size_t> next{0};
  // One char per job, not vector<bool>: packed bits would make workers that write neighbouring
  // results touch the same byte.
  std::vector<char> proven;
  std::vector<std::optional<base::Error>> errors;
};

// Yields true when the host proves every drawn leaf in time, false when the copy stays unproven,
// and an error only when random bytes cannot be had. One deadline covers all the requests for the
// copy. Arguments are taken by value so the suspended coroutine owns them.
base::Task<base::Result<bool>> Engine::verifyAssignment(base::Context ctx, std::string hash,
                                                        std::string root, uint32_t size,
                                                        std::string peer) {
  base::Context c = ctx.WithTimeout(kProofRequestTimeout);
  if (size == 0 || size > proof::kMaxDataSize || c.Done()) co_return false;
  // Rounds up, so a last partial leaf can be drawn too: one byte gives 1 leaf, kLeafSize + 1 bytes
  // give 2.
  const uint32_t leaves = uint32_t((size + proof::kLeafSize - 1) / proof::kLeafSize);
  std::vector<uint32_t> indices;
  // Draws are independent and may repeat; a piece with a single leaf is asked for leaf 0 each
  // time.
  for (int i = 0; i < kLeafChallenges; ++i) {
    auto index = drawIndex(leaves);
    if (!index) co_return base::Fail(std::move(index).error());
    indices.push_back(*index);
  }
  // A host's transport or protocol failure only leaves its copy unproven.
  if (auto* batch = dynamic_cast<BatchVerifier*>(cfg_.verifier)) {
    auto got = co_await base::WithDeadline(c, batch->RequestProofs(c, peer, hash, indices));
    // The count must match before the loop below, which would otherwise read past the end of a
    // short reply.
    if (!got || c.Done() || got->size() != indices.size()) co_return false;
    for (size_t i = 0; i < indices.size(); ++i) {
      if (!answers((*got)[i], indices[i], size, root)) co_return false;
    }
    // Checking the proofs takes time as well, so a copy whose deadline passed meanwhile still
    // counts as unproven.
    co_return !c.Done();
  }
  for (uint32_t index : indices) {
    auto got = co_await base::WithDeadline(c, cfg_.verifier->RequestProof(c, peer, hash, index));
    if (!got || c.Done() || !answers(*got, index, size, root)) co_return false;
  }
  co_return !c.Done();
}

base::Task<void> Engine::proofWorker(base::Context ctx, RoundWork& work) {
  while (!ctx.Done()) {
    // Hands an index to exactly one worker, so the writes to proven[i] and errors[i] need no lock.
    const size_t i = work.next.fetch_add(1);
    if (i >= work.jobs.size()) break;
    const Assignment& a = *work.jobs[i];
    auto got = co_await verifyAssignment(ctx, a.Hash, a.Root, a.Size, a.PeerID);
    if (!got) {
      work.errors[i] = std::move(got).error();
    } else {
      work.proven[i] = *got;
    }
  }
}

namespace {

// Clears the running flag on whichever path the round ends. It locks mu itself, so it must not be
// destroyed while the same thread holds that mutex.
struct Untick {
  std::mutex& mu;
  bool& ticking;
  ~Untick() {
    std::lock_guard lock(mu);
    ticking = false;
  }
};

}  // namespace

// Runs in three phases: copy the state under the mutex, challenge the hosts without it, then let
// settleRound take it again. A non-null out selects committee mode and requires requested to be
// set; the block is then handed back instead of applied.
base::Task<base::Result<Result>> Engine::proofRound(base::Context ctx, int64_t now_unix,
                                                    std::optional<uint64_t> requested,
                                                    ledger::Block* out, Result* applied) {
  const bool committee = out != nullptr;
  const ledger::Config profile = cfg_.ledger->Config();
  Ledger& led = *cfg_.ledger;
  uint64_t v = 0;
  std::vector<LeaseEntry> entries;
  std::vector<ledger::Transaction> pending;
  {
    std::lock_guard lock(mu_);
    if (fatal_) co_return base::Fail(*fatal_);
    if (!activeSigner(profile)) co_return base::Fail(ErrStandbyRound);
    if (ticking_) co_return base::Fail(ErrRoundRunning);
    const auto [latest, closed] = LatestCompletedSlot(now_unix, profile);
    if (!closed) co_return base::Fail(ErrFirstSlot);
    v = latest;
    if (committee) {
      if (v < *requested) co_return base::Fail(ErrSlotOpen);
      v = *requested;
    }
    const LedgerState snap = led.Snapshot();
    // With LastSlot 4, a round for slot 4 is refused, except in committee mode while that slot's
    // proofs are still unsettled.
    if (snap.HasBlocks && v <= snap.LastSlot &&
        !(committee && v == snap.LastSlot && !snap.ProofSlotSettled)) {
      co_return base::Fail(ErrSlotSettled);
    }
    pruneSettled();
    entries = state_.Leases;
    pending = state_.Pending;
    // Set under the same lock as the check above, so of two callers one gets ErrRoundRunning.
    ticking_ = true;
  }
  Untick untick{mu_, ticking_};
  const bool lab = profile.ChainID.starts_with("ekv-lab-");
  // Bounds the challenges as a whole, on top of the limit for a single copy.
  base::Context round =
      ctx.WithTimeout(lab ? std::chrono::seconds(1200) : std::chrono::seconds(120));

  std::set<std::string> pending_contracts;
  for (const ledger::Transaction& tx : pending) {
    if (tx.Kind == ledger::kKindStoragePayment) pending_contracts.insert(tx.ContractID);
  }
  std::map<std::string, RoundLease> leases;
  std::map<std::string, Assignment> work_set;
  for (const LeaseEntry& e : entries) {
    const Lease& l = e.Current;
    // EndSlot is exclusive: a lease with slots 4 to 6 takes part in rounds 4 and 5.
    if (v < l.StartSlot || v >= l.EndSlot || led.Banned(l.Owner())) continue;
    const bool paid = e.TrustedBootstrap || led.StoragePaid(l.ID);
    // An unpaid lease is challenged only when its payment is waiting, since this round may settle
    // that payment.
    if (!paid && !pending_contracts.contains(l.ID)) continue;
    leases[l.ID] = RoundLease{l, e.Effective(), paid};
    for (const Assignment& a : e.Effective()) {
      if (led.Banned(a.Address)) continue;
      auto [it, fresh] = work_set.emplace(workKey(a), a);
      // One proof stands for a key in every lease that names it, so root, size and payout address
      // must agree. A conflict fails the whole round.
      if (!fresh && (it->second.Root != a.Root || it->second.Size != a.Size ||
                     it->second.Address != a.Address)) {
        co_return base::Fail(ErrCrossLease);
      }
    }
  }
  if (work_set.size() > kMaxEffectiveAssignments) co_return base::Fail(ErrProofWorkload);

  RoundWork work;
  for (const auto& [key, a] : work_set) work.jobs.push_back(&a);
  work.proven.assign(work.jobs.size(), 0);
  work.errors.resize(work.jobs.size());
  {
    std::array<base::Task<void>, kProofWorkers> workers;
    for (auto& w : workers) w = proofWorker(round, work);
    auto all = base::AllOf(std::move(workers));
    co_await std::move(all);
  }
  // Workers stop early when the round is cancelled or out of time. Without this check, copies
  // nobody asked about would count as failed.
  if (auto done = round.Err(); !done) co_return base::Fail(done.error());
  Result result;
  result.Slot = v;
  std::set<std::string> proven;
  for (size_t i = 0; i < work.jobs.size(); ++i) {
    // Only the random source fails a check with an error; that fails the round.
    if (work.errors[i]) co_return base::Fail(*work.errors[i]);
    if (work.proven[i]) {
      proven.insert(workKey(*work.jobs[i]));
    } else {
      ++result.FailedAssignments;
    }
  }
  co_return settleRound(v, committee, now_unix, pending, leases, proven, out, result, applied);
}

// Works from the copies made at the start of the round but asks the ledger and the retired leases
// again, because bans, revocations and balances may have changed while hosts were asked. Payments
// registered meanwhile wait for a later round.
base::Result<Result> Engine::settleRound(uint64_t v, bool committee, int64_t now_unix,
                                         const std::vector<ledger::Transaction>& pending,
                                         std::map<std::string, RoundLease>& leases,
                                         const std::set<std::string>& proven, ledger::Block* out,
                                         Result result, Result* applied) {
  std::lock_guard lock(mu_);
  Ledger& led = *cfg_.ledger;
  auto revoked = [&](const std::string& id) {
    auto it = state_.Retired.find(id);
    return it != state_.Retired.end() && it->second.Revoked;
  };
  std::vector<ledger::Transaction> chosen;
  for (const ledger::Transaction& tx : pending) {
    if (tx.Kind == ledger::kKindPriceVote && !led.CheckVoteForSlot(tx, v)) continue;
    const std::string sender = tx.Sender();
    // The ledger's nonce does not move while transactions are chosen: at ledger nonce 3, nonce 4
    // can pass and nonce 5 has to wait.
    if (tx.Nonce != led.Nonce(sender) + 1 || led.Balance(sender) < tx.Amount) continue;
    if (tx.Kind == ledger::kKindStoragePayment) {
      if (!led.CheckStorageRateForSlot(tx, v) || revoked(tx.ContractID)) continue;
      auto it = leases.find(tx.ContractID);
      if (it == leases.end()) continue;
      // One unproven copy is enough to hold the payment back.
      const bool all =
          std::all_of(it->second.effective.begin(), it->second.effective.end(),
                      [&](const Assignment& a) { return proven.contains(workKey(a)); });
      if (!all) continue;
      // The copies earn in the same block that carries the payment.
      it->second.credited = true;
    }
    chosen.push_back(tx);
  }
  std::map<std::string, uint64_t> totals;
  std::set<std::string> credited;
  for (const auto& [id, rl] : leases) {
    if (!rl.credited || revoked(id) || led.Banned(rl.lease.Owner())) continue;
    for (const Assignment& a : rl.effective) {
      const std::string key = workKey(a);
      // The insert comes last, so a key is marked as used only when it earns. A second lease with
      // the same copy adds nothing.
      if (led.Banned(a.Address) || !proven.contains(key) || !credited.insert(key).second) {
        continue;
      }
      totals[a.Address] += a.Size;
      result.VerifiedBytes += a.Size;
    }
  }
  const std::vector<ledger::HostWeight> hosts = weights(totals);
  if (committee) {
    for (const ledger::Transaction& tx : chosen) {
      if (tx.Kind != ledger::kKindStoragePayment) return base::Fail(ErrCommitteeTransaction);
    }
    if (hosts.empty()) return base::Fail(ErrNothingVerified);
    // Makes the order in the block independent of the order in which this engine received the
    // payments.
    std::sort(
        chosen.begin(), chosen.end(),
        [](const ledger::Transaction& a, const ledger::Transaction& b) { return a.ID() < b.ID(); });
  }
  ledger::Block b = EKV_TRY(led.MakeCapacityBlock(v, chosen, hosts, {}));
  if (committee) {
    result.SettledTransactions = int64_t(chosen.size());
    *out = std::move(b);
    return result;
  }
  // Committee mode has returned by now, so its block leaves unsigned and the pending payments stay
  // as they were.
  EKV_CHECK(b.Sign(cfg_.signer));
  if (!cfg_.ledger_path.empty()) {
    EKV_CHECK(led.ApplyBlockAndSave(b, now_unix, cfg_.ledger_path));
  } else {
    EKV_CHECK(led.ApplyBlock(b, now_unix));
  }
  result.BlockHash = b.Hash();
  result.SettledTransactions = int64_t(b.Transactions.size());
  // Runs after the block is applied and before the count, so payments it settled are not reported
  // as deferred.
  pruneSettled();
  result.DeferredTransactions = int64_t(state_.Pending.size());
  // The block is applied already; a lost state file must stop further rounds.
  if (auto saved = save(); !saved) {
    // Later rounds return this error before they do anything. The error result cannot carry the
    // block's details, so they go out through applied.
    fatal_ = ErrStateWriteFailed.With(saved.error().Message());
    if (applied) *applied = result;
    return base::Fail(*fatal_);
  }
  return result;
}

// Returns a pair because both halves can matter: when the state save fails, the status is an error
// while the Result describes a block that is already applied.
base::Task<std::pair<Result, base::Status>> Engine::Tick(base::Context ctx, int64_t now_unix) {
  if (cfg_.ledger->Config().IsCommittee())
    co_return std::pair{Result{}, base::Status(base::Fail(ErrCommitteeTick))};
  Result applied;
  auto round = co_await proofRound(ctx, now_unix, std::nullopt, nullptr, &applied);
  if (!round) co_return std::pair{std::move(applied), base::Status(base::Fail(round.error()))};
  co_return std::pair{std::move(*round), base::Ok()};
}

base::Task<base::Result<ledger::Block>> Engine::PrepareCommitteeStorage(base::Context ctx,
                                                                        uint64_t slot) {
  if (!cfg_.ledger->Config().IsCommittee()) co_return base::Fail(ErrNotCommittee);
  ledger::Block b;
  auto round = co_await proofRound(ctx, now(), slot, &b);
  if (!round) co_return base::Fail(std::move(round).error());
  co_return b;
}

}  // namespace ekv::rewards
