// The time-stamp client against authority.py, an authority of the tests' own that
// answers in the accepted profile or with one named deviation from it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "authority_fixture.hpp"
#include "launchstamp/launchstamp.hpp"
#include "platform/encoding/encoding.hpp"

namespace ekv::launchstamp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Tests the time-stamp client from three sides: replies with one named deviation go to Compact,
// altered stamps and bundles go to Verify, and OpenSSL's library and command judge the same
// requests and replies. Offline cases get their reply from Reply, which runs authority.py for each
// call; online cases go through Request to the fixture's server, steered by Mode. Both share one
// directory with fixed file names, so a file such as reply.der or last-request.der must be read
// before the next exchange replaces it.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void Put(const fs::path& p, std::string_view data) { std::ofstream(p, std::ios::binary) << data; }
Bytes Get(const fs::path& p) { return base::ToBytes(Slurp(p)); }

using Authority = testing::Authority;

// The authority's reply with deviation name to a request.
Bytes Reply(const Authority& a, const std::string& name, ByteView query) {
  Put(a.dir / "query.der", base::AsText(query));
  // The shell does the redirection, and the name and paths are pasted in without quotes, so a new
  // deviation name has to be a single plain word.
  const std::string cmd = std::string(EKV_PYTHON) + " " + EKV_AUTHORITY + " reply " +
                          a.dir.string() + " " + name + " < " + (a.dir / "query.der").string() +
                          " > " + (a.dir / "reply.der").string();
  // EXPECT and not ASSERT, since ASSERT only compiles in functions that return void. After a
  // failure the caller goes on with whatever reply.der holds.
  EXPECT_EQ(std::system(cmd.c_str()), 0) << name;
  return Get(a.dir / "reply.der");
}

// 32 bytes, the length of a SHA-256 digest. A message of 31 bytes is refused further down.
const Bytes kMessage(32, 0x5a);
// Its DER INTEGER form has the same 16 content bytes: the leading 00 has to stay because 9c has
// its top bit set and would otherwise read as negative.
const Bytes kNonce = {0x00, 0x9c, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66,
                      0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee};

int64_t Unix(const std::chrono::sys_seconds& t) { return t.time_since_epoch().count(); }

