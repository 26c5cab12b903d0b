// A test kit member that lost every peer keeps earning: its journal records
// each isolated slot, and once the committee meets again the organizer turns
// the oldest observed slot into an ordinary certified capacity block that
// every voter rebuilds from the same signed observations.
#include <set>

#include "chainnet/service/service.hpp"
#include "chainnet/storage/capacity.hpp"
#include "platform/base/pool.hpp"
#include "rewards/engine.hpp"

namespace ekv::chainnet {

using base::Fail;
using base::Result;
using base::Status;
using base::Task;

namespace {

// Bounds how many blocks one call may settle, so a long backlog is spread over several calls.
constexpr int kSoloPasses = 8;

}  // namespace

// Picks the oldest open slot that a roster member observed, no later than up_to, with at most one
// observation per member and in roster order. An empty result means there is nothing to settle.
std::vector<capacityReport> Service::pendingSolo(const std::vector<member>& roster,
                                                 uint64_t up_to) {
  std::vector<capacityReport> batch;
  if (!SharedCapacityEnabled()) return batch;
  const ledger::Config cfg = ledger->Config();
  // Slots below this are already settled, so their reports are skipped even if a member still
  // lists them.
  const uint64_t first = ledger->NextWelcomeSlot();
  const uint64_t terminal = cfg.TerminalSlots();
  for (const member& m : roster) {
    for (const capacityReport& r : m.solo) {
      if (!r.Solo || r.Peer != m.id || r.Slot < first || r.Slot > up_to || r.Slot >= terminal)
        continue;
      // The seat that signed must be the one the roster gives this member, so a report listed
      // under another member's index is passed over.
      const auto [seat, seated] = cfg.CommitteeIndex(r.Seat);
      if (!seated || seat != m.index) continue;
      if (!r.valid(r.Slot, r.Parent, cfg) || !soloAnchorOK(*ledger, r)) continue;
      // An older slot discards the batch so far and the same slot joins it. First reports of 12,
      // 10 and 10 give {12}, then {10}, then {10, 10}.
      if (batch.empty() || r.Slot < batch.front().Slot) {
        batch.assign(1, r);
      } else if (r.Slot == batch.front().Slot) {
        batch.push_back(r);
      }
      // The first acceptable report stands for the member's oldest, which relies on m.solo being
      // in rising slot order.
      break;
    }
  }
  return batch;
}

// Builds the block for a batch. Organizer and voter both run this, so it checks the batch against
// the local journal too, and a member refuses a round that skips or alters its own observation.
Result<ledger::Block> Service::soloCandidate(const std::vector<capacityReport>& batch) {
  const ledger::Config cfg = ledger->Config();
  const wallet::Wallet* signer = committeeSigner();
  if (engine == nullptr || committeeVoter() == nullptr || signer == nullptr ||
      !SharedCapacityEnabled() || batch.empty() ||
      batch.size() > static_cast<size_t>(cfg.CommitteeSize()))
    return Fail("invalid solo reward proposal");
  const uint64_t slot = batch.front().Slot;
  // The slot must have ended: with 12 the latest completed, a batch for 13 is refused.
  const auto [latest, completed] = rewards::LatestCompletedSlot(committeeNow(), cfg);
  if (!completed || latest < slot || slot >= cfg.TerminalSlots() ||
      slot < ledger->NextWelcomeSlot())
    return Fail("solo interval is not available");

  // Only the oldest local observation matters. If it is older than the batch, that slot must be
  // settled first. If it is the same slot, it must be in the batch. If it is newer, it can wait.
  const std::vector<capacityReport> own = soloReports(1);
  bool expected = false;
  if (!own.empty()) {
    if (own.front().Slot < slot) return Fail("earlier solo interval is pending");
    expected = own.front().Slot == slot;
  }
  const auto seat_key = signer->PublicKey();
  const base::Bytes local_seat(seat_key.begin(), seat_key.end());
  const std::string local_peer = node->ID();

  // A seat, a peer and a payout address may each appear once, so one wallet cannot be paid twice
  // by using two seats.
  std::set<uint16_t> seats;
  std::set<std::string> peers, addresses;
  std::vector<ledger::HostWeight> hosts;
  for (const capacityReport& r : batch) {
    if (!r.Solo || !r.valid(slot, r.Parent, cfg) || !soloAnchorOK(*ledger, r))
      return Fail("invalid signed solo reward evidence");
    const uint16_t seat = cfg.CommitteeIndex(r.Seat).first;
    const std::string address = wallet::AddressFromPublicKey(r.Host);
    if (seats.contains(seat) || peers.contains(r.Peer) || addresses.contains(address) ||
        !ledger->WelcomeClaimed(address))
      return Fail("duplicate or unregistered solo contributor");
    const bool local = r.Seat == local_seat;
    // Seat and peer must both be local or both be foreign. A local report must also pay this
    // wallet and carry the very payload in the journal.
    if (local != (r.Peer == local_peer) || (local && (address != wallet_->Address() || !expected ||
                                                      r.payload() != own.front().payload())))
      return Fail("solo receipt does not match local journal");
    // Clearing the flag does two jobs: a second local report now fails the check above, and a flag
    // still set after the loop means the local one was left out.
    if (local) expected = false;
    seats.insert(seat);
    peers.insert(r.Peer);
    addresses.insert(address);
    hosts.push_back({address, r.Bytes});
  }
  if (expected) return Fail("local contributor missing from solo round");
  return ledger->MakeCapacityBlock(slot, {}, hosts, {});
}

// The voter's side: refuses a proposal that carries anything beyond the reward, then rebuilds the
// block from the signed reports and compares hashes, so the proposer's own figures are not taken
// over.
Status Service::verifySoloProposal(const committeeProposal& p) {
  const ledger::Block& b = p.Block;
  if (!p.Storage || p.Claim || !b.WelcomeAddress.empty() || !b.Transactions.empty() ||
      !b.Certificate.empty() || !b.Signature.empty())
    return Fail("unexpected operation in solo reward proposal");
  auto built = soloCandidate(p.Capacity);
  if (!built) return Fail(std::move(built).error());
  if (built->Hash() != b.Hash()) return Fail("solo reward differs from signed contributions");
  return base::Ok();
}

// Settles one slot per pass, oldest first. The batch is picked afresh each time, because a
// certified block moves the ledger's next slot past the reports it paid. The roster is taken by
// value so that it lives in the coroutine across suspensions.
Task<Status> Service::settleSoloBatch(base::Context ctx, std::vector<member> roster,
                                      uint64_t up_to) {
  for (int pass = 0; pass < kSoloPasses; ++pass) {
    if (Status st = ctx.Err(); !st) co_return st;
    // Signature checks run on the blocking pool to keep the event loop free. Capturing by
    // reference works because this coroutine is suspended until the work is done.
    std::vector<capacityReport> batch = co_await base::RunOn(
        base::BlockingPool(), [this, &roster, up_to] { return pendingSolo(roster, up_to); });
    if (batch.empty()) co_return base::Ok();
    Result<ledger::Block> built =
        co_await base::RunOn(base::BlockingPool(), [this, &batch] { return soloCandidate(batch); });
    if (!built) co_return Fail(std::move(built).error());
    // Kept before the block is moved into the proposal, to compare with what comes back certified.
    const std::string proposed = built->Hash();
    committeeProposal p;
    p.Capacity = std::move(batch);
    p.Storage = true;
    p.Block = std::move(*built);
    auto certified = co_await proposeCommittee(CallContext(ctx), roster, std::move(p));
    if (!certified) co_return Fail(std::move(certified).error());
    // The committee finished an earlier proposal at this height instead.
    if (certified->Hash() != proposed) co_return base::Ok();
  }
  // Eight slots were settled. Any that remain are left for the next call, and this is not an
  // error.
  co_return base::Ok();
}

// The service's side: who observes, and the checks before the journal.

soloSigners Service::soloIdentity() { return {genesis_, node->ID(), wallet_, committeeSigner()}; }

// Opens the journal only for a three-seat test kit of economy 2 or 3 whose node has a seat signer
// and a folder. Each unmet condition gives the same error.
Status Service::InitSoloJournal(std::string dir) {
  const ledger::Config cfg = ledger->Config();
  if (dir.empty() || cfg.TestStarter.empty() ||
      (cfg.EconomyVersion != 2 && cfg.EconomyVersion != 3) || cfg.CommitteeSize() != 3 ||
      committeeSigner() == nullptr)
    return Fail(kSoloNeedsKit);
  return solo_.open(dir, *ledger, soloIdentity(), *fs_);
}

Status Service::RecordSoloSlot() {
  // A connected peer or an unclaimed welcome means there is nothing to record, which counts as
  // success, not as a failure.
  if (!SharedCapacityEnabled() || node->Peers() != 0 || !ledger->WelcomeClaimed(wallet_->Address()))
    return base::Ok();
  // Economy 3 settles no solo report, so recording one would only block the
  // next start.
  if (ledger->Config().EconomyVersion != 2) return base::Ok();
  return recordSoloMeasurement(node->LocalReservedBytes());
}

Status Service::recordSoloMeasurement(uint64_t bytes) {
  if (!eligibleTestVault(bytes)) return Fail(kSoloNoVault);
  const soloSigners who = soloIdentity();
  if (who.seat == nullptr) return Fail(kSoloClosed);
  // The peer count is asked again through the lambda, since a peer may connect between the
  // caller's check and the write.
  return solo_.record(*ledger, who, bytes, committeeNow(), [this] { return node->Peers() == 0; });
}

std::pair<size_t, ledger::Amount> Service::SoloPending() { return solo_.pending(*ledger); }

std::vector<capacityReport> Service::soloReports(int limit) {
  return solo_.reports(*ledger, limit);
}

}  // namespace ekv::chainnet
