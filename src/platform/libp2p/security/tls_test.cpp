/*
 * Exercises the TLS channel at three levels. The certificate tests feed DER bytes to
 * VerifyTlsCertificate, first from a Python script and then from MakeTlsCertificate with the clock
 * moved. The host tests run an echo protocol between two hosts and check the channel name, the
 * bytes returned and the refusal of a wrong peer. The last test joins two handshakes over a local
 * socket and keeps hold of the client's raw stream, so it can end or corrupt the traffic
 * underneath TLS.
 */
#include "platform/libp2p/security/tls.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "platform/encoding/encoding.hpp"
#include "platform/libp2p/host/testing.hpp"
#include "platform/libp2p/transport/tcp.hpp"

namespace ekv::libp2p {
namespace {

using namespace std::chrono_literals;
using testing::Loop;
using testing::makeHost;
using testing::protos;
using testing::seeded;

// Returns what the command printed to standard output. A failed start gives an empty string and
// the exit status is dropped, so callers must notice failure from the text itself.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// Certificates made by an independent script: the checks every peer must
// make, each case refused for its own reason or accepted as the host's.
TEST(TlsCertificate, IndependentCertificatesTable) {
  // The 64 sevens are hex for 32 bytes of 0x77, the same bytes that seed the host key below.
  std::string out = run(std::string("python3 ") + EKV_SOURCE_DIR +
                        "/src/platform/libp2p/security/tls_certs.py " + std::string(64, '7'));
  std::istringstream lines(out);
  std::string name, want, hex;
  int cases = 0;
  const PeerId host = (*KeyPair::FromSeed(Bytes(32, 0x77))).Id();
  // Each case is three tokens split by whitespace, so a case name can't contain a space. Any
  // second token other than "ok" means the certificate must be refused.
  while (lines >> name >> want >> hex) {
    SCOPED_TRACE(name);
    ++cases;
    auto der = encoding::HexDecode(hex);
    ASSERT_TRUE(der);
    auto id = VerifyTlsCertificate(*der, std::chrono::system_clock::now());
    if (want == "ok") {
      ASSERT_TRUE(id) << id.error().Message();
      EXPECT_EQ(*id, host);
    } else {
      ASSERT_FALSE(id);
      EXPECT_TRUE(id.error().Is(ErrTlsCertificate)) << id.error().Message();
    }
  }
  // Without this count, a script that failed to run would give no lines and the test would pass
  // having checked nothing.
  EXPECT_EQ(cases, 10) << out;
}

// The shifts bracket both ends of the validity. A clock 30 minutes slow is accepted and one 2
// hours slow is not, so the start is backdated by an amount between the two; the end falls between
// 99 and 101 years of 365 days.
TEST(TlsCertificate, OwnCertificateCarriesTheHostWithinItsValidity) {
  auto id = seeded(3);
  auto cert = MakeTlsCertificate(id);
  ASSERT_TRUE(cert) << cert.error().Message();
  auto now = std::chrono::system_clock::now();
  struct Case {
    std::chrono::system_clock::duration shift;
    bool ok;
  };
  for (auto [shift, ok] : {Case{0s, true}, Case{-30min, true}, Case{-2h, false},
                           Case{24h * 365 * 99, true}, Case{24h * 365 * 101, false}}) {
    auto got = VerifyTlsCertificate(cert->der, now + shift);
    EXPECT_EQ(got.has_value(), ok) << std::chrono::duration_cast<std::chrono::hours>(shift).count();
    if (got) {
      EXPECT_EQ(*got, id.Id());
    }
  }
  // Another host's certificate proves that host, not this one.
  auto other = MakeTlsCertificate(seeded(4));
  EXPECT_EQ(*VerifyTlsCertificate(other->der, now), seeded(4).Id());
}

// Sends 8 bytes, ends its sending side, then reads exactly 8 back. The result joins the channel
// name and the echoed text, as in "/noise over tls", so one comparison checks both; the words
// "over tls" are just the payload and appear with Noise too.
Task<Result<std::string>> echoOnce(std::shared_ptr<Host> a, PeerId b) {
  auto s = co_await a->NewStream(b, protos("/echo/1"));
  if (!s) co_return base::Fail(s.error());
  Bytes msg = base::ToBytes("over tls");
  EKV_CO_CHECK(co_await (*s)->Write(msg));
  EKV_CO_CHECK(co_await (*s)->CloseWrite());
  Bytes got(msg.size());
  EKV_CO_CHECK(co_await ReadFull(**s, got));
  co_await (*s)->Close();
  co_return (*s)->Conn()->Security() + " " + base::ToString(got);
}

// Sends back each chunk as it arrives rather than collecting the whole message, and leaves the
// loop only when a read or write fails.
Task<void> echo(std::shared_ptr<Stream> s) {
  Bytes buf(4096);
  while (true) {
    auto n = co_await s->ReadSome(buf);
    if (!n) break;
    if (!co_await s->Write(ByteView(buf).first(*n))) break;
  }
  co_await s->Close();
}

// Noise is preferred; TLS carries the connection when one side has only it,
// and a dial that expects another peer fails on either channel.
TEST(Tls, HostsAgreeOnTheChannelAndCheckThePeer) {
  const std::vector<std::string> tls_only = {std::string(kTlsProtocolId)};
  struct Case {
    const char* name;
    std::vector<std::string> dialer, listener;
    const char* want;
  };
  const Case cases[] = {
      {"both default", DefaultSecurity(), DefaultSecurity(), "/noise"},
      {"listener tls only", DefaultSecurity(), tls_only, "/tls/1.0.0"},
      {"dialer tls only", tls_only, DefaultSecurity(), "/tls/1.0.0"},
      {"both tls only", tls_only, tls_only, "/tls/1.0.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loop loop;
    HostConfig ca, cb;
    ca.security = c.dialer;
    cb.security = c.listener;
    auto a = makeHost(loop, 1, ca);
    auto b = makeHost(loop, 2, cb);
    b->SetStreamHandler("/echo/1", echo);
    // NewStream is given only a peer id, so the addresses have to be known before the dial.
    a->AddAddrs(b->Id(), b->ListenAddrs());
    auto got = loop.Run(echoOnce(a, b->Id()));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, std::string(c.want) + " over tls");

    // Dials b's real address, where seed 2 answers, while expecting the identity of seed 9. The
    // new host has the case's dialer settings, so the mismatch is tested on the channel that the
    // case selects.
    auto wrong = seeded(9).Id();
    auto c2 = makeHost(loop, 3, ca);
    auto r = loop.Run(c2->Connect(wrong, b->ListenAddrs()));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrPeerIdMismatch)) << r.error().Message();
  }
}

