// "node.json": the node's configuration in its service directory, and its
// network object, which is also the form of every network profile the node
// service accepts (fixed networks, invitations, files the user picks).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ledger/genesis.hpp"
#include "localfs/fs.hpp"
#include "platform/base/bytes.hpp"
#include "platform/base/error.hpp"
#include "platform/json/json.hpp"
#include "sharedprofile/seed.hpp"

namespace ekv::app {

inline constexpr int64_t kConfigVersion = 2;
inline constexpr int64_t kNetworkVersion = 6;
inline constexpr int64_t kMaxNetworkBytes = 1'048'576;
inline constexpr size_t kMaxBootstrap = 32;
inline constexpr size_t kMaxRelays = 16;
inline constexpr std::string_view kConfigFile = "node.json";

inline const base::Sentinel ErrTrailingConfig{"trailing configuration data"};
inline const base::Sentinel ErrUnsupportedConfig{"unsupported node configuration"};
inline const base::Sentinel ErrOnionTransport{"onion routes require the Tor transport"};
inline const base::Sentinel ErrUnknownTransport{"unknown network transport"};
inline const base::Sentinel ErrInvalidNetwork{"invalid network configuration"};
inline const base::Sentinel ErrGenesisMismatch{
    "genesis fingerprint differs from the network parameters"};
inline const base::Sentinel ErrPinnedOperator{"committee networks cannot pin a single operator"};

struct NetworkConfig {
  std::vector<sharedprofile::Seed> onion_seeds;
  std::string transport;  // empty: a development or local network
  std::string onion_host;
  std::vector<std::string> extra_onions;
  std::string genesis_id;
  int64_t version = 0;
  ledger::Config ledger;
  std::string authority_peer_id;
  std::optional<std::vector<std::string>> bootstrap;  // absent: null
  std::vector<std::string> relays;

  template <class V>
  void Fields(V& v) {
    v("onion_seeds", onion_seeds, json::kOmitEmpty);
    v("transport", transport, json::kOmitEmpty);
    v("onion_host", onion_host, json::kOmitEmpty);
    v("extra_onions", extra_onions, json::kOmitEmpty);
    v("genesis_id", genesis_id);
    v("version", version);
    v("ledger", ledger);
    v("authority_peer_id", authority_peer_id);
    v("bootstrap", bootstrap);
    v("relays", relays, json::kOmitEmpty);
  }
};

struct LocalConfig {
  int64_t version = 0;
  NetworkConfig network;
  int64_t allocation = 0;  // vault bytes
  std::optional<std::vector<std::string>> listen;
  bool allow_private = false;
  std::optional<std::vector<std::string>> uploaders;
  bool bootstrap_seeded = false;

  template <class V>
  void Fields(V& v) {
    v("version", version);
    v("network", network);
    v("allocation", allocation);
    v("listen", listen);
    v("allow_private", allow_private);
    v("uploaders", uploaders);
    v("bootstrap_seeded", bootstrap_seeded, json::kOmitEmpty);
  }
};

// Strict: names match without regard to case, a name that matches no field
// is refused, and only white space may follow the value. Decodes into out.
base::Status decodeConfig(base::ByteView data, LocalConfig& out);
base::Status decodeConfig(base::ByteView data, NetworkConfig& out);

// The first failed network check, in a fixed order, or nothing.
base::Status validateNetwork(const NetworkConfig& n);

// A network profile file: read within its limit, decoded strictly, checked.
base::Result<NetworkConfig> readNetwork(const localfs::Path& path,
                                        localfs::FileSystem& fs = localfs::Os());

// dir/node.json: read within its limit, decoded strictly, of version 2. The
// network is not checked here: a fixed network may replace it first.
base::Result<LocalConfig> readNodeConfig(const localfs::Path& dir,
                                         localfs::FileSystem& fs = localfs::Os());

// The file's bytes: two-space indent, no final newline.
base::Result<std::string> encodeNodeConfig(const LocalConfig& cfg);
// Replaces dir/node.json atomically.
base::Status writeNodeConfig(const localfs::Path& dir, const LocalConfig& cfg,
                             localfs::FileSystem& fs = localfs::Os());

}  // namespace ekv::app
