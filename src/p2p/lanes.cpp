#include "p2p/lanes.hpp"

namespace ekv::p2p {

namespace {

constexpr size_t kMaxDestinations = 128;
constexpr int kDataLanes = 4;
constexpr int kControlLanes = 1;

}  // namespace

// Callers re-check after every release; a handful of waiters per gate makes a
// broadcast cheaper than a queue.
struct Node::outboundGate {
  int data = 0;
  int control = 0;
  int refs = 0;
  std::shared_ptr<base::CancelSource> freed = std::make_shared<base::CancelSource>();
};

namespace {

// The node's peer exchange as a host finder. The node owns its finder, so the
// plain pointer never outlives it.
class discoveryFinder final : public HostFinder {
 public:
  explicit discoveryFinder(Node* n) : n_(n) {}
  std::vector<std::string> KnownStorageProviders() override {
    return ids(n_->KnownStorageProviders());
  }
  Task<Result<std::vector<std::string>>> Discover(Context ctx) override {
    auto found = co_await n_->Discover(std::move(ctx));
    if (!found) co_return base::Fail(found.error());
    co_return ids(*found);
  }

 private:
  static std::vector<std::string> ids(const std::vector<Candidate>& cs) {
    std::vector<std::string> out;
    out.reserve(cs.size());
    for (const auto& c : cs) out.push_back(c.ID.ToString());
    return out;
  }
  Node* n_;
};

}  // namespace

std::shared_ptr<HostFinder> Node::exchangeFinder(Node* n) {
  return std::make_shared<discoveryFinder>(n);
}

void Node::SetHostFinder(std::shared_ptr<HostFinder> f) {
  std::lock_guard lock(mu_);
  finder_ = std::move(f);
}

Task<Result<EndFunc>> Node::acquireOutgoing(Context ctx, const PeerId& peer, bool control) {
  std::shared_ptr<outboundGate> gate;
  {
    std::lock_guard lock(mu_);
    if (closing_) co_return base::Fail("node is closing");
    auto it = outbound_.find(peer);
    if (it == outbound_.end()) {
      if (outbound_.size() >= kMaxDestinations) co_return base::Fail(ErrTooManyDestinations);
      it = outbound_.emplace(peer, std::make_shared<outboundGate>()).first;
    }
    gate = it->second;
    ++gate->refs;
  }
  auto self = shared_from_this();
  auto drop = [self, peer, gate] {
    std::shared_ptr<base::CancelSource> freed;
    {
      std::lock_guard lock(self->mu_);
      if (--gate->refs <= 0) {
        auto it = self->outbound_.find(peer);
        if (it != self->outbound_.end() && it->second == gate) self->outbound_.erase(it);
      }
      freed = std::exchange(gate->freed, std::make_shared<base::CancelSource>());
    }
    freed->Cancel();
  };
  const Context node_ctx = Ctx();
  for (;;) {
    Context freed;
    {
      std::lock_guard lock(mu_);
      int& used = control ? gate->control : gate->data;
      if (used < (control ? kControlLanes : kDataLanes)) {
        ++used;
        break;
      }
      freed = gate->freed->Get();
    }
    Status ended = ctx.Err();
    if (ended) ended = node_ctx.Err();
    if (!ended) {
      drop();
      co_return base::Fail(ended.error());
    }
    co_await base::FirstOf(base::AsyncWaitDone(freed, base::kAsTuple),
                           base::AsyncWaitDone(ctx, base::kAsTuple),
                           base::AsyncWaitDone(node_ctx, base::kAsTuple));
  }
  auto once = std::make_shared<std::atomic<bool>>(false);
  EndFunc release = [self, gate, control, once, drop] {
    if (once->exchange(true)) return;
    {
      std::lock_guard lock(self->mu_);
      --(control ? gate->control : gate->data);
    }
    drop();
  };
  co_return release;
}

Task<Result<Node::lane>> Node::openLane(TransferContext ctx, std::string peer, bool control) {
  auto id = PeerId::Parse(peer);
  if (!id || id->ToString() != peer) co_return base::Fail("invalid peer ID");
  if (*id == h_->Id()) co_return base::Fail("remote operation cannot target this node");
  // A transfer's own route comes first; the node's setting is the default.
  std::string route = "tor";
  if (!control) route = p2p::FileRoute(ctx).empty() ? FileRoute() : p2p::FileRoute(ctx);
  if (route != "tor" && route != "auto" && route != "relay") {
    co_return base::Fail("invalid file route");
  }
  if (route == "tor") EKV_CO_CHECK(co_await ResolvePeer(ctx, peer));
  auto release = co_await acquireOutgoing(ctx, *id, control);
  if (!release) co_return base::Fail(release.error());
  lane l;
  l.release_ = std::move(*release);
  if (route == "tor") {
    std::vector<std::string> protocols(1, protocol_);
    auto s = co_await OpenStream(ctx, *id, std::move(protocols));
    if (!s) co_return base::Fail(s.error());
    l.stream_ = std::make_shared<directShardStream>(std::move(*s));
  } else {
    auto s = co_await openRoutedFileStream(ctx, *id, route);
    if (!s) co_return base::Fail(s.error());
    l.stream_ = std::move(*s);
  }
  auto limit = std::chrono::steady_clock::now() + ShardTimeout();
  if (auto d = ctx.Deadline(); d && *d < limit) limit = *d;
  l.stream_->SetDeadline(limit);
  auto stream = l.stream_;
  l.watchdog_ =
      std::make_unique<base::Watchdog>(h_->Executor(), ctx, [stream] { stream->Reset(); });
  co_return l;
}

Status Node::lane::Explain(Status st) const {
  if (st || !watchdog_ || !watchdog_->Fired()) return st;
  return watchdog_->Err();
}

Task<void> Node::lane::Close() {
  watchdog_.reset();
  if (auto s = std::exchange(stream_, nullptr)) (void)co_await s->Close();
  if (auto r = std::exchange(release_, nullptr)) r();
}

void Node::lane::abandon() {
  watchdog_.reset();
  if (auto s = std::exchange(stream_, nullptr)) s->Reset();
  if (auto r = std::exchange(release_, nullptr)) r();
}

}  // namespace ekv::p2p
