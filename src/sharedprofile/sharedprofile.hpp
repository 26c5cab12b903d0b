// The shared network profile: which network a node joins and how it reaches
// the other nodes. The same object is the "network" member of node.json and
// of invitations.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/bytes.hpp"
#include "platform/base/error.hpp"
#include "platform/json/json.hpp"
#include "sharedprofile/seed.hpp"

namespace ekv::sharedprofile {

inline constexpr std::string_view kTorMesh = "tor-mesh";
inline constexpr std::string_view kTorRelay = "tor-relay";
inline constexpr std::string_view kInternet = "internet";
inline constexpr uint16_t kLanPort = 47000;
inline constexpr uint16_t kFirstBridgePort = 31082;
inline constexpr size_t kMaxProfileBytes = 1 << 20;

inline const base::Sentinel ErrSize{"invalid configuration size"};
inline const base::Sentinel ErrJSON{"invalid network JSON"};
inline const base::Sentinel ErrTrailing{"trailing network JSON"};
inline const base::Sentinel ErrHeader{"invalid protocol v6 network header"};
inline const base::Sentinel ErrPairPolicy{"invalid pair policy"};
inline const base::Sentinel ErrPairCommitment{"invalid pair commitment"};
inline const base::Sentinel ErrMeshOnly{"Tor mesh requires only participant meeting points"};
inline const base::Sentinel ErrSeedsNeedMesh{"participant meeting points require Tor mesh"};
inline const base::Sentinel ErrOnionNeedsTor{"onion host requires Tor transport"};
inline const base::Sentinel ErrLanList{"invalid shared LAN bootstrap list"};
inline const base::Sentinel ErrLanAddress{"invalid pinned LAN bootstrap address"};
inline const base::Sentinel ErrEndpointCount{
    "provide between one and eight public bootstrap and relay endpoints"};
inline const base::Sentinel ErrEndpoint{
    "invalid or duplicate public bootstrap or relay multiaddress"};
inline const base::Sentinel ErrEndpointIP{
    "public endpoints require canonical, globally routable IP addresses"};
inline const base::Sentinel ErrEndpointPort{"invalid public endpoint port"};
inline const base::Sentinel ErrTorPairing{
    "Tor profile must pair each onion host with one pinned relay identity"};
inline const base::Sentinel ErrOnionRelay{"invalid or duplicate onion relay"};
inline const base::Sentinel ErrBridgeEndpoint{"invalid or duplicate Tor bridge endpoint"};
inline const base::Sentinel ErrLanPrivate{"LAN profile requires private IPv4 addresses"};
inline const base::Sentinel ErrLanCount{
    "connect the original authority computer to a LAN; expected 1 to 8 private IPv4 addresses"};

// The genesis header: the ledger profile's keys without the committee keys.
struct Ledger {
  std::string TestStarter;
  uint8_t EconomyVersion = 0;
  std::string ChainID;
  int64_t GenesisTime = 0;
  std::vector<std::string> CommitteeAddresses;
  base::Bytes ValidatorPublicKey;

  template <class V>
  void Fields(V& v) {
    v("test_starter", TestStarter, json::kOmitEmpty);
    v("economy_version", EconomyVersion, json::kOmitEmpty);
    v("chain_id", ChainID);
    v("genesis_time", GenesisTime);
    v("committee_addresses", CommitteeAddresses, json::kOmitEmpty);
    v("validator_public_key", ValidatorPublicKey);
  }
};

struct Network {
  std::vector<Seed> OnionSeeds;
  std::string Transport;  // empty: LAN
  std::string OnionHost;
  std::vector<std::string> ExtraOnions;
  std::string GenesisID;
  int64_t Version = 0;
  sharedprofile::Ledger Ledger;
  std::string AuthorityPeerID;
  std::vector<std::string> Bootstrap;
  std::vector<std::string> Relays;

  template <class V>
  void Fields(V& v) {
    v("onion_seeds", OnionSeeds, json::kOmitEmpty);
    v("transport", Transport, json::kOmitEmpty);
    v("onion_host", OnionHost, json::kOmitEmpty);
    v("extra_onions", ExtraOnions, json::kOmitEmpty);
    v("genesis_id", GenesisID);
    v("version", Version);
    v("ledger", Ledger);
    v("authority_peer_id", AuthorityPeerID);
    v("bootstrap", Bootstrap);
    v("relays", Relays, json::kOmitEmpty);
  }

  // The relay onion hosts of a "tor-relay" profile, first relay first.
  std::vector<std::string> OnionHosts() const;
};

// Strict: refuses undeclared keys, trailing data and every profile a node
// could not join. out holds what was decoded even on failure.
base::Status Parse(base::ByteView data, Network& out);

// A LAN profile from the "network" member of document, pinned to the given
// private addresses of the authority computer.
base::Result<std::string> Build(base::ByteView document, const std::vector<std::string>& lan);

// An "internet" profile, or "tor-relay" when onion_host is not empty.
base::Result<std::string> BuildRouted(base::ByteView document,
                                      const std::vector<std::string>& bootstrap,
                                      const std::vector<std::string>& relays,
                                      std::string_view onion_host);

// Two-space indentation and no final newline, the form Build writes.
base::Result<std::string> Encode(const Network& n);

}  // namespace ekv::sharedprofile
