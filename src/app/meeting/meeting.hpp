// The wallet meeting point: the node's own onion service, through which
// other wallets reach its wallet contacts and it dials the ones it knows,
// kept alive while the node runs and restarted 15 s after an interruption.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "onion/tor.hpp"
#include "p2p/node.hpp"
#include "platform/base/async.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"

namespace ekv::onion {
class Participant;
}

namespace ekv::app {

class Service;

inline constexpr std::chrono::seconds kMeetingRestart{15};
inline constexpr std::string_view kMeetingUnavailableLine = "Wallet meeting point unavailable.";
inline constexpr std::string_view kMeetingInterruptedLine =
    "Wallet meeting point interrupted. Retrying through Tor.";

// The running participant as the meeting point's bridge provider.
class ParticipantBridges final : public p2p::WalletOnionBridges {
 public:
  explicit ParticipantBridges(std::shared_ptr<onion::Participant> p) : p_(std::move(p)) {}
  base::Result<std::string> Bridge(const std::string& peer, const std::string& host) override;
  void Forget(const std::string& peer) override;

 private:
  std::shared_ptr<onion::Participant> p_;
};

// One started participant as a run of the meeting point uses it.
class MeetingParticipant {
 public:
  virtual ~MeetingParticipant() = default;
  virtual const std::string& Hostname() const = 0;
  // Completes once its tor has ended (or it was closed).
  virtual base::Task<void> Done() = 0;
  virtual base::Task<void> Close() = 0;
  virtual std::shared_ptr<p2p::WalletOnionBridges> Bridges() = 0;
  // Whether its own onion service answers through tor.
  virtual base::Task<bool> ProbeOwnService(base::Context ctx) = 0;
  // The running participant itself, for the monitor client; none in tests.
  virtual std::shared_ptr<onion::Participant> Onion() { return nullptr; }
};

using RunBeside =
    std::function<base::Task<void>(base::Context, std::shared_ptr<MeetingParticipant>)>;

// What the meeting point runs on.
struct MeetingPoint {
  // The loopback address the onion service forwards to, or why there is none.
  std::function<base::Result<std::string>()> target;
  std::function<base::Task<base::Result<std::shared_ptr<MeetingParticipant>>>(
      base::Context, std::string folder, std::string target)>
      start;
  // The wallet-contact exchange; returns when the run ends.
  std::function<base::Task<base::Status>(base::Context, std::string host,
                                         std::shared_ptr<p2p::WalletOnionBridges>)>
      exchange;
  // Beside the exchange: the test start and solo rewards (only with a
  // test-kit signer on a network with a test starter) and the monitor link.
  // Unset: nothing runs there.
  RunBeside start_and_rewards;
  RunBeside monitor;
  std::chrono::milliseconds recheck{1'000};
};

// The Tor folder: the service directory, or its "test-starter" when the
// test-kit signer is the network's test starter.
std::string meshTorDirectory(Service& s);

// Removes the per-run folders ("session-...") that a killed tor left in the
// participant's folder under folder; call only while no tor runs there.
void removeParticipantRuns(const std::string& folder);

// The running node's own meeting point; tor started with settings.
MeetingPoint nodeMeetingPoint(std::shared_ptr<p2p::Node> node, onion::TorSettings settings = {});

// Runs until ctx ends; returns at once, after one line, when the node has no
// meeting-point target.
base::Task<void> participantRendezvous(Service& s, base::Context ctx, MeetingPoint point);

}  // namespace ekv::app
