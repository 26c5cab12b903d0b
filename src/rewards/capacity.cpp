// Continuous capacity checks: which copies are due, the loop that asks their
// hosts, and what was proven, read back for settlement. The memory is never
// saved: after a restart every copy must be proven again.
#include <algorithm>
#include <asio/bind_executor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <deque>
#include <limits>
#include <set>

#include "platform/base/on_strand.hpp"
#include "platform/base/pool.hpp"
#include "rewards/capacity_schedule.hpp"
#include "rewards/engine.hpp"
#include "rewards/internal.hpp"

namespace ekv::rewards {

// Replaces the whole queue with the new list and leaves running checks alone. Afterwards peers_
// holds, once each and in order of their first job, the peers that have queued work and no check
// running.
void CapacitySchedule::Tick(std::vector<CapacityJob> jobs, base::SteadyTime now) {
  // A backoff that ends exactly now is over, so that copy may be queued in this same tick.
  std::erase_if(backoff_, [&](const auto& b) { return b.second <= now; });
  queued_.clear();
  peers_.clear();
  for (CapacityJob& job : jobs) {
    if (backoff_.contains(job.key)) continue;
    const std::string peer = job.key.peer;
    auto running = in_flight_.find(peer);
    // The copy being checked right now is not queued a second time; other copies of the same peer
    // are.
    if (running != in_flight_.end() && running->second == job.key) continue;
    std::deque<CapacityJob>& list = queued_[peer];
    // A peer with a running check gets a list but no turn yet; Finished gives it one.
    if (list.empty() && running == in_flight_.end()) peers_.push_back(peer);
    list.push_back(std::move(job));
  }
}

// A failure holds back that one copy, not the peer's others. The peer joins the end of the line if
// it has more work, so peers take turns.
void CapacitySchedule::Finished(const CapacityKey& key, bool ok, base::SteadyTime now) {
  if (!ok) backoff_[key] = now + kCapacityBackoff;
  auto running = in_flight_.find(key.peer);
  // Only the check recorded as running frees the peer; another key must not let a second check
  // start beside it.
  if (running == in_flight_.end() || running->second != key) return;
  in_flight_.erase(running);
  auto list = queued_.find(key.peer);
  if (list != queued_.end() && !list->second.empty()) peers_.push_back(key.peer);
}

// Hands out at most one job per peer and kCapacityInFlight in total. With jobs A1, A2 and B1 it
// gives A1, then B1; A2 must wait until Finished is called for A1. Call it until it returns
// nothing.
std::optional<CapacityJob> CapacitySchedule::Next() {
  while (in_flight_.size() < kCapacityInFlight && !peers_.empty()) {
    const std::string peer = std::move(peers_.front());
    peers_.pop_front();
    auto list = queued_.find(peer);
    if (list == queued_.end() || list->second.empty() || in_flight_.contains(peer)) continue;
    CapacityJob job = std::move(list->second.front());
    list->second.pop_front();
    in_flight_.emplace(peer, job.key);
    return job;
  }
  return std::nullopt;
}

void Engine::NoteReservations(uint64_t slot, const std::vector<std::string>& hosts) {
  std::lock_guard lock(mu_);
  for (const std::string& h : hosts) {
    uint64_t& noted = reserved_[h];
    // Keeps the highest slot, so notes that arrive out of order cannot shorten a reservation.
    noted = std::max(noted, slot);
  }
}

// Lists the copies due for a check at time t and, on the way, drops proofs that no longer matter
// from verified_. Takes mu_, so the caller must not hold it.
std::vector<CapacityJob> Engine::proofWork(int64_t t) {
  std::lock_guard lock(mu_);
  const ledger::Config profile = cfg_.ledger->Config();
  Ledger& led = *cfg_.ledger;
  if (!activeSigner(profile) || fatal_ || led.StarterOpen()) return {};
  pruneSettled();
  const uint64_t d = currentSlot();
  const bool economy3 = profile.EconomyVersion == 3;
  const int64_t slot_len = int64_t(slotSeconds(profile));
  // A reservation noted for slot 10 still holds in slot 13 and is dropped in slot 14.
  std::erase_if(reserved_, [&](const auto& r) { return r.second + 3 < d; });

  std::set<std::string> pending;
  for (const ledger::Transaction& tx : state_.Pending) {
    if (tx.Kind == ledger::kKindStoragePayment) pending.insert(tx.ContractID);
  }
  const PaidRound& round = paid_[d % paid_.size()];
  // Entries of paid_ are reused in turn, so the slot number must match before the set can be
  // trusted for slot d.
  const std::set<CapacityKey>* paid_seen = round.slot == d && round.seen ? &*round.seen : nullptr;
  constexpr int64_t kNever = std::numeric_limits<int64_t>::min();

  // Collects the fresh proofs of copies met in the walk; it replaces verified_ at the end, which
  // forgets all others.
  std::map<CapacityKey, int64_t> kept;
  std::vector<CapacityJob> admission, refresh, paid;
  for (const LeaseEntry& e : state_.Leases) {
    const Lease& l = e.Current;
    auto retired = state_.Retired.find(l.ID);
    if (d < l.StartSlot || d >= l.EndSlot ||
        (retired != state_.Retired.end() && retired->second.Revoked) || led.Banned(l.Owner())) {
      continue;
    }
    // A lease waiting for admission is checked before it is paid; any other lease must have been
    // paid.
    const bool admitting = pending.contains(l.ID) || activeReservation(e);
    if (!admitting && !led.StoragePaid(l.ID)) continue;
    // Per host of an admission lease: its newest proof and the copy that made it.
    std::vector<std::string> peers;
    std::map<std::string, std::pair<int64_t, const Assignment*>> latest;
    for (const Assignment& a : e.Effective()) {
      if (led.Banned(a.Address)) continue;
      // A reserved host is not asked about its paid copies, only about those of admission leases.
      if (!admitting && reserved_.contains(a.Address)) continue;
      const CapacityKey key = capacityKey(l, a);
      auto [peer, first] = latest.try_emplace(a.PeerID, kNever, nullptr);
      if (first) peers.push_back(a.PeerID);
      auto it = verified_.find(key);
      // A proof dated after t, as when the clock was set back, has a negative age and counts as
      // none.
      if (it != verified_.end() && t - it->second >= 0 && t - it->second < kProofFreshness) {
        const int64_t at = it->second;
        kept.emplace(key, at);
        if (admitting) {
          if (at > peer->second.first) peer->second = {at, &a};
          continue;
        }
        // In economy version 3 a paid copy must be proven within the current slot; otherwise a
        // proof younger than one slot length is enough.
        if (economy3 ? paid_seen != nullptr && paid_seen->contains(key) : t - at < slot_len) {
          continue;
        }
      }
      if (admitting) {
        // The check queued here will itself renew the host's proof. Setting the time to t makes
        // its age 0, so the refresh below passes this host by.
        peer->second.first = t;
        admission.push_back(CapacityJob{key, a});
      } else {
        paid.push_back(CapacityJob{key, a});
      }
    }
    if (!admitting) continue;
    // Every host of an admission lease is proven again once a slot length,
    // through the copy it proved most recently.
    for (const std::string& p : peers) {
      // With a slot length of 60 s and copies proven 90 s and 30 s ago, the newest is 30 s old and
      // nothing is due. Once it is 60 s old, that same copy is asked again.
      const auto& [at, best] = latest[p];
      if (best != nullptr && t - at >= slot_len)
        refresh.push_back(CapacityJob{capacityKey(l, *best), *best});
    }
  }
  verified_ = std::move(kept);

  std::vector<CapacityJob> out;
  out.reserve(admission.size() + refresh.size() + paid.size());
  if (!economy3) {
    for (auto* list : {&admission, &refresh, &paid}) {
      std::move(list->begin(), list->end(), std::back_inserter(out));
    }
    return out;
  }
  // Unproven copies first, then the oldest proofs; each host's most overdue
  // copy goes ahead of admission work, the rest after it.
  auto proven_at = [&](const CapacityJob& j) {
    // Reads verified_ after the swap above; a copy without a proof gets the lowest value and so
    // sorts first.
    auto it = verified_.find(j.key);
    return it == verified_.end() ? kNever : it->second;
  };
  std::stable_sort(paid.begin(), paid.end(), [&](const CapacityJob& a, const CapacityJob& b) {
    return proven_at(a) < proven_at(b);
  });
  std::vector<CapacityJob> rest;
  std::set<std::string> served;
  // The list is sorted by now, so a host's first job is its most overdue. Paid jobs A1, A2, B1
  // come out as A1, B1, then admission and refresh work, then A2.
  for (CapacityJob& j : paid) {
    if (served.insert(j.key.peer).second) {
      out.push_back(std::move(j));
    } else {
      rest.push_back(std::move(j));
    }
  }
  for (auto* list : {&admission, &refresh, &rest}) {
    std::move(list->begin(), list->end(), std::back_inserter(out));
  }
  return out;
}

namespace {

// Everything here runs on one strand: the checks deliver their results onto
// it, so the loop's own state needs no lock.
struct CapacityTurn {
  explicit CapacityTurn(const asio::any_io_executor& ex) : wake(ex) {}
  asio::steady_timer wake;
  CapacitySchedule schedule;
  std::deque<std::pair<CapacityKey, bool>> results;
  size_t running = 0;
  bool stopping = false;
};

}  // namespace

// An error counts the same as a check that ran and proved nothing.
base::Task<bool> Engine::capacityCheck(base::Context ctx, Assignment a) {
  auto proven = co_await verifyAssignment(ctx, a.Hash, a.Root, a.Size, a.PeerID);
  co_return proven.has_value() && *proven;
}

base::Task<void> Engine::RunCapacityProofs(base::Context ctx) {
  return capacityLoop(std::move(ctx), std::chrono::seconds(1));
}

base::Task<void> Engine::capacityLoop(base::Context ctx, std::chrono::milliseconds period) {
  // One strand for the loop and its handlers, even when the executor runs on several threads.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_await base::OnStrand(strand, capacityTurns(std::move(ctx), period));
}

base::Task<void> Engine::capacityTurns(base::Context ctx, std::chrono::milliseconds period) {
  // Only ctx ends the loop: a cancellation from Asio would leave checks
  // running against a loop that is gone.
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  // Lives in this coroutine's frame and is referred to by the handlers of running checks, so the
  // loop may end only when none is left.
  CapacityTurn turn(ex);
  // Posted, so that the flag and the timer are only touched on the strand.
  // The loop leaves only once this has run, so the reference stays valid.
  base::ContextRegistration stop = ctx.OnDone([&turn, ex](const base::Error&) {
    asio::post(ex, [&turn] {
      turn.stopping = true;
      turn.wake.cancel();
    });
  });
  auto next_tick = base::SteadyClock::now() + period;
  for (;;) {
    std::vector<std::pair<CapacityKey, bool>> finished;
    while (!turn.results.empty()) {
      auto [key, ok] = std::move(turn.results.front());
      turn.results.pop_front();
      // Counted down before the stop is looked at, because the loop can end only at zero.
      --turn.running;
      // A check cut short by the stop proved nothing either way.
      if (turn.stopping || ctx.Done()) continue;
      turn.schedule.Finished(key, ok, base::SteadyClock::now());
      finished.emplace_back(std::move(key), ok);
    }
    if (turn.stopping) {
      if (turn.running == 0) break;
    } else {
      const base::SteadyTime at = base::SteadyClock::now();
      const bool tick = at >= next_tick;
      // Like a ticker, a late tick does not make up for the ones it missed.
      while (next_tick <= at) next_tick += period;
      if (tick || !finished.empty()) {
        // The engine's mutex may be held through a save: wait for it off the I/O threads.
        std::vector<CapacityJob> due =
            co_await base::RunOn(base::BlockingPool(), [this, &finished, tick] {
              // Results are noted before the work list is made, so a copy proven a moment ago is
              // not listed as due again.
              for (const auto& [key, ok] : finished) noteCapacityResult(key, ok);
              return tick ? proofWork(now()) : std::vector<CapacityJob>{};
            });
        if (tick) turn.schedule.Tick(std::move(due), at);
      }
      while (!ctx.Done()) {
        std::optional<CapacityJob> job = turn.schedule.Next();
        if (!job) break;
        ++turn.running;
        asio::co_spawn(ex, capacityCheck(ctx, std::move(job->assignment)),
                       asio::bind_executor(ex, [&turn, key = std::move(job->key)](
                                                   std::exception_ptr failed, bool proven) mutable {
                         // An exception from the check counts as a failure. The handler runs on
                         // the strand, so it may touch the results directly.
                         turn.results.emplace_back(std::move(key), !failed && proven);
                         turn.wake.cancel();
                       }));
      }
    }
    // The stop may have come while the engine was asked.
    if (!turn.results.empty() || (turn.stopping && turn.running == 0)) continue;
    // Nothing else can run on the strand between the test above and this wait, so no wake-up is
    // lost. While stopping there is no deadline: the next result cancels the timer.
    turn.wake.expires_at(turn.stopping ? base::SteadyTime::max() : next_tick);
    co_await turn.wake.async_wait(base::kAsTuple);
  }
}

// A failure removes the proof from verified_ but leaves the slot's set as it is, so a copy already
// proven in this slot still counts there.
void Engine::noteCapacityResult(const CapacityKey& key, bool ok) {
  std::lock_guard lock(mu_);
  if (!ok) {
    verified_.erase(key);
    return;
  }
  verified_[key] = now();
  if (cfg_.ledger->Config().EconomyVersion != 3 || !cfg_.ledger->StoragePaid(key.lease)) return;
  const uint64_t s = currentSlot();
  PaidRound& round = paid_[s % paid_.size()];
  // The place may still hold an older slot; it is emptied before the first proof of slot s goes
  // in.
  if (round.slot != s || !round.seen) round = PaidRound{s, std::set<CapacityKey>{}};
  round.seen->insert(key);
}

// Gives the pending payments of slot x whose leases are proven, sorted by ID, and the host weights
// made from the proven bytes of leases already paid.
std::pair<std::vector<ledger::Transaction>, std::vector<ledger::HostWeight>> Engine::ReadyCapacity(
    uint64_t x) {
  std::lock_guard lock(mu_);
  const ledger::Config profile = cfg_.ledger->Config();
  const bool economy3 = profile.EconomyVersion == 3;
  // In economy version 3 the slot's set alone can carry weights, so an empty verified_ does not
  // end the call there.
  if (fatal_ || !activeSigner(profile) || (verified_.empty() && !economy3)) return {};
  Ledger& led = *cfg_.ledger;
  std::map<std::string, const ledger::Transaction*> ready;
  for (const ledger::Transaction& tx : state_.Pending) {
    if (tx.Kind != ledger::kKindStoragePayment) continue;
    const std::string sender = tx.Sender();
    // Only a sender's next payment can settle: with ledger nonce 4, the one with nonce 5 passes
    // and 6 waits.
    if (tx.Nonce != led.Nonce(sender) + 1 || tx.Amount > led.Balance(sender) ||
        !led.CheckStorageRateForSlot(tx, x)) {
      continue;
    }
    ready[tx.ContractID] = &tx;
  }
  const PaidRound& round = paid_[x % paid_.size()];
  const std::set<CapacityKey>* paid_seen = round.slot == x && round.seen ? &*round.seen : nullptr;
  const int64_t t = now();
  const int64_t recent_window = 2 * int64_t(slotSeconds(profile));
  std::vector<ledger::Transaction> accepted;
  std::map<std::string, uint64_t> bytes;
  std::set<std::pair<std::string, std::string>> counted;
  for (const LeaseEntry& e : state_.Leases) {
    const Lease& l = e.Current;
    auto retired = state_.Retired.find(l.ID);
    if (x < l.StartSlot || x >= l.EndSlot ||
        (retired != state_.Retired.end() && retired->second.Revoked) || led.Banned(l.Owner())) {
      continue;
    }
    auto payment = ready.find(l.ID);
    const bool pending = payment != ready.end();
    if (!pending && !led.StoragePaid(l.ID)) continue;
    bool all_proven = true;
    std::map<std::string, bool> peer_recent;
    for (const Assignment& a : e.Effective()) {
      if (led.Banned(a.Address)) {
        // A banned host blocks a pending payment, while in a paid lease the other hosts' copies
        // still count.
        all_proven = false;
        continue;
      }
      peer_recent.try_emplace(a.PeerID, false);
      const CapacityKey key = capacityKey(l, a);
      int64_t age = 0;
      bool proven = false;
      // Age stays 0 on this path, so membership in the slot's set decides and the copy then counts
      // as recent.
      if (!pending && economy3) {
        proven = paid_seen != nullptr && paid_seen->contains(key);
      } else if (auto it = verified_.find(key); it != verified_.end()) {
        age = t - it->second;
        proven = age >= 0 && age < kProofFreshness;
      }
      if (!proven) {
        all_proven = false;
        continue;
      }
      const bool recent = age < recent_window;
      if (pending) {
        // One recent proof is enough for a host, though each of its copies must still have a fresh
        // one.
        peer_recent[a.PeerID] = peer_recent[a.PeerID] || recent;
      } else if (recent && counted.emplace(a.PeerID, a.Hash).second) {
        bytes[a.Address] += a.Size;
      }
    }
    if (!pending) continue;
    const ledger::Transaction& tx = *payment->second;
    const bool every_peer_recent =
        std::all_of(peer_recent.begin(), peer_recent.end(), [](const auto& p) { return p.second; });
    if (all_proven && every_peer_recent && l.Revision == 0 && tx.Sender() == l.Owner() &&
        tx.Hosts == l.Weights() &&
        matchesStorageTerms(tx, profile, l.LogicalBytes, l.UntilDeleted)) {
      accepted.push_back(tx);
    }
  }
  std::sort(
      accepted.begin(), accepted.end(),
      [](const ledger::Transaction& a, const ledger::Transaction& b) { return a.ID() < b.ID(); });
  return {std::move(accepted), weights(bytes)};
}

}  // namespace ekv::rewards
