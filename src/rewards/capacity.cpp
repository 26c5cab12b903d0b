// What the continuous capacity checks have proven, read back for settlement.
// The memory is never saved: after a restart every copy must be proven again.
#include <algorithm>
#include <set>

#include "rewards/engine.hpp"
#include "rewards/internal.hpp"

namespace ekv::rewards {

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
  if (round.slot != s || !round.seen) round = PaidRound{s, std::set<CapacityKey>{}};
  round.seen->insert(key);
}

std::pair<std::vector<ledger::Transaction>, std::vector<ledger::HostWeight>> Engine::ReadyCapacity(
    uint64_t x) {
  std::lock_guard lock(mu_);
  const ledger::Config profile = cfg_.ledger->Config();
  const bool economy3 = profile.EconomyVersion == 3;
  if (fatal_ || !activeSigner(profile) || (verified_.empty() && !economy3)) return {};
  Ledger& led = *cfg_.ledger;
  std::map<std::string, const ledger::Transaction*> ready;
  for (const ledger::Transaction& tx : state_.Pending) {
    if (tx.Kind != ledger::kKindStoragePayment) continue;
    const std::string sender = tx.Sender();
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
        all_proven = false;
        continue;
      }
      peer_recent.try_emplace(a.PeerID, false);
      const CapacityKey key = capacityKey(l, a);
      int64_t age = 0;
      bool proven = false;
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
