/*
 * Accounts for streams, connections, file descriptors and memory in nested scopes, and refuses a
 * claim that would exceed a limit. Each claim keeps its own usage in a State, and the same amounts
 * are added to every shared scope it belongs to, which ScopeChain works out from the State's
 * fields. A connection starts in the transient scope until SetPeer, a stream until SetProtocol,
 * after which SetService may add more scopes. Changes are checked before anything is added, under
 * the manager's mutex, and Done takes back whatever the claim still holds.
 */
#include "platform/libp2p/host/resources.hpp"

#include <vector>

namespace ekv::libp2p {

// What one claim is and what it holds. The peer, protocol and service fields decide which shared
// scopes it counts in, so they may change only together with the usage moved between those scopes.
struct ResourceScope::State {
  bool stream = false;
  Direction dir = Direction::kInbound;
  bool use_fd = false;
  // Set from the start for a stream; a connection has none until SetPeer.
  std::optional<PeerId> peer;
  std::optional<std::string> protocol, service;
  ResourceLimit limit;
  // The exact amount this claim has added to each scope of its chain, which is what Done and the
  // moves between scopes subtract.
  ResourceUsage used;
  bool done = false;
};

namespace {

// floor(limit * (1 + priority) / 256) without overflow.
uint64_t threshold(uint64_t limit, uint8_t priority) {
  uint64_t p = uint64_t{priority} + 1;
  // Dividing first keeps the product within 64 bits, and the remainder term restores what the
  // division lost. For limit 1000003 and priority 203, p is 204: 3906 * 204 + 67 * 204 / 256 =
  // 796824 + 53 = 796877. Priority 255 gives the whole limit.
  return limit / 256 * p + limit % 256 * p / 256;
}

bool fitsLimit(uint64_t used, uint64_t add, uint64_t limit) {
  // Adding nothing fits even where usage is already above the limit, so a claim is judged only on
  // the resources it asks for. Comparing with limit - add avoids overflow in used + add.
  return add == 0 || (add <= limit && used <= limit - add);
}

// Why `add` does not fit into a scope of `limit` holding `used`, or empty.
const char* refusal(const ResourceLimit& limit, const ResourceUsage& used, const ResourceUsage& add,
                    uint8_t priority) {
  if (!fitsLimit(used.streams_inbound, add.streams_inbound, limit.streams_inbound))
    return "inbound streams";
  if (!fitsLimit(used.streams_outbound, add.streams_outbound, limit.streams_outbound))
    return "outbound streams";
  if (!fitsLimit(used.Streams(), add.Streams(), limit.streams)) return "streams";
  if (!fitsLimit(used.conns_inbound, add.conns_inbound, limit.conns_inbound))
    return "inbound connections";
  if (!fitsLimit(used.conns_outbound, add.conns_outbound, limit.conns_outbound))
    return "outbound connections";
  if (!fitsLimit(used.Conns(), add.Conns(), limit.conns)) return "connections";
  if (!fitsLimit(used.fd, add.fd, limit.fd)) return "file descriptors";
  // Priority scales the memory limit alone; the counts above are held to their full limits.
  if (!fitsLimit(used.memory, add.memory, threshold(limit.memory, priority))) return "memory";
  return nullptr;
}

void addTo(ResourceUsage& u, const ResourceUsage& d) {
  u.streams_inbound += d.streams_inbound;
  u.streams_outbound += d.streams_outbound;
  u.conns_inbound += d.conns_inbound;
  u.conns_outbound += d.conns_outbound;
  u.fd += d.fd;
  u.memory += d.memory;
}

// The counters are unsigned as far as memory goes, so d must not exceed what was added before;
// callers pass a claim's own usage or a part of it.
void takeFrom(ResourceUsage& u, const ResourceUsage& d) {
  u.streams_inbound -= d.streams_inbound;
  u.streams_outbound -= d.streams_outbound;
  u.conns_inbound -= d.conns_inbound;
  u.conns_outbound -= d.conns_outbound;
  u.fd -= d.fd;
  u.memory -= d.memory;
}

// Returns a reference to the map's entry or to the fallback, so both must outlive its use.
template <class M, class K>
const ResourceLimit& limitFor(const M& m, const K& k, const ResourceLimit& fallback) {
  auto it = m.find(k);
  return it == m.end() ? fallback : it->second;
}

}  // namespace

// The scopes a claim counts in, beyond its own; made on first use and
// dropped again once nothing counts in them, so idle peers cost nothing.
class ScopeChain {
 public:
  using Scope = ResourceManager::Scope;
  struct Link {
    const char* name;
    Scope* scope;
  };
  // The pointers lead into the manager's own scopes, so a chain is built and used under one hold
  // of its mutex and not after a prune that may erase them.
  std::vector<Link> links;

