/*
 * Answers AutoNAT dial requests by connecting back to the asker. The stream handler that Start
 * installs reads one message, hands it to Answer together with the identity and address taken from
 * the connection, and writes the reply. Answer checks the request, builds the list of addresses,
 * takes a slot from the throttle and only then dials. The host is held weakly, so code that needs
 * it later has to lock it first.
 */
#include "platform/libp2p/autonat/service.hpp"

#include <algorithm>
#include <set>
#include <string>

namespace ekv::libp2p::autonat {

// A refused call adds to no counter. With peer_max at 3, the fourth call for a peer in one window
// returns false. The lock makes the check and the three increments one step for concurrent
// callers.
bool Throttle::Take(const PeerId& peer, const Bytes& from) {
  std::lock_guard lock(mu_);
  auto now = cfg_.clock->Now();
  // A clock that was set back opens a new window too; otherwise the old counts would stand until
  // time passed the old start again.
  if (now - window_start_ >= cfg_.window || now < window_start_) {
    window_start_ = now;
    total_ = 0;
    per_peer_.clear();
    per_addr_.clear();
  }
  auto mine = per_peer_.find(peer);
  const std::string addr(from.begin(), from.end());
  auto theirs = per_addr_.find(addr);
  if ((mine != per_peer_.end() && mine->second >= cfg_.peer_max) ||
      (theirs != per_addr_.end() && theirs->second >= cfg_.addr_max) || total_ >= cfg_.global_max)
    return false;
  ++per_peer_[peer];
  ++per_addr_[addr];
  ++total_;
  return true;
}

std::shared_ptr<Service> Service::Start(const std::shared_ptr<Host>& host, ServiceConfig cfg) {
  auto svc = std::shared_ptr<Service>(new Service(host, cfg));
  // The handler holds a weak pointer, so the host does not keep the service alive. Once its owners
  // drop it, serve resets new streams.
  std::weak_ptr<Service> weak = svc;
  host->SetStreamHandler(std::string(kProtocol),
                         [weak](std::shared_ptr<Stream> s) { return serve(weak, std::move(s)); });
  return svc;
}

void Service::Stop() {
  if (auto h = host_.lock()) h->RemoveStreamHandler(std::string(kProtocol));
}

Task<void> Service::serve(std::weak_ptr<Service> weak, std::shared_ptr<Stream> s) {
  // Holding self to the end of the coroutine keeps the configuration and throttle alive across the
  // suspensions below.
  auto self = weak.lock();
  if (!self) {
    s->Reset();
    co_return;
  }
  s->SetDeadline(std::chrono::steady_clock::now() + self->cfg_.stream_timeout);
  auto raw = co_await ReadDelimited(*s, kMaxMessage);
  if (!raw) {
    s->Reset();
    co_return;
  }
  auto req = Decode(*raw);
  // An absent type compares unequal to kDial, so it ends in a reset as well.
  if (!req || req->type != static_cast<uint32_t>(MessageType::kDial)) {
    s->Reset();
    co_return;
  }
  const auto& conn = s->Conn();
  Message answer =
      co_await self->Answer(conn->RemotePeer(), conn->RemoteAddr(), conn->Limited(), *req);
  if (co_await WriteDelimited(*s, Encode(answer)))
    co_await s->Close();
  else
    s->Reset();
}

bool Service::dialable(const Multiaddr& a) const {
  if (cfg_.allow_private) return true;
  return IsPublicAddr(a) && !IsLoopbackAddr(a);
}

std::vector<Multiaddr> Service::candidates(const Multiaddr& observed, const PeerInfo& info) const {
  std::vector<Multiaddr> out;
  // Keyed by the bytes as text: a set of byte vectors draws a false -Wstringop-overread
  // from g++ 12 at -O3 in its comparison.
  std::set<std::string> seen;
  const auto& obs = observed.Components();
  if (obs.empty()) return out;
  const Component& ip = obs[0];
  std::vector<Multiaddr> own;
  if (auto h = host_.lock()) own = h->InterfaceListenAddrs();
  auto add = [&](Multiaddr a) {
    a = a.WithoutTrailingPeer();
    // Only what this host's one transport can dial: an IP and a TCP port.
    if (a.Components().size() != 2 || !a.TcpEndpoint()) return;
    // The host's own listen addresses are left out, so that it does not dial itself.
    if (!dialable(a) || std::find(own.begin(), own.end(), a) != own.end()) return;
    const Bytes key = a.ToBytes();
    if (seen.emplace(key.begin(), key.end()).second) out.push_back(std::move(a));
  };
  for (const auto& raw : info.addrs) {
    // One place stays free for the observed address: with max_addrs at 16 the loop stops at 15.
    // Rejected and duplicate entries take no place.
    if (out.size() >= cfg_.max_addrs - 1) break;
    auto a = Multiaddr::FromBytes(raw);
    if (!a || a->Components().empty()) continue;
    auto parts = a->Components();
    // Another IP would let the asker aim the service at a third party: keep
    // the port, use the IP the asker was seen at.
    parts[0] = ip;
    add(Multiaddr::FromComponents(std::move(parts)));
  }
  // The observed address last: over TCP it is mostly an outgoing port.
  add(observed);
  return out;
}

Task<Message> Service::Answer(PeerId peer, Multiaddr observed, bool limited, Message request) {
  if (limited)
    co_return autonat::Answer(ResponseStatus::kDialRefused, "refusing to dial over a relay");
  if (!request.dial) co_return autonat::Answer(ResponseStatus::kBadRequest, "missing peer info");
  const PeerInfo& info = *request.dial;
  if (!info.id) co_return autonat::Answer(ResponseStatus::kBadRequest, "missing peer id");
  auto claimed = PeerId::FromBytes(*info.id);
  if (!claimed || *claimed != peer)
    co_return autonat::Answer(ResponseStatus::kBadRequest, "peer id mismatch");
  const auto& obs = observed.Components();
  if (obs.empty() || (obs[0].code != Proto::kIp4 && obs[0].code != Proto::kIp6))
    co_return autonat::Answer(ResponseStatus::kDialRefused, "refusing to dial this address");
  auto addrs = candidates(observed, info);
  if (addrs.empty())
    co_return autonat::Answer(ResponseStatus::kDialRefused, "no dialable addresses");
  // Taken after the checks, so a request refused by them costs no slot. The key is the IP without
  // its port, so new connections from one address share a count.
  if (!throttle_.Take(peer, obs[0].value))
    co_return autonat::Answer(ResponseStatus::kDialRefused, "too many dials");
  auto host = host_.lock();
  if (!host) co_return autonat::Answer(ResponseStatus::kInternalError, "service stopped");
  auto conn =
      co_await host->DialNew(peer, std::move(addrs), host->Ctx().WithTimeout(cfg_.dial_timeout));
  if (!conn) {
    // Our own shutdown says nothing about the asker's reachability.
    if (host->Ctx().Done())
      co_return autonat::Answer(ResponseStatus::kInternalError, "service stopping");
    co_return autonat::Answer(ResponseStatus::kDialError, "dial failed");
  }
  Bytes reached = (*conn)->RemoteAddr().ToBytes();
  (*conn)->Close();
  co_return autonat::Answer(ResponseStatus::kOk, "OK", std::move(reached));
}

}  // namespace ekv::libp2p::autonat
