// Which hosts an upload may use: online peers that prove the wallet they pay
// out to and report free vault slots, probed a few at a time, then handed to
// the placement planners. Beside it the memory of how fast each host took
// pieces lately, which orders the candidates of puzzle uploads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ledger/genesis.hpp"
#include "p2p/node.hpp"
#include "platform/base/async.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "policy/placement.hpp"
#include "rewards/lease.hpp"

namespace ekv::chainnet {
class Service;
}

namespace ekv::app {

class Service;

inline constexpr size_t kMaxHostSamples = 128;
inline constexpr std::chrono::seconds kHostSampleLife{600};
inline constexpr std::chrono::seconds kFailedHostCost{60};
inline constexpr std::chrono::seconds kUnknownHostCost{1};
inline constexpr int kProbesAtOnce = 6;
inline constexpr size_t kMaxProbedHosts = 24;
inline constexpr size_t kMaxUploadCandidates = 10;
inline constexpr std::chrono::seconds kMeshDiscoveryWait{45};
inline constexpr std::chrono::seconds kRelayDiscoveryWait{12};

inline const base::Sentinel ErrRemoteReplicaWait{
    "waiting for a remote ledger replica; no payment was submitted"};
inline const base::Sentinel ErrNoVerifiedHost{
    "no verified storage host with enough free space responded in time; no payment was "
    "submitted"};
inline const base::Sentinel ErrNoRelayPath{
    "no available relay path; select Relay only or Auto on three connected computers, no "
    "payment submitted"};
inline constexpr std::string_view kLookingForHosts =
    "Looking for online storage with enough free space. No payment has been submitted.";

// One host that may take pieces: its peer ID, the wallet its signed binding
// names, and its free 4 MiB vault slots.
struct StorageCandidate {
  std::string peer_id;
  std::string address;
  uint64_t slots = 0;
  friend bool operator==(const StorageCandidate&, const StorageCandidate&) = default;
};

// How long each host took for a piece lately, per route; in memory only.
class HostPerformance {
 public:
  explicit HostPerformance(const base::Clock& clock = base::SystemClock::Instance())
      : clock_(clock) {}
  HostPerformance(const HostPerformance&) = delete;
  HostPerformance& operator=(const HostPerformance&) = delete;

  // Called by the piece senders' tasks, concurrently with rank.
  void note(std::string_view route, std::string_view peer, int64_t bytes, const base::Status& err,
            const p2p::ShardTiming& timing);
  // Fastest first; a host without a sample of the last 600 s counts as 1 s.
  void rank(std::string_view route, std::vector<std::string>& peers) const;
  // The sample's cost, for tests and the monitor.
  std::optional<std::chrono::nanoseconds> cost(std::string_view route, std::string_view peer) const;
  size_t size() const;

