/*
 * Converts multiaddrs between text, wire bytes and a list of components, and classes them as
 * public or loopback. The protocol table steers both parsers and both writers: it says whether a
 * component has a value and whether that value needs a length prefix. Parse and FromBytes check
 * values before storing them, and the text and address helpers rely on this when they index into a
 * value. FromComponents does not check, so its caller has to supply well-formed values.
 */
#include "platform/libp2p/core/multiaddr.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "platform/libp2p/core/varint.hpp"

namespace ekv::libp2p {
namespace {

// How a value is laid out on the wire: kNone has none, kFixed has a set number of bytes without a
// prefix, and kVar has a varint length in front.
enum class Kind { kNone, kFixed, kVar };

struct ProtoInfo {
  Proto code;
  const char* name;
  Kind kind;
  // In bytes, and read only for kFixed; the other kinds store 0.
  size_t size;
};

// A protocol added here is handled as plain text by the default cases of valueFromText and
// Component::ValueText; one with a binary value needs its own case in both.
constexpr ProtoInfo kProtos[] = {
    {Proto::kIp4, "ip4", Kind::kFixed, 4},  {Proto::kTcp, "tcp", Kind::kFixed, 2},
    {Proto::kIp6, "ip6", Kind::kFixed, 16}, {Proto::kIp6Zone, "ip6zone", Kind::kVar, 0},
    {Proto::kDns, "dns", Kind::kVar, 0},    {Proto::kDns4, "dns4", Kind::kVar, 0},
    {Proto::kDns6, "dns6", Kind::kVar, 0},  {Proto::kDnsAddr, "dnsaddr", Kind::kVar, 0},
    {Proto::kUdp, "udp", Kind::kFixed, 2},  {Proto::kP2pCircuit, "p2p-circuit", Kind::kNone, 0},
    {Proto::kP2p, "p2p", Kind::kVar, 0},    {Proto::kQuicV1, "quic-v1", Kind::kNone, 0},
    {Proto::kWs, "ws", Kind::kNone, 0},     {Proto::kWss, "wss", Kind::kNone, 0},
};

// Compares in 64 bits, so a large code from the wire is not cut down to one that happens to be
// known.
const ProtoInfo* byCode(uint64_t code) {
  for (const auto& p : kProtos)
    if (static_cast<uint64_t>(p.code) == code) return &p;
  return nullptr;
}

// Since only the lookup knows the legacy name, an address given with /ipfs/ prints with /p2p/.
const ProtoInfo* byName(std::string_view name) {
  if (name == "ipfs") name = "p2p";  // legacy spelling
  for (const auto& p : kProtos)
    if (name == p.name) return &p;
  return nullptr;
}

base::Error bad(std::string_view why) { return ErrInvalidMultiaddr.With(why); }

bool isDnsName(Proto p) {
  return p == Proto::kDns || p == Proto::kDns4 || p == Proto::kDns6 || p == Proto::kDnsAddr;
}

// Checks a binary value for its protocol; values come from the wire.
Status checkValue(const ProtoInfo& info, ByteView v) {
  if (info.kind == Kind::kFixed && v.size() != info.size) return base::Fail(bad("bad value size"));
  if (isDnsName(info.code) || info.code == Proto::kIp6Zone) {
    if (v.empty()) return base::Fail(bad("empty name"));
    // A name such as "a/tcp/1" would print as several components and no longer parse back to the
    // same address.
    if (std::find(v.begin(), v.end(), '/') != v.end()) return base::Fail(bad("'/' in name"));
  }
  // Decoding the ID here refuses a malformed one while parsing instead of when the address is
  // used.
  if (info.code == Proto::kP2p) {
    auto id = PeerId::FromBytes(v);
    if (!id) return base::Fail(bad(id.error().Message()));
  }
  return base::Ok();
}

// Produces the bytes that FromBytes would store for the same value. Names pass through unchecked
// here; Parse runs checkValue on the result.
Result<base::Bytes> valueFromText(const ProtoInfo& info, std::string_view text) {
  switch (info.code) {
    case Proto::kIp4: {
      // inet_pton needs a terminated string, which a string_view does not promise.
      std::string s(text);
      std::array<uint8_t, 4> a;
      if (inet_pton(AF_INET, s.c_str(), a.data()) != 1) return base::Fail(bad("bad ip4 address"));
      return base::Bytes(a.begin(), a.end());
    }
    case Proto::kIp6: {
      std::string s(text);
      std::array<uint8_t, 16> a;
      if (inet_pton(AF_INET6, s.c_str(), a.data()) != 1) return base::Fail(bad("bad ip6 address"));
      return base::Bytes(a.begin(), a.end());
    }
    case Proto::kTcp:
    case Proto::kUdp: {
      // At most five digits keeps the sum at 99999 or below, so it cannot overflow before the
      // range check. Leading zeros pass: 00080 becomes 80.
      if (text.empty() || text.size() > 5) return base::Fail(bad("bad port"));
      uint32_t port = 0;
      for (char c : text) {
        if (c < '0' || c > '9') return base::Fail(bad("bad port"));
        port = port * 10 + static_cast<uint32_t>(c - '0');
      }
      if (port > 65535) return base::Fail(bad("port out of range"));
      // High byte first, as on the wire: 4001 is 0x0fa1 and becomes 0f a1.
      return base::Bytes{static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
    }
    case Proto::kP2p: {
      auto id = PeerId::Parse(text);
      if (!id) return base::Fail(bad(id.error().Message()));
      // Both spellings of a peer ID, base58 and CID, end up as the same multihash, so the stored
      // bytes do not depend on the input form.
      return id->Multihash();
    }
    default:
      return base::ToBytes(text);
  }
}

// True when the first `bits` bits of ip equal those of prefix. The prefix must list enough bytes
// to cover `bits`, and ip must be at least that long.
bool inPrefix(ByteView ip, std::initializer_list<uint8_t> prefix, unsigned bits) {
  size_t i = 0;
  for (uint8_t p : prefix) {
    unsigned take = bits >= 8 ? 8 : bits;
    if (take == 0) break;
    // For {172, 16} and 12 bits the second byte is masked with 0xf0: 31 gives 16 and matches, 32
    // stays 32 and does not.
    uint8_t mask = static_cast<uint8_t>(0xff << (8 - take));
    if ((ip[i] & mask) != (p & mask)) return false;
    bits -= take;
    ++i;
  }
  return true;
}

// The list does not own its bytes, so a Range is only good within the call expression that builds
// it.
struct Range {
  std::initializer_list<uint8_t> prefix;
  unsigned bits;
};

bool inRanges(ByteView ip, std::initializer_list<Range> ranges) {
  for (const auto& r : ranges)
    if (inPrefix(ip, r.prefix, r.bits)) return true;
  return false;
}

// What is not listed counts as public. A prefix length may span several values: {198, 18} with 15
// bits covers 198.18 and 198.19, and {224} with 4 bits covers 224 to 239.
bool publicIp4(ByteView ip) {
  return !inRanges(ip, {
                           {{0}, 8},
                           {{127}, 8},
                           {{10}, 8},
                           {{100, 64}, 10},
                           {{172, 16}, 12},
                           {{169, 254}, 16},
                           {{192, 168}, 16},
                           {{192, 0, 0, 0}, 26},
                           {{192, 0, 2}, 24},
                           {{192, 88, 99}, 24},
                           {{198, 18}, 15},
                           {{198, 51, 100}, 24},
                           {{203, 0, 113}, 24},
                           {{224}, 4},
                           {{240}, 4},
                       });
}

// Reads twelve bytes without a size check; callers pass full 16-byte addresses.
bool isV4Mapped(ByteView ip) {
  static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(ip.data(), kPrefix, 12) == 0;
}

bool publicIp6(ByteView ip) {
  // This test and the NAT64 one must come before the global unicast test: both prefixes lie
  // outside 2000::/3 and would be refused there.
  if (isV4Mapped(ip)) return publicIp4(ip.subspan(12));
  // Well-known NAT64 prefix: the embedded IPv4 address decides.
  if (inPrefix(ip, {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0}, 96))
    return publicIp4(ip.subspan(12));
  // Three bits of 0x20 accept first bytes from 0x20 to 0x3f, so 2606:: passes while fe80:: and
  // fd00:: do not.
  if (!inPrefix(ip, {0x20}, 3)) return false;  // global unicast only
  // The documentation prefix lies inside the global range and has to be taken out separately.
  return !inPrefix(ip, {0x20, 0x01, 0x0d, 0xb8}, 32);
}

// Folds ASCII letters only, whatever the locale, and drops trailing dots, so "LOCALHOST." and
// "localhost" compare equal.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  while (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

// The leading dot keeps the match on a label boundary: "a.localhost" matches ".localhost",
// "mylocalhost" does not.
bool isSubdomain(const std::string& host, std::string_view domain) {
  // domain is given with its leading dot
  if (host == domain.substr(1)) return true;
  return host.size() > domain.size() && host.ends_with(domain);
}

// Judges the name by its suffix alone, without resolving it. A name of nothing but dots is empty
// after lower and not public.
bool publicDns(std::string_view name) {
  std::string host = lower(name);
  for (std::string_view d : {".localhost", ".in-addr.arpa", ".ip6.arpa", ".invalid", ".home.arpa",
                             ".local", ".test", ".onion", ".internal"})
    if (isSubdomain(host, d)) return false;
  return !host.empty();
}

}  // namespace

// Expects 16 bytes. Writes lower-case hex groups without leading zeros and replaces the longest
// run of zero groups with "::"; v4-mapped addresses keep their dotted form.
std::string Ip6ToText(ByteView ip) {
  if (isV4Mapped(ip)) {
    return base::Sprintf("::ffff:%u.%u.%u.%u", ip[12], ip[13], ip[14], ip[15]);
  }
  uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>(ip[2 * i] << 8 | ip[2 * i + 1]);
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    // The strict comparison keeps the first of two equally long runs, so an address has one
    // spelling.
    if (j - i > best_len) best = i, best_len = j - i;
    i = j;
  }
  // A single zero group is written as 0: 2001:db8:0:1:1:1:1:1 stays as it is.
  if (best_len < 2) best = -1;
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // The loop's own increment steps over the last group of the run. For 2001:0:0:1:0:0:0:1 the
      // run starts at 4 with length 3, i goes to 6 and then 7, and the final 1 follows "::"
      // without another colon.
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += base::Sprintf("%x", g[i]);
  }
  return out;
}

