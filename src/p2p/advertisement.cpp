/*
 * Judges a signed peer advertisement at a given time and turns an accepted one into a peer-table
 * record. Checks run in a fixed order: protocol and genesis, sizes, times, key against peer ID,
 * signature, then the addresses, and the first failure is returned. The signature is checked over
 * the record encoded anew, not over received text. Addresses go through one shared check that also
 * derives the network and relay groups collected in the record. Nothing is kept between calls, and
 * the clock is an argument.
 */
#include "p2p/advertisement.hpp"

#include <algorithm>
#include <array>

#include "p2p/host.hpp"
#include "platform/crypto/crypto.hpp"

namespace ekv::p2p {

namespace {

using libp2p::Proto;

// Tests the half-open range [from, to); the caller must know that b holds at least `to` bytes.
bool allZero(const Bytes& b, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i)
    if (b[i] != 0) return false;
  return true;
}

// An IPv4 address, also one written IPv4-mapped in IPv6, as its four bytes.
std::optional<std::array<uint8_t, 4>> ipv4Of(const Bytes& ip) {
  if (ip.size() == 4) return std::array<uint8_t, 4>{ip[0], ip[1], ip[2], ip[3]};
  if (ip.size() == 16 && allZero(ip, 0, 10) && ip[10] == 0xff && ip[11] == 0xff)
    return std::array<uint8_t, 4>{ip[12], ip[13], ip[14], ip[15]};
  return std::nullopt;
}

}  // namespace

