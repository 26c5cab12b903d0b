// The route cache: signed advertisements of peers reachable through this
// node's relays, kept across restarts so that a restarted relay-only node can
// reach them again at once. Every record is verified again on every load.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "localfs/fs.hpp"
#include "p2p/advertisement.hpp"

namespace ekv::p2p {

inline constexpr std::string_view kRouteCacheFile = "routing-hints.json";
inline constexpr size_t kMaxRoutes = 32;
inline constexpr int64_t kRouteMaxAge = 7 * 24 * 3600;  // seconds since the record's issue
inline constexpr int64_t kRouteMaxBytes = 524288;
inline constexpr std::chrono::seconds kRouteSavePeriod{60};
inline constexpr std::chrono::seconds kRouteDial{10};

// What a record is judged against.
struct routeRules {
  std::string network;
  std::string genesis;
  bool allow_private = false;
  std::string own;  // this node's base58 peer ID
  // Whether a transport address is a circuit through one of this node's
  // relays; empty when the node has no relay paths.
  std::function<bool(const Multiaddr&)> is_circuit;
};

// The records of list that may be kept, one per peer (the highest sequence),
// newest first, at most kMaxRoutes.
std::vector<advertisement> remembered(const routeRules& rules,
                                      const std::vector<advertisement>& list, SystemTime now);

// The remembered records of a file's text; nothing when it does not decode
// or holds more than kMaxRoutes records.
std::vector<advertisement> parseRoutes(const routeRules& rules, std::string_view text,
                                       SystemTime now);

// The remembered records of the file at path; nothing on any failure.
std::vector<advertisement> loadRoutes(const routeRules& rules, const std::string& path,
                                      SystemTime now, localfs::FileSystem& fs);

// The file's records merged with table, written over the file when anything
// remains; failures leave the old file.
void saveRoutes(const routeRules& rules, const std::string& path,
                const std::vector<advertisement>& table, SystemTime now, localfs::FileSystem& fs);

}  // namespace ekv::p2p