TEST(LaunchStamp, AuthorityDeviationsAreRefused) {
  const Authority& a = Authority::Get();
  const Profile p = a.profile();
  const Bytes query = internal::Query(kMessage, kNonce);
  // Many cases come in pairs on both sides of a limit: 32768 and 32769 bytes, serials of 160 and
  // 161 bits, five and six certificates, a signing time 60 and 61 seconds off in either direction,
  // and the years 2024 and 2025, 2038 and 2039.
  struct Case {
    const char* name;
    bool accepted;
  } cases[] = {
      {"good", true},
      {"size-32768", true},
      {"size-32769", false},
      {"trailing-byte", false},
      {"status-1", false},
      {"status-2", false},
      {"fractional", false},
      {"policy-other", false},
      {"nonce-other", false},
      {"nonce-missing", false},
      {"imprint-other", false},
      {"accuracy", false},
      {"tsa-name", false},
      {"serial-zero", false},
      {"serial-160-bits", true},
      {"serial-161-bits", false},
      {"no-signing-cert", false},
      {"no-pinned-cert", false},
      {"no-certs-field", false},
      {"five-certs", true},
      {"six-certs", false},
      {"certs-reversed", true},
      {"crl-field", false},
      {"ess-issuer-serial", false},
      {"ess-v1-only", false},
      {"sixth-attribute", false},
      {"attributes-unsorted", false},
      {"signing-time-generalized", false},
      {"signing-time-missing", false},
      {"message-digest-other", false},
      {"signature-flipped", false},
      {"digest-sha1", false},
      {"signature-sha256-rsa", false},
      {"signed-data-v1", false},
      {"two-digest-algorithms", false},
      {"leaf-small", false},
      {"leaf-eku-noncritical", false},
      {"leaf-eku-extra", false},
      {"leaf-ca", false},
      {"leaf-cn-other", false},
      {"leaf-no-key-usage", false},
      {"leaf-forged", false},
      {"leaf-expired", false},
      {"leaf-expired-in-time", true},  // checked at the stamp's own time, not today
      {"signing-time+60", true},
      {"signing-time-60", true},
      {"signing-time+61", false},
      {"signing-time-61", false},
      {"generated-2024", false},
      {"generated-2025", true},
      {"generated-2038", true},
      {"generated-2039", false},
  };
  for (const Case& c : cases) {
    const Bytes reply = Reply(a, c.name, query);
    auto got = internal::Compact(p, reply, kNonce, kMessage);
    ASSERT_EQ(got.has_value(), c.accepted)
        << c.name << ": " << (got ? std::string("accepted") : got.error().Message());
    if (!got) {
      // Whatever the deviation, the refusal carries the same identity, so callers need to check
      // for only one.
      EXPECT_TRUE(got.error().Is(ErrInvalidStamp)) << c.name << ": " << got.error().Message();
      continue;
    }
    // Compared byte for byte with files from the authority's directory, so the compact form is not
    // judged by the client's own reader alone.
    EXPECT_EQ(got->compact, ::ekv::launchstamp::Get(a.dir / "expected-compact.bin")) << c.name;
    EXPECT_EQ(got->bundle, ::ekv::launchstamp::Get(a.dir / "expected-bundle.bin")) << c.name;
    // Verify gets no nonce from the caller, only the profile, the two parts and the message, which
    // is what remains once the exchange is over.
    auto verified = internal::Verify(p, got->compact, got->bundle, kMessage);
    ASSERT_TRUE(verified) << c.name;
    // Stamps made under another authority profile are someone else's.
    Profile other = p;
    // Policy and prefix are changed one at a time, with a reset to p in between, so each is shown
    // to cause a refusal by itself.
    other.policy = "2.999.55.1.7.3.9";
    EXPECT_FALSE(internal::Verify(other, got->compact, got->bundle, kMessage)) << c.name;
    other = p;
    // The closing space belongs to the prefix. This one is 44 characters long, the length the
    // build's own prefix is held to in a later test.
    other.responder_prefix = "Kestrowin Test Time-Stamp Responder Unit 78 ";
    EXPECT_FALSE(internal::Verify(other, got->compact, got->bundle, kMessage)) << c.name;
  }
  auto in_time = internal::Compact(p, Reply(a, "leaf-expired-in-time", query), kNonce, kMessage);
  ASSERT_TRUE(in_time);
  // 1748736000 is 2025-06-01T00:00:00Z: the time that Verify returns is the stamp's own and not
  // the time of checking.
  EXPECT_EQ(Unix(*internal::Verify(p, in_time->compact, in_time->bundle, kMessage)), 1748736000);
  // The nonce must be the one that was asked for.
  Bytes other_nonce = kNonce;
  // Turns the last byte from ee into ef, while the reply still answers the nonce in query.
  other_nonce[15] ^= 1;
  EXPECT_FALSE(internal::Compact(p, Reply(a, "good", query), other_nonce, kMessage));
  // Without the pinned fingerprint nothing passes: the build's placeholder fails safe.
  Profile unpinned = p;
  unpinned.issuer_sha256 = kAuthority.issuer_sha256;
  EXPECT_FALSE(internal::Compact(unpinned, Reply(a, "good", query), kNonce, kMessage));
}

