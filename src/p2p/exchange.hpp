// The signed peer exchange: the peer table with its limits and rate budgets,
// the node's own advertisement, both sides of the exchange protocol, and the
// discovery rounds and peer queries built on them. PeerExchange is what the
// node calls.
#pragma once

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
#include "p2p/relay_paths.hpp"
#include "peercontact/peercontact.hpp"
#include "platform/libp2p/host/host.hpp"

namespace ekv::p2p {

using base::Context;
using base::Status;
using base::Task;
using libp2p::PeerId;

class Node;

// A peer known from the table, with a copy of its advertised transport
// addresses (possibly none).
struct Candidate {
  PeerId ID;
  std::vector<Multiaddr> Addrs;
};

class PeerExchange {
 public:
  virtual ~PeerExchange() = default;
  // One exchange with a peer that ignores the per-peer waiting time.
  virtual Task<Status> ExchangeNow(Context ctx, PeerId peer) = 0;
  // Success once the peer is connected or has an authenticated discovery address.
  virtual Task<Status> Resolve(Context ctx, PeerId peer) = 0;
  // Handles one admitted inbound stream of either exchange protocol.
  virtual Task<void> Serve(std::shared_ptr<libp2p::Stream> s) = 0;
  // Runs until ctx ends.
  virtual Task<void> Advertise(Context ctx) = 0;
  virtual Task<Status> Publish(Context ctx) = 0;
  virtual std::vector<Candidate> KnownStorageProviders() = 0;
  virtual Task<Result<std::vector<Candidate>>> Discover(Context ctx) = 0;
  virtual Task<Result<std::vector<Candidate>>> DiscoverContacts(Context ctx) = 0;
  // Copies of the peer table's advertisements; none without a table.
  virtual std::vector<advertisement> Advertisements() { return {}; }
};

// What the exchange needs of the wallet meeting point; a node without one
// carries no contacts.
class WalletContacts {
 public:
  virtual ~WalletContacts() = default;
  virtual Status receiveContacts(const PeerId& peer, const std::optional<peercontact::Record>& own,
                                 const std::vector<peercontact::Record>& sample) = 0;
  virtual std::optional<peercontact::Record> ownWalletContact() = 0;
  virtual std::vector<peercontact::Record> contactSample(const PeerId& peer) = 0;
  virtual bool HasWalletOnionConnection(const std::string& peer) = 0;
  virtual bool WalletOnionContact(const std::string& peer) = 0;
  virtual void refreshWalletRoutes() = 0;
};

// Fixed-window counter: at most `limit` units per 60 s.
struct minuteBudget {
  SystemTime start{};
  int64_t used = 0;
  bool take(SystemTime now, int64_t limit);
};

// Tokens of a fixed number of places; a waiter parks until one is given back.
class tokenQueue {
 public:
  explicit tokenQueue(size_t places) : free_(places) {}
  bool tryTake();
  // A token, or the failure of whichever context ends first (`first` wins a tie).
  Task<Status> take(Context first, Context second);
  void give();

 private:
  std::mutex mu_;
  size_t free_;
  std::deque<std::shared_ptr<base::CancelSource>> waiters_;
};

// Gives a taken token back when the scope ends.
struct giveBack {
  tokenQueue& q;
  ~giveBack() { q.give(); }
};

struct exchangeRequest {
  uint8_t Version = 0;
  std::string Network;
  std::string GenesisHash;
  Bytes Nonce;
  advertisement Self;
  std::optional<peercontact::Record> Contact;
  template <class V>
  void Fields(V& v) {
    v("version", Version);
    v("network", Network);
    v("genesis_hash", GenesisHash);
    v("nonce", Nonce);
    v("self", Self);
    v("wallet_contact", Contact, json::kOmitEmpty);
  }
};

struct exchangeResponse {
  uint8_t Version = 0;
  Bytes Nonce;
  advertisement Self;
  std::optional<std::vector<advertisement>> Peers;  // [] when there are none
  std::optional<peercontact::Record> Contact;
  std::vector<peercontact::Record> Contacts;
  template <class V>
  void Fields(V& v) {
    v("version", Version);
    v("nonce", Nonce);
    v("self", Self);
    v("peers", Peers);
    v("wallet_contact", Contact, json::kOmitEmpty);
    v("wallet_contacts", Contacts, json::kOmitEmpty);
  }
};

// What the exchange knows of its node besides the host.
struct exchangeSettings {
  std::string network;
  std::string genesis;
  bool allow_private = false;
  bool storage = false;            // the node has a vault
  bool has_book = false;           // the wallet-contacts protocol is offered
  bool participant = false;        // a Tor mesh node reached through onion bridges
  std::vector<std::string> seeds;  // base58 peer IDs of the mesh meeting points
  std::function<std::vector<std::string>()> addresses;  // the node's own dialable addresses
  std::shared_ptr<WalletContacts> wallet;               // none: no contacts travel
  std::shared_ptr<const relayPaths> routes;             // relay-only mode: the routes that count
};

// Shuffles in place with the secure random source; when it fails the rest
// keeps its order.
void shuffledIDs(std::vector<PeerId>& ids);

class peerExchange final : public PeerExchange {
 public:
  static constexpr size_t kMaxRecords = 128;
  static constexpr size_t kMaxPerGroup = 4;
  static constexpr size_t kMaxBatch = 9;
  static constexpr size_t kMaxResponsePeers = 8;
  static constexpr int64_t kRequestBudget = 64;
  static constexpr int64_t kDialBudget = 8;

