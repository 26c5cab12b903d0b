/*
 * Trades signed advertisements between peers in one request and one response, and keeps the one
 * with the highest sequence for each peer in a bounded table. The starting side runs from
 * exchange() through exchangeWithSlot() to talk(), the serving side from handle() to serve(), and
 * both hand what they receive to accept(). The table, pauses and budgets share mu_, which is
 * released before a coroutine suspends. Pauses and budgets are charged before any network work, so
 * failed attempts count as well. Signing and checking run on the CPU pool.
 */
#include "p2p/exchange.hpp"

#include <algorithm>

#include "p2p/frame.hpp"
#include "p2p/node.hpp"
#include "p2p/reservation.hpp"
#include "platform/base/pool.hpp"
#include "platform/crypto/crypto.hpp"

namespace ekv::p2p {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

constexpr auto kWindow = 60s;
constexpr auto kPeerPause = 500ms;
constexpr auto kExchangeLimit = 5s;
constexpr uint64_t kRequestMemory = 131072;
// Caps the incoming and the outgoing pauses separately; at the cap, no further peer is admitted or
// asked until some have run out.
constexpr size_t kMaxPauses = 128;
constexpr size_t kNonceSize = 32;
constexpr int64_t kResignAfter = 60;  // seconds
const char* const kExchangeReason = "Kestrowin peer exchange";

}  // namespace

// The window opens with a take, not on the clock minute: first used at 12 s, it starts afresh at
// 72 s. A clock set back also opens a new one. The caller does the locking.
bool minuteBudget::take(SystemTime now, int64_t limit) {
  if (start == SystemTime{} || now < start || now - start >= kWindow) {
    start = now;
    used = 0;
  }
  if (used >= limit) return false;
  ++used;
  return true;
}

bool tokenQueue::tryTake() {
  std::lock_guard lock(mu_);
  if (free_ == 0) return false;
  --free_;
  return true;
}

// The wake-up is a hint and carries no token. The token stays in free_, so tryTake() may get it
// first and the woken waiter then queues again.
void tokenQueue::give() {
  std::lock_guard lock(mu_);
  ++free_;
  if (!waiters_.empty()) {
    waiters_.front()->Cancel();
    waiters_.pop_front();
  }
}

Task<Status> tokenQueue::take(Context first, Context second) {
  for (;;) {
    std::shared_ptr<base::CancelSource> wake;
    {
      std::lock_guard lock(mu_);
      // Checked before the contexts, so a free token is handed out even if one of them has ended.
      if (free_ > 0) {
        --free_;
        co_return base::Ok();
      }
      EKV_CO_CHECK(first.Err());
      EKV_CO_CHECK(second.Err());
      wake = std::make_shared<base::CancelSource>();
      // Queued under the same lock as the check of free_, so a give() cannot slip in between and
      // go unnoticed.
      waiters_.push_back(wake);
    }
    base::Context woken = wake->Get();
    co_await base::FirstOf(base::AsyncWaitDone(woken, base::kAsTuple),
                           base::AsyncWaitDone(first, base::kAsTuple),
                           base::AsyncWaitDone(second, base::kAsTuple));
    // A Status is true when it is Ok, so !ended below means that a context is over.
    Status ended = first.Err();
    if (ended) ended = second.Err();
    if (!ended) {
      std::lock_guard lock(mu_);
      // A waiter that leaves must not stay queued, or a later give() would spend its wake-up on
      // it.
      waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), wake), waiters_.end());
      // A wake-up that came with the end of a context passes on.
      if (wake->Cancelled() && free_ > 0 && !waiters_.empty()) {
        waiters_.front()->Cancel();
        waiters_.pop_front();
      }
      co_return ended;
    }
  }
}

// Walks from the end and swaps each place with a random one at or before it, which makes every
// order equally likely.
void shuffledIDs(std::vector<PeerId>& ids) {
  for (size_t i = ids.size(); i > 1; --i) {
    const uint64_t n = i;  // draw j from 0..i-1
    // Draws from limit up are thrown away, as they would favour small remainders. For n = 10 the
    // limit is 18446744073709551610, a multiple of 10, so just the top six values are redrawn.
    const uint64_t limit = UINT64_MAX - UINT64_MAX % n;
    uint64_t r = 0;
    do {
      std::array<uint8_t, 8> b{};
      // Without random bytes the list stays partly shuffled, but no ID is lost or doubled.
      if (!crypto::RandomBytes(b)) return;
      r = 0;
      for (uint8_t x : b) r = (r << 8) | x;
    } while (r >= limit);
    std::swap(ids[i - 1], ids[r % n]);
  }
}

