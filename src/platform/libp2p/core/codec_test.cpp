/*
 * Pins the text and binary forms of varints, protobuf fields, peer IDs and multiaddrs, and the
 * classing of addresses as public or loopback. Round trips are paired with malformed inputs that
 * the parsers must refuse. Where a second encoding of the same value exists, the tests state
 * whether it is refused, as for varints, or folded into one canonical form, as for multiaddrs.
 */
#include <gtest/gtest.h>

#include "platform/libp2p/core/multiaddr.hpp"
#include "platform/libp2p/core/peer_id.hpp"
#include "platform/libp2p/core/varint.hpp"

namespace ekv::libp2p {
namespace {

// Takes two digits per byte; a last unpaired digit is dropped.
Bytes hex(std::string_view h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

TEST(Varint, RoundTripAndRejects) {
  // The values sit at the size steps of seven bits per byte: 127 fits in one byte and 128 needs
  // two, 16383 fits in two and 16384 needs three, and 2^63 - 1 fills nine.
  for (uint64_t v : {0ull, 1ull, 127ull, 128ull, 300ull, 16383ull, 16384ull, (1ull << 63) - 1}) {
    Bytes b;
    AppendUvarint(b, v);
    EXPECT_EQ(b.size(), UvarintSize(v));
    ByteView in = b;
    auto got = ReadUvarint(in);
    ASSERT_TRUE(got) << v;
    EXPECT_EQ(*got, v);
    // The reader moves the view past what it consumed, which lets callers read fields one after
    // another.
    EXPECT_TRUE(in.empty());
  }
  // 0x81 0x00 would decode to 1, which the single byte 0x01 already encodes. Refusing the longer
  // spelling leaves one encoding per value.
  struct Bad {
    const char* name;
    Bytes in;
  } bad[] = {
      {"non-minimal zero", {0x80, 0x00}},
      {"non-minimal one", {0x81, 0x00}},
      {"ten bytes", Bytes(9, 0xff)},
      {"truncated", {0x80}},
      {"empty", {}},
  };
  for (auto& c : bad) {
    ByteView in = c.in;
    EXPECT_FALSE(ReadUvarint(in)) << c.name;
  }
  // A partial varint asks for more bytes rather than failing.
  auto more = PeekUvarint(Bytes{0x80, 0x80});
  ASSERT_TRUE(more);
  EXPECT_FALSE(more->has_value());
}

TEST(Protobuf, ReadsWhatItWritesAndSkipsUnknown) {
  ProtoWriter w;
  w.Varint(1, 300);
  w.String(6, "agent");
  Bytes msg = w.Take();
  msg.insert(msg.end(), {0x3d, 1, 2, 3, 4});  // field 7, fixed32, unknown to readers
  ProtoReader r(msg);
  auto a = r.Next();
  // Two layers are tested: the outer result is false on malformed input, the inner optional is
  // empty at the end of the message.
  ASSERT_TRUE(a && *a);
  EXPECT_EQ((*a)->number, 1u);
  EXPECT_EQ((*a)->varint, 300u);
  auto b = r.Next();
  ASSERT_TRUE(b && *b);
  EXPECT_EQ(base::AsText((*b)->bytes), "agent");
  auto c = r.Next();
  ASSERT_TRUE(c && *c);
  // The tag 0x3d is 7 << 3 | 5, so field 7 has wire type 5. The reader must return it and step
  // over its four bytes, or the next call would not find the end.
  EXPECT_EQ((*c)->wire_type, 5u);
  auto end = r.Next();
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);

  // In order: a length of 5 with one byte left, the group wire type 3, field number 0, and a
  // varint field without its value.
  for (Bytes bad : {Bytes{0x0a, 0x05, 'a'}, Bytes{0x0b}, Bytes{0x00, 0x01}, Bytes{0x08}}) {
    ProtoReader br(bad);
    EXPECT_FALSE(br.Next()) << bad.size();
  }
}

// Pinned against an independent implementation: seed of 32 bytes 0x07.
constexpr char kKey7[] = "ea4a6c63e29c520abef5507b132ec5f9954776aebebe7b92421eea691446d22c";
constexpr char kId7[] = "12D3KooWRawPbxPtP1eZaJpumGnyWX2DcUyd3RQnydr3eAto4Az7";
// The CID spelling of the same peer as kId7; the test below expects both to parse to equal IDs.
constexpr char kCid7[] = "bafzaajaiaejcb2sknrr6fhcsbk7pkud3cmxml6mvi53k5pv6pojeehxknekenurm";

TEST(PeerId, Ed25519KeyToTextAndBack) {
  PeerId id = PeerId::FromEd25519(hex(kKey7));
  EXPECT_EQ(id.ToString(), kId7);
  auto parsed = PeerId::Parse(kId7);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, id);
  auto cid = PeerId::Parse(kCid7);
  ASSERT_TRUE(cid) << cid.error().Message();
  EXPECT_EQ(*cid, id);
  auto key = id.Ed25519Key();
  ASSERT_TRUE(key);
  EXPECT_EQ(Bytes(key->begin(), key->end()), hex(kKey7));