// Changes to a good compact stamp or bundle, each of which Verify refuses.
TEST(LaunchStamp, VerifyRefusesAlteredStamps) {
  const Authority& a = Authority::Get();
  const Profile p = a.profile();
  auto good =
      internal::Compact(p, Reply(a, "good", internal::Query(kMessage, kNonce)), kNonce, kMessage);
  ASSERT_TRUE(good) << good.error().Message();
  const Bytes& c = good->compact;
  const Bytes& b = good->bundle;
  // The unaltered pair has to pass first, or the refusals below would prove nothing about the
  // changes.
  ASSERT_TRUE(internal::Verify(p, c, b, kMessage));

  // Reads the length of the first certificate from its DER header, 30 82 and two length bytes, and
  // adds the 4 header bytes: 30 82 05 10 gives 0x510 + 4 = 1300. This holds for contents of 256 to
  // 65535 bytes, which take exactly two length bytes.
  auto leaf_len = [&] { return size_t(((b[2] << 8) | b[3]) + 4); }();
  const Bytes leaf(b.begin(), b.begin() + ptrdiff_t(leaf_len));
  // The bundle is the leaf with the issuer right behind it, so the rest is the issuer.
  const Bytes issuer(b.begin() + ptrdiff_t(leaf_len), b.end());
  auto cat = [](std::initializer_list<ByteView> parts) {
    Bytes out;
    for (ByteView v : parts) base::Append(out, v);
    return out;
  };
  // XOR with a mask other than zero always changes the byte, whatever it held, so no case can turn
  // out unaltered by chance.
  auto edit = [&](size_t at, uint8_t x) {
    Bytes out = c;
    out[at] ^= x;
    return out;
  };
  // In the compact form bytes 17 to 36 are the serial and 37 to 52 the nonce. Each copy has just
  // one of these fields cleared.
  Bytes zero_serial = c, zero_nonce = c;
  std::fill(zero_serial.begin() + 17, zero_serial.begin() + 37, 0);
  std::fill(zero_nonce.begin() + 37, zero_nonce.begin() + 53, 0);
  Bytes big_bundle = b;
  // resize fills up with zero bytes behind the issuer, so the two certificates at the front stay
  // as they were.
  big_bundle.resize(8193);
  Bytes msg = kMessage;
  msg[31] ^= 1;
  // The edits follow the layout: byte 0 is the version, where 1 ^ 3 gives 2, bytes 8 and 16 lie in
  // the two times, 36 and 52 end the serial and the nonce, and 300 lies in the signature. The
  // cases of 564 and 566 bytes sit on both sides of the full length, 565.
  struct Case {
    const char* name;
    Bytes compact, bundle, message;
  } cases[] = {
      {"564 bytes", Bytes(c.begin(), c.end() - 1), b, kMessage},
      {"566 bytes", cat({c, Bytes{0}}), b, kMessage},
      {"version 2", edit(0, 3), b, kMessage},
      {"bundle of 0 bytes", c, {}, kMessage},
      {"bundle of 8193 bytes", c, big_bundle, kMessage},
      {"bundle in the other order", c, cat({issuer, leaf}), kMessage},
      {"bundle without the issuer", c, leaf, kMessage},
      {"bundle with a third certificate", c, cat({leaf, issuer, issuer}), kMessage},
      {"bundle with a trailing byte", c, cat({b, Bytes{0}}), kMessage},
      {"zero serial", zero_serial, b, kMessage},
      {"zero nonce", zero_nonce, b, kMessage},
      {"generation time moved", edit(8, 1), b, kMessage},
      {"signing time moved", edit(16, 1), b, kMessage},
      {"serial changed", edit(36, 1), b, kMessage},
      {"nonce changed", edit(52, 1), b, kMessage},
      {"signature changed", edit(300, 1), b, kMessage},
      {"other message", c, b, msg},
      {"short message", c, b, Bytes(31, 0x5a)},
  };
  for (const Case& k : cases) {
    auto got = internal::Verify(p, k.compact, k.bundle, k.message);
    // ASSERT, because error() on the next line may only be read from a failed result.
    ASSERT_FALSE(got) << k.name;
    EXPECT_TRUE(got.error().Is(ErrInvalidStamp)) << k.name;
  }
}

// Lets a unique_ptr own the response, so it is freed at the end of each round and also when an
// ASSERT leaves the test early.
struct TsRespFree {
  void operator()(TS_RESP* r) const { TS_RESP_free(r); }
};