peerExchange::peerExchange(Node* node, libp2p::KeyPair key, exchangeSettings s)
    : node_(node), key_(std::move(key)), set_(std::move(s)) {
  // Network and genesis are part of the name, so nodes of different networks share no protocol to
  // talk on.
  protocol_ = std::string("/ekv/v0.2/").append(set_.network).append("/").append(set_.genesis) +
              "/peer-exchange";
}

Context peerExchange::nodeCtx() const { return node_ ? node_->Ctx() : Context{}; }

bool peerExchange::connected(const PeerId& peer) const { return node_ && node_->connected(peer); }

// The caller holds mu_. An advertisement is gone as soon as its ExpiresAt second begins.
void peerExchange::pruneLocked(SystemTime now) {
  const int64_t t = unixSeconds(now);
  std::erase_if(records_, [&](const auto& e) { return e.second.ad.ExpiresAt <= t; });
  std::erase_if(next_incoming_, [&](const auto& e) { return e.second <= now; });
  // The entry of a running exchange outlives its time, so it keeps counting toward kMaxPauses.
  std::erase_if(next_outgoing_,
                [&](const auto& e) { return e.second <= now && !active_.contains(e.first); });
}

// Raw counters: a window that has passed still shows its old count until the next take, and
// expired records count until the next prune.
peerExchange::usage peerExchange::budgets() const {
  std::lock_guard lock(mu_);
  return {inbound_.used, outbound_.used, dials_.used, records_.size()};
}

std::optional<advertisement> peerExchange::entry(const PeerId& peer) const {
  std::lock_guard lock(mu_);
  auto it = records_.find(peer);
  if (it == records_.end()) return std::nullopt;
  return it->second.ad;
}

// Returns the last signed copy while it is young and the addresses are unchanged, else signs a new
// one. The lock is held throughout, so two callers cannot issue the same sequence with different
// content.
Result<advertisement> peerExchange::selfAdvertisement(SystemTime now) {
  std::vector<std::string> kept;
  if (set_.addresses)
    for (const auto& a : set_.addresses()) {
      if (!advertisementAddress(a, key_.Id(), set_.allow_private)) continue;
      kept.push_back(a);
      if (kept.size() == kMaxAdvertisedAddresses) break;
    }
  // Sorted so that the same addresses in another order do not force a new signature.
  std::sort(kept.begin(), kept.end());

  const int64_t t = unixSeconds(now);
  std::lock_guard lock(mu_);
  const std::vector<std::string> current = self_.Addresses.value_or(std::vector<std::string>{});
  // A copy issued at second 100 is reused through second 159 and replaced at 160. One issued in
  // the future, after the clock was set back, is not reused.
  if (self_.Sequence != 0 && self_.IssuedAt <= t && t - self_.IssuedAt < kResignAfter &&
      current == kept)
    return self_;

  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch());
  uint64_t seq = ns.count() > 0 ? static_cast<uint64_t>(ns.count()) : 0;
  // A clock set back still moves the sequence on.
  if (seq <= self_.Sequence) seq = self_.Sequence + 1;
  advertisement ad;
  ad.Version = kAdvertisementVersion;
  ad.Network = set_.network;
  ad.GenesisHash = set_.genesis;
  ad.PeerID = key_.Id().ToString();
  const auto& pk = key_.PublicKey();
  ad.PublicKey.assign(pk.begin(), pk.end());
  ad.Sequence = seq;
  // Taken from the sequence and not from the clock, so the two agree: sequence 5500000000 gives
  // second 5.
  ad.IssuedAt = static_cast<int64_t>(seq / 1000000000u);
  ad.ExpiresAt = ad.IssuedAt + kAdvertisementLifetime;
  ad.Storage = set_.storage;
  if (!kept.empty()) ad.Addresses = std::move(kept);
  // Covers the fields set above, so a field changed after this point would break the signature.
  auto msg = EKV_TRY(ad.signingBytes());
  const auto sig = key_.Sign(msg);
  ad.Signature.assign(sig.begin(), sig.end());
  // Reached only after signing worked; an earlier failure leaves the previous copy in place.
  self_ = ad;
  return ad;
}

