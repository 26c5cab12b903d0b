/*
 * Asks other peers to dial this host back and folds their answers into a reachability status. Run
 * picks a connected server each round and hands it to Probe, which calls DialBack for the exchange
 * on the wire and passes what it learned to record. The status and the times servers were asked
 * are shared under mu_, which is released before a coroutine suspends and before the change hook
 * runs.
 */
#include "platform/libp2p/autonat/client.hpp"

#include <algorithm>

#include "platform/crypto/crypto.hpp"

namespace ekv::libp2p::autonat {

const char* Name(Reachability r) {
  switch (r) {
    case Reachability::kPublic:
      return "public";
    case Reachability::kPrivate:
      return "private";
    default:
      return "unknown";
  }
}

// Confidence counts repeats after the first answer, so reaching kMaxConfidence takes four equal
// answers in a row from the start. kUnknown always goes with confidence 0, which is why a first
// private answer is taken at once. The result tells of a changed status only, not of changed
// confidence.
bool NatStatus::Record(Reachability observed) {
  Reachability before = status_;
  if (observed == Reachability::kPublic) {
    if (status_ != Reachability::kPublic) {
      status_ = observed;
      // Confidence gathered for kPrivate must not carry over to kPublic.
      confidence_ = 0;
    } else if (confidence_ < kMaxConfidence) {
      ++confidence_;
    }
  } else if (observed == Reachability::kPrivate) {
    if (status_ != Reachability::kPrivate) {
      if (confidence_ > 0) {
        --confidence_;
      } else {
        // Reached only with confidence 0, so the new status starts at 0 without a reset.
        status_ = observed;
      }
    } else if (confidence_ < kMaxConfidence) {
      ++confidence_;
    }
  } else if (confidence_ > 0) {
    --confidence_;
  } else {
    status_ = Reachability::kUnknown;
  }
  return status_ != before;
}

Client::Client(std::shared_ptr<Host> host, ClientConfig cfg)
    : host_(std::move(host)), cfg_(std::move(cfg)) {}

std::vector<Multiaddr> Client::ownAddrs() const {
  std::vector<Multiaddr> out = host_->InterfaceListenAddrs();
  // Behind a NAT the interface addresses are private and a server will not
  // try them; the address peers see us at, with our listening ports, is what
  // a forwarded port would be.
  std::vector<uint16_t> ports;
  for (const auto& a : host_->ListenAddrs())
    if (auto t = a.TcpEndpoint()) ports.push_back(t->port);
  for (const auto& peer : host_->Peers()) {
    auto info = host_->PeerInfo(peer);
    // The emptiness check guards the access to the first component on the next line.
    if (!info || !info->observed_addr || info->observed_addr->Components().empty()) continue;
    const Component& ip = info->observed_addr->Components()[0];
    if (ip.code != Proto::kIp4 && ip.code != Proto::kIp6) continue;
    for (uint16_t port : ports) {
      // The port goes in high byte first: 4001 is 0x0fa1 and becomes 0f a1.
      auto a = Multiaddr::FromComponents(
          {ip,
           Component{Proto::kTcp, {static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)}}});
      if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(std::move(a));
    }
  }
  return out;
}

Task<Result<Multiaddr>> Client::DialBack(PeerId server, Context ctx) {
  std::vector<Multiaddr> mine = cfg_.addrs ? cfg_.addrs() : ownAddrs();
  std::vector<Bytes> raw;
  for (const auto& a : mine) raw.push_back(a.ToBytes());
  Bytes req = Encode(DialRequest(host_->Id().Multihash(), raw));

  std::vector<std::string> protocols(1, std::string(kProtocol));
  auto opened = co_await host_->NewStream(server, std::move(protocols), ctx);
  if (!opened) co_return base::Fail(opened.error());
  auto s = *opened;
  auto until = std::chrono::steady_clock::now() + cfg_.stream_timeout;
  // The earlier of the two limits wins, so a caller can shorten the stream timeout but not extend
  // it.
  if (auto d = ctx.Deadline()) until = std::min(until, *d);
  s->SetDeadline(until);
  // The service dials before it answers; the host's context ends the wait
  // early only when the host closes.
  auto sent = co_await WriteDelimited(*s, req);
  if (!sent) {
    s->Reset();
    co_return base::Fail(sent.error());
  }
  auto answer = co_await ReadDelimited(*s, kMaxMessage);
  // One answer is all the stream is for, so it is dropped here whether or not the read worked,
  // before any of the returns below.
  s->Reset();
  if (!answer) co_return base::Fail(answer.error());
  auto m = Decode(*answer);
  if (!m) co_return base::Fail(ErrBadAnswer.With(m.error().Message()));
  // An absent type also compares unequal here, so a message without one is refused. The status
  // check makes the dereference in the switch valid.
  if (m->type != static_cast<uint32_t>(MessageType::kDialResponse) || !m->response ||
      !m->response->status)
    co_return base::Fail(ErrBadAnswer.With("not a dial response"));
  const DialResponse& r = *m->response;
  std::string text = r.status_text.value_or("");
  switch (*r.status) {
    case static_cast<uint32_t>(ResponseStatus::kOk): {
      // A success without an address becomes ErrBadAnswer, so Probe does not count it as public.
      if (!r.addr) co_return base::Fail(ErrBadAnswer.With("no address in a success"));
      auto a = Multiaddr::FromBytes(*r.addr);
      if (!a) co_return base::Fail(ErrBadAnswer.With("address: " + a.error().Message()));
      co_return *a;
    }
    case static_cast<uint32_t>(ResponseStatus::kDialError):
      co_return base::Fail(ErrDialError.With(text));
    case static_cast<uint32_t>(ResponseStatus::kDialRefused):
      co_return base::Fail(ErrDialRefused.With(text));
    default:
      co_return base::Fail(ErrBadAnswer.With("status " + std::to_string(*r.status) + " " + text));
  }
}