// OpenSSL's TS code reads the same replies: it must accept what we accept, with the same
// anchor, so the test authority's DER is not only readable by our own reader.
TEST(LaunchStamp, OpenSslAcceptsTheAuthorityReplies) {
  const Authority& a = Authority::Get();
  const Bytes query = internal::Query(kMessage, kNonce);
  const Bytes issuer_der = Get(a.dir / "issuer.der");
  // The reply with the flipped signature is the control: it shows that this verification can fail
  // at all.
  for (const char* name : {"good", "five-certs", "certs-reversed", "signature-flipped"}) {
    const Bytes reply = Reply(a, name, query);
    // The d2i functions move the pointer they are given past what they read, so each gets a copy
    // and not the buffer's own pointer.
    const unsigned char* rp = reply.data();
    std::unique_ptr<TS_RESP, TsRespFree> resp(d2i_TS_RESP(nullptr, &rp, long(reply.size())));
    ASSERT_TRUE(resp) << name;
    const unsigned char* qp = query.data();
    TS_REQ* req = d2i_TS_REQ(nullptr, &qp, long(query.size()));
    ASSERT_NE(req, nullptr);
    // The context takes its own copies of the imprint and nonce from the request, so the request
    // can be freed at once.
    TS_VERIFY_CTX* v = TS_REQ_to_TS_VERIFY_CTX(req, nullptr);
    TS_REQ_free(req);
    X509_STORE* store = X509_STORE_new();
    const unsigned char* ip = issuer_der.data();
    X509* issuer = d2i_X509(nullptr, &ip, long(issuer_der.size()));
    // The store takes a reference of its own to the certificate, so the local one is released
    // right after.
    X509_STORE_add_cert(store, issuer);
    X509_free(issuer);
    // From here the context owns the store and frees it with itself; a separate X509_STORE_free
    // would free it twice.
    TS_VERIFY_CTX_set_store(v, store);
    // A context made from a request checks the imprint and nonce but not the signature, which has
    // to be asked for once there is a store to check it against.
    TS_VERIFY_CTX_add_flags(v, TS_VFY_SIGNATURE);
    const bool ok = TS_RESP_verify_response(v, resp.get()) == 1;
    TS_VERIFY_CTX_free(v);
    // A refused reply leaves entries in OpenSSL's error queue, which would otherwise be there for
    // later calls on this thread to find.
    ERR_clear_error();
    EXPECT_EQ(ok, std::string_view(name) != "signature-flipped") << name;
  }
}

// The request as OpenSSL's TS responder reads it: granted, and re-encoded byte for byte.
TEST(LaunchStamp, OpenSslAnswersTheRequest) {
  const Authority& a = Authority::Get();
  a.Mode("good");
  http::Client client({.transport = http::NewCurlTransport()});
  auto stamp = internal::Request(a.profile(), http::Context(), &client, kMessage);
  ASSERT_TRUE(stamp) << stamp.error().Message();
  const Bytes sent = Get(a.dir / "last-request.der");
  // Request chose this nonce itself, so the test takes it from the stamp and rebuilds the query
  // with it. Equal bytes show that the nonce sent is the nonce stored.
  const Bytes nonce(stamp->compact.begin() + 37, stamp->compact.begin() + 53);
  EXPECT_EQ(sent, internal::Query(kMessage, nonce));
  const std::string headers = Slurp(a.dir / "last-headers.txt");
  EXPECT_NE(headers.find("Content-Type: application/timestamp-query"), std::string::npos);
  EXPECT_NE(headers.find("Accept: application/timestamp-reply"), std::string::npos);

  const unsigned char* qp = sent.data();
  TS_REQ* req = d2i_TS_REQ(nullptr, &qp, long(sent.size()));
  ASSERT_NE(req, nullptr);
  EXPECT_EQ(TS_REQ_get_version(req), 1);
  EXPECT_EQ(TS_REQ_get_cert_req(req), 1);
  // The request names no policy, so the responder falls back on its default, set further down.
  EXPECT_EQ(TS_REQ_get_policy_id(req), nullptr);
  EXPECT_EQ(TS_REQ_get_exts(req), nullptr);
  TS_MSG_IMPRINT* imprint = TS_REQ_get_msg_imprint(req);
  X509_ALGOR* alg = TS_MSG_IMPRINT_get_algo(imprint);
  const ASN1_OBJECT* alg_oid = nullptr;
  int param_type = 0;
  X509_ALGOR_get0(&alg_oid, &param_type, nullptr, alg);
  EXPECT_EQ(OBJ_obj2nid(alg_oid), NID_sha256);
  // The algorithm carries an explicit NULL parameter, which in DER is different from leaving the
  // parameter out.
  EXPECT_EQ(param_type, V_ASN1_NULL);
  ASN1_OCTET_STRING* digest = TS_MSG_IMPRINT_get_msg(imprint);
  EXPECT_EQ(Bytes(digest->data, digest->data + digest->length), kMessage);
  unsigned char* re = nullptr;
  // With re null, i2d allocates the buffer itself, and OPENSSL_free has to release it. Equal bytes
  // show that the client wrote the request just as OpenSSL would.
  const int re_len = i2d_TS_REQ(req, &re);
  EXPECT_EQ(Bytes(re, re + re_len), sent);
  OPENSSL_free(re);
  TS_REQ_free(req);

  // And OpenSSL's responder grants it.
  const Bytes leaf_der = Get(a.dir / "leaf.der");
  const unsigned char* lp = leaf_der.data();
  X509* leaf = d2i_X509(nullptr, &lp, long(leaf_der.size()));
  FILE* kf = std::fopen((a.dir / "leaf.key").c_str(), "r");
  ASSERT_NE(kf, nullptr);
  EVP_PKEY* key = PEM_read_PrivateKey(kf, nullptr, nullptr, nullptr);
  std::fclose(kf);
  ASSERT_NE(key, nullptr);
  TS_RESP_CTX* rctx = TS_RESP_CTX_new();
  // OpenSSL refuses a signer certificate here that is not fit for time stamping, so this also
  // checks the leaf's extensions. The context keeps its own references to leaf and key, which are
  // freed separately at the end.
  ASSERT_EQ(TS_RESP_CTX_set_signer_cert(rctx, leaf), 1);
  ASSERT_EQ(TS_RESP_CTX_set_signer_key(rctx, key), 1);
  // The 1 makes OpenSSL read the text only as a dotted number and never as a name.
  ASN1_OBJECT* policy = OBJ_txt2obj(a.policy.c_str(), 1);
  ASSERT_EQ(TS_RESP_CTX_set_def_policy(rctx, policy), 1);
  // The responder rejects digests it was not told to accept, so SHA-256 has to be added before the
  // request is answered.
  ASSERT_EQ(TS_RESP_CTX_add_md(rctx, EVP_sha256()), 1);
  BIO* in = BIO_new_mem_buf(sent.data(), int(sent.size()));
  TS_RESP* resp = TS_RESP_create_response(rctx, in);
  ASSERT_NE(resp, nullptr);
  // A rejected request also yields a response object, so a pointer other than null is not enough
  // and the status has to be read.
  EXPECT_EQ(ASN1_INTEGER_get(TS_STATUS_INFO_get0_status(TS_RESP_get_status_info(resp))),
            TS_STATUS_GRANTED);
  TS_RESP_free(resp);
  BIO_free(in);
  ASN1_OBJECT_free(policy);
  TS_RESP_CTX_free(rctx);
  EVP_PKEY_free(key);
  X509_free(leaf);
  ERR_clear_error();
}

