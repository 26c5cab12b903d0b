// The wallet meeting point of a Tor mesh node: its own signed contact, the
// contacts peers hand over, and the loop that keeps onion bridges open to
// the known contacts, rendezvous hints and fixed meeting points.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "p2p/advertisement.hpp"
#include "peercontact/peercontact.hpp"
#include "platform/base/async.hpp"
#include "platform/base/clock.hpp"
#include "platform/crypto/crypto.hpp"

namespace ekv::p2p {

using base::Context;
using base::Result;
using base::Status;
using base::Task;

// What the meeting point needs of the bridge provider (the running
// participant).
class WalletOnionBridges {
 public:
  virtual ~WalletOnionBridges() = default;
  // A loopback "127.0.0.1:PORT" that leads to the peer's onion service.
  virtual Result<std::string> Bridge(const std::string& peer, const std::string& host) = 0;
  virtual void Forget(const std::string& peer) = 0;
};

// A wake-up with room for one pending notice; notify never waits.
class wakeSignal {
 public:
  void notify();
  // What to wait on, or none when a notice was pending (it is taken).
  std::optional<std::shared_ptr<base::CancelSource>> arm();

 private:
  std::mutex mu_;
  bool pending_ = false;
  std::shared_ptr<base::CancelSource> armed_;
};

// The meeting-point state of a node; every time comes from the caller.
class walletContactExchange {
 public:
  // key: the node's 64-byte Ed25519 private key (seed, then public key).
  walletContactExchange(std::vector<peercontact::Record> seeds,
                        std::shared_ptr<peercontact::Book> book, crypto::SecretBytes key,
                        std::string genesis, std::string self_id);

  bool hasBook() const { return book_ != nullptr; }
  const std::string& selfID() const { return self_id_; }
  // Signs the own contact and marks the meeting point running.
  Status start(const std::string& host, SystemTime now);
  void stop();
  bool running() const;
  std::shared_ptr<wakeSignal> refresh() const;

  // Re-signed once the held one is an hour old.
  std::optional<peercontact::Record> own(SystemTime now);
  std::optional<peercontact::Record> contactOf(const std::string& peer, SystemTime now);
  // All or nothing up to the book: a refused batch stores nothing.
  Status receive(const std::string& remote, const std::optional<peercontact::Record>& contact,
                 const std::vector<peercontact::Record>& contacts, SystemTime now);
  void refreshRoutes();
  std::vector<peercontact::Record> sample(const std::string& requester, SystemTime now);
  // The book's routes, then the seeds they do not name.
  std::vector<peercontact::Record> candidates(SystemTime now) const;
  bool isSeed(const std::string& peer) const;
  Result<Bytes> hints(SystemTime now);

 private:
  const std::vector<peercontact::Record> seeds_;
  const std::shared_ptr<peercontact::Book> book_;
  const crypto::SecretBytes key_;
  const std::string genesis_;
  const std::string self_id_;
  mutable std::mutex mu_;  // held across signing, never across a co_await
  std::string hostname_;   // empty: not running
  std::optional<peercontact::Record> self_;
  std::shared_ptr<wakeSignal> refresh_;
};

// What the meeting loop does to its node; the node is the one implementation
// outside tests.
class meetingPeers {
 public:
  virtual ~meetingPeers() = default;
  virtual std::string selfID() = 0;
  virtual std::vector<peercontact::Record> candidates(SystemTime now) = 0;
  virtual bool hasConnection(const std::string& peer) = 0;
  virtual bool renew(const std::string& peer, SystemTime now) = 0;
  virtual void forget(const std::string& peer) = 0;
  // Dials through the bridge and exchanges once; the outcome is not used.
  virtual Task<void> attempt(Context ctx, std::string peer, std::string local) = 0;
  // Runs an attempt in the node's task group; false once that has closed.
  virtual bool spawn(Task<void> task) = 0;
};

struct meetingTiming {
  std::chrono::milliseconds tick{4000};
  std::chrono::seconds retry{8};
  size_t per_pass = 3;
  size_t in_flight = 3;
};

// Runs until ctx ends, then waits for its attempts and forgets its bridges.
Task<void> meetingLoop(Context ctx, std::shared_ptr<meetingPeers> node,
                       std::shared_ptr<WalletOnionBridges> bridges,
                       std::shared_ptr<wakeSignal> refresh, const base::Clock& clock,
                       meetingTiming timing = {});

}  // namespace ekv::p2p