  // node may be null for a table without a network (it then only judges,
  // stores and signs).
  peerExchange(Node* node, libp2p::KeyPair key, exchangeSettings s);

  Task<Status> ExchangeNow(Context ctx, PeerId peer) override {
    return exchange(std::move(ctx), std::move(peer), true);
  }
  Task<Status> Resolve(Context ctx, PeerId peer) override {
    return resolve(std::move(ctx), std::move(peer));
  }
  Task<void> Serve(std::shared_ptr<libp2p::Stream> s) override { return handle(std::move(s)); }
  Task<void> Advertise(Context ctx) override { return advertiseLoop(std::move(ctx)); }
  Task<Status> Publish(Context ctx) override;
  std::vector<Candidate> KnownStorageProviders() override { return candidates(true); }
  Task<Result<std::vector<Candidate>>> Discover(Context ctx) override;
  Task<Result<std::vector<Candidate>>> DiscoverContacts(Context ctx) override;

  const std::string& protocol() const { return protocol_; }
  std::string walletProtocol() const { return protocol_ + "/wallet-contacts/1"; }

  Result<advertisement> selfAdvertisement(SystemTime now);
  Status accept(const std::vector<advertisement>& batch, SystemTime now);
  std::vector<advertisement> responsePeers(const PeerId& requester, SystemTime now);
  bool admitRequest(const PeerId& peer, SystemTime now);
  Task<void> handle(std::shared_ptr<libp2p::Stream> s);
  Task<Status> exchange(Context ctx, PeerId peer, bool ignore_pause);

  Task<Status> refreshRound(Context ctx, bool wait);
  std::vector<Candidate> candidates(bool storage_only);
  std::vector<advertisement> Advertisements() override;
  Task<Status> resolve(Context ctx, PeerId peer);
  Task<void> advertiseLoop(Context ctx);

  // What tests and diagnostics read.
  struct usage {
    int64_t served = 0, started = 0, dialled = 0;  // units of the current windows
    size_t records = 0;
  };
  usage budgets() const;
  std::optional<advertisement> entry(const PeerId& peer) const;

 private:
  void pruneLocked(SystemTime now);
  bool reachable(const PeerId& peer);
  Task<Status> exchangeWithSlot(Context ctx, PeerId peer, bool ignore_pause);
  Task<Status> talk(Context ctx, PeerId peer, libp2p::Stream& s);
  Task<bool> serve(std::shared_ptr<libp2p::Stream> s);
  Context nodeCtx() const;
  bool connected(const PeerId& peer) const;

  Node* node_;
  libp2p::KeyPair key_;
  exchangeSettings set_;
  std::string protocol_;

  mutable std::mutex mu_;  // never held across a co_await, validation or address collection
  advertisement self_;
  std::map<PeerId, peerRecord> records_;
  std::map<PeerId, SystemTime> next_incoming_;
  std::map<PeerId, SystemTime> next_outgoing_;
  std::set<PeerId> active_;
  minuteBudget inbound_, outbound_, dials_;
  SystemTime last_refresh_{};
  tokenQueue round_{1};
  tokenQueue slots_{2};
};

}  // namespace ekv::p2p
