// The uptime record of replica holders: which peers answered their latest
// probe, and since when the others have been offline without a break. The
// owner replaces a holder only after a long unbroken offline run, so a
// holder that is briefly away keeps its pieces.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "localfs/fs.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/error.hpp"

namespace ekv::repair {

using base::Result;
using base::Status;
using base::TimePoint;

inline const base::Sentinel ErrInvalidObservationPeer{"invalid observation peer ID"};
inline const base::Sentinel ErrInvalidObservationTime{"invalid observation time"};
inline const base::Sentinel ErrTooManyTrackedPeers{"too many tracked peers"};
inline const base::Sentinel ErrTrackerTooLarge{"tracker file too large"};
inline const base::Sentinel ErrTrackerDestination{"tracker destination is not a regular file"};
inline const base::Sentinel ErrInvalidTrackerFile{"invalid tracker file"};
inline const base::Sentinel ErrTrailingTrackerData{"trailing tracker data"};
inline const base::Sentinel ErrInvalidTrackerState{"invalid tracker state"};
inline const base::Sentinel ErrInvalidTrackedPeer{"invalid tracked peer ID"};
inline const base::Sentinel ErrInvalidTrackedTimes{"invalid tracked times"};

inline constexpr std::string_view kUptimeFile = "uptime.json";
inline constexpr std::chrono::nanoseconds kDefaultMaxGap = std::chrono::minutes(5);
inline constexpr size_t kMaxTrackedPeers = 10'000;
inline constexpr int64_t kMaxTrackerFile = 4'194'304;
// How long a holder must have been offline without a break to be replaced.
inline constexpr std::chrono::nanoseconds kReplaceAfter = std::chrono::hours(48);

// What is known of one peer. The default TimePoint is the zero time: no
// first failure while the peer is online. "uptime.json" writes it as the
// first instant of year 1.
struct Observation {
  TimePoint FirstFailure{};
  TimePoint LastObservation{};
  bool Online = false;
  friend bool operator==(const Observation&, const Observation&) = default;
};

class Tracker {
 public:
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;

  // Records one probe of peer at instant now.
  Status Observe(std::string_view peer, bool online, TimePoint now);
  // How long peer has been offline without a break at now; 0 when it is
  // online, unknown, or its last failed probe lies more than the gap back.
  std::chrono::nanoseconds OfflineFor(std::string_view peer, TimePoint now) const;
  // Offline for at least kReplaceAfter.
  bool Eligible(std::string_view peer, TimePoint now) const;
  // Replaces the file at path so that it holds the old or the new record
  // across a crash; the folder is made (0700) when missing.
  Status Save(const localfs::Path& path, localfs::FileSystem& fs = localfs::Os()) const;

 private:
  friend std::unique_ptr<Tracker> NewTracker(std::chrono::nanoseconds);
  friend Result<std::unique_ptr<Tracker>> LoadTracker(const localfs::Path&,
                                                      std::chrono::nanoseconds,
                                                      localfs::FileSystem&);
  explicit Tracker(std::chrono::nanoseconds max_gap, std::map<std::string, Observation> peers = {});

  mutable std::mutex mu_;
  // The longest pause between two failed probes of one offline run.
  const std::chrono::nanoseconds max_gap_;
  std::map<std::string, Observation> peers_;
};

// A gap that is not positive becomes kDefaultMaxGap.
std::unique_ptr<Tracker> NewTracker(std::chrono::nanoseconds max_gap);
// A missing file fails as "does not exist" (IsNotExist).
Result<std::unique_ptr<Tracker>> LoadTracker(const localfs::Path& path,
                                             std::chrono::nanoseconds max_gap,
                                             localfs::FileSystem& fs = localfs::Os());

}  // namespace ekv::repair