// A bad entry fails the whole batch, and nothing is stored until all entries have passed. Entries
// skipped for routes, age or space do not fail it, so Ok does not mean that each one was stored.
Status peerExchange::accept(const std::vector<advertisement>& batch, SystemTime now) {
  if (batch.size() > kMaxBatch) return base::Fail("too many peer advertisements");
  std::vector<peerRecord> recs;
  recs.reserve(batch.size());
  for (const auto& ad : batch) {
    auto rec =
        EKV_TRY(validateAdvertisement(set_.network, set_.genesis, set_.allow_private, now, ad));
    // A relay-only node reaches nobody off its configured routes; such an entry is useless.
    if (set_.routes && !std::all_of(rec.addrs.begin(), rec.addrs.end(), [&](const Multiaddr& a) {
          return set_.routes->isAdvertisedRoute(rec.id, a);
        }))
      continue;
    const bool repeated =
        std::any_of(recs.begin(), recs.end(), [&](const peerRecord& r) { return r.id == rec.id; });
    if (rec.id == key_.Id() || repeated) return base::Fail("duplicate or self peer advertisement");
    recs.push_back(std::move(rec));
  }

  // Taken only now, so signature checks do not hold up other users of the table.
  std::lock_guard lock(mu_);
  pruneLocked(now);
  // A pass of its own before storing. Two different signatures under one sequence mean that the
  // peer said two things at once, and then no part of the batch may stay.
  for (const auto& r : recs) {
    auto it = records_.find(r.id);
    if (it != records_.end() && it->second.ad.Sequence == r.ad.Sequence &&
        it->second.ad.Signature != r.ad.Signature)
      return base::Fail("conflicting peer advertisement");
  }
  for (auto& r : recs) {
    auto it = records_.find(r.id);
    if (it != records_.end() && it->second.ad.Sequence >= r.ad.Sequence) continue;
    // A full table still takes newer versions of peers it has, but no new peers.
    if (it == records_.end() && records_.size() >= kMaxRecords) continue;
    if (!set_.allow_private) {
      bool crowded = false;
      for (const auto& g : r.groups) {
        size_t n = 0;
        // The peer's own old record is left out of the count, so an update is not blocked by the
        // version it replaces.
        for (const auto& [id, other] : records_)
          if (!(id == r.id) &&
              std::find(other.groups.begin(), other.groups.end(), g) != other.groups.end())
            ++n;
        if (n >= kMaxPerGroup) crowded = true;
      }
      if (crowded) continue;
    }
    records_.insert_or_assign(r.id, std::move(r));
  }
  return base::Ok();
}

// A random sample that leaves out the requester and the peers without addresses, as nobody could
// dial those.
std::vector<advertisement> peerExchange::responsePeers(const PeerId& requester, SystemTime now) {
  std::lock_guard lock(mu_);
  pruneLocked(now);
  std::vector<PeerId> ids;
  for (const auto& [id, r] : records_)
    if (!(id == requester) && !r.addrs.empty()) ids.push_back(id);
  shuffledIDs(ids);
  if (ids.size() > kMaxResponsePeers) ids.resize(kMaxResponsePeers);
  std::vector<advertisement> out;
  out.reserve(ids.size());
  for (const auto& id : ids) out.push_back(records_.at(id).ad);
  return out;
}

// The budget is drawn last, so a refusal costs nothing and does not lengthen the pause. A peer
// admitted at 0 ms is refused at 300 ms and admitted again at 500 ms.
bool peerExchange::admitRequest(const PeerId& peer, SystemTime now) {
  std::lock_guard lock(mu_);
  pruneLocked(now);
  if (auto it = next_incoming_.find(peer); it != next_incoming_.end() && now < it->second)
    return false;
  if (next_incoming_.size() >= kMaxPauses) return false;
  if (!inbound_.take(now, kRequestBudget)) return false;
  next_incoming_[peer] = now + kPeerPause;
  return true;
}

// ---- serving side ----

Task<void> peerExchange::handle(std::shared_ptr<libp2p::Stream> s) {
  const bool answered = co_await serve(s);
  if (answered)
    (void)co_await s->Close();
  else
    s->Reset();
}