 private:
  struct Sample {
    base::TimePoint at;
    std::chrono::nanoseconds cost{0};
  };
  const base::Clock& clock_;
  mutable std::mutex mu_;
  std::map<std::string, Sample, std::less<>> seen_;
};

// What one probe gives: an empty candidate when the peer does not qualify.
using ProbeFunc = std::function<base::Task<StorageCandidate>(base::Context, std::string)>;
// More peer IDs, asked once.
using RefreshFunc = std::function<base::Task<std::vector<std::string>>(base::Context)>;

// The waits of host selection; tests shorten them.
struct HostTimings {
  std::chrono::nanoseconds probe = std::chrono::seconds{8};  // each probe
  std::chrono::nanoseconds settle =
      std::chrono::milliseconds{100};  // plain uploads, once 4x the slots are offered
  std::chrono::nanoseconds enough = std::chrono::seconds{2};    // once the slots are offered
  std::chrono::nanoseconds discover = std::chrono::seconds{8};  // a refresh's discovery round
  std::chrono::nanoseconds retry = std::chrono::seconds{2};     // between planning attempts
  std::chrono::nanoseconds sync_retry =
      std::chrono::seconds{1};  // between ledger syncs while waiting
};

// Probes at most 24 of `order` (then the refresh's IDs first), 6 at a time,
// and returns at most 10 candidates, most slots first, one per wallet. Every
// probe and the refresh have ended when it returns.
base::Task<base::Result<std::vector<StorageCandidate>>> probeUploadPoolMode(
    base::Context ctx, int64_t pieces, std::string own_address, std::vector<std::string> order,
    RefreshFunc refresh, ProbeFunc probe, bool puzzle, HostTimings timings = {});

// What host selection asks of the node and the chain service.
class UploadHostNetwork {
 public:
  virtual ~UploadHostNetwork() = default;
  virtual std::string SelfID() = 0;
  // Storage hosts from the peer exchange, in random order, without traffic.
  virtual std::vector<std::string> KnownStorageProviders() = 0;
  virtual bool Connected(const std::string& peer) = 0;
  virtual size_t ConnectedPeers() = 0;
  virtual base::Task<base::Status> Discover(base::Context ctx) = 0;
  // The wallet address of the peer's signed binding.
  virtual base::Task<base::Result<std::string>> WalletAddress(base::Context ctx,
                                                              std::string peer) = 0;
  virtual base::Task<base::Result<uint64_t>> FreeSlots(base::Context ctx, std::string peer) = 0;
  virtual base::Task<base::Status> ProbeFileRelay(base::Context ctx, std::string peer) = 0;
  // One ledger sync with the configured authority.
  virtual base::Task<base::Status> Sync(base::Context ctx) = 0;
};

// The running node's network for host selection.
std::shared_ptr<UploadHostNetwork> NodeHostNetwork(std::shared_ptr<p2p::Node> node,
                                                   std::shared_ptr<chainnet::Service> rpc,
                                                   std::string authority);

// One upload's host selection: the route it travels, whether it is a
// puzzle upload, and the wallet that may not host its own pieces.
struct HostSelection {
  UploadHostNetwork* net = nullptr;
  HostPerformance* history = nullptr;
  std::string route = "tor";
  bool puzzle = false;
  std::string own_address;
  std::function<void(std::string_view)> log;
  HostTimings timings;
};

// A puzzle upload on a public test network or on the Tor mesh.
bool usePuzzle(bool public_testnet, std::string_view transport);
// 45 s on the Tor mesh, else none.
std::chrono::nanoseconds uploadDiscoveryWait(std::string_view transport);
// The wait planning runs under: on "relay" at most 12 s.
std::chrono::nanoseconds hostWait(std::chrono::nanoseconds wait, std::string_view route);

// Without a wait one sync; with one, syncs while peers are connected until one
// succeeds or the wait ends.
base::Task<base::Status> syncBeforeUpload(const HostSelection& sel, base::Context ctx,
                                          std::chrono::nanoseconds wait);
base::Task<base::Result<std::vector<StorageCandidate>>> liveUploadHosts(const HostSelection& sel,
                                                                        base::Context ctx,
                                                                        int64_t pieces,
                                                                        bool retrying);

struct UploadHosts {
  std::vector<StorageCandidate> candidates;
  policy::Layout placement;  // per piece, indexes into candidates
};
// Probes and plans until a placement fits or the wait ends; without a wait
// the first failure is the answer.
base::Task<base::Result<UploadHosts>> planUploadHosts(const HostSelection& sel, base::Context ctx,
                                                      int64_t pieces,
                                                      std::chrono::nanoseconds wait);

// The standby host of a new lease on the three-seat lab mesh, at most one:
// when the whole lease lies on one seed other than this node and this node
// is another, the third seed. seeds are the network's onion seeds' peer IDs,
// self this node's peer ID; signer says a test-kit signer is held.
std::vector<std::string> standbyPeersFor(const ledger::Config& profile,
                                         const std::vector<std::string>& seeds,
                                         const std::string& self, bool signer,
                                         const rewards::Lease& lease);
// The same for the running node.
std::vector<std::string> committeeStandbyPeers(Service& s, const rewards::Lease& lease);

}  // namespace ekv::app
