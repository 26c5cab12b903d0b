// The owner-side replica checker: probes every holder of one stored file's
// pieces, records who answered, and brings each piece back to its copies by
// replacing holders offline for 48 hours and filling missing copies from a
// holder that answered, without any validator's help.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/node.hpp"
#include "platform/base/async.hpp"
#include "platform/base/bytes.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "repair/tracker.hpp"

namespace ekv::repair {

using base::Context;
using base::Task;

inline const base::Sentinel ErrNeedsTrackerAndTransport{"repair requires tracker and transport"};
inline const base::Sentinel ErrTooManyPlacements{"too many placements"};
inline const base::Sentinel ErrInvalidPlacement{"invalid shard placement"};
inline const base::Sentinel ErrInvalidReplica{"invalid or duplicate replica"};
inline const base::Sentinel ErrTooManyHolders{"too many holders"};
inline const base::Sentinel ErrWrongSourceHash{"repair source returned wrong ciphertext hash"};
inline const base::Sentinel ErrAcknowledgementMismatch{"repair acknowledgement identity mismatch"};

// The texts of Report::Problems, each followed by the piece's hash.
inline constexpr std::string_view kNoOnlineCopy = "no observed-online surviving copy for ";
inline constexpr std::string_view kCopyUnavailable = "surviving copy unavailable for ";
inline constexpr std::string_view kTooFewHosts = "insufficient authorized replacement hosts for ";

inline constexpr size_t kMaxPlacements = 100'000;
inline constexpr size_t kMaxHolders = 10'000;
inline constexpr int64_t kMaxCopies = 4;
inline constexpr std::chrono::nanoseconds kDefaultProbeTimeout = std::chrono::seconds(3);

// One stored piece and its holders, as the stored-file record keeps it.
struct Placement {
  std::string Hash;  // SHA-256 of the piece, 64 lowercase hexadecimal digits
  int64_t Copies = 0;
  std::vector<p2p::Replica> Replicas;
  template <class V>
  void Fields(V& v) {
    v("hash", Hash);
    v("copies", Copies);
    v("replicas", Replicas);
  }
  friend bool operator==(const Placement&, const Placement&) = default;
};

struct Report {
  int64_t Probed = 0;
  std::vector<std::string> Offline;  // in probing order
  int64_t Repaired = 0;
  std::vector<std::string> Unrepaired;  // piece hashes
  std::vector<std::string> Problems;    // one per entry of Unrepaired
};

// What Check needs of the network.
class Transport {
 public:
  virtual ~Transport() = default;
  // Peers that may take a new copy, in the order they should be tried.
  virtual Task<base::Result<std::vector<p2p::Replica>>> Discover(Context ctx) = 0;
  // The piece from one of the holders.
  virtual Task<base::Result<base::Bytes>> Fetch(Context ctx, std::string hash,
                                                std::vector<p2p::Replica> holders) = 0;
  // Succeeds when the peer answers a liveness probe.
  virtual Task<base::Status> Probe(Context ctx, std::string peer) = 0;
  // Stores the piece on the peer; the holder that acknowledged it.
  virtual Task<base::Result<p2p::Replica>> Put(Context ctx, std::string peer, base::Bytes data) = 0;
  // Makes the holders' addresses known before they are dialled.
  virtual base::Status Remember(const std::vector<p2p::Replica>& holders) = 0;
};

// Check's outcome. On a failure after the placements were validated, the
// placements and the report so far come with it.
struct Checked {
  std::vector<Placement> Placements;
  repair::Report Report;
  base::Status Err;
};

class Manager {
 public:
  // A probe timeout that is not positive becomes kDefaultProbeTimeout.
  explicit Manager(Tracker* tracker, std::chrono::nanoseconds probe_timeout = kDefaultProbeTimeout)
      : tracker_(tracker),
        probe_timeout_(probe_timeout > std::chrono::nanoseconds::zero() ? probe_timeout
                                                                        : kDefaultProbeTimeout) {}

  // Probes one after the other and repairs piece by piece, in the caller's
  // task; the placements returned are new lists.
  Task<Checked> Check(Context ctx, Transport* transport, std::vector<Placement> placements,
                      TimePoint now) const;

 private:
  Tracker* tracker_;
  std::chrono::nanoseconds probe_timeout_;
};

}  // namespace ekv::repair
