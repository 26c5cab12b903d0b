#include "sharedprofile/seed.hpp"

#include <set>

#include "onion/tor.hpp"
#include "platform/libp2p/core/peer_id.hpp"

namespace ekv::sharedprofile {

namespace {

bool canonicalPeerID(const std::string& text) {
  auto id = libp2p::PeerId::Parse(text);
  return id && id->ToString() == text;
}

}  // namespace

base::Status ValidateSeeds(const std::vector<Seed>& seeds) {
  if (seeds.empty() || seeds.size() > 8) return base::Fail(ErrSeedCount);
  // One set for both: a host name may never pose as a peer ID of another seed.
  std::set<std::string> seen;
  for (const Seed& s : seeds) {
    if (!canonicalPeerID(s.PeerID) || !onion::ValidHost(s.Hostname) ||
        !seen.insert(s.PeerID).second || !seen.insert(s.Hostname).second) {
      return base::Fail(ErrSeed);
    }
  }
  return base::Ok();
}

}  // namespace ekv::sharedprofile