  // Lists the shared scopes for the State as it stands, creating those that do not exist yet.
  // Narrower scopes come before system, so a refusal names the peer scope, say, when both are
  // full. A caller that is then refused has to prune what was created.
  static ScopeChain Of(ResourceManager& m, const ResourceScope::State& st) {
    ScopeChain c;
    const auto& l = m.limits_;
    if (st.stream) {
      // A stream without a peer would be dereferencing an empty optional here; OpenStream sets the
      // peer before building a chain.
      c.links.push_back({"peer", &peer(m, *st.peer)});
      if (st.protocol) {
        auto key = ResourceManager::Key(*st.protocol, *st.peer);
        c.links.push_back({"protocol", &get(m.protocol_, *st.protocol,
                                            limitFor(l.protocols, *st.protocol, l.protocol))});
        c.links.push_back(
            {"protocol peer", &get(m.protocol_peer_, key,
                                   limitFor(l.protocols_peer, *st.protocol, l.protocol_peer))});
      } else {
        // Counts here only until a protocol is set, so the transient limit bounds streams still
        // negotiating.
        c.links.push_back({"transient", &m.transient_});
      }
      if (st.service) {
        auto key = ResourceManager::Key(*st.service, *st.peer);
        c.links.push_back({"service", &get(m.service_, *st.service,
                                           limitFor(l.services, *st.service, l.service))});
        c.links.push_back(
            {"service peer",
             &get(m.service_peer_, key, limitFor(l.services_peer, *st.service, l.service_peer))});
      }
    } else if (st.peer) {
      c.links.push_back({"peer", &peer(m, *st.peer)});
    } else {
      c.links.push_back({"transient", &m.transient_});
    }
    c.links.push_back({"system", &m.system_});
    return c;
  }

  static Scope& peer(ResourceManager& m, const PeerId& p) {
    return get(m.peer_, p, limitFor(m.limits_.peers, p, m.limits_.peer));
  }

  template <class M, class K>
  static Scope& get(M& map, const K& key, const ResourceLimit& limit) {
    auto [it, fresh] = map.try_emplace(key);
    // The limit is chosen when the scope is created; later lookups leave it unchanged.
    if (fresh) it->second.limit = limit;
    return it->second;
  }

  // Erases the scopes named by st that hold nothing. Scopes still used by other claims stay, and
  // the system and transient scopes are members that are not erased.
  static void prune(ResourceManager& m, const ResourceScope::State& st) {
    auto drop = [](auto& map, const auto& key) {
      auto it = map.find(key);
      if (it != map.end() && it->second.used.Zero()) map.erase(it);
    };
    if (st.peer) drop(m.peer_, *st.peer);
    if (st.peer && st.protocol) {
      drop(m.protocol_, *st.protocol);
      drop(m.protocol_peer_, ResourceManager::Key(*st.protocol, *st.peer));
    }
    if (st.peer && st.service) {
      drop(m.service_, *st.service);
      drop(m.service_peer_, ResourceManager::Key(*st.service, *st.peer));
    }
  }