// A bulk transfer over TLS with records split across reads.
TEST(Tls, LargeTransferBothWays) {
  Loop loop;
  HostConfig cfg;
  cfg.security = {std::string(kTlsProtocolId)};
  auto a = makeHost(loop, 1, cfg);
  auto b = makeHost(loop, 2, cfg);
  b->SetStreamHandler("/echo/1", echo);
  a->AddAddrs(b->Id(), b->ListenAddrs());
  auto s = loop.Run(a->NewStream(b->Id(), protos("/echo/1")));
  ASSERT_TRUE(s) << s.error().Message();
  Bytes data(3 << 20);
  // The i * 7 part repeats every 256 bytes, and i >> 13 adds one more every 8192 bytes: byte 0 is
  // 0 and byte 8192 is 1. A lost or swapped 8 KiB block therefore changes the data.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + (i >> 13));
  // The echo writes back while the 3 MiB are still going out, so reading must run alongside the
  // write. Reading only afterwards could let both directions fill up and stall.
  auto reader = std::async(std::launch::async, [&] {
    Bytes got(data.size());
    auto st = loop.Run(ReadFull(**s, got));
    return st && got == data;
  });
  ASSERT_TRUE(loop.Run((*s)->Write(data)));
  EXPECT_TRUE(reader.get());
  loop.Run((*s)->Close());
}

