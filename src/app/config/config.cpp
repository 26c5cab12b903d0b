/*
 * Loads, checks and stores the node's JSON configuration and network profiles. Both readers cap
 * the file at kMaxNetworkBytes before strict decoding. readNetwork then runs validateNetwork,
 * while readNodeConfig checks only the configuration version, so its caller still has to validate
 * the network it ends up using.
 */
#include "app/config/config.hpp"

#include "ledger/ledger.hpp"
#include "localfs/localfs.hpp"
#include "p2p/host.hpp"
#include "platform/libp2p/core/peer_id.hpp"
#include "sharedprofile/sharedprofile.hpp"

namespace ekv::app {
namespace {

template <class T>
base::Status decodeStrict(base::ByteView data, T& out) {
  base::Status st = json::DecodeInto(data, out, json::kStrict);
  // Gives trailing data this module's own sentinel; other decode errors reach the caller
  // unchanged.
  if (!st && st.error().Is(json::ErrTrailingData)) return base::Fail(ErrTrailingConfig);
  return st;
}

}  // namespace

base::Status decodeConfig(base::ByteView data, LocalConfig& out) { return decodeStrict(data, out); }
base::Status decodeConfig(base::ByteView data, NetworkConfig& out) {
  return decodeStrict(data, out);
}

base::Status validateNetwork(const NetworkConfig& n) {
  // Comes before the transport name is checked, so an onion host with an unknown transport reports
  // ErrOnionTransport.
  if ((!n.onion_host.empty() || !n.extra_onions.empty()) &&
      n.transport != sharedprofile::kTorRelay) {
    return base::Fail(ErrOnionTransport);
  }
  // A named empty list lets the reference below bind to either vector without a copy; an absent
  // bootstrap then counts as zero entries.
  const std::vector<std::string> none;
  const std::vector<std::string>& bootstrap = n.bootstrap ? *n.bootstrap : none;
  if (!n.transport.empty()) {
    if (n.transport != sharedprofile::kInternet && n.transport != sharedprofile::kTorRelay &&
        n.transport != sharedprofile::kTorMesh) {
      return base::Fail(ErrUnknownTransport);
    }
    // sharedprofile::Parse takes text, so the record is encoded again for it. Only its verdict
    // matters; parsed is dropped.
    const std::string text = EKV_TRY(json::Encode(n));
    sharedprofile::Network parsed;
    EKV_CHECK(sharedprofile::Parse(base::AsBytes(text), parsed));
    const bool allow_private = n.transport == sharedprofile::kTorRelay;
    for (const std::string& a : bootstrap) EKV_CHECK(p2p::ValidateEndpoint(a, allow_private));
    for (const std::string& a : n.relays) EKV_CHECK(p2p::ValidateEndpoint(a, allow_private));
  }
  // Without a transport, endpoints were never parsed: 32 arbitrary strings pass here and 33 fail.
  if (n.version != kNetworkVersion || bootstrap.size() > kMaxBootstrap ||
      n.relays.size() > kMaxRelays) {
    return base::Fail(ErrInvalidNetwork);
  }
  EKV_CHECK(ledger::Ledger::New(n.ledger));
  // Compares text exactly, so the same hex digits in upper case are refused.
  if (n.genesis_id != ledger::GenesisID(n.ledger)) return base::Fail(ErrGenesisMismatch);
  if (!n.ledger.IsCommittee()) {
    EKV_CHECK(libp2p::PeerId::Parse(n.authority_peer_id));
  } else if (!n.authority_peer_id.empty()) {
    return base::Fail(ErrPinnedOperator);
  }
  return base::Ok();
}

base::Result<NetworkConfig> readNetwork(const localfs::Path& path, localfs::FileSystem& fs) {
  base::Bytes data = EKV_TRY(localfs::Read(path, kMaxNetworkBytes, fs));
  NetworkConfig n;
  EKV_CHECK(decodeConfig(data, n));
  EKV_CHECK(validateNetwork(n));
  return n;
}

base::Result<LocalConfig> readNodeConfig(const localfs::Path& dir, localfs::FileSystem& fs) {
  base::Bytes data = EKV_TRY(localfs::Read(dir / kConfigFile, kMaxNetworkBytes, fs));
  LocalConfig cfg;
  EKV_CHECK(decodeConfig(data, cfg));
  if (cfg.version != kConfigVersion) return base::Fail(ErrUnsupportedConfig);
  return cfg;
}

base::Result<std::string> encodeNodeConfig(const LocalConfig& cfg) {
  return json::EncodeIndent(cfg);
}

base::Status writeNodeConfig(const localfs::Path& dir, const LocalConfig& cfg,
                             localfs::FileSystem& fs) {
  const std::string text = EKV_TRY(encodeNodeConfig(cfg));
  return localfs::AtomicWrite(dir / kConfigFile, base::AsBytes(text), fs);
}

}  // namespace ekv::app
