// The duties of a node that holds (or may earn) a seat in a rotating
// committee: seat rotation and outage recovery, sanctions against
// equivocating members, the gap-hour checkpoints of the pair network, the
// validator read-out of the state record and the checkpoint status line.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "ledger/genesis.hpp"
#include "ledger/records.hpp"
#include "platform/base/async.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"

namespace ekv::app {

class Service;

inline constexpr std::chrono::seconds kRotateEvery{5};
inline constexpr std::chrono::seconds kRotateTimeout{15};
inline constexpr std::chrono::seconds kRecoverEvery{30};
inline constexpr std::chrono::seconds kRecoverTimeout{25};
inline constexpr std::chrono::seconds kSanctionsEvery{15};
inline constexpr std::chrono::seconds kSanctionsTimeout{12};
inline constexpr std::chrono::seconds kGapEvery{10};
inline constexpr std::chrono::seconds kGapTimeout{40};
inline constexpr int64_t kCaptureWindow = 300;  // seconds at the start of an hour
inline constexpr uint64_t kLastWindowHour = 1'314'000;
inline constexpr int64_t kGapRetry = 20;         // seconds between capture attempts
inline constexpr int64_t kQuietSettlement = 60;  // seconds without a settlement
inline constexpr size_t kGapPageHours = 96;
inline constexpr uint64_t kHoursPerEra = 87'600;

inline constexpr std::string_view kGapJournalDir = "gap-v1";
inline constexpr std::string_view kGapLabel = "Checking hours without certified activity";

// What the duties ask of the running node: its chain service, rewards
// engine, ledger and vault. Called from several tasks at once.
class Seats {
 public:
  virtual ~Seats() = default;

  virtual size_t Peers() = 0;
  virtual bool HasVoter() = 0;
  virtual bool RotationReady() = 0;
  virtual base::Task<base::Status> RotateValidators(base::Context ctx) = 0;
  virtual base::Task<base::Status> RecoverValidators(base::Context ctx) = 0;
  virtual base::Task<base::Status> SettlePenalties(base::Context ctx) = 0;
  // Success without a rewards engine.
  virtual base::Status ApplySanctions() = 0;
  virtual base::Task<base::Status> PurgePenalizedUploads(base::Context ctx) = 0;
  virtual base::Task<base::Status> SettleGap(base::Context ctx, ledger::Page page) = 0;

  // (passed, launch hours, next launch hour)
  virtual std::tuple<bool, uint64_t, uint64_t> LaunchProgress() = 0;
  // (first claimable hour, completed hours)
  virtual std::pair<uint64_t, uint64_t> GapProgress() = 0;
  // No block in that hour and the signer held a seat then.
  virtual bool GapEligible(uint64_t hour) = 0;
  virtual int64_t LastSettlementUnix() = 0;
  // The vault counts as reserved for the hour (launchDiskReady).
  virtual bool DiskReady(uint64_t hour) = 0;
};

// The hourly proof journal of the gap hours, in "gap-v1".
class GapJournal {
 public:
  virtual ~GapJournal() = default;
  virtual bool Has(uint64_t hour) = 0;
  // Recorded hours in [from, to), in the journal's order.
  virtual std::vector<uint64_t> Hours(uint64_t from, uint64_t to) = 0;
  virtual base::Result<ledger::Page> Pending(uint64_t from, uint64_t to) = 0;
  virtual base::Status ReleaseConsumed(uint64_t from, uint64_t to) = 0;
  // Prepares or verifies the disk sample.
  virtual base::Task<base::Status> Prepare() = 0;
  // Starts the checkpoint Tor client, records the point of hour and closes
  // the client; ctx bounds all of it.
  virtual base::Task<base::Status> Capture(base::Context ctx, uint64_t hour) = 0;
};

struct CommitteeDuties {
  std::shared_ptr<Seats> seats;
  std::function<base::Task<base::Result<std::shared_ptr<GapJournal>>>()> open_gap;
  std::chrono::milliseconds recheck{1'000};
};

// The running node's own components; null while it is not running.
CommitteeDuties nodeCommitteeDuties(Service& s);

// Rotation every 5 s and, on the pair network, the outage watcher every 30 s;
// returns once ctx ended and the watcher returned.
base::Task<void> maintainCommittee(Service& s, const CommitteeDuties& d, base::Context ctx);
// Penalties, the engine's sanctions and the purge of penalised uploads, every 15 s.
base::Task<void> maintainSanctions(Service& s, const CommitteeDuties& d, base::Context ctx);
// The gap-hour checkpoints, one tick every 10 s.
base::Task<void> maintainGap(Service& s, const CommitteeDuties& d, base::Context ctx);

// Whole hours from genesis to t, 0 before it.
uint64_t hourIndex(const ledger::Config& profile, int64_t unix);
// Whether unix lies in the first 300 s of hour h; hours past 1,314,000 have none.
bool inCaptureWindow(const ledger::Config& profile, int64_t unix, uint64_t hour);

// Whether the vault counts as reserved for hour h.
bool launchDiskReady(Service& s, uint64_t hour);
// A plain checkpoint status line.
void launchStatus(Service& s, std::string_view text);
// A status line with provisional hours and their pending emission.
void publishProvisional(Service& s, const std::vector<uint64_t>& hours, std::string_view label);

// The validator read-out of the state record on rotating chains.
struct ValidatorFields {
  bool rotating = true;
  int64_t count = 0;
  int64_t quorum = 0;
  bool community_independent = false;
  bool is_validator = false;
  uint64_t rounds = 0;
  uint64_t span = 0;
  bool recent = false;
  std::string status;
};
// What the ledger and the chain service say of the signer.
struct SignerFacts {
  bool voter = false;
  bool test_kit = false;
  bool banned = false;
  bool eligible = false;
  std::tuple<uint64_t, uint64_t, bool> progress;  // rounds, span, recent
};
ValidatorFields validatorState(const ledger::Config& profile, const SignerFacts& f);
// The same from the running node; the caller holds mu_.
ValidatorFields validatorStateLocked(Service& s, const ledger::Config& profile);

}  // namespace ekv::app
