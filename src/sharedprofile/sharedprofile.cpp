/*
 * Reads, checks and writes network profiles in JSON. Parse decodes strictly, checks the header and
 * then follows one set of rules chosen by Transport: LAN, internet, Tor relay or Tor mesh,
 * refusing routing fields that belong to another transport. Build and BuildRouted take the profile
 * out of a larger document, replace its routing and return the encoded text once their checks
 * pass. The header check comes before the routing checks because the LAN rules compare each
 * address with the authority's peer ID. Parse fills its output before checking it, so the output
 * counts only when the status is good.
 */
#include "sharedprofile/sharedprofile.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <set>

#include "platform/libp2p/core/multiaddr.hpp"
#include "sharedprofile/internal.hpp"

namespace ekv::sharedprofile {

namespace {

constexpr std::string_view kLabPrefix = "ekv-lab-";
// This begins with kLabPrefix too, so pair chains also get the ten-second slot in validateHeader.
constexpr std::string_view kPairPrefix = "ekv-lab-public-v2-community-pair-v1-";

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool peerIDPattern(std::string_view s) {
  if (s.size() < 30 || s.size() > 100) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '1' && c <= '9') || (c >= 'A' && c <= 'H') || (c >= 'J' && c <= 'N') ||
           (c >= 'P' && c <= 'Z') || (c >= 'a' && c <= 'k') || (c >= 'm' && c <= 'z');
  });
}

// The first character must be a letter or digit; dashes may follow anywhere. Upper case is
// refused.
bool chainIDPattern(std::string_view s) {
  auto ok = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (s.size() < 3 || s.size() > 64 || !ok(s[0])) return false;
  return std::all_of(s.begin() + 1, s.end(), [&](char c) { return ok(c) || c == '-'; });
}