// The same through the openssl command: its responder answers the request Request sent,
// and its verifier accepts both that answer and the test authority's.
TEST(LaunchStamp, OpenSslCommandTakesTheRequestAndTheReplies) {
  const Authority& a = Authority::Get();
  a.Mode("good");
  http::Client client({.transport = http::NewCurlTransport()});
  auto stamp = internal::Request(a.profile(), http::Context(), &client, kMessage);
  ASSERT_TRUE(stamp) << stamp.error().Message();
  const std::string d = a.dir.string();
  // Throws the command's output away: only the exit status counts, and 0 means success.
  auto run = [](const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); };
  ASSERT_EQ(run("openssl ts -reply -config " + d + "/tsa.cnf -queryfile " + d +
                "/last-request.der -out " + d + "/openssl-reply.tsr"),
            0);
  ASSERT_EQ(run("openssl ts -reply -in " + d + "/openssl-reply.tsr -text -out " + d +
                "/openssl-reply.txt"),
            0);
  EXPECT_NE(Slurp(a.dir / "openssl-reply.txt").find("Status: Granted."), std::string::npos);
  // Left open at the end, so each check adds the reply it wants verified against the same request
  // and the same issuer.
  const std::string verify =
      "openssl ts -verify -CAfile " + d + "/issuer.pem -queryfile " + d + "/last-request.der -in ";
  EXPECT_EQ(run(verify + d + "/openssl-reply.tsr"), 0);

  const Bytes sent = Get(a.dir / "last-request.der");
  for (const char* name : {"good", "signature-flipped"}) {
    // The reply is made for the request that was really sent, since the verifier compares its
    // nonce with the one in last-request.der.
    Put(a.dir / "authority-reply.tsr", base::AsText(Reply(a, name, sent)));
    EXPECT_EQ(run(verify + d + "/authority-reply.tsr") == 0, std::string_view(name) == "good")
        << name;
  }
}

