// Fixed Tor meeting points that a mesh profile names.
#pragma once

#include <string>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/json/json.hpp"

namespace ekv::sharedprofile {

inline const base::Sentinel ErrSeedCount{"provide one to eight Tor participant contacts"};
inline const base::Sentinel ErrSeed{"invalid or duplicate Tor mesh contact"};

struct Seed {
  std::string PeerID;
  std::string Hostname;

  template <class V>
  void Fields(V& v) {
    v("peer_id", PeerID);
    v("hostname", Hostname);
  }
  friend bool operator==(const Seed&, const Seed&) = default;
};

// 1 to 8 seeds with canonical peer IDs and v3 onion hosts; a peer ID or host
// may appear only once in the whole list.
base::Status ValidateSeeds(const std::vector<Seed>& seeds);

}  // namespace ekv::sharedprofile