// 56 base32 characters and the suffix, 62 in all. Only the form is checked, not the key or
// checksum inside the name.
bool onionPattern(std::string_view s) {
  constexpr std::string_view suffix = ".onion";
  if (s.size() != 56 + suffix.size() || !s.ends_with(suffix)) return false;
  return std::all_of(s.begin(), s.begin() + 56,
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'); });
}

std::vector<std::string_view> splitSlash(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t at = s.find('/', start);
    if (at == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

bool canonicalPort(std::string_view s) {
  // Refusing a leading zero rules out port 0 as well as a second spelling such as 080. Five digits
  // reach at most 99999, so the sum below cannot overflow.
  if (s.empty() || s.size() > 5 || s[0] == '0') return false;
  if (!std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  uint32_t v = 0;
  for (char c : s) v = v * 10 + static_cast<uint32_t>(c - '0');
  return v <= 65535;
}

struct IP {
  bool v4 = false;
  std::array<uint8_t, 16> b{};  // an IPv4 address sits in b[0..3]
};

std::optional<IP> parseIPv4(std::string_view s) {
  // The longest dotted address has 15 characters, which leaves the zeroed buffer its terminator
  // for inet_pton.
  if (s.size() > 15) return std::nullopt;
  char buf[16] = {};
  std::memcpy(buf, s.data(), s.size());
  IP ip;
  ip.v4 = true;
  // glibc's inet_pton takes exactly four decimal parts without leading zeros.
  if (inet_pton(AF_INET, buf, ip.b.data()) != 1) return std::nullopt;
  return ip;
}

// Recognizes ::ffff:0:0/96, the IPv6 form that carries an IPv4 address.
bool isMapped(const std::array<uint8_t, 16>& b) {
  static constexpr uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(b.data(), prefix, 12) == 0;
}

// Only addresses whose text is their canonical form.
std::optional<IP> parseCanonicalIP(std::string_view s) {
  if (auto v4 = parseIPv4(s)) return v4;
  // 45 characters is the longest IPv6 text, and a percent sign would start a zone, which means
  // something only on one machine.
  if (s.size() > 45 || s.find('%') != std::string_view::npos) return std::nullopt;
  char buf[46] = {};
  std::memcpy(buf, s.data(), s.size());
  IP ip;
  if (inet_pton(AF_INET6, buf, ip.b.data()) != 1) return std::nullopt;
  // RFC 5952 text (inet_ntop also writes other ::/96 addresses dotted, which
  // the canonical form does not).
  if (libp2p::Ip6ToText(ip.b) != s) return std::nullopt;
  return ip;
}

// Compares the first bits of addr with net, byte by byte; bytes missing from net count as zero.
// For {172, 16} and 12 bits the first byte must be 172 and the second is masked with 0xf0: 31
// gives 16 and matches, 32 does not. addr must have a byte for each one the prefix touches.
bool inPrefix(const uint8_t* addr, std::initializer_list<uint8_t> net, int bits) {
  for (size_t i = 0; bits > 0; ++i, bits -= 8) {
    const uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    const uint8_t n = i < net.size() ? net.begin()[i] : 0;
    if ((addr[i] & mask) != (n & mask)) return false;
  }
  return true;
}

// Refuses private, shared, loopback, link-local, documentation, benchmark, multicast and reserved
// ranges. The last /4 includes the broadcast address.
bool publicIPv4(const uint8_t* a) {
  const bool reserved =
      inPrefix(a, {0}, 8) || inPrefix(a, {10}, 8) || inPrefix(a, {100, 64}, 10) ||
      inPrefix(a, {127}, 8) || inPrefix(a, {169, 254}, 16) || inPrefix(a, {172, 16}, 12) ||
      inPrefix(a, {192, 0, 0}, 24) || inPrefix(a, {192, 0, 2}, 24) || inPrefix(a, {192, 168}, 16) ||
      inPrefix(a, {198, 18}, 15) || inPrefix(a, {198, 51, 100}, 24) ||
      inPrefix(a, {203, 0, 113}, 24) || inPrefix(a, {224}, 4) || inPrefix(a, {240}, 4);
  return !reserved;
}

bool publicIPv6(const std::array<uint8_t, 16>& b) {
  static constexpr std::array<uint8_t, 16> zero{};
  std::array<uint8_t, 16> one{};
  one[15] = 1;
  if (b == zero || b == one || isMapped(b)) return false;
  const uint8_t* a = b.data();
  return !(inPrefix(a, {0xfe, 0x80}, 10) || inPrefix(a, {0xff}, 8) || inPrefix(a, {0xfc}, 7) ||
           inPrefix(a, {0x20, 0x01, 0x0d, 0xb8}, 32) || inPrefix(a, {0x3f, 0xff}, 20));
}

template <class T>
base::Status decodeAny(base::ByteView data, T& out, bool strict) {
  // Members the data leaves out must not keep what out held before.
  out = T{};
  // The size is checked before decoding, so oversized input costs no parsing.
  if (data.empty() || data.size() > kMaxProfileBytes) return base::Fail(ErrSize);
  json::DecodeOptions o;
  o.disallow_unknown_fields = strict;
  if (auto st = json::DecodeInto(data, out, o); !st) {
    return base::Fail(st.error().Is(json::ErrTrailingData) ? ErrTrailing : ErrJSON);
  }
  return base::Ok();
}

base::Status validateLan(const Network& n) {
  // LAN profiles have no relays, so a filled list is an error and not ignored.
  if (n.Bootstrap.empty() || n.Bootstrap.size() > 8 || !n.Relays.empty()) {
    return base::Fail(ErrLanList);
  }
  const std::string port = std::to_string(kLanPort);
  std::set<std::string_view> seen;
  for (const std::string& entry : n.Bootstrap) {
    auto p = splitSlash(entry);
    // The part count is tested first because the other conditions index into p. Each address must
    // name the authority itself, on the one LAN port.
    if (p.size() != 7 || !p[0].empty() || p[1] != "ip4" || !privateIPv4(p[2]) || p[3] != "tcp" ||
        p[4] != port || p[5] != "p2p" || p[6] != n.AuthorityPeerID || !seen.insert(entry).second) {
      return base::Fail(ErrLanAddress);
    }
  }
  return base::Ok();
}

base::Status validateEndpoints(const std::vector<std::string>& list) {
  if (list.empty() || list.size() > 8) return base::Fail(ErrEndpointCount);
  std::set<std::string_view> seen;
  for (const std::string& entry : list) {
    auto p = splitSlash(entry);
    if (p.size() != 7 || !p[0].empty() || p[3] != "tcp" || p[5] != "p2p" || !peerIDPattern(p[6]) ||
        !seen.insert(entry).second) {
      return base::Fail(ErrEndpoint);
    }
    auto ip = parseCanonicalIP(p[2]);
    if (!ip || !publicIP(p[2]) || (p[1] == "ip4") != ip->v4 || (p[1] != "ip4" && p[1] != "ip6")) {
      return base::Fail(ErrEndpointIP);
    }
    if (!canonicalPort(p[4])) return base::Fail(ErrEndpointPort);
  }
  return base::Ok();
}

std::string lanEntry(std::string_view ip, std::string_view peer) {
  // The views need not end in a zero byte, so their lengths are passed along.
  return base::Sprintf("/ip4/%.*s/tcp/%u/p2p/%.*s", static_cast<int>(ip.size()), ip.data(),
                       static_cast<unsigned>(kLanPort), static_cast<int>(peer.size()), peer.data());
}

}  // namespace

base::Status decode(base::ByteView data, Network& out, bool strict) {
  return decodeAny(data, out, strict);
}
base::Status decode(base::ByteView data, Document& out, bool strict) {
  return decodeAny(data, out, strict);
}

bool publicIP(std::string_view text) {
  auto ip = parseCanonicalIP(text);
  if (!ip) return false;
  return ip->v4 ? publicIPv4(ip->b.data()) : publicIPv6(ip->b);
}

bool privateIPv4(std::string_view text) {
  // Reads IPv4 only, so IPv6 text is never private here.
  auto ip = parseIPv4(text);
  if (!ip) return false;
  const uint8_t* a = ip->b.data();
  return inPrefix(a, {10}, 8) || inPrefix(a, {172, 16}, 12) || inPrefix(a, {192, 168}, 16);
}

base::Status validateHeader(const Network& n) {
  const sharedprofile::Ledger& l = n.Ledger;
  // The genesis time must fall on a slot boundary. 1,700,000,000 is a multiple of 10 and fits a
  // lab chain, but it is 800 seconds past a full hour and fails with the slot of 3600.
  const int64_t slot = (l.EconomyVersion == 1 || l.ChainID.starts_with(kLabPrefix)) ? 10 : 3600;
  const auto& committee = l.CommitteeAddresses;
  if (n.Transport != kTorMesh) {
    // Outside the mesh one validator and its peer ID stand for the network, and a committee must
    // be absent. The mesh branch demands the reverse.
    if (l.ValidatorPublicKey.size() != 32 || !peerIDPattern(n.AuthorityPeerID) ||
        !committee.empty()) {
      return base::Fail(ErrHeader);
    }
  } else {
    if (l.ChainID.starts_with(kPairPrefix)) {
      const std::string_view rest = std::string_view(l.ChainID).substr(kPairPrefix.size());
      // A flag, a digit, a dash and 24 hex digits make 27. The length comes first so that the
      // indexing stays in range.
      if (rest.size() != 27 || (rest[0] != 's' && rest[0] != 'f') ||
          (rest[1] != '0' && rest[1] != '1') || rest[2] != '-') {
        return base::Fail(ErrPairPolicy);
      }
      if (!std::all_of(rest.begin() + 3, rest.end(), isHex)) return base::Fail(ErrPairCommitment);
      // The flag s stands for two onion seeds and f for one; OnionSeeds must match exactly.
      const size_t seeds = rest[0] == 's' ? 2 : 1;
      if (committee.size() != 2 || committee[0] == committee[1] || n.OnionSeeds.size() != seeds ||
          !l.TestStarter.empty() || l.EconomyVersion != 3 || l.GenesisTime <= 0 ||
          l.GenesisTime % 3600 != 0) {
        return base::Fail(ErrHeader);
      }
    } else if (committee.size() < 3 || committee.size() > 31) {
      return base::Fail(ErrHeader);
    }
    if (!l.ValidatorPublicKey.empty() || !n.AuthorityPeerID.empty() ||
        !std::is_sorted(committee.begin(), committee.end())) {
      return base::Fail(ErrHeader);
    }
  }
  if (l.EconomyVersion > 3 || n.GenesisID.size() != 64 ||
      !std::all_of(n.GenesisID.begin(), n.GenesisID.end(), isLowerHex)) {
    return base::Fail(ErrHeader);
  }
  // chainIDPattern also settles the case of the pair's hex digits: isHex lets an A through above,
  // but it fails here.
  if (n.Version != 6 || !chainIDPattern(l.ChainID)) return base::Fail(ErrHeader);
  if (l.GenesisTime < 0 || l.GenesisTime % slot != 0) return base::Fail(ErrHeader);
  return base::Ok();
}

base::Status validateInternet(const Network& n) {
  EKV_CHECK(validateEndpoints(n.Bootstrap));
  return validateEndpoints(n.Relays);
}

base::Status validateOnion(const Network& n) {
  // OnionHosts is empty unless Transport is the Tor relay, so any other transport ends in
  // ErrTorPairing. The local vector must outlive seen_hosts, whose views point into it.
  const std::vector<std::string> hosts = n.OnionHosts();
  if (hosts.empty() || hosts.size() > 8 || n.Bootstrap.size() != hosts.size() ||
      n.Relays.size() != hosts.size()) {
    return base::Fail(ErrTorPairing);
  }
  std::set<std::string_view> seen_hosts, seen_peers;
  for (size_t i = 0; i < hosts.size(); ++i) {
    if (!onionPattern(hosts[i]) || !seen_hosts.insert(hosts[i]).second ||
        n.Bootstrap[i] != n.Relays[i]) {
      return base::Fail(ErrOnionRelay);
    }
    // Host, bootstrap and relay belong together by position: host i is reached through the local
    // port kFirstBridgePort + i. Reordering one of the lists breaks the pairing.
    const std::string prefix = base::Sprintf("/ip4/127.0.0.1/tcp/%zu/p2p/", kFirstBridgePort + i);
    const std::string_view relay = n.Relays[i];
    if (!relay.starts_with(prefix) || !peerIDPattern(relay.substr(prefix.size())) ||
        !seen_peers.insert(relay.substr(prefix.size())).second) {
      return base::Fail(ErrBridgeEndpoint);
    }
  }
  return base::Ok();
}

std::vector<std::string> Network::OnionHosts() const {
  if (Transport != kTorRelay) return {};
  // OnionHost goes in even when empty. The list then has one blank name, which onionPattern
  // refuses in validateOnion.
  std::vector<std::string> hosts{OnionHost};
  hosts.insert(hosts.end(), ExtraOnions.begin(), ExtraOnions.end());
  return hosts;
}

base::Status Parse(base::ByteView data, Network& out) {
  // Strict, so a misspelt or unknown member is an error and does not silently vanish.
  EKV_CHECK(decode(data, out, true));
  EKV_CHECK(validateHeader(out));
  if (out.Transport == kTorMesh) {
    if (!out.OnionHost.empty() || !out.ExtraOnions.empty() || !out.Bootstrap.empty() ||
        !out.Relays.empty()) {
      return base::Fail(ErrMeshOnly);
    }
    return ValidateSeeds(out.OnionSeeds);
  }
  if (!out.OnionSeeds.empty()) return base::Fail(ErrSeedsNeedMesh);
  if (out.Transport == kTorRelay) return validateOnion(out);
  if (!out.OnionHost.empty() || !out.ExtraOnions.empty()) return base::Fail(ErrOnionNeedsTor);
  if (out.Transport == kInternet) return validateInternet(out);
  if (out.Transport.empty()) return validateLan(out);
  // An unknown transport name ends up here and gets the same error as a bad LAN list.
  return base::Fail(ErrLanList);
}

// Only writes; it does not check the profile, so callers validate first.
base::Result<std::string> Encode(const Network& n) {
  return json::Indent(EKV_TRY(json::Encode(n)));
}

base::Result<std::string> Build(base::ByteView document, const std::vector<std::string>& lan) {
  Document doc;
  // Not strict, because the surrounding document may have members besides "network".
  EKV_CHECK(decode(document, doc, false));
  Network& n = doc.network;
  EKV_CHECK(validateHeader(n));
  // Routing from the document is dropped, so the result depends only on its header and the
  // addresses in lan.
  n.Transport.clear();
  n.OnionHost.clear();
  n.ExtraOnions.clear();
  n.OnionSeeds.clear();
  n.Bootstrap.clear();
  n.Relays.clear();
  std::set<std::string_view> seen;
  for (const std::string& ip : lan) {
    if (!privateIPv4(ip)) return base::Fail(ErrLanPrivate);
    // A repeated address is skipped without an error, so the limit of eight below counts distinct
    // ones.
    if (!seen.insert(ip).second) continue;
    n.Bootstrap.push_back(lanEntry(ip, n.AuthorityPeerID));
  }
  std::sort(n.Bootstrap.begin(), n.Bootstrap.end());
  if (n.Bootstrap.empty() || n.Bootstrap.size() > 8) return base::Fail(ErrLanCount);
  return Encode(n);
}

base::Result<std::string> BuildRouted(base::ByteView document,
                                      const std::vector<std::string>& bootstrap,
                                      const std::vector<std::string>& relays,
                                      std::string_view onion_host) {
  Document doc;
  EKV_CHECK(decode(document, doc, false));
  Network& n = doc.network;
  // Set before validateHeader, so the header is judged by the rules for a single authority
  // whatever transport the document named.
  n.Transport = kInternet;
  n.Bootstrap = bootstrap;
  n.Relays = relays;
  EKV_CHECK(validateHeader(n));
  if (!onion_host.empty()) {
    // Transport has to change before validateOnion runs, since OnionHosts returns nothing for an
    // internet profile.
    n.Transport = kTorRelay;
    n.OnionHost = onion_host;
    EKV_CHECK(validateOnion(n));
  } else {
    EKV_CHECK(validateInternet(n));
  }
  return Encode(n);
}

}  // namespace ekv::sharedprofile
