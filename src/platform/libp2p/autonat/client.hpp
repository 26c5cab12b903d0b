// The AutoNAT client: asks peers to dial this host back and concludes from
// their answers whether it is reachable from outside.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "platform/base/clock.hpp"
#include "platform/libp2p/autonat/message.hpp"
#include "platform/libp2p/host/host.hpp"

namespace ekv::libp2p::autonat {

// The server tried every address and reached none: evidence of a NAT.
inline const base::Sentinel ErrDialError{"autonat: dial back failed"};
// The server would not try (its limits, our addresses): no evidence.
inline const base::Sentinel ErrDialRefused{"autonat: dial back refused"};
// Anything else the server answered, or an answer that made no sense.
inline const base::Sentinel ErrBadAnswer{"autonat: bad answer"};

enum class Reachability { kUnknown, kPublic, kPrivate };
const char* Name(Reachability r);

// Folds observations into a status that one odd answer does not flip: a
// public observation wins at once; private and unknown ones must first use
// up the confidence the current status has gathered.
class NatStatus {
 public:
  static constexpr int kMaxConfidence = 3;
  // True when the status changed.
  bool Record(Reachability observed);
  Reachability Current() const { return status_; }
  int Confidence() const { return confidence_; }

 private:
  Reachability status_ = Reachability::kUnknown;
  int confidence_ = 0;
};

struct ClientConfig {
  // The addresses to have dialled; empty: the host's interface addresses,
  // and the addresses peers observe it at with its listening ports.
  std::function<std::vector<Multiaddr>()> addrs;
  std::chrono::seconds stream_timeout{60};
  // Between rounds while the status is unsure, and once it is settled.
  std::chrono::milliseconds retry_interval{std::chrono::seconds(90)};
  std::chrono::milliseconds refresh_interval{std::chrono::minutes(15)};
  // A server asked once is not asked again for this long.
  std::chrono::seconds server_rest{15 * 60};
  const base::Clock* clock = &base::SystemClock::Instance();
  // Hears of each change of status; runs on an I/O thread, must not block.
  std::function<void(Reachability)> on_change;
};

class Client {
 public:
  Client(std::shared_ptr<Host> host, ClientConfig cfg = {});

  // One dial-back: the address the server reached; ErrDialError,
  // ErrDialRefused or ErrBadAnswer as the server answered; the stream's own
  // failure otherwise.
  Task<Result<Multiaddr>> DialBack(PeerId server, Context ctx);
  // A dial-back whose outcome is recorded; the observation it gave.
  Task<Reachability> Probe(PeerId server, Context ctx);

  Reachability Current() const;
  int Confidence() const;

  // Probes connected peers that offer the service, one per round, until
  // ctx ends. Start it in the owner's task group.
  Task<void> Run(Context ctx);

 private:
  std::vector<Multiaddr> ownAddrs() const;
  std::optional<PeerId> pickServer();
  void record(Reachability r);

  std::shared_ptr<Host> host_;
  ClientConfig cfg_;
  mutable std::mutex mu_;
  NatStatus status_;
  std::map<PeerId, base::TimePoint> asked_;
};

}  // namespace ekv::libp2p::autonat