// The initiator takes seed 1 and the other end seed 2. Neither sets expected_remote, so no
// particular peer is demanded.
Task<Result<std::shared_ptr<SecureStream>>> tlsEnd(std::shared_ptr<ByteStream> s, bool initiator) {
  TlsOptions o;
  o.initiator = initiator;
  // Awaiting here keeps the temporary key pair alive until the handshake ends, which matters
  // because TlsHandshake takes it by reference.
  co_return co_await TlsHandshake(std::move(s), seeded(initiator ? 1 : 2), o);
}

// Only a failed read ends the loop, and its error is returned with the bytes gathered before it.
// The 1 MiB buffer is larger than everything the test sends, so its size never forces a read to
// stop early.
Task<std::pair<Bytes, base::Error>> readToEnd(std::shared_ptr<SecureStream> s) {
  Bytes got, buf(1 << 20);
  while (true) {
    auto n = co_await s->ReadSome(buf);
    if (!n) co_return std::pair{got, n.error()};
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

// Records of several sizes arrive in one socket read, and then the stream
// ends: every byte before the end is read, and the end is the right one and
// stays.
TEST(Tls, RecordsBeforeTheEndAreReadThenTheEndStays) {
  struct Case {
    const char* name;
    bool forged;  // a record TLS cannot open, instead of the peer closing
    const base::Sentinel* want;
  };
  for (const auto& c :
       {Case{"peer closes", false, &ErrEOF}, Case{"forged record", true, &ErrTlsHandshake}}) {
    SCOPED_TRACE(c.name);
    Loop loop;
    // Port 0 lets the system pick a free port. The connect below can finish before accept is
    // called, because the listening socket queues it.
    asio::ip::tcp::acceptor acc(loop.Ctx(), {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket sock(loop.Ctx());
    sock.connect(acc.local_endpoint());
    auto wire = std::make_shared<TcpStream>(std::move(sock));
    // Each handshake waits for messages from the other, so the server end runs on its own thread
    // while the client's runs here.
    auto server_end = std::async(std::launch::async, [&] {
      return loop.Run(tlsEnd(std::make_shared<TcpStream>(acc.accept()), false));
    });
    auto client = loop.Run(tlsEnd(wire, true));
    auto server = server_end.get();
    ASSERT_TRUE(client && server);

    Bytes sent;
    // A TLS record holds at most 16384 bytes of plaintext, so 16384 just fits one while 16385 and
    // 20000 need at least two. The total is 52870 bytes, written before the server reads any.
    for (size_t size : {size_t{1}, size_t{100}, size_t{16384}, size_t{16385}, size_t{20000}}) {
      Bytes msg(size);
      for (size_t i = 0; i < size; ++i) msg[i] = static_cast<uint8_t>(sent.size() + i * 13);
      ASSERT_TRUE(loop.Run((*client)->Write(msg)));
      sent.insert(sent.end(), msg.begin(), msg.end());
    }
    if (c.forged) {
      // Goes out on the raw socket, bypassing the client's TLS state. The last two header bytes
      // give a length of 32 and 32 filler bytes follow, so the record is complete but can't be
      // decrypted.
      Bytes record = {0x17, 0x03, 0x03, 0x00, 0x20};
      record.resize(record.size() + 0x20, 0x5a);
      ASSERT_TRUE(loop.Run(wire->Write(record)));
    } else {
      // Closes the socket beneath TLS, so the client's TLS layer gets no chance to write a closing
      // message; the server is still expected to report ErrEOF.
      wire->Abort();
    }
    auto [got, end] = loop.Run(readToEnd(*server));
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent);
    EXPECT_TRUE(end.Is(*c.want)) << end.Message();
    // A further read must repeat the same error instead of waiting or returning data.
    Bytes more(16);
    auto again = loop.Run((*server)->ReadSome(more));
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().Is(*c.want)) << again.error().Message();
    (*client)->Abort();
    (*server)->Abort();
  }
}

}  // namespace
}  // namespace ekv::libp2p
