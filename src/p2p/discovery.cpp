// When the node runs exchanges, and what it answers about peers.
#include <algorithm>
#include <asio/steady_timer.hpp>

#include "p2p/exchange.hpp"
#include "p2p/node.hpp"
#include "platform/base/pool.hpp"

namespace ekv::p2p {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// Counted from the start of the last round. An early call returns at once, or sleeps if it waits.
constexpr auto kRoundSpacing = 500ms;
constexpr size_t kRoundExchanges = 4;
constexpr size_t kRoundDials = 2;
constexpr auto kAdvertisePeriod = 30s;
constexpr auto kAdvertisePass = 10s;

// Sleeps `d`; the failure of whichever context ends first.
Task<Status> sleepFor(Clock::duration d, Context first, Context second) {
  // The wait runs on the steady clock, so setting the wall clock does not stretch or cut it.
  asio::steady_timer t(co_await asio::this_coro::executor,
                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(d));
  co_await base::FirstOf(t.async_wait(base::kAsTuple), base::AsyncWaitDone(first, base::kAsTuple),
                         base::AsyncWaitDone(second, base::kAsTuple));
  EKV_CO_CHECK(first.Err());
  EKV_CO_CHECK(second.Err());
  co_return base::Ok();
}

}  // namespace

// One round at a time: round_ holds the token until return. Without wait, a busy token or an early
// call gives Ok with no exchange made, so Ok does not mean fresh records.
Task<Status> peerExchange::refreshRound(Context ctx, bool wait) {
  if (!round_.tryTake()) {
    if (!wait) co_return base::Ok();
    EKV_CO_CHECK(co_await round_.take(nodeCtx(), ctx));
  }
  giveBack token{round_};

  auto now = Clock::now();
  SystemTime due;
  {
    std::lock_guard lock(mu_);
    pruneLocked(now);
    due = last_refresh_ + kRoundSpacing;
    // A waiting round also sits out the longest outgoing pause, since exchange() would skip a
    // paused peer. With the last round at 10.0 s and a pause until 10.8 s, due is 10.8 s instead
    // of 10.5 s.
    if (wait)
      for (const auto& [id, t] : next_outgoing_) due = std::max(due, t);
  }
  if (now < due) {
    if (!wait) co_return base::Ok();
    EKV_CO_CHECK(co_await sleepFor(due - now, nodeCtx(), ctx));
    // Read again after the sleep, or pruning and last_refresh_ would use the time before it.
    now = Clock::now();
  }

  std::vector<PeerId> list;
  {
    std::lock_guard lock(mu_);
    pruneLocked(now);
    last_refresh_ = now;
    for (const auto& [id, r] : records_)
      if (!r.addrs.empty() || connected(id)) list.push_back(id);
  }
  if (set_.participant && set_.wallet && node_) {
    for (const auto& p : node_->Host()->Peers())
      if (std::find(list.begin(), list.end(), p) == list.end() &&
          set_.wallet->HasWalletOnionConnection(p.ToString()))
        list.push_back(p);
  }
  shuffledIDs(list);
  std::vector<PeerId> connected_first;
  std::vector<PeerId> rest;
  // The split keeps the shuffled order within both groups, and peers that need no dial go first.
  for (auto& p : list) (connected(p) ? connected_first : rest).push_back(std::move(p));
  connected_first.insert(connected_first.end(), rest.begin(), rest.end());

  size_t taken = 0, dialled = 0;
  for (const auto& p : connected_first) {
    if (!connected(p)) {
      // Passes over this peer only; a later one may have connected meanwhile.
      if (dialled == kRoundDials) continue;
      ++dialled;
    }
    // Counts a peer even if its exchange fails or is skipped for a pause.
    ++taken;
    (void)co_await exchange(ctx, p, false);
    // A peer's failure does not stop the round, the end of ctx does.
    EKV_CO_CHECK(ctx.Err());
    if (taken == kRoundExchanges) break;
  }
  co_return base::Ok();
}