// False: the stream is reset, without a word to the peer.
Task<bool> peerExchange::serve(std::shared_ptr<libp2p::Stream> s) {
  const PeerId peer = s->RemotePeer();
  // Before a byte is read, so a peer that asks too often costs next to nothing.
  if (!admitRequest(peer, Clock::now())) co_return false;
  s->SetDeadline(std::chrono::steady_clock::now() + kExchangeLimit);
  // Held until this returns, so the memory is accounted for while the body is read, decoded and
  // answered.
  reservation mem(*s, kRequestMemory, libp2p::kReservationPriorityAlways);
  if (!mem) co_return false;
  auto body = co_await readFrameBody(*s);
  if (!body) co_return false;
  exchangeRequest req;
  if (!decodeFrame(*body, req)) co_return false;
  if (req.Version != kAdvertisementVersion || req.Network != set_.network ||
      req.GenesisHash != set_.genesis || req.Nonce.size() != kNonceSize)
    co_return false;
  // A peer may present only itself here; the connection has already proved who it is.
  if (req.Self.PeerID != peer.ToString()) co_return false;
  const bool wallet = s->Protocol() == walletProtocol();

  // Verifying and signing are CPU work: off the I/O thread.
  auto resp = co_await base::RunOn(base::CpuPool(), [&]() -> Result<exchangeResponse> {
    // Comes first, so the requester is on record even when a later step refuses the request.
    EKV_CHECK(accept({req.Self}, Clock::now()));
    // The advertisement is kept; a contact on the plain protocol is not.
    if (!wallet && req.Contact) return base::Fail("wallet contact on the plain protocol");
    if (set_.wallet) EKV_CHECK(set_.wallet->receiveContacts(peer, req.Contact, {}));
    exchangeResponse r;
    r.Version = kAdvertisementVersion;
    r.Nonce = req.Nonce;
    r.Self = EKV_TRY(selfAdvertisement(Clock::now()));
    r.Peers = responsePeers(peer, Clock::now());
    if (wallet && set_.wallet) {
      r.Contact = set_.wallet->ownWalletContact();
      r.Contacts = set_.wallet->contactSample(peer);
    }
    return r;
  });
  if (!resp) co_return false;
  (void)co_await writeFrame(*s, *resp);
  // True even if the write failed: the stream is then closed and not reset.
  co_return true;
}

// ---- starting side ----

Task<Status> peerExchange::exchange(Context ctx, PeerId peer, bool ignore_pause) {
  // The node itself may turn up in a list of peers; that is no error.
  if (peer == key_.Id()) co_return base::Ok();
  EKV_CO_CHECK(co_await slots_.take(nodeCtx(), ctx));
  // Returns the slot on each way out, failures included.
  giveBack slot{slots_};
  auto st = co_await exchangeWithSlot(std::move(ctx), std::move(peer), ignore_pause);
  co_return st;
}

Task<Status> peerExchange::exchangeWithSlot(Context ctx, PeerId peer, bool ignore_pause) {
  if (!node_) co_return base::Fail("peer exchange has no node");
  bool skip = false, exhausted = false;
  {
    const auto now = Clock::now();
    std::lock_guard lock(mu_);
    pruneLocked(now);
    auto paused = next_outgoing_.find(peer);
    // An exchange already running with this peer blocks a second one even when pauses are ignored.
    // The caller gets Ok and cannot tell a skip from a finished exchange.
    if (active_.contains(peer) ||
        (!ignore_pause && paused != next_outgoing_.end() && now < paused->second)) {
      skip = true;
    } else if (next_outgoing_.size() >= kMaxPauses || !outbound_.take(now, kRequestBudget)) {
      exhausted = true;
    } else {
      next_outgoing_[peer] = now + kPeerPause;
      active_.insert(peer);
    }
  }
  if (skip) co_return base::Ok();
  if (exhausted) co_return base::Fail("peer exchange request budget exhausted");
  // Runs on each way out from here. The pause is counted anew from the end: an exchange from 0 to
  // 2 s keeps the peer paused until 2.5 s.
  struct ending {
    peerExchange* x;
    PeerId peer;
    ~ending() {
      const auto end = Clock::now();
      std::lock_guard lock(x->mu_);
      x->active_.erase(peer);
      x->next_outgoing_[peer] = end + kPeerPause;
    }
  } done{this, peer};

  // One limit for the dial, the stream and the talk together.
  Context lim = ctx.WithTimeout(kExchangeLimit);
  const auto& host = node_->Host();
  libp2p::Marks marks;
  marks.AllowLimited(kExchangeReason);
  if (!connected(peer)) {
    std::vector<Multiaddr> addrs;
    libp2p::AddrTTL ttl{};
    {
      const auto now = Clock::now();
      std::lock_guard lock(mu_);
      auto it = records_.find(peer);
      // The order of the tests matters: the dial is charged only if there is an address to dial.
      if (it != records_.end() && !it->second.addrs.empty() && dials_.take(now, kDialBudget)) {
        addrs = it->second.addrs;
        const SystemTime expires{std::chrono::seconds(it->second.ad.ExpiresAt)};
        ttl = std::chrono::duration_cast<libp2p::AddrTTL>(expires - now);
      }
    }
    if (addrs.empty())
      co_return base::Fail("no signed dial hint or discovery dial budget exhausted");
    host->PeerStore().SetAddrs(peer, addrs, ttl);
    auto c = co_await host->Connect(peer, addrs, lim, marks);
    if (!c) co_return base::Fail(c.error());
  }
  std::vector<std::string> protocols;
  // Put first, so it is offered before the plain protocol, which remains for peers without it.
  if (set_.has_book) protocols.push_back(walletProtocol());
  protocols.push_back(protocol_);
  auto s = co_await host->NewStream(peer, protocols, lim, marks);
  if (!s) co_return base::Fail(s.error());
  std::shared_ptr<libp2p::Stream> stream = std::move(*s);
  auto st = co_await talk(lim, peer, *stream);
  if (st)
    (void)co_await stream->Close();
  else
    stream->Reset();
  co_return st;
}