Task<Reachability> Client::Probe(PeerId server, Context ctx) {
  {
    std::lock_guard lock(mu_);
    // Noted before the dial-back starts, so a server that fails or refuses is rested as well. The
    // lock ends with this block because it must not be held across co_await.
    asked_[server] = cfg_.clock->Now();
  }
  auto r = co_await DialBack(server, ctx);
  // Stays kUnknown for stream failures and bad answers. Those are recorded and cost confidence,
  // unlike a refusal, which returns before record.
  Reachability seen = Reachability::kUnknown;
  if (r) {
    seen = Reachability::kPublic;
  } else if (r.error().Is(ErrDialError)) {
    seen = Reachability::kPrivate;
  } else if (r.error().Is(ErrDialRefused)) {
    co_return Reachability::kUnknown;  // says nothing about us
  }
  record(seen);
  co_return seen;
}

void Client::record(Reachability r) {
  std::function<void(Reachability)> hook;
  Reachability now;
  {
    std::lock_guard lock(mu_);
    if (!status_.Record(r)) return;
    now = status_.Current();
    hook = cfg_.on_change;
  }
  // Called on a copy and without the lock, so the hook may call Current or Confidence, which take
  // the same non-recursive mutex.
  if (hook) hook(now);
}

Reachability Client::Current() const {
  std::lock_guard lock(mu_);
  return status_.Current();
}

int Client::Confidence() const {
  std::lock_guard lock(mu_);
  return status_.Confidence();
}

std::optional<PeerId> Client::pickServer() {
  std::vector<PeerId> fresh;
  auto now = cfg_.clock->Now();
  for (const auto& c : host_->Conns()) {
    if (c->Limited() || c->IsClosed()) continue;
    const PeerId& p = c->RemotePeer();
    // A peer with several connections is listed once, so it gets no extra weight in the random
    // pick.
    if (std::find(fresh.begin(), fresh.end(), p) != fresh.end()) continue;
    auto info = host_->PeerInfo(p);
    if (!info || std::find(info->protocols.begin(), info->protocols.end(), kProtocol) ==
                     info->protocols.end())
      continue;
    {
      std::lock_guard lock(mu_);
      auto it = asked_.find(p);
      // With the default rest, a server asked 10 minutes ago is skipped, and one asked exactly 15
      // minutes ago is eligible again.
      if (it != asked_.end() && now - it->second < cfg_.server_rest) continue;
    }
    fresh.push_back(p);
  }
  // Must come before the pick, where an empty list would mean a modulo by zero.
  if (fresh.empty()) return std::nullopt;
  uint8_t pick = 0;
  (void)crypto::RandomBytes(MutableByteView(&pick, 1));
  return fresh[pick % fresh.size()];
}

Task<void> Client::Run(Context ctx) {
  while (!ctx.Done()) {
    // Without an eligible server the round only waits. The probe's result is not needed here,
    // since Probe has already recorded it.
    if (auto server = pickServer()) co_await Probe(*server, ctx.WithTimeout(cfg_.stream_timeout));
    bool settled;
    {
      std::lock_guard lock(mu_);
      settled = status_.Current() != Reachability::kUnknown &&
                status_.Confidence() >= NatStatus::kMaxConfidence;
    }
    // Derived from ctx, so ending ctx also cuts short a long refresh wait, and the loop condition
    // then stops the loop.
    auto pause = ctx.WithTimeout(settled ? cfg_.refresh_interval : cfg_.retry_interval);
    co_await base::AsyncWaitDone(pause, kAsTuple);
  }
}

}  // namespace ekv::libp2p::autonat
