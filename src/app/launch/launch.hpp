// The launch-hour checkpoints of a rotating network with a launch operator:
// before the committee certifies its first block the operator's node records
// an hourly UTC checkpoint of its reserved storage in "launch-v1", and once
// the launch has passed it offers the recorded hours until none is left.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <tuple>

#include "ledger/records.hpp"
#include "platform/base/async.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/http/http.hpp"

namespace ekv::launchproof {
class Journal;
}

namespace ekv::app {

class Service;

inline constexpr std::chrono::seconds kLaunchEvery{5};
inline constexpr std::chrono::seconds kSettleLaunchTimeout{50};
inline constexpr int64_t kLaunchTorLead = 300;      // seconds before genesis
inline constexpr int64_t kLaunchTorRetry = 30;      // seconds after a failed start
inline constexpr int64_t kLaunchCaptureRetry = 20;  // seconds after a failed capture

inline constexpr std::string_view kLaunchJournalDir = "launch-v1";

inline constexpr std::string_view kLaunchSealedLine = "Launch sealed permanently.";
inline constexpr std::string_view kLaunchSealedEmptyLine =
    "Launch sealed permanently. No eligible receipts pending.";
inline constexpr std::string_view kLaunchNoEvidenceLine =
    "Launch sealed. Local evidence unavailable. Preserve the launch-v1 directory and check its "
    "backup.";
inline constexpr std::string_view kLaunchCleanupLine =
    "Launch sealed. Check temporary evidence cleanup in launch-v1.";
inline constexpr std::string_view kLaunchJournalLine =
    "Launch journal unavailable. No new receipts. Preserve launch-v1 and check its backup.";
inline constexpr std::string_view kLaunchAwaitingLine = "Awaiting the first quorum certificate.";
inline constexpr std::string_view kLaunchCertifyingLabel = "Certifying historical hours";
inline constexpr std::string_view kLaunchQuorumPrefix = "Launch quorum pending: ";
inline constexpr std::string_view kLaunchCheckpointPrefix = "Launch checkpoint: ";
inline constexpr std::string_view kSoloLabelPrefix = "Solo · ";

// The capture's status words.
inline constexpr std::string_view kWordPrepared = "Waiting for the UTC checkpoint";
inline constexpr std::string_view kWordDiskSample = "Check the local disk sample";
inline constexpr std::string_view kWordTorUnavailable = "Launch Tor unavailable";
inline constexpr std::string_view kWordRecorded = "Checkpoint recorded";
inline constexpr std::string_view kWordNoContainer = "Reserved container unavailable";
inline constexpr std::string_view kWordUnavailable =
    "Checkpoint unavailable. Waiting for the next attempt";
inline constexpr std::string_view kWordWaiting = "Waiting for the next UTC checkpoint";
// A build without the authority's issuer fingerprint asks no one.
inline constexpr std::string_view kWordNoIssuer =
    "Launch time-stamping issuer fingerprint missing from this build";

// (from, to) -> the page of recorded launch hours [from, to).
using LaunchPageSource = std::function<base::Result<ledger::Page>(uint64_t, uint64_t)>;

// What the watch and the capture ask of the running node. Called from both
// tasks at once.
class LaunchNode {
 public:
  virtual ~LaunchNode() = default;
  // (passed, launch hours, next launch hour to credit)
  virtual std::tuple<bool, uint64_t, uint64_t> LaunchProgress() = 0;
  virtual size_t Peers() = 0;
  virtual bool HasVoter() = 0;
  // source may be empty.
  virtual base::Task<base::Status> SettleLaunch(base::Context ctx, LaunchPageSource source) = 0;
  // The vault counts as reserved for the hour (launchDiskReady).
  virtual bool DiskReady(uint64_t hour) = 0;
};

// The checkpoint Tor client.
class CheckpointClient {
 public:
  virtual ~CheckpointClient() = default;
  virtual const http::Client& Client() = 0;
  // Ends the client; later calls wait for the first.
  virtual base::Task<void> Close() = 0;
};

struct LaunchDuties {
  std::shared_ptr<LaunchNode> node;
  // Opens the launch journal; blocking.
  std::function<base::Result<std::shared_ptr<launchproof::Journal>>()> open_journal;
  std::function<base::Task<base::Result<std::shared_ptr<CheckpointClient>>>(base::Context)>
      start_client;
  // How long a wait goes before the clock is read again.
  std::chrono::milliseconds recheck{1'000};
};

// The running node's components; node is null while it is not running.
LaunchDuties nodeLaunchDuties(Service& s);
// The launch journal of the service's network in "launch-v1", checked against
// the service's launch authorities.
std::function<base::Result<std::shared_ptr<launchproof::Journal>>()> launchJournalOpener(
    Service& s);

// Returns when the launch is settled on this node's side or ctx ends.
base::Task<void> maintainLaunch(Service& s, const LaunchDuties& d, base::Context ctx);
// The operator's capture; returns when the launch passes or ctx ends.
base::Task<void> captureLaunch(Service& s, const LaunchDuties& d, base::Context ctx,
                               std::shared_ptr<launchproof::Journal> journal);

}  // namespace ekv::app
