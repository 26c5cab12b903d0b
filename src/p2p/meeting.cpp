#include "p2p/meeting.hpp"

#include <algorithm>
#include <asio/steady_timer.hpp>

#include "p2p/exchange.hpp"
#include "p2p/node.hpp"

namespace ekv::p2p {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;
using peercontact::Record;

constexpr size_t kMaxReceived = 8;
constexpr size_t kMaxSample = 8;
constexpr auto kResign = 1h;
constexpr auto kAttemptLimit = 30s;

}  // namespace

void wakeSignal::notify() {
  std::lock_guard lock(mu_);
  pending_ = true;
  if (armed_) armed_->Cancel();
}

std::optional<std::shared_ptr<base::CancelSource>> wakeSignal::arm() {
  std::lock_guard lock(mu_);
  if (pending_) {
    pending_ = false;
    return std::nullopt;
  }
  armed_ = std::make_shared<base::CancelSource>();
  return armed_;
}

walletContactExchange::walletContactExchange(std::vector<Record> seeds,
                                             std::shared_ptr<peercontact::Book> book,
                                             crypto::SecretBytes key, std::string genesis,
                                             std::string self_id)
    : seeds_(std::move(seeds)),
      book_(std::move(book)),
      key_(std::move(key)),
      genesis_(std::move(genesis)),
      self_id_(std::move(self_id)) {}

Status walletContactExchange::start(const std::string& host, SystemTime now) {
  std::lock_guard lock(mu_);
  if (!hostname_.empty()) return base::Fail("wallet meeting point already started");
  auto self = EKV_TRY(peercontact::Sign(key_.view(), genesis_, host, now));
  self_ = std::move(self);
  hostname_ = host;
  refresh_ = std::make_shared<wakeSignal>();
  return base::Ok();
}

void walletContactExchange::stop() {
  std::lock_guard lock(mu_);
  hostname_.clear();
  refresh_.reset();
  self_.reset();
}

bool walletContactExchange::running() const {
  std::lock_guard lock(mu_);
  return !hostname_.empty();
}

std::shared_ptr<wakeSignal> walletContactExchange::refresh() const {
  std::lock_guard lock(mu_);
  return refresh_;
}

std::optional<Record> walletContactExchange::own(SystemTime now) {
  std::lock_guard lock(mu_);
  if (hostname_.empty() || !self_) return std::nullopt;
  if (unixSeconds(now) - self_->IssuedAt >= std::chrono::seconds(kResign).count()) {
    auto fresh = peercontact::Sign(key_.view(), genesis_, hostname_, now);
    if (!fresh) return std::nullopt;
    self_ = std::move(*fresh);
  }
  return self_;
}

std::optional<Record> walletContactExchange::contactOf(const std::string& peer, SystemTime now) {
  if (peer == self_id_) {
    std::lock_guard lock(mu_);
    if (hostname_.empty()) return std::nullopt;
    return self_;
  }
  if (!book_) return std::nullopt;
  for (auto& r : book_->List(now))
    if (r.PeerID == peer) return std::move(r);
  return std::nullopt;
}

Status walletContactExchange::receive(const std::string& remote,
                                      const std::optional<Record>& contact,
                                      const std::vector<Record>& contacts, SystemTime now) {
  if (!contact && contacts.empty()) return base::Ok();
  if (!book_ || contacts.size() > kMaxReceived || (contact && contact->PeerID != remote))
    return base::Fail("invalid wallet introduction response");
  std::vector<const Record*> batch;
  batch.reserve(contacts.size() + 1);
  for (const auto& r : contacts) batch.push_back(&r);
  if (contact) batch.push_back(&*contact);
  std::set<std::string> seen;
  for (const Record* r : batch) {
    if (r->PeerID == self_id_ || !seen.insert(r->PeerID).second)
      return base::Fail("duplicate or self wallet introduction");
    EKV_CHECK(r->Verify(genesis_, now));
  }
  for (const Record* r : batch) EKV_CHECK(book_->Put(*r, now));
  refreshRoutes();
  return base::Ok();
}

void walletContactExchange::refreshRoutes() {
  if (auto r = refresh()) r->notify();
}

std::vector<Record> walletContactExchange::sample(const std::string& requester, SystemTime now) {
  if (!book_) return {};
  std::map<PeerId, Record> live;
  for (auto& r : book_->List(now)) {
    if (r.PeerID == requester || r.PeerID == self_id_) continue;
    auto id = PeerId::Parse(r.PeerID);
    if (id) live.emplace(std::move(*id), std::move(r));
  }
  std::vector<PeerId> ids;
  ids.reserve(live.size());
  for (const auto& [id, r] : live) ids.push_back(id);
  shuffledIDs(ids);
  if (ids.size() > kMaxSample) ids.resize(kMaxSample);
  std::vector<Record> out;
  out.reserve(ids.size());
  for (const auto& id : ids) out.push_back(std::move(live.at(id)));
  return out;
}