  Bytes proto = MarshalEd25519PublicKey(hex(kKey7));
  EXPECT_EQ(proto.size(), 36u);
  // 0x08 0x01 is field 1 as a varint of 1, and 0x12 0x20 opens field 2 with 32 bytes. With the key
  // itself that makes the 36 bytes checked above.
  EXPECT_EQ(Bytes(proto.begin(), proto.begin() + 4), (Bytes{0x08, 0x01, 0x12, 0x20}));
}

TEST(PeerId, RefusesMalformedText) {
  std::string id = kId7;
  const char* cases[] = {
      "",
      "12D3KooWRawPbxPtP1eZaJpumGnyWX2DcUyd3RQnydr3eAto4Az",    // truncated digest
      "12D3KooWRawPbxPtP1eZaJpumGnyWX2DcUyd3RQnydr3eAto4Az70",  // trailing byte
      "12D3KooWRawPbxPtP1eZaJpumGnyWX2DcUyd3RQnydr3eAto4Az0",   // '0' not in alphabet
      "112D3KooWRawPbxPtP1eZaJpumGnyWX2DcUyd3RQnydr3eAto4Az7",  // leading zero byte
      "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5",          // sha2-256 with 31 bytes
      "bafzaajaiaejcb2sknrr6fhcsbk7pkud3cmxml6mvi53k5pv6pojeehxknekenurmb",  // dangling bits
      "bafyreidiyl4izp6fsxfn7e5nj2tpwhdkfdqzkjhs3pmmckqxm3gbyneb2e",         // dag-cbor CID
  };
  for (const char* c : cases) {
    auto r = PeerId::Parse(c);
    // The streamed text is evaluated only when the expectation fails, which is when r holds a
    // value, so r-> is not reached on an error.
    EXPECT_FALSE(r) << c << " " << r->ToString();
  }
  // A sha2-256 peer ID (older RSA keys) is a valid ID.
  EXPECT_TRUE(PeerId::Parse("QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5h"));
}

TEST(Multiaddr, TextAndBinaryRoundTrip) {
  struct Case {
    const char* in;
    const char* canonical;
    const char* bytes_hex;
  } cases[] = {
      {"/ip4/127.0.0.1/tcp/4001", "/ip4/127.0.0.1/tcp/4001", "047f000001060fa1"},
      {"/ip6/2001:DB8:0:0:0:0:0:1/tcp/80", "/ip6/2001:db8::1/tcp/80", nullptr},
      {"/ip6/0:0:0:0:0:ffff:c000:280/tcp/1", "/ip6/::ffff:192.0.2.128/tcp/1", nullptr},
      {"/ip6/2001:db8:0:1:1:1:1:1/tcp/1", "/ip6/2001:db8:0:1:1:1:1:1/tcp/1", nullptr},
      {"/ip6/2001:0:0:1:0:0:0:1/tcp/1", "/ip6/2001:0:0:1::1/tcp/1", nullptr},
      {"/ip6/::/tcp/0", "/ip6/::/tcp/0", nullptr},
      {"/dns4/example.com/tcp/443/", "/dns4/example.com/tcp/443",
       "360b6578616d706c652e636f6d0601bb"},
      {"/ipfs/12D3KooWRawPbxPtP1eZaJpumGnyWX2DcUyd3RQnydr3eAto4Az7",
       "/p2p/12D3KooWRawPbxPtP1eZaJpumGnyWX2DcUyd3RQnydr3eAto4Az7", nullptr},
      {"/ip4/1.2.3.4/tcp/1/p2p/12D3KooWRawPbxPtP1eZaJpumGnyWX2DcUyd3RQnydr3eAto4Az7/p2p-circuit/"
       "p2p/"
       "bafzaajaiaejcb2sknrr6fhcsbk7pkud3cmxml6mvi53k5pv6pojeehxknekenurm",
       "/ip4/1.2.3.4/tcp/1/p2p/12D3KooWRawPbxPtP1eZaJpumGnyWX2DcUyd3RQnydr3eAto4Az7/p2p-circuit/"
       "p2p/"
       "12D3KooWRawPbxPtP1eZaJpumGnyWX2DcUyd3RQnydr3eAto4Az7",
       nullptr},
  };
  for (const auto& c : cases) {
    auto m = Multiaddr::Parse(c.in);
    ASSERT_TRUE(m) << c.in << ": " << m.error().Message();
    EXPECT_EQ(m->ToString(), c.canonical);
    if (c.bytes_hex) {
      EXPECT_EQ(m->ToBytes(), hex(c.bytes_hex)) << c.in;
    }
    auto back = Multiaddr::FromBytes(m->ToBytes());
    ASSERT_TRUE(back) << c.in;
    EXPECT_EQ(back->ToString(), c.canonical);
  }
  // Index 8 is the relay address with two p2p parts, so a case added before it shifts this. Only
  // the last part counts as the trailing peer; the relay's own ID stays.
  auto m = *Multiaddr::Parse(cases[8].in);
  ASSERT_TRUE(m.TrailingPeer());
  EXPECT_EQ(m.TrailingPeer()->ToString(), kId7);
  EXPECT_EQ(
      m.WithoutTrailingPeer().ToString(),
      "/ip4/1.2.3.4/tcp/1/p2p/12D3KooWRawPbxPtP1eZaJpumGnyWX2DcUyd3RQnydr3eAto4Az7/p2p-circuit");
  auto ep = Multiaddr::Parse("/ip6/::1/tcp/9")->TcpEndpoint();
  ASSERT_TRUE(ep);
  EXPECT_EQ(ep->host, "::1");
  EXPECT_EQ(ep->port, 9);
}

TEST(Multiaddr, RefusesMalformed) {
  // Covers an empty string, a missing first slash, missing values, a leading zero in an octet,
  // ports out of range, an empty component and unknown names.
  for (const char* t : {"", "ip4/1.2.3.4", "/", "/ip4", "/ip4/1.2.3", "/ip4/01.2.3.4", "/tcp/65536",
                        "/tcp/-1", "/tcp/", "/ip4/1.2.3.4//tcp/1", "/quic/1", "/dns/", "/p2p/xyz",
                        "/p2p/12D3KooWRawPbxPtP1eZaJpumGnyWX2DcUyd3RQnydr3eAto4Az"}) {
    EXPECT_FALSE(Multiaddr::Parse(t)) << t;
  }
  // The binary cases include values cut short, such as 04010203 with three of four address bytes,
  // and 3505616263, whose length of 5 is followed by three bytes. 3500 is an empty name.
  for (const char* h : {"", "04010203", "06", "0601", "35", "3505616263", "3500", "a503000000",
                        "ffffffffffffffffff01", "8003"}) {
    EXPECT_FALSE(Multiaddr::FromBytes(hex(h))) << h;
  }
}

TEST(Multiaddr, PublicAddressTest) {
  struct Case {
    const char* addr;
    bool pub;
  } cases[] = {
      {"/ip4/8.8.8.8/tcp/1", true},
      {"/ip4/10.1.2.3/tcp/1", false},
      {"/ip4/127.0.0.1/tcp/1", false},
      {"/ip4/100.64.0.1/tcp/1", false},
      {"/ip4/172.31.255.255/tcp/1", false},
      {"/ip4/172.32.0.1/tcp/1", true},
      {"/ip4/169.254.1.1/tcp/1", false},
      {"/ip4/192.0.2.1/tcp/1", false},
      {"/ip4/198.19.0.1/tcp/1", false},
      {"/ip4/198.20.0.1/tcp/1", true},
      {"/ip4/224.0.0.1/tcp/1", false},
      {"/ip4/0.0.0.0/tcp/1", false},
      {"/ip6/2606:4700::1111/tcp/1", true},
      {"/ip6/2001:db8::1/tcp/1", false},
      {"/ip6/::1/tcp/1", false},
      {"/ip6/fe80::1/tcp/1", false},
      {"/ip6/fd00::1/tcp/1", false},
      {"/ip6/ff02::1/tcp/1", false},
      {"/ip6/::ffff:8.8.8.8/tcp/1", true},
      {"/ip6/64:ff9b::a00:1/tcp/1", false},
      {"/ip6/64:ff9b::808:808/tcp/1", true},
      {"/ip6zone/eth0/ip6/2606:4700::1111/tcp/1", true},
      {"/dns/example.com/tcp/1", true},
      {"/dns4/localhost/tcp/1", false},
      {"/dns6/a.b.LOCALHOST./tcp/1", false},
      {"/dns/printer.local/tcp/1", false},
      {"/dns/box.home.arpa/tcp/1", false},
      {"/p2p/12D3KooWRawPbxPtP1eZaJpumGnyWX2DcUyd3RQnydr3eAto4Az7", false},
  };
  for (const auto& c : cases) {
    auto m = Multiaddr::Parse(c.addr);
    ASSERT_TRUE(m) << c.addr;
    EXPECT_EQ(IsPublicAddr(*m), c.pub) << c.addr;
  }
  EXPECT_TRUE(IsLoopbackAddr(*Multiaddr::Parse("/ip6/::1/tcp/1")));
  EXPECT_TRUE(IsLoopbackAddr(*Multiaddr::Parse("/ip4/127.8.0.1/tcp/1")));
  EXPECT_FALSE(IsLoopbackAddr(*Multiaddr::Parse("/ip4/128.0.0.1/tcp/1")));
}

}  // namespace
}  // namespace ekv::libp2p