int64_t unixSeconds(SystemTime t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

Result<Bytes> advertisement::signingBytes() const {
  advertisement unsigned_ad = *this;
  // The signature key is omitted when empty, so signer and verifier get the same bytes although
  // one has no signature yet.
  unsigned_ad.Signature.clear();
  auto text = EKV_TRY(json::Encode(unsigned_ad));
  Bytes out;
  out.reserve(kAdvertisementDomain.size() + 1 + text.size());
  out.insert(out.end(), kAdvertisementDomain.begin(), kAdvertisementDomain.end());
  out.push_back(0);
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

namespace {

// The address rules with the peer's base58 text at hand: validation already
// has it, and encoding it again for every address is most of the cost.
Result<advertisedAddress> checkAddress(std::string_view text, const PeerId& peer,
                                       std::string_view peer_text, bool allow_private) {
  // Bounds the parsing work: 512 bytes pass, 513 do not.
  if (text.size() > kMaxAdvertisedAddress) return base::Fail("advertised address is too long");
  auto parsed = parseAddress(text, allow_private);
  // A failed parse, which includes a private address when those are not allowed, shares the
  // message for a foreign or missing peer ID. A bare /p2p/<peer> fails on the address count.
  if (!parsed || !(parsed->id == peer) || parsed->addrs.size() != 1)
    return base::Fail("advertised address identity mismatch");
  Multiaddr& transport = parsed->addrs[0];
  // Refuses second spellings such as /tcp/080 for /tcp/80, so validateAdvertisement can find
  // duplicates by comparing text.
  if (transport.ToString().append("/p2p/").append(peer_text) != text)
    return base::Fail("advertised address is not canonical");

  const auto& c = transport.Components();
  auto ipTcp = [&] {
    return (c[0].code == Proto::kIp4 || c[0].code == Proto::kIp6) && c[1].code == Proto::kTcp;
  };
  // The size test must stay ahead of ipTcp, which indexes c[0] and c[1]. Two components are a
  // direct address, four a relay circuit.
  if (!((c.size() == 2 || c.size() == 4) && ipTcp()))
    return base::Fail("advertisements require IP/TCP addresses");

  const Bytes& ip = c[0].value;
  if (ip.size() != (c[0].code == Proto::kIp4 ? 4u : 16u))
    return base::Fail("invalid advertised IP address");
  std::string group;
  if (auto v4 = ipv4Of(ip)) {
    const auto& b = *v4;
    if ((b[0] | b[1] | b[2] | b[3]) == 0 || (b[0] & 0xf0) == 0xe0)
      return base::Fail("invalid advertised IP address");
    group =
        std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + ".0/24";
  } else {
    if (allZero(ip, 0, 16) || ip[0] == 0xff) return base::Fail("invalid advertised IP address");
    // Six bytes are the 48 prefix bits; the rest is zeroed, so 2001:db8:7:8::1 gives
    // 2001:db8:7::/48.
    Bytes prefix(ip.begin(), ip.begin() + 6);
    prefix.resize(16, 0);
    group = libp2p::Ip6ToText(prefix).append("/48");
  }
  const Bytes& port = c[1].value;
  if (port.size() != 2 || (port[0] == 0 && port[1] == 0))
    return base::Fail("invalid advertised TCP port");

  advertisedAddress out{transport, {std::move(group)}};
  if (c.size() == 2) return out;
  if (c[2].code != Proto::kP2p || c[3].code != Proto::kP2pCircuit)
    return base::Fail("unsupported advertised relay path");
  auto relay = PeerId::FromBytes(c[2].value);
  if (!relay || *relay == peer) return base::Fail("invalid advertised relay identity");
  out.groups.push_back("relay:" + relay->ToString());
  return out;
}

}  // namespace

Result<advertisedAddress> advertisementAddress(std::string_view text, const PeerId& peer,
                                               bool allow_private) {
  return checkAddress(text, peer, peer.ToString(), allow_private);
}

Result<peerRecord> validateAdvertisement(std::string_view network, std::string_view genesis,
                                         bool allow_private, SystemTime now,
                                         const advertisement& ad) {
  if (ad.Version != kAdvertisementVersion || ad.Network != network || ad.GenesisHash != genesis)
    return base::Fail("advertisement belongs to another protocol or genesis");
  if (ad.PublicKey.size() != 32 || ad.Signature.size() != 64 ||
      ad.addressCount() > kMaxAdvertisedAddresses)
    return base::Fail("invalid advertisement bounds");
  // With a lifetime of 600 and a skew of 30, a record 599 s old passes and one 600 s old has
  // expired; one issued 30 s ahead passes, 31 s does not. Sequence is in nanoseconds and must fall
  // within the second IssuedAt names.
  const int64_t t = unixSeconds(now);
  // Range first: the sums below cannot overflow once IssuedAt lies near now.
  if (ad.IssuedAt <= 0 || ad.IssuedAt < t - kAdvertisementLifetime ||
      ad.IssuedAt > t + kAdvertisementSkew ||
      ad.ExpiresAt != ad.IssuedAt + kAdvertisementLifetime || ad.ExpiresAt <= t ||
      static_cast<uint64_t>(ad.IssuedAt) != ad.Sequence / 1000000000u)
    return base::Fail("expired or invalid advertisement lifetime");
  // Deriving the ID from the key binds the two, so the signature below speaks for this peer ID.
  PeerId id = PeerId::FromEd25519(ad.PublicKey);
  if (id.ToString() != ad.PeerID)
    return base::Fail("advertisement key does not determine peer identity");
  auto msg = ad.signingBytes();
  if (!msg || !crypto::Ed25519Verify(ad.PublicKey, *msg, ad.Signature))
    return base::Fail("invalid advertisement signature");

  peerRecord rec{ad, id, {}, {}};
  if (ad.Addresses) {
    const auto& list = *ad.Addresses;
    for (size_t i = 0; i < list.size(); ++i) {
      // Strictly ascending order refuses equal neighbours too, which rules out duplicates anywhere
      // in the list.
      if (i > 0 && !(list[i - 1] < list[i]))
        return base::Fail("duplicate or unsorted advertised addresses");
      auto a = EKV_TRY(checkAddress(list[i], id, ad.PeerID, allow_private));
      rec.addrs.push_back(std::move(a.transport));
      for (auto& g : a.groups)
        if (std::find(rec.groups.begin(), rec.groups.end(), g) == rec.groups.end())
          rec.groups.push_back(std::move(g));
    }
  }
  return rec;
}

}  // namespace ekv::p2p