std::vector<Record> walletContactExchange::candidates(SystemTime now) const {
  std::vector<Record> out;
  if (book_) out = book_->Routes(now);
  const size_t routes = out.size();
  for (const auto& s : seeds_) {
    auto end = out.begin() + static_cast<std::ptrdiff_t>(routes);
    if (std::none_of(out.begin(), end, [&](const Record& r) { return r.PeerID == s.PeerID; }))
      out.push_back(s);
  }
  return out;
}

bool walletContactExchange::isSeed(const std::string& peer) const {
  return std::any_of(seeds_.begin(), seeds_.end(),
                     [&](const Record& s) { return s.PeerID == peer; });
}

Result<Bytes> walletContactExchange::hints(SystemTime now) {
  std::lock_guard lock(mu_);
  if (hostname_.empty())
    return base::Fail("Wait for the local Tor service to start, then try again.");
  auto hint = EKV_TRY(peercontact::SignHint(key_.view(), genesis_, hostname_, now));
  return peercontact::EncodeHints({hint}, genesis_, now);
}

// ---- the loop ----

namespace {

struct attempts {
  std::mutex mu;
  std::deque<std::string> finished;
  size_t running = 0;
};

Task<void> runAttempt(std::shared_ptr<meetingPeers> node, std::shared_ptr<attempts> st,
                      std::shared_ptr<wakeSignal> wake, Context ctx, std::string peer,
                      std::string local) {
  co_await node->attempt(ctx, peer, local);
  {
    std::lock_guard lock(st->mu);
    --st->running;
    st->finished.push_back(std::move(peer));
  }
  wake->notify();
}

}  // namespace

Task<void> meetingLoop(Context ctx, std::shared_ptr<meetingPeers> node,
                       std::shared_ptr<WalletOnionBridges> bridges,
                       std::shared_ptr<wakeSignal> wake, const base::Clock& clock,
                       meetingTiming timing) {
  using Steady = std::chrono::steady_clock;
  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<attempts>();
  std::map<std::string, std::string> active;  // peer -> host of a bridge this loop made
  std::set<std::string> in_flight;
  std::map<std::string, SystemTime> retry;
  size_t position = 0;
  const std::string self = node->selfID();
  auto forget = [&](const std::string& peer) {
    node->forget(peer);
    bridges->Forget(peer);
  };
  auto next_tick = Steady::now() + timing.tick;

  while (!ctx.Done()) {
    {
      std::lock_guard lock(st->mu);
      for (const auto& p : st->finished) in_flight.erase(p);
      st->finished.clear();
    }
    const SystemTime now = clock.Now();
    const std::vector<peercontact::Record> cands = node->candidates(now);
    std::map<std::string, std::string> hosts;
    for (const auto& c : cands) hosts.emplace(c.PeerID, c.Hostname);

    for (auto it = active.begin(); it != active.end();) {
      if (in_flight.contains(it->first)) {
        ++it;
        continue;
      }
      auto h = hosts.find(it->first);
      if (h == hosts.end() || h->second != it->second || !node->renew(it->first, now)) {
        forget(it->first);
        it = active.erase(it);
      } else {
        ++it;
      }
    }
    std::erase_if(retry, [&](const auto& e) { return e.second <= now; });

    size_t started = 0, looked = 0;
    while (started < timing.per_pass && in_flight.size() < timing.in_flight && !ctx.Done() &&
           looked < cands.size()) {
      const auto& c = cands[position % cands.size()];
      ++position;
      ++looked;
      if (c.PeerID == self || in_flight.contains(c.PeerID) || retry.contains(c.PeerID) ||
          node->hasConnection(c.PeerID))
        continue;
      retry[c.PeerID] = now + timing.retry;
      ++started;
      auto local = bridges->Bridge(c.PeerID, c.Hostname);
      if (!local) continue;
      active[c.PeerID] = c.Hostname;
      in_flight.insert(c.PeerID);
      {
        std::lock_guard lock(st->mu);
        ++st->running;
      }
      if (!node->spawn(runAttempt(node, st, wake, ctx, c.PeerID, *local))) {
        std::lock_guard lock(st->mu);
        --st->running;
        in_flight.erase(c.PeerID);
      }
    }

    if (auto armed = wake->arm()) {
      asio::steady_timer t(ex, next_tick);
      co_await base::FirstOf(t.async_wait(base::kAsTuple),
                             base::AsyncWaitDone((*armed)->Get(), base::kAsTuple),
                             base::AsyncWaitDone(ctx, base::kAsTuple));
    }
    for (const auto t = Steady::now(); next_tick <= t;) next_tick += timing.tick;
  }

  for (;;) {
    {
      std::lock_guard lock(st->mu);
      if (st->running == 0) break;
    }
    if (auto armed = wake->arm()) co_await base::AsyncWaitDone((*armed)->Get(), base::kAsTuple);
  }
  for (const auto& [peer, host] : active) forget(peer);
}