  // Fails naming the first scope `add` does not fit into.
  Status Fits(const ResourceUsage& add, uint8_t priority) const {
    for (const auto& l : links)
      if (const char* what = refusal(l.scope->limit, l.scope->used, add, priority))
        return base::Fail(
            ErrResourceLimitExceeded.With(base::Sprintf("%s in %s scope", what, l.name)));
    return base::Ok();
  }
  void Add(const ResourceUsage& d) {
    for (auto& l : links) addTo(l.scope->used, d);
  }
  void Take(const ResourceUsage& d) {
    for (auto& l : links) takeFrom(l.scope->used, d);
  }
};

// The system and transient scopes do not pass through ScopeChain::get, so their limits are set
// here. The shared_ptr owner is what lets the Open methods call shared_from_this.
std::shared_ptr<ResourceManager> ResourceManager::New(ResourceLimits limits) {
  auto m = std::shared_ptr<ResourceManager>(new ResourceManager(std::move(limits)));
  m->system_.limit = m->limits_.system;
  m->transient_.limit = m->limits_.transient;
  return m;
}

Result<ResourceScope> ResourceManager::OpenConnection(Direction dir, bool use_fd) {
  auto st = std::make_shared<ResourceScope::State>();
  st->dir = dir;
  st->use_fd = use_fd;
  st->limit = limits_.conn;
  ResourceUsage add;
  (dir == Direction::kInbound ? add.conns_inbound : add.conns_outbound) = 1;
  add.fd = use_fd ? 1 : 0;
  {
    std::lock_guard lock(mu_);
    auto chain = ScopeChain::Of(*this, *st);
    // The claim's own limit comes first, then the shared scopes; usage is added only after both
    // agree. With no peer the chain is just transient and system, so a refusal leaves no new scope
    // to prune.
    if (const char* what = refusal(st->limit, st->used, add, kReservationPriorityAlways))
      return base::Fail(
          ErrResourceLimitExceeded.With(base::Sprintf("%s in connection scope", what)));
    EKV_CHECK(chain.Fits(add, kReservationPriorityAlways));
    chain.Add(add);
    addTo(st->used, add);
  }
  ResourceScope s;
  s.mgr_ = shared_from_this();
  s.st_ = std::move(st);
  return s;
}

Result<ResourceScope> ResourceManager::OpenStream(const PeerId& peer, Direction dir) {
  auto st = std::make_shared<ResourceScope::State>();
  st->stream = true;
  st->dir = dir;
  st->peer = peer;
  st->limit = limits_.stream;
  ResourceUsage add;
  (dir == Direction::kInbound ? add.streams_inbound : add.streams_outbound) = 1;
  {
    std::lock_guard lock(mu_);
    auto chain = ScopeChain::Of(*this, *st);
    Status ok = chain.Fits(add, kReservationPriorityAlways);
    if (ok && refusal(st->limit, st->used, add, kReservationPriorityAlways))
      ok = base::Fail(ErrResourceLimitExceeded.With("streams in stream scope"));
    if (!ok) {
      // Building the chain may have created an empty scope for this peer, which would otherwise
      // remain after the refusal.
      ScopeChain::prune(*this, *st);
      return base::Fail(ok.error());
    }
    chain.Add(add);
    addTo(st->used, add);
  }
  ResourceScope s;
  s.mgr_ = shared_from_this();
  s.st_ = std::move(st);
  return s;
}

namespace {
// Looks up without creating, so a scope that was pruned or not yet made reads as zero usage.
template <class M, class K>
ResourceUsage usageIn(const M& map, const K& key) {
  auto it = map.find(key);
  return it == map.end() ? ResourceUsage{} : it->second.used;
}
}  // namespace

ResourceUsage ResourceManager::System() const {
  std::lock_guard lock(mu_);
  return system_.used;
}
ResourceUsage ResourceManager::Transient() const {
  std::lock_guard lock(mu_);
  return transient_.used;
}
ResourceUsage ResourceManager::Peer(const PeerId& peer) const {
  std::lock_guard lock(mu_);
  return usageIn(peer_, peer);
}
ResourceUsage ResourceManager::Protocol(const std::string& protocol) const {
  std::lock_guard lock(mu_);
  return usageIn(protocol_, protocol);
}
ResourceUsage ResourceManager::ProtocolPeer(const std::string& protocol, const PeerId& peer) const {
  std::lock_guard lock(mu_);
  return usageIn(protocol_peer_, Key(protocol, peer));
}
ResourceUsage ResourceManager::Service(const std::string& service) const {
  std::lock_guard lock(mu_);
  return usageIn(service_, service);
}
ResourceUsage ResourceManager::ServicePeer(const std::string& service, const PeerId& peer) const {
  std::lock_guard lock(mu_);
  return usageIn(service_peer_, Key(service, peer));
}

// ---- scope ----

ResourceScope& ResourceScope::operator=(ResourceScope&& o) noexcept {
  if (this != &o) {
    // Gives back what this scope held before it takes over the other's claim.
    Done();
    mgr_ = std::move(o.mgr_);
    st_ = std::move(o.st_);
  }
  return *this;
}

Status ResourceScope::SetProtocol(const std::string& protocol) {
  // Without a manager, as after Done or after being moved from by assignment, there is nothing to
  // count and the call succeeds.
  if (!mgr_) return base::Ok();
  std::lock_guard lock(mgr_->mu_);
  if (st_->done) return base::Fail(ErrResourceScopeClosed);
  if (!st_->stream || st_->protocol) return base::Fail(ErrResourceScopeClosed.With("protocol set"));
  // Built while the protocol is still unset, so it includes the transient scope the stream is
  // about to leave.
  auto old_chain = ScopeChain::Of(*mgr_, *st_);
  auto next = *st_;
  next.protocol = protocol;
  // Only the scopes the stream enters are checked; the others it already counts in.
  const auto& l = mgr_->limits_;
  ScopeChain entered;
  entered.links.push_back(
      {"protocol",
       &ScopeChain::get(mgr_->protocol_, protocol, limitFor(l.protocols, protocol, l.protocol))});
  entered.links.push_back(
      {"protocol peer",
       &ScopeChain::get(mgr_->protocol_peer_, ResourceManager::Key(protocol, *st_->peer),
                        limitFor(l.protocols_peer, protocol, l.protocol_peer))});
  // Everything the stream holds has to fit, including memory reserved before the protocol was
  // known. On refusal the stream stays in the transient scope, and pruning uses the copy because
  // st_ does not name the new protocol.
  if (auto ok = entered.Fits(st_->used, kReservationPriorityAlways); !ok) {
    ScopeChain::prune(*mgr_, next);
    return ok;
  }
  // Peer and system are in both chains, so they lose and regain the same amount under the lock.
  // The old chain must be taken before the protocol changes and the new one added after it.
  old_chain.Take(st_->used);
  st_->protocol = protocol;
  ScopeChain::Of(*mgr_, *st_).Add(st_->used);
  return base::Ok();
}

Status ResourceScope::SetService(const std::string& service) {
  if (!mgr_) return base::Ok();
  std::lock_guard lock(mgr_->mu_);
  if (st_->done) return base::Fail(ErrResourceScopeClosed);
  if (!st_->stream || !st_->protocol || st_->service)
    return base::Fail(ErrResourceScopeClosed.With("service needs a protocol and none set"));
  auto next = *st_;
  next.service = service;
  auto key = ResourceManager::Key(service, *st_->peer);
  ScopeChain entered;
  const auto& l = mgr_->limits_;
  entered.links.push_back({"service", &ScopeChain::get(mgr_->service_, service,
                                                       limitFor(l.services, service, l.service))});
  entered.links.push_back(
      {"service peer", &ScopeChain::get(mgr_->service_peer_, key,
                                        limitFor(l.services_peer, service, l.service_peer))});
  if (auto ok = entered.Fits(st_->used, kReservationPriorityAlways); !ok) {
    ScopeChain::prune(*mgr_, next);
    return ok;
  }
  // Unlike SetProtocol, the stream leaves no scope here, so its usage is just added to the two new
  // ones.
  entered.Add(st_->used);
  st_->service = service;
  return base::Ok();
}

Status ResourceScope::SetPeer(const PeerId& peer) {
  if (!mgr_) return base::Ok();
  std::lock_guard lock(mgr_->mu_);
  if (st_->done) return base::Fail(ErrResourceScopeClosed);
  if (st_->stream || st_->peer) return base::Fail(ErrResourceScopeClosed.With("peer set"));
  // Still the transient and system scopes, since no peer is set yet.
  auto old_chain = ScopeChain::Of(*mgr_, *st_);
  auto next = *st_;
  next.peer = peer;
  ScopeChain entered;
  entered.links.push_back({"peer", &ScopeChain::peer(*mgr_, peer)});
  // A refused connection keeps counting as transient until its scope is done; for example, with a
  // limit of one connection per peer, the second stays there.
  if (auto ok = entered.Fits(st_->used, kReservationPriorityAlways); !ok) {
    ScopeChain::prune(*mgr_, next);
    return ok;
  }
  old_chain.Take(st_->used);
  st_->peer = peer;
  ScopeChain::Of(*mgr_, *st_).Add(st_->used);
  return base::Ok();
}

Status ResourceScope::ReserveMemory(uint64_t size, uint8_t priority) {
  if (!mgr_) return base::Ok();
  std::lock_guard lock(mgr_->mu_);
  if (st_->done) return base::Fail(ErrResourceScopeClosed);
  ResourceUsage add;
  add.memory = size;
  // Only memory is asked for, so any refusal here is about memory and the message can say so.
  if (refusal(st_->limit, st_->used, add, priority))
    return base::Fail(ErrResourceLimitExceeded.With(
        base::Sprintf("memory in %s scope", st_->stream ? "stream" : "connection")));
  // The claim already counts in each of these scopes, so none is created here and a refusal needs
  // no prune.
  auto chain = ScopeChain::Of(*mgr_, *st_);
  EKV_CHECK(chain.Fits(add, priority));
  chain.Add(add);
  addTo(st_->used, add);
  return base::Ok();
}

void ResourceScope::ReleaseMemory(uint64_t size) {
  if (!mgr_) return;
  std::lock_guard lock(mgr_->mu_);
  if (st_->done) return;
  ResourceUsage d;
  // Capped at what is held so the counters cannot wrap: releasing 150 with 100 held takes 100,
  // here and in every shared scope.
  d.memory = std::min(size, st_->used.memory);
  ScopeChain::Of(*mgr_, *st_).Take(d);
  takeFrom(st_->used, d);
}

ResourceUsage ResourceScope::Usage() const {
  if (!mgr_) return {};
  std::lock_guard lock(mgr_->mu_);
  return st_->used;
}

void ResourceScope::Done() {
  if (!mgr_) return;
  {
    // The lock has its own block because mgr_.reset() below may destroy the manager, and its mutex
    // must be unlocked by then.
    std::lock_guard lock(mgr_->mu_);
    if (!st_->done) {
      // Take needs the usage before it is cleared, and prune comes after it because only scopes
      // down to zero are erased.
      ScopeChain::Of(*mgr_, *st_).Take(st_->used);
      ScopeChain::prune(*mgr_, *st_);
      st_->used = {};
      st_->done = true;
    }
  }
  // Dropping the manager makes a second Done return at once.
  mgr_.reset();
  st_.reset();
}

}  // namespace ekv::libp2p
