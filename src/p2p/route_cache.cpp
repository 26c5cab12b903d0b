#include "p2p/route_cache.hpp"

#include <algorithm>
#include <map>

#include <asio/steady_timer.hpp>

#include "localfs/localfs.hpp"
#include "p2p/node.hpp"
#include "platform/base/pool.hpp"

namespace ekv::p2p {
namespace {

bool keepable(const routeRules& rules, const advertisement& ad, SystemTime now) {
  if (ad.PeerID == rules.own) return false;
  const int64_t at = unixSeconds(now);
  if (ad.IssuedAt > at + kAdvertisementSkew) return false;
  // Written so that a hostile IssuedAt cannot overflow.
  if (ad.IssuedAt < at - kRouteMaxAge) return false;
  const SystemTime issued{std::chrono::seconds(ad.IssuedAt)};
  auto rec = validateAdvertisement(rules.network, rules.genesis, rules.allow_private, issued, ad);
  if (!rec || rec->addrs.empty()) return false;
  return std::all_of(rec->addrs.begin(), rec->addrs.end(),
                     [&](const Multiaddr& a) { return rules.is_circuit(a); });
}

}  // namespace

std::vector<advertisement> remembered(const routeRules& rules,
                                      const std::vector<advertisement>& list, SystemTime now) {
  if (!rules.is_circuit) return {};
  std::vector<advertisement> kept;
  std::map<std::string, size_t> at;  // peer ID -> index in kept
  for (const auto& ad : list) {
    if (!keepable(rules, ad, now)) continue;
    auto [it, fresh] = at.try_emplace(ad.PeerID, kept.size());
    if (fresh) {
      kept.push_back(ad);
    } else if (ad.Sequence > kept[it->second].Sequence) {
      kept[it->second] = ad;
    }
  }
  std::stable_sort(kept.begin(), kept.end(), [](const advertisement& a, const advertisement& b) {
    return a.Sequence > b.Sequence;
  });
  if (kept.size() > kMaxRoutes) kept.resize(kMaxRoutes);
  return kept;
}

std::vector<advertisement> loadRoutes(const routeRules& rules, const std::string& path,
                                      SystemTime now, localfs::FileSystem& fs) {
  if (path.empty()) return {};
  auto data = localfs::Read(path, kRouteMaxBytes, fs);
  if (!data) return {};
  const std::string_view text(reinterpret_cast<const char*>(data->data()), data->size());
  return parseRoutes(rules, text, now);
}

std::vector<advertisement> parseRoutes(const routeRules& rules, std::string_view text,
                                       SystemTime now) {
  auto list = json::Decode<std::vector<advertisement>>(text);
  if (!list || list->size() > kMaxRoutes) return {};
  return remembered(rules, *list, now);
}

void saveRoutes(const routeRules& rules, const std::string& path,
                const std::vector<advertisement>& table, SystemTime now, localfs::FileSystem& fs) {
  if (path.empty()) return;
  auto merged = loadRoutes(rules, path, now, fs);
  merged.insert(merged.end(), table.begin(), table.end());
  auto kept = remembered(rules, merged, now);
  if (kept.empty()) return;
  auto text = json::Encode(kept);
  if (!text) return;
  (void)localfs::AtomicWrite(path, base::AsBytes(*text), fs);
}

routeRules Node::cacheRules() const {
  routeRules r;
  r.network = network_name_;
  r.genesis = genesis_hash_;
  r.allow_private = allow_private_;
  r.own = ID();
  if (relay_paths_)
    r.is_circuit = [paths = relay_paths_](const Multiaddr& a) { return paths->isCircuit(a); };
  return r;
}

Task<void> Node::restoreRoutes(std::shared_ptr<Node> self) {
  Context ctx = self->Ctx();
  const routeRules rules = self->cacheRules();
  const std::string path = self->cache_path_;
  auto saved = co_await base::RunOn(base::BlockingPool(), [&] {
    return loadRoutes(rules, path, std::chrono::system_clock::now(), localfs::Os());
  });
  for (const auto& ad : saved) {
    // Closed while restoring: the file stays as it was.
    if (ctx.Done()) co_return;
    Context dial = ctx.WithTimeout(kRouteDial);
    for (const auto& a : ad.Addresses.value_or(std::vector<std::string>{}))
      if (co_await self->Connect(dial, a)) break;
  }

  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer tick(ex);
  auto next = std::chrono::steady_clock::now();
  while (!ctx.Done()) {
    next += kRouteSavePeriod;
    tick.expires_at(next);
    co_await base::FirstOf(tick.async_wait(base::kAsTuple),
                           base::AsyncWaitDone(ctx, base::kAsTuple));
    // Every minute, and once more when the node closes.
    auto table = self->discovery_->Advertisements();
    co_await base::RunOn(base::BlockingPool(), [&] {
      saveRoutes(rules, path, table, std::chrono::system_clock::now(), localfs::Os());
    });
  }
}

}  // namespace ekv::p2p
