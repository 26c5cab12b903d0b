// The capacity block of a settled slot, rebuilt by the organizer and by every
// voter from the round's reports and its own proofs: equal hashes mean every
// voter found each credited payment and weight among its own proofs.
#include <algorithm>
#include <map>
#include <set>

#include "chainnet/storage/capacity.hpp"
#include "chainnet/storage/capacity_rounds.hpp"
#include "platform/base/pool.hpp"

namespace ekv::chainnet {

using base::Fail;
using base::Result;
using base::Task;

// Turns a round's reports into one ledger block, or into an error that refuses the round. With no
// reports, storageCandidate asks the engine for a block; otherwise candidateFromReports runs on
// the blocking pool. It first checks the reports one by one and against this node's own seat,
// peer, wallet and reserved bytes, then reduces them with pairCapacity or commonCapacity, then
// looks for the agreed payments and weights among the engine's local proofs. Those reach
// MakeCapacityBlock only after all three steps.
Task<Result<ledger::Block>> CapacityRounds::storageCandidate(base::Context ctx, uint64_t slot,
                                                             std::string parent,
                                                             std::vector<capacityReport> reports) {
  if (reports.empty()) {
    // While upload reservations are enabled, a slot below TerminalSlots has to wait for reports;
    // the engine's block serves only later slots or ledgers without reservations.
    if (uploadReservationsEnabled(*ledger_) && slot < ledger_->Config().TerminalSlots())
      co_return Fail("waiting for capacity reports");
    if (engine_ == nullptr) co_return Fail(rewards::ErrNotCommittee);
    co_return co_await engine_->PrepareCommitteeStorage(std::move(ctx), slot);
  }
  // Up to a committee of signature checks, a sample set and the engine's
  // proofs: off the I/O threads.
  co_return co_await base::RunOn(base::BlockingPool(), [this, slot, &parent, &reports] {
    // The references stay good because parent and reports live in the coroutine frame, which is
    // suspended until this work ends.
    return candidateFromReports(slot, parent, reports);
  });
}

Result<ledger::Block> CapacityRounds::candidateFromReports(
    uint64_t slot, const std::string& parent, const std::vector<capacityReport>& reports) {
  const ledger::Config cfg = ledger_->Config();
  const bool pair = cfg.PairNetwork();
  const bool v3 = cfg.EconomyVersion == 3;
  if (reports.size() < static_cast<size_t>(cfg.Quorum()) ||
      reports.size() > static_cast<size_t>(cfg.CommitteeSize()) || !capacityWindow(slot, parent))
    return Fail("invalid test capacity round");
  std::string expected;
  // On a pair network the first report alone carries the sample set and every report must name its
  // commitment. Elsewhere expected stays empty, and so must each SetHash.
  if (pair) {
    const auto& set = reports.front().Set;
    if (!set || !checkPairSamples(*set, parent, slot, cfg))
      return Fail("host responses missing or invalid");
    expected = set->commitment();
  }

  const std::string self = node_->ID();
  const std::string wallet_address = wallet_->Address();
  const wallet::Wallet* seat = agreement_->signer();
  const std::string seat_address = seat == nullptr ? std::string() : seat->Address();
  const uint64_t reserved = node_->LocalReservedBytes();
  std::set<uint16_t> seats;
  std::set<std::string> peers;
  std::map<std::string, uint64_t> contributors;
  for (size_t i = 0; i < reports.size(); ++i) {
    const capacityReport& r = reports[i];
    if (r.SetHash != expected || (i > 0 && r.Set))
      return Fail("inconsistent reservation witnesses");
    if (r.Solo || !r.valid(slot, parent, cfg)) return Fail("invalid test capacity evidence");
    const uint16_t index = cfg.CommitteeIndex(r.Seat).first;
    const std::string host = wallet::AddressFromPublicKey(r.Host);
    // Outside economy version 3 a host wallet counts once and must have claimed its welcome. In
    // version 3 one host may stand behind several seats, so only seat and peer have to differ.
    if (seats.contains(index) || peers.contains(r.Peer) ||
        (!v3 && (contributors.contains(host) || !ledger_->WelcomeClaimed(host))))
      return Fail("duplicate or unregistered capacity contributor");
    const bool own_seat =
        !seat_address.empty() && wallet::AddressFromPublicKey(r.Seat) == seat_address;
    const bool names_self = r.Peer == self;
    // A report must match this node by both seat and peer, or by neither. Without a signer
    // own_seat stays false, so a report naming this node's peer ID is refused.
    if (own_seat != names_self) return Fail("local test reservation changed");
    if (own_seat && (host != wallet_address || (!v3 && r.Bytes != reserved)))
      return Fail("local test reservation changed");
    seats.insert(index);
    peers.insert(r.Peer);
    if (!v3) contributors[host] = r.Bytes;
  }
  if (!v3 && eligibleTestVault(reserved) && ledger_->WelcomeClaimed(wallet_address) &&
      !peers.contains(self))
    return Fail("eligible local vault missing from round");

  std::vector<std::string> noted;
  // Collected before the agreed weights join contributors below, so the engine hears of reserving
  // hosts only; in version 3 the list is empty.
  for (const auto& [host, bytes] : contributors) noted.push_back(host);
  if (engine_ != nullptr) engine_->NoteReservations(slot, noted);

  std::vector<std::string> ready;
  std::vector<ledger::HostWeight> agreed, verified;
  if (pair) {
    auto a = pairCapacity(reports, cfg);
    ready = std::move(a.ready);
    verified = std::move(a.verified);
    agreed = std::move(a.occupied);
  } else {
    std::tie(ready, agreed) = commonCapacity(reports, contributors, cfg);
  }

  std::vector<ledger::Transaction> txs;
  if (!ready.empty() || !agreed.empty()) {
    std::vector<ledger::Transaction> local;
    std::vector<ledger::HostWeight> measured;
    if (engine_ != nullptr) std::tie(local, measured) = engine_->ReadyCapacity(slot);
    std::map<std::string, const ledger::Transaction*> byID;
    for (const auto& tx : local) byID.emplace(tx.ID(), &tx);
    for (const auto& id : ready) {
      auto it = byID.find(id);
      // Without an engine local is empty, so a single agreed payment already ends the round here.
      if (it == byID.end()) return Fail("storage fee lacks local proof");
      txs.push_back(*it->second);
    }
    std::map<std::string, uint64_t> own;
    for (const auto& w : measured) own[w.Address] += w.Bytes;
    for (const auto& w : agreed) {
      auto it = own.find(w.Address);
      // The local sum must cover the agreed weight, and the agreed figure is what gets credited:
      // agreed 10 with 12 measured here credits 10, while 8 measured here fails.
      if (it == own.end() || it->second < w.Bytes) return Fail("storage reward lacks local proof");
      contributors[w.Address] = w.Bytes;
    }
  }

  Result<ledger::Block> b = [&] {
    if (pair) return ledger_->MakeCapacityBlock(slot, txs, verified, agreed);
    std::vector<ledger::HostWeight> hosts;
    for (const auto& [address, bytes] : contributors) hosts.push_back({address, bytes});
    return ledger_->MakeCapacityBlock(slot, txs, hosts, {});
  }();
  if (!b) return b;
  // MakeCapacityBlock is not given the parent, so a ledger that moved on during the checks shows
  // up only in this comparison.
  if (b->PreviousHash != parent) return Fail("capacity parent changed");
  return b;
}

}  // namespace ekv::chainnet