// Peers without addresses count only while the wallet has an onion connection to them.
std::vector<Candidate> peerExchange::candidates(bool storage_only) {
  const auto now = Clock::now();
  std::lock_guard lock(mu_);
  pruneLocked(now);
  std::vector<PeerId> ids;
  for (const auto& [id, r] : records_) {
    if (storage_only && !r.ad.Storage) continue;
    if (r.addrs.empty() && !(set_.wallet && set_.wallet->HasWalletOnionConnection(r.ad.PeerID)))
      continue;
    ids.push_back(id);
  }
  shuffledIDs(ids);
  std::vector<Candidate> out;
  out.reserve(ids.size());
  for (auto& id : ids) {
    // Copied before id is moved from on the next line; the lock is still held, so at() finds the
    // record.
    auto addrs = records_.at(id).addrs;
    out.push_back({std::move(id), std::move(addrs)});
  }
  return out;
}

std::vector<advertisement> peerExchange::Advertisements() {
  std::lock_guard lock(mu_);
  std::vector<advertisement> out;
  out.reserve(records_.size());
  for (const auto& [id, r] : records_) out.push_back(r.ad);
  return out;
}

// Not a pure query: on the last path it hands the recorded addresses to the host, to lapse when
// the advertisement expires.
bool peerExchange::reachable(const PeerId& peer) {
  if (!node_) return false;
  if (connected(peer)) return true;
  const auto& host = node_->Host();
  for (const auto& a : host->Addrs(peer))
    if (!set_.routes || set_.routes->isAdvertisedRoute(peer, a) ||
        set_.routes->isWalletBridge(peer, a))
      return true;
  const auto now = Clock::now();
  std::lock_guard lock(mu_);
  pruneLocked(now);
  auto it = records_.find(peer);
  if (it == records_.end() || it->second.addrs.empty()) return false;
  const SystemTime expires{std::chrono::seconds(it->second.ad.ExpiresAt)};
  host->AddAddrs(peer, it->second.addrs,
                 std::chrono::duration_cast<libp2p::AddrTTL>(expires - now));
  return true;
}

// Looks before and after one waiting round. If that did not help, a participant tells a known but
// absent wallet from an unknown peer, and asks for new wallet routes.
Task<Status> peerExchange::resolve(Context ctx, PeerId peer) {
  if (reachable(peer)) co_return base::Ok();
  EKV_CO_CHECK(co_await refreshRound(ctx, true));
  if (reachable(peer)) co_return base::Ok();
  if (set_.participant) {
    const std::string id = peer.ToString();
    const bool seed = std::find(set_.seeds.begin(), set_.seeds.end(), id) != set_.seeds.end();
    if (seed || (set_.wallet && set_.wallet->WalletOnionContact(id))) {
      if (set_.wallet) set_.wallet->refreshWalletRoutes();
      co_return base::Fail("known wallet is offline or reconnecting");
    }
  }
  co_return base::Fail("peer has no authenticated discovery hint");
}

Task<Status> peerExchange::Publish(Context ctx) {
  // Only checks that signing works; the result stays in self_ for the round's exchanges to reuse.
  auto self =
      co_await base::RunOn(base::CpuPool(), [&] { return selfAdvertisement(Clock::now()); });
  if (!self) co_return base::Fail(self.error());
  auto st = co_await refreshRound(std::move(ctx), false);
  co_return st;
}

Task<void> peerExchange::advertiseLoop(Context ctx) {
  for (;;) {
    // Sleeps first, so the first pass comes 30 s after the start. The end of ctx ends the loop; a
    // failed pass does not.
    if (!co_await sleepFor(kAdvertisePeriod, ctx, Context{})) co_return;
    Context pass = ctx.WithTimeout(kAdvertisePass);
    (void)co_await Publish(pass);
  }
}

// Does not wait, so it may answer from records already held.
Task<Result<std::vector<Candidate>>> peerExchange::Discover(Context ctx) {
  EKV_CO_CHECK(co_await refreshRound(std::move(ctx), false));
  co_return candidates(true);
}

Task<Result<std::vector<Candidate>>> peerExchange::DiscoverContacts(Context ctx) {
  EKV_CO_CHECK(co_await refreshRound(std::move(ctx), true));
  co_return candidates(false);
}

}  // namespace ekv::p2p