std::string_view Component::Name() const {
  const ProtoInfo* info = byCode(static_cast<uint64_t>(code));
  return info ? info->name : "unknown";
}

// Indexes into the value by protocol, so the value must have that protocol's size.
std::string Component::ValueText() const {
  switch (code) {
    case Proto::kIp4:
      return base::Sprintf("%u.%u.%u.%u", value[0], value[1], value[2], value[3]);
    case Proto::kIp6:
      return Ip6ToText(value);
    case Proto::kTcp:
    case Proto::kUdp:
      return std::to_string(value[0] << 8 | value[1]);
    case Proto::kP2p:
      return Base58Encode(value);
    default:
      return base::ToString(value);
  }
}

Result<Multiaddr> Multiaddr::Parse(std::string_view text) {
  if (text.empty() || text[0] != '/') return base::Fail(bad("must begin with /"));
  Multiaddr out;
  size_t pos = 1;
  // A single trailing slash is tolerated, as the reference parsers do.
  if (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
  // The bound is inclusive so that a slash left at the end yields an empty name and fails. After a
  // proper last component pos is size + 1 and the loop stops.
  while (pos <= text.size()) {
    size_t end = text.find('/', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view name = text.substr(pos, end - pos);
    if (name.empty()) return base::Fail(bad("empty protocol name"));
    const ProtoInfo* info = byName(name);
    if (!info)
      return base::Fail(bad(base::Sprintf("unknown protocol %.*s", (int)name.size(), name.data())));
    pos = end + 1;
    Component c{info->code, {}};
    if (info->kind != Kind::kNone) {
      // For "/ip4" the name ends at size 4, so pos is 5 and no value can follow.
      if (pos > text.size()) return base::Fail(bad(base::Sprintf("%s needs a value", info->name)));
      end = text.find('/', pos);
      if (end == std::string_view::npos) end = text.size();
      std::string_view value = text.substr(pos, end - pos);
      c.value = EKV_TRY(valueFromText(*info, value));
      // Catches what the text conversion lets through, such as the empty name in /dns//tcp/1.
      EKV_CHECK(checkValue(*info, c.value));
      pos = end + 1;
    }
    out.parts_.push_back(std::move(c));
  }
  return out;
}

Result<Multiaddr> Multiaddr::FromBytes(ByteView bytes) {
  if (bytes.empty()) return base::Fail(bad("empty"));
  Multiaddr out;
  ByteView rest = bytes;
  while (!rest.empty()) {
    // Advances rest past the code, so what follows is a length or the value itself.
    auto code = ReadUvarint(rest);
    if (!code) return base::Fail(bad("bad protocol code"));
    const ProtoInfo* info = byCode(*code);
    if (!info)
      return base::Fail(
          bad(base::Sprintf("unknown protocol code %llu", static_cast<unsigned long long>(*code))));
    size_t n = 0;
    if (info->kind == Kind::kFixed) n = info->size;
    if (info->kind == Kind::kVar) {
      auto len = ReadUvarint(rest);
      if (!len) return base::Fail(bad("bad value length"));
      // Compared before the cast, while the length still has its full 64 bits.
      if (*len > rest.size()) return base::Fail(bad("truncated value"));
      n = static_cast<size_t>(*len);
    }
    // Covers fixed sizes, which had no check yet: a tcp code followed by one byte fails here.
    if (n > rest.size()) return base::Fail(bad("truncated value"));
    Component c{info->code, base::Bytes(rest.begin(), rest.begin() + n)};
    EKV_CHECK(checkValue(*info, c.value));
    rest = rest.subspan(n);
    out.parts_.push_back(std::move(c));
  }
  return out;
}

Multiaddr Multiaddr::FromComponents(std::vector<Component> parts) {
  Multiaddr m;
  m.parts_ = std::move(parts);
  return m;
}

Multiaddr Multiaddr::Tcp(ByteView ip, uint16_t port) {
  Multiaddr m;
  // A v4-mapped address is stored as ip4, so the same endpoint compares equal whichever form the
  // socket reported. Beyond that, ip must hold 4 or 16 bytes, as any size other than 4 is labelled
  // ip6.
  if (ip.size() == 16 && isV4Mapped(ip)) ip = ip.subspan(12);
  m.parts_.push_back(
      {ip.size() == 4 ? Proto::kIp4 : Proto::kIp6, base::Bytes(ip.begin(), ip.end())});
  m.parts_.push_back({Proto::kTcp, {static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)}});
  return m;
}

// The inverse of FromBytes: only variable values get a length, because the reader takes the other
// sizes from the table.
base::Bytes Multiaddr::ToBytes() const {
  base::Bytes out;
  for (const auto& c : parts_) {
    AppendUvarint(out, static_cast<uint64_t>(c.code));
    const ProtoInfo* info = byCode(static_cast<uint64_t>(c.code));
    if (info && info->kind == Kind::kVar) AppendUvarint(out, c.value.size());
    base::Append(out, c.value);
  }
  return out;
}

std::string Multiaddr::ToString() const {
  std::string out;
  for (const auto& c : parts_) {
    out += '/';
    out += c.Name();
    const ProtoInfo* info = byCode(static_cast<uint64_t>(c.code));
    if (info && info->kind != Kind::kNone) {
      out += '/';
      out += c.ValueText();
    }
  }
  return out;
}

Multiaddr Multiaddr::Encapsulate(const Multiaddr& inner) const {
  Multiaddr m = *this;
  m.parts_.insert(m.parts_.end(), inner.parts_.begin(), inner.parts_.end());
  return m;
}

// Replaces a peer ID already at the end, so repeated calls do not stack them.
Multiaddr Multiaddr::WithPeer(const PeerId& id) const {
  Multiaddr m = WithoutTrailingPeer();
  m.parts_.push_back({Proto::kP2p, id.Multihash()});
  return m;
}

// In a relayed address that ends in a peer ID, this is the peer behind the relay, not the relay. A
// last component whose multihash does not decode yields nullopt.
std::optional<PeerId> Multiaddr::TrailingPeer() const {
  if (parts_.empty() || parts_.back().code != Proto::kP2p) return std::nullopt;
  auto id = PeerId::FromBytes(parts_.back().value);
  if (!id) return std::nullopt;
  return *id;
}

Multiaddr Multiaddr::WithoutTrailingPeer() const {
  Multiaddr m = *this;
  if (!m.parts_.empty() && m.parts_.back().code == Proto::kP2p) m.parts_.pop_back();
  return m;
}

bool Multiaddr::HasProtocol(Proto p) const {
  return std::any_of(parts_.begin(), parts_.end(), [p](const Component& c) { return c.code == p; });
}

// Looks at the first two components and ignores the rest, so callers that need a bare endpoint
// check the count themselves. An address that begins with ip6zone or dnsaddr gives nullopt.
std::optional<Multiaddr::TcpTarget> Multiaddr::TcpEndpoint() const {
  if (parts_.size() < 2 || parts_[1].code != Proto::kTcp) return std::nullopt;
  const Component& h = parts_[0];
  TcpTarget t;
  t.port = static_cast<uint16_t>(parts_[1].value[0] << 8 | parts_[1].value[1]);
  if (h.code == Proto::kIp4 || h.code == Proto::kIp6) {
    t.host = h.ValueText();
  } else if (h.code == Proto::kDns || h.code == Proto::kDns4 || h.code == Proto::kDns6) {
    t.host = h.ValueText();
    t.is_dns = true;
  } else {
    return std::nullopt;
  }
  return t;
}

// The first component other than a zone decides. A relay address is therefore judged by the
// relay's IP, and one that begins with a peer ID is not public.
bool IsPublicAddr(const Multiaddr& a) {
  for (const auto& c : a.Components()) {
    switch (c.code) {
      case Proto::kIp6Zone:
        continue;
      case Proto::kIp4:
        return publicIp4(c.value);
      case Proto::kIp6:
        return publicIp6(c.value);
      case Proto::kDns:
      case Proto::kDns4:
      case Proto::kDns6:
      case Proto::kDnsAddr:
        return publicDns(base::AsText(c.value));
      default:
        return false;
    }
  }
  return false;
}

// Goes by IP only: /dns4/localhost is not loopback here, though IsPublicAddr refuses it too.
bool IsLoopbackAddr(const Multiaddr& a) {
  for (const auto& c : a.Components()) {
    if (c.code == Proto::kIp6Zone) continue;
    if (c.code == Proto::kIp4) return c.value[0] == 127;
    if (c.code == Proto::kIp6) {
      if (isV4Mapped(c.value)) return c.value[12] == 127;
      static constexpr uint8_t kOne[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
      return std::memcmp(c.value.data(), kOne, 16) == 0;
    }
    return false;
  }
  return false;
}

}  // namespace ekv::libp2p
