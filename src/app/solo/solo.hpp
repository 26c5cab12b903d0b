// The test start and the solo storage reward of a test-kit network: the test
// starter's node advances the network alone while the test start is open,
// and a node alone on a network with shared test capacity records one
// capacity observation per slot. Both run beside the wallet meeting point.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/meeting/meeting.hpp"
#include "platform/base/async.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"

namespace ekv::app {

class Service;

inline constexpr std::chrono::seconds kTestStartEvery{5};
inline constexpr std::chrono::seconds kTestStartTimeout{30};
inline constexpr std::chrono::seconds kSoloEvery{2};
inline constexpr std::chrono::seconds kSoloProbeTimeout{20};
inline constexpr int64_t kSoloMinimumCapacity = 5'000'000'000;

inline constexpr std::string_view kTestStartPrefix = "Test network startup: ";
inline constexpr std::string_view kTestOnlineLine =
    "Test wallet online. The second activation switches permanently to committee settlement.";
inline constexpr std::string_view kSoloCapacityLine =
    "Solo reward paused: check the reserved storage and disk limit.";
inline constexpr std::string_view kSoloPausedPrefix = "Solo storage reward paused: ";

// Whether the node's own onion service answered.
using OwnServiceProbe = std::function<base::Task<bool>(base::Context)>;

// What the two loops ask of the running node: its chain service, ledger,
// network node and vault. Called from one task; the blocking ones off the
// I/O threads.
class SoloNode {
 public:
  virtual ~SoloNode() = default;
  using RouteCheck = std::function<bool(base::Context)>;
  using VaultSize = std::function<int64_t()>;

  virtual bool StarterOpen() = 0;
  virtual base::Task<base::Status> AdvanceTestStart(base::Context ctx, RouteCheck route,
                                                    VaultSize vault) = 0;
  virtual size_t Peers() = 0;
  virtual bool SharedCapacityEnabled() = 0;
  virtual bool WelcomeClaimed(const std::string& address) = 0;
  virtual std::string WalletAddress() = 0;
  // Blocking: writes the solo journal.
  virtual base::Status RecordSoloSlot() = 0;
  virtual int64_t VaultCapacity() = 0;
  // Blocking: the volume's allocation limit for a vault of capacity bytes.
  virtual base::Result<int64_t> AllocationLimit(int64_t capacity) = 0;
};

// The running node's components; null when it is not running.
std::shared_ptr<SoloNode> nodeSolo(Service& s);

// Reserved capacity test: the allocation limit (0 when it fails), in whole
// decimal gigabytes, covers capacity, which is at least minimum. Blocking.
bool reservedCapacityOK(SoloNode& n, int64_t capacity, int64_t minimum);

struct SoloDuties {
  std::shared_ptr<SoloNode> node;
  // How long a wait goes before the clock is read again.
  std::chrono::milliseconds recheck{1'000};
};

// Returns when the test start closes or ctx ends; startOnline is false after.
base::Task<void> runTestStart(Service& s, base::Context ctx, OwnServiceProbe probe,
                              SoloDuties duties);
// Returns when ctx ends; at once without a probe or a test-kit signer.
base::Task<void> runSoloRewards(Service& s, base::Context ctx, OwnServiceProbe probe,
                                SoloDuties duties);
// The test start on the test starter's node while it is open, then the solo
// rewards on economy versions 2 and 3.
base::Task<void> startAndRewards(Service& s, base::Context ctx, OwnServiceProbe probe,
                                 SoloDuties duties);

// The meeting point's start-and-rewards hook over the running node.
RunBeside startAndRewardsBeside(Service& s);

}  // namespace ekv::app