TEST(LaunchStamp, RequestOverHttp) {
  const Authority& a = Authority::Get();
  http::Client client({.transport = http::NewCurlTransport()});
  // Two kinds of refusal are kept apart: ErrNotTimestampReply for a wrong HTTP status or content
  // type, and ErrInvalidStamp for a reply of the right type whose content is too long or not
  // acceptable.
  struct Case {
    const char* mode;
    const base::Sentinel* refusal;  // null: accepted
  } cases[] = {
      {"good", nullptr},
      {"content-type-params", nullptr},
      {"size-32768", nullptr},
      {"size-32769", &ErrInvalidStamp},
      {"oversized-body", &ErrInvalidStamp},
      {"status-1", &ErrInvalidStamp},
      {"http-500", &ErrNotTimestampReply},
      {"http-302", &ErrNotTimestampReply},
      {"content-type-missing", &ErrNotTimestampReply},
      {"content-type-other", &ErrNotTimestampReply},
      {"content-type-broken", &ErrNotTimestampReply},
  };
  for (const Case& c : cases) {
    a.Mode(c.mode);
    const auto before = std::chrono::system_clock::now();
    auto got = internal::Request(a.profile(), http::Context(), &client, kMessage);
    if (c.refusal == nullptr) {
      ASSERT_TRUE(got) << c.mode << ": " << got.error().Message();
      auto when = internal::Verify(a.profile(), got->compact, got->bundle, kMessage);
      ASSERT_TRUE(when) << c.mode;
      // Stamps carry whole seconds, so the start is rounded down before comparing: a request begun
      // at 12:00:00.9 counts from 12:00:00. The 5 s allow for a slow machine.
      EXPECT_LE(std::chrono::abs(*when - std::chrono::floor<std::chrono::seconds>(before)), 5s);
    } else {
      ASSERT_FALSE(got) << c.mode;
      EXPECT_TRUE(got.error().Is(*c.refusal)) << c.mode << ": " << got.error().Message();
    }
  }
  a.Mode("good");
}

TEST(LaunchStamp, RequestFailuresComeBackUnchanged) {
  const Authority& a = Authority::Get();
  // A client without a transport and no client at all have to fail the same way, before anything
  // is sent.
  http::Client no_transport({});
  EXPECT_TRUE(internal::Request(a.profile(), http::Context(), nullptr, kMessage)
                  .error()
                  .Is(ErrNeedsTransport));
  EXPECT_TRUE(internal::Request(a.profile(), http::Context(), &no_transport, kMessage)
                  .error()
                  .Is(ErrNeedsTransport));
  // The unqualified Request is the public entry, and it has to give the same answer as the
  // internal one.
  EXPECT_TRUE(
      Request(a.profile(), http::Context(), nullptr, kMessage).error().Is(ErrNeedsTransport));

  // The client's own shorter time-out bounds the request.
  a.Mode("slow");
  http::Client hasty({.transport = http::NewCurlTransport(), .timeout = 1s});
  const auto start = std::chrono::steady_clock::now();
  auto slow = internal::Request(a.profile(), http::Context(), &hasty, kMessage);
  ASSERT_FALSE(slow);
  // By its text: the context's own identity for it is moving between layers.
  EXPECT_NE(slow.error().Message().find("context deadline exceeded"), std::string::npos)
      << slow.error().Message();
  // Leaves 1.9 s over the client's time-out of 1 s for a busy machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2900ms);
  a.Mode("good");

  // A cancelled context ends it, with the context's failure.
  base::CancelSource cancel;
  // Cancelled before the request starts, so the outcome does not depend on timing.
  cancel.Cancel();
  http::Client client({.transport = http::NewCurlTransport()});
  auto cancelled = internal::Request(a.profile(), http::Context(cancel.Token()), &client, kMessage);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().Is(base::ErrCanceled)) << cancelled.error().Message();

  // A transport failure is the transport's own, not a verdict on a stamp.
  Profile closed = a.profile();
  // Relies on nothing listening on port 1 of the loopback address, so the connection itself fails.
  closed.endpoint = "http://127.0.0.1:1/";
  auto refused = internal::Request(closed, http::Context(), &client, kMessage);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().Is(ErrInvalidStamp));
  EXPECT_FALSE(refused.error().Is(ErrNotTimestampReply));
}