// ---- the node's side ----

namespace {

class nodeMeetingPeers final : public meetingPeers {
 public:
  explicit nodeMeetingPeers(std::shared_ptr<Node> n) : n_(std::move(n)) {}
  std::string selfID() override { return n_->ID(); }
  std::vector<Record> candidates(SystemTime now) override {
    return n_->meetingState().candidates(now);
  }
  bool hasConnection(const std::string& peer) override {
    return n_->HasWalletOnionConnection(peer);
  }
  bool renew(const std::string& peer, SystemTime now) override {
    return n_->renewWalletBridge(peer, now);
  }
  void forget(const std::string& peer) override { n_->ForgetOnionBridge(peer); }
  Task<void> attempt(Context ctx, std::string peer, std::string local) override {
    return run(n_, std::move(ctx), std::move(peer), std::move(local));
  }
  bool spawn(Task<void> task) override {
    return n_->spawnTask("wallet meeting attempt", std::move(task));
  }

 private:
  static Task<void> run(std::shared_ptr<Node> n, Context ctx, std::string peer, std::string local) {
    Context limited = ctx.WithTimeout(kAttemptLimit);
    auto st = co_await n->ConnectOnionBridge(limited, peer, local);
    if (!st || !n->HasWalletOnionConnection(peer)) co_return;
    auto id = PeerId::Parse(peer);
    if (id) (void)co_await n->Discovery().ExchangeNow(ctx, *id);
  }
  std::shared_ptr<Node> n_;
};

}  // namespace

Task<Status> Node::RunWalletContacts(Context ctx, std::string host,
                                     std::shared_ptr<WalletOnionBridges> bridges) {
  if (!meeting_ || !meeting_->hasBook() || !bridges || !participantMode())
    co_return base::Fail("wallet onion discovery requires a private Tor node and a contact book");
  EKV_CO_CHECK(meeting_->start(host, Clock::now()));
  base::CancelSource run(ctx);
  auto on_close = Ctx().OnDone([&run](const base::Error&) { run.Cancel(); });
  co_await walletContactLoop(run.Get(), std::move(bridges));
  run.Cancel();
  meeting_->stop();
  co_return base::Ok();
}

Task<void> Node::walletContactLoop(Context ctx, std::shared_ptr<WalletOnionBridges> bridges) {
  auto wake = meeting_->refresh();
  if (!wake) co_return;
  auto peers = std::make_shared<nodeMeetingPeers>(shared_from_this());
  co_await meetingLoop(std::move(ctx), std::move(peers), std::move(bridges), std::move(wake),
                       base::SystemClock::Instance());
}

std::optional<Record> Node::ownWalletContact() {
  if (!meeting_) return std::nullopt;
  return meeting_->own(Clock::now());
}

std::optional<Record> Node::WalletOnionContact(const std::string& peer) {
  if (!meeting_) return std::nullopt;
  return meeting_->contactOf(peer, Clock::now());
}

Status Node::receiveContacts(const std::string& peer, const std::optional<Record>& contact,
                             const std::vector<Record>& contacts) {
  if (!meeting_) {
    if (!contact && contacts.empty()) return base::Ok();
    return base::Fail("invalid wallet introduction response");
  }
  return meeting_->receive(peer, contact, contacts, Clock::now());
}

void Node::refreshWalletRoutes() {
  if (meeting_) meeting_->refreshRoutes();
}

std::vector<Record> Node::contactSample(const std::string& requester) {
  if (!meeting_) return {};
  return meeting_->sample(requester, Clock::now());
}

Result<Bytes> Node::PublicPeerHints() {
  if (!meeting_ || closing())
    return base::Fail("Wait for the local Tor service to start, then try again.");
  return meeting_->hints(Clock::now());
}

// What the peer exchange asks of the meeting point.
class Node::walletContacts final : public WalletContacts {
 public:
  explicit walletContacts(Node* n) : n_(n) {}
  Status receiveContacts(const PeerId& peer, const std::optional<Record>& own,
                         const std::vector<Record>& sample) override {
    return n_->receiveContacts(peer.ToString(), own, sample);
  }
  std::optional<Record> ownWalletContact() override { return n_->ownWalletContact(); }
  std::vector<Record> contactSample(const PeerId& peer) override {
    return n_->contactSample(peer.ToString());
  }
  bool HasWalletOnionConnection(const std::string& peer) override {
    return n_->HasWalletOnionConnection(peer);
  }
  bool WalletOnionContact(const std::string& peer) override {
    return n_->WalletOnionContact(peer).has_value();
  }
  void refreshWalletRoutes() override { n_->refreshWalletRoutes(); }

 private:
  Node* n_;
};

std::shared_ptr<WalletContacts> Node::newWalletContacts() {
  return std::make_shared<walletContacts>(this);
}

}  // namespace ekv::p2p
