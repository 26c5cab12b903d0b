#include "p2p/route_cache.hpp"

#include <algorithm>
#include <map>

#include "localfs/localfs.hpp"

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

}  // namespace ekv::p2p