// The build's own authority is asked through the caller's transport and nowhere else,
// and only once the build pinned its issuer.
TEST(LaunchStamp, RequestGoesToTheBuildAuthority) {
  std::vector<http::Request> seen;
  http::Client client({.transport = http::NewFuncTransport(
                           [&](const http::Context& ctx, const http::Request& req, size_t max) {
                             seen.push_back(req);
                             // One byte more than the longest reply allowed, so a reply that is
                             // too long can be told from one of exactly the limit.
                             EXPECT_EQ(max, kMaxReply + 1);
                             // The context handed in has no deadline, so the one seen here was
                             // added on the way.
                             EXPECT_TRUE(ctx.Deadline());
                             http::Response resp;
                             // Only the status is wrong here, the content type being right, so the
                             // refusal below rests on the 404.
                             resp.status = 404;
                             resp.headers = {{"Content-Type", "application/timestamp-reply"}};
                             return base::Result<http::Response>(resp);
                           })});
  auto unpinned = Request(kAuthority, http::Context(), &client, kMessage);
  ASSERT_FALSE(unpinned);
  EXPECT_TRUE(unpinned.error().Is(ErrNoIssuer)) << unpinned.error().Message();
  // The missing issuer is noticed before the transport is used, so not a single request goes out.
  EXPECT_TRUE(seen.empty());

  Profile pinned = kAuthority;
  // Has the form of a fingerprint, which is enough to get past the issuer check. No certificate
  // has to match it, because the 404 ends the request earlier.
  pinned.issuer_sha256 = "00000000000000000000000000000000000000000000000000000000000000a1";
  auto got = Request(pinned, http::Context(), &client, kMessage);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrNotTimestampReply));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].url, kAuthority.endpoint);
  auto url = http::ParseUrl(seen[0].url);
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "http");
  EXPECT_EQ(url->port, 80);
  EXPECT_EQ(url->path, "/");
  EXPECT_EQ(kAuthority.responder_prefix.size(), 44u);
  EXPECT_EQ(kAuthority.responder_prefix.back(), ' ');
  // Six dots make an identifier of seven numbers, the shape of 2.999.55.1.7.3.9 used above.
  EXPECT_EQ(std::count(kAuthority.policy.begin(), kAuthority.policy.end(), '.'), 6);
}

TEST(LaunchStamp, OnlyAPinnedIssuerIsAnIssuer) {
  const Authority& a = Authority::Get();
  const std::string good = a.issuer_sha256;
  struct Case {
    std::string issuer;
    bool pinned;
  };
  // Each refused value breaks one rule of the form, which is 64 lower-case hex digits that are not
  // all zero: substr(1) leaves 63 digits, the added 0 makes 65, and g is no hex digit.
  const Case cases[] = {
      {good, true},
      {"", false},
      {std::string(64, '0'), false},
      {good.substr(1), false},
      {good + "0", false},
      {"A" + good.substr(1), false},  // upper case is not the form
      {"g" + good.substr(1), false},
  };
  for (const Case& c : cases) {
    Profile p = a.profile();
    p.issuer_sha256 = c.issuer;
    EXPECT_EQ(HasIssuer(p), c.pinned) << c.issuer;
  }
  EXPECT_FALSE(HasIssuer(kAuthority));

  // A good stamp verifies under its pinned issuer and under no other.
  a.Mode("good");
  http::Client client({.transport = http::NewCurlTransport()});
  // Goes through the public Request and Verify, which answer ErrNoIssuer when a profile has no
  // pinned issuer.
  auto stamp = Request(a.profile(), http::Context(), &client, kMessage);
  ASSERT_TRUE(stamp) << stamp.error().Message();
  EXPECT_TRUE(Verify(a.profile(), stamp->compact, stamp->bundle, kMessage));
  Profile zero = a.profile();
  zero.issuer_sha256 = kAuthority.issuer_sha256;
  auto refused = Verify(zero, stamp->compact, stamp->bundle, kMessage);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrNoIssuer));
}

}  // namespace
}  // namespace ekv::launchstamp