// The caller holds the stream until this returns.
Task<Status> peerExchange::talk(Context lim, PeerId peer, libp2p::Stream& stream) {
  libp2p::Stream* s = &stream;
  if (auto d = lim.Deadline()) s->SetDeadline(*d);
  // The caller's context may end before the deadline: the stream goes with it.
  base::Watchdog watch(co_await asio::this_coro::executor, lim, [s] { s->Reset(); });
  auto self =
      co_await base::RunOn(base::CpuPool(), [&] { return selfAdvertisement(Clock::now()); });
  if (!self) co_return base::Fail(self.error());
  // New for each exchange. The response must repeat it, so an old response cannot be passed off as
  // the answer.
  auto nonce = crypto::RandomBytes(kNonceSize);
  if (!nonce) co_return base::Fail(nonce.error());
  const bool wallet = s->Protocol() == walletProtocol();
  exchangeRequest req;
  req.Version = kAdvertisementVersion;
  req.Network = set_.network;
  req.GenesisHash = set_.genesis;
  req.Nonce = *nonce;
  req.Self = std::move(*self);
  if (wallet && set_.wallet) req.Contact = set_.wallet->ownWalletContact();

  auto wrote = co_await writeFrame(*s, req);
  // If the watchdog reset the stream, the write error is just a result of that, so the reason of
  // the context is returned.
  if (!wrote) co_return watch.Fired() ? watch.Err() : wrote;
  auto body = co_await readFrameBody(*s);
  if (!body) co_return watch.Fired() ? watch.Err() : base::Fail(body.error());
  exchangeResponse resp;
  EKV_CO_CHECK(decodeFrame(*body, resp));
  const size_t n = resp.Peers ? resp.Peers->size() : 0;
  // Ties the response to this request and to the peer on the connection before any signature is
  // checked.
  if (resp.Version != kAdvertisementVersion || resp.Nonce != *nonce ||
      resp.Self.PeerID != peer.ToString() || n > kMaxResponsePeers)
    co_return base::Fail("peer exchange response binding failed");
  std::vector<advertisement> batch;
  batch.reserve(1 + n);
  // The responder goes into the same batch as its peers. A list that names it again, or names this
  // node, therefore makes accept() refuse everything.
  batch.push_back(std::move(resp.Self));
  if (resp.Peers)
    for (auto& a : *resp.Peers) batch.push_back(std::move(a));
  auto stored = co_await base::RunOn(base::CpuPool(), [&] { return accept(batch, Clock::now()); });
  EKV_CO_CHECK(stored);
  // The advertisements are stored by now, and stay so even if the contacts are refused. Without a
  // wallet, contacts on the wallet protocol are dropped.
  if (wallet || (!resp.Contact && resp.Contacts.empty())) {
    if (!set_.wallet) co_return base::Ok();
    // Checking and storing contacts waits on signatures and the disk.
    auto got = co_await base::RunOn(base::BlockingPool(), [&] {
      return set_.wallet->receiveContacts(peer, resp.Contact, resp.Contacts);
    });
    co_return got;
  }
  co_return base::Fail("unnegotiated wallet introductions");
}

}  // namespace ekv::p2p
