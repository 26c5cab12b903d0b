#include "platform/libp2p/security/tls.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "platform/base/pool.hpp"
#include "platform/der/der.hpp"

namespace ekv::libp2p {
namespace {

constexpr std::string_view kTlsSigPrefix = "libp2p-tls-handshake:";
constexpr unsigned char kAlpn[] = {6, 'l', 'i', 'b', 'p', '2', 'p'};
// Ciphertext taken off the socket per read, and plaintext sealed per batch
// of records: large enough for bulk transfers, and held only while data flows.
constexpr size_t kReadChunk = 256 * 1024;
constexpr size_t kWriteChunk = 256 * 1024;

struct Free {
  void operator()(X509* p) const { X509_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
  void operator()(SSL* p) const { SSL_free(p); }
  void operator()(ASN1_OBJECT* p) const { ASN1_OBJECT_free(p); }
  void operator()(ASN1_OCTET_STRING* p) const { ASN1_OCTET_STRING_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
  void operator()(X509_NAME* p) const { X509_NAME_free(p); }
};
template <class T>
using Own = std::unique_ptr<T, Free>;

std::string sslError() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

base::Error certError(std::string why) { return ErrTlsCertificate.With(std::move(why)); }

Own<ASN1_OBJECT> extensionOid() {
  return Own<ASN1_OBJECT>(OBJ_txt2obj(std::string(kTlsExtensionOid).c_str(), 1));
}

Result<Bytes> spkiOf(EVP_PKEY* key) {
  int n = i2d_PUBKEY(key, nullptr);
  if (n <= 0) return base::Fail(certError("public key not encodable"));
  Bytes out(static_cast<size_t>(n));
  unsigned char* p = out.data();
  i2d_PUBKEY(key, &p);
  return out;
}

Bytes signedMessage(ByteView spki) {
  // Sized up front: growing the prefix's vector draws a false -Warray-bounds from g++ 12 at -O3.
  Bytes m(kTlsSigPrefix.size() + spki.size());
  std::copy(spki.begin(), spki.end(),
            std::copy(kTlsSigPrefix.begin(), kTlsSigPrefix.end(), m.begin()));
  return m;
}

}  // namespace

Result<TlsSignedKey> DecodeTlsSignedKey(ByteView in) {
  auto seq = der::ParseOne(in);
  if (!seq || seq->tag != der::tag::kSequence)
    return base::Fail(certError("extension is no SEQUENCE"));
  der::Reader r(seq->content);
  auto key = r.Read(der::tag::kOctetString);
  if (!key) return base::Fail(certError("extension public key"));
  auto sig = r.Read(der::tag::kOctetString);
  if (!sig) return base::Fail(certError("extension signature"));
  if (!r.Empty()) return base::Fail(certError("extension has trailing fields"));
  return TlsSignedKey{Bytes(key->content.begin(), key->content.end()),
                      Bytes(sig->content.begin(), sig->content.end())};
}

Bytes EncodeTlsSignedKey(const TlsSignedKey& k) {
  return der::Sequence({der::OctetString(k.public_key), der::OctetString(k.signature)});
}

Result<PeerId> VerifyTlsCertificate(ByteView in, std::chrono::system_clock::time_point now) {
  const unsigned char* p = in.data();
  Own<X509> cert(d2i_X509(nullptr, &p, static_cast<long>(in.size())));
  if (!cert || p != in.data() + in.size()) {
    ERR_clear_error();
    return base::Fail(certError("not one DER certificate"));
  }
  EVP_PKEY* key = X509_get0_pubkey(cert.get());
  if (!key) return base::Fail(certError("no usable public key"));
  if (X509_verify(cert.get(), key) != 1) {
    ERR_clear_error();
    return base::Fail(certError("not self-signed"));
  }
  time_t t = std::chrono::system_clock::to_time_t(now);
  if (X509_cmp_time(X509_get0_notBefore(cert.get()), &t) >= 0)
    return base::Fail(certError("not valid yet"));
  if (X509_cmp_time(X509_get0_notAfter(cert.get()), &t) <= 0)
    return base::Fail(certError("expired"));
  auto oid = extensionOid();
  int at = X509_get_ext_by_OBJ(cert.get(), oid.get(), -1);
  if (at < 0) return base::Fail(certError("libp2p extension missing"));
  if (X509_get_ext_by_OBJ(cert.get(), oid.get(), at) >= 0)
    return base::Fail(certError("libp2p extension repeated"));
  ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(X509_get_ext(cert.get(), at));
  auto signed_key = DecodeTlsSignedKey(
      ByteView(ASN1_STRING_get0_data(value), static_cast<size_t>(ASN1_STRING_length(value))));
  if (!signed_key) return base::Fail(signed_key.error());
  auto host = UnmarshalEd25519PublicKey(signed_key->public_key);
  if (!host) return base::Fail(base::Error::Wrap(ErrTlsCertificate.Text(), host.error()));
  auto spki = spkiOf(key);
  if (!spki) return base::Fail(spki.error());
  if (!crypto::Ed25519Verify(*host, signedMessage(*spki), signed_key->signature))
    return base::Fail(certError("host key signature invalid"));
  return PeerId::FromEd25519(*host);
}

TlsCertificate::~TlsCertificate() { crypto::Cleanse(private_key.data(), private_key.size()); }

Result<TlsCertificate> MakeTlsCertificate(const KeyPair& identity) {
  Own<EVP_PKEY> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return base::Fail(ErrTlsHandshake.With("key generation: " + sslError()));
  auto spki = spkiOf(key.get());
  if (!spki) return base::Fail(spki.error());
  auto sig = identity.Sign(signedMessage(*spki));
  Bytes ext_value = EncodeTlsSignedKey({identity.PublicKeyProto(), Bytes(sig.begin(), sig.end())});

  Own<X509> cert(X509_new());
  uint8_t serial[8];
  if (!cert || RAND_bytes(serial, sizeof serial) != 1)
    return base::Fail(ErrTlsHandshake.With("certificate: " + sslError()));
  serial[0] &= 0x7f;  // a positive INTEGER
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  bool ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr;
  BN_free(bn);
  Own<X509_NAME> name(X509_NAME_new());
  Own<ASN1_OBJECT> oid = extensionOid();
  Own<ASN1_OCTET_STRING> data(ASN1_OCTET_STRING_new());
  ok = ok && name && oid && data &&
       X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_ASC,
                                  reinterpret_cast<const unsigned char*>("libp2p"), -1, -1,
                                  0) == 1 &&
       ASN1_OCTET_STRING_set(data.get(), ext_value.data(), static_cast<int>(ext_value.size())) ==
           1 &&
       X509_set_version(cert.get(), X509_VERSION_3) == 1 &&
       X509_set_subject_name(cert.get(), name.get()) == 1 &&
       X509_set_issuer_name(cert.get(), name.get()) == 1 &&
       // An hour back for clocks that run behind; the key lives for one
       // connection, so the end only has to be far enough.
       X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr &&
       X509_gmtime_adj(X509_getm_notAfter(cert.get()), 100L * 365 * 24 * 3600) != nullptr &&
       X509_set_pubkey(cert.get(), key.get()) == 1;
  if (ok) {
    Own<X509_EXTENSION> ext(X509_EXTENSION_create_by_OBJ(nullptr, oid.get(), 0, data.get()));
    ok = ext && X509_add_ext(cert.get(), ext.get(), -1) == 1 &&
         X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
  }
  if (!ok) return base::Fail(ErrTlsHandshake.With("certificate: " + sslError()));
  TlsCertificate out;
  int n = i2d_X509(cert.get(), nullptr);
  int k = i2d_PrivateKey(key.get(), nullptr);
  if (n <= 0 || k <= 0) return base::Fail(ErrTlsHandshake.With("certificate: " + sslError()));
  out.der.resize(static_cast<size_t>(n));
  out.private_key.resize(static_cast<size_t>(k));
  unsigned char* p = out.der.data();
  i2d_X509(cert.get(), &p);
  p = out.private_key.data();
  i2d_PrivateKey(key.get(), &p);
  return out;
}

namespace {

// What OpenSSL reads its records from and appends them to: the stream's own
// buffers, so that ciphertext goes between them and the socket without a
// memory BIO's copy in each direction.
struct Wire {
  RawBytes in;  // read off the socket, not yet taken by TLS
  size_t in_pos = 0;
  RawBytes out;  // records not yet handed to the socket
};

int wireWrite(BIO* b, const char* data, int len) {
  auto& out = static_cast<Wire*>(BIO_get_data(b))->out;
  BIO_clear_retry_flags(b);
  size_t at = out.size();
  out.resize(at + static_cast<size_t>(len));
  std::memcpy(out.data() + at, data, static_cast<size_t>(len));
  return len;
}

int wireRead(BIO* b, char* data, int len) {
  auto& w = *static_cast<Wire*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  size_t n = std::min(w.in.size() - w.in_pos, static_cast<size_t>(len));
  if (n == 0) {
    BIO_set_retry_read(b);
    return -1;
  }
  std::memcpy(data, w.in.data() + w.in_pos, n);
  w.in_pos += n;
  return static_cast<int>(n);
}

long wireCtrl(BIO* b, int cmd, long, void*) {
  auto& w = *static_cast<Wire*>(BIO_get_data(b));
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_PENDING:
      return static_cast<long>(w.in.size() - w.in_pos);
    case BIO_CTRL_WPENDING:
      return static_cast<long>(w.out.size());
    default:
      return 0;
  }
}

int wireCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

const BIO_METHOD* wireMethod() {
  static BIO_METHOD* m = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "libp2p tls wire");
    if (m && !(BIO_meth_set_write(m, wireWrite) && BIO_meth_set_read(m, wireRead) &&
               BIO_meth_set_ctrl(m, wireCtrl) && BIO_meth_set_create(m, wireCreate))) {
      BIO_meth_free(m);
      m = nullptr;
    }
    return m;
  }();
  return m;
}

// A TLS 1.3 record: header, at most 2^14 bytes, content type and tag.
constexpr size_t kRecordPlain = 16 * 1024;
constexpr size_t kRecordOverhead = 5 + 1 + 16;

}  // namespace

class TlsStream final : public SecureStream {
 public:
  TlsStream(std::shared_ptr<ByteStream> inner, Own<SSL_CTX> ctx, Own<SSL> ssl)
      : inner_(std::move(inner)), ctx_(std::move(ctx)), ssl_(std::move(ssl)) {}

  // Puts the session on the stream's buffers.
  bool Attach() {
    const BIO_METHOD* m = wireMethod();
    BIO* bio = m ? BIO_new(m) : nullptr;
    if (!bio) return false;
    BIO_set_data(bio, &wire_);
    SSL_set_bio(ssl_.get(), bio, bio);  // one reference for both directions
    return true;
  }

  const PeerId& RemotePeer() const override { return *remote_; }
  void Abort() override { inner_->Abort(); }
  bool Readable() override {
    return SSL_pending(ssl_.get()) > 0 || wire_.in_pos < wire_.in.size() || inner_->Readable();
  }
  Task<void> WaitReadable() override {
    if (Readable()) co_return;
    idle();
    co_await inner_->WaitReadable();
  }

  // Every record that has arrived, as far as `buf` takes them: a read per
  // record would cost the caller a hop per 16 KiB.
  Task<Result<size_t>> ReadSome(MutableByteView buf) override {
    if (buf.empty()) co_return size_t{0};
    while (true) {
      if (read_failed_) co_return base::Fail(*read_failed_);
      size_t got = 0;
      while (got < buf.size()) {
        size_t n = 0;
        ERR_clear_error();
        int r = SSL_read_ex(ssl_.get(), buf.data() + got, buf.size() - got, &n);
        if (r == 1) {
          got += n;
          continue;
        }
        int e = SSL_get_error(ssl_.get(), r);
        if (e == SSL_ERROR_WANT_READ) break;
        // What came before the end or the fault is delivered first.
        read_failed_ = e == SSL_ERROR_ZERO_RETURN ? ErrEOF() : ErrTlsHandshake.With(sslError());
        break;
      }
      if (got > 0) co_return got;
      if (read_failed_) continue;
      // A key update may want an answer before more arrives.
      EKV_CO_CHECK(co_await flush());
      EKV_CO_CHECK(co_await pull());
    }
  }

  Task<Status> Write(ByteView data) override {
    while (!data.empty()) {
      size_t n = std::min(data.size(), kWriteChunk);
      // The batch's records in one buffer, grown once.
      wire_.out.reserve(wire_.out.size() + n + (n / kRecordPlain + 1) * kRecordOverhead);
      size_t written = 0;
      ERR_clear_error();
      if (SSL_write_ex(ssl_.get(), data.data(), n, &written) != 1 || written != n)
        co_return base::Fail(ErrTlsHandshake.With("write: " + sslError()));
      EKV_CO_CHECK(co_await flush());
      data = data.subspan(n);
    }
    // A connection between bulk writes keeps no batch buffers.
    if (!flushing_) {
      RawBytes().swap(wire_.out);
      RawBytes().swap(sending_);
    }
    co_return base::Ok();
  }

  // The handshake itself, then the check of the certificate the peer sent.
  Task<Status> Handshake(bool initiator, const std::optional<PeerId>& expected) {
    while (true) {
      ERR_clear_error();
      int r = co_await base::RunOn(base::CpuPool(), [&] { return SSL_do_handshake(ssl_.get()); });
      if (r == 1) break;
      int e = SSL_get_error(ssl_.get(), r);
      if (e != SSL_ERROR_WANT_READ) {
        std::string why = sslError();
        co_await flush();  // the alert, if any
        co_return base::Fail(ErrTlsHandshake.With(why));
      }
      EKV_CO_CHECK(co_await flush());
      EKV_CO_CHECK(co_await pull());
    }
    EKV_CO_CHECK(co_await flush());
    // Exactly one certificate: the client's view of the chain holds the
    // leaf, the server's does not.
    STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl_.get());
    X509* leaf = SSL_get0_peer_certificate(ssl_.get());
    int others = chain ? sk_X509_num(chain) - (initiator ? 1 : 0) : 0;
    if (!leaf || others != 0)
      co_return base::Fail(ErrTlsHandshake.With("peer must send exactly one certificate"));
    int n = i2d_X509(leaf, nullptr);
    if (n <= 0) co_return base::Fail(ErrTlsHandshake.With("peer certificate"));
    Bytes der(static_cast<size_t>(n));
    unsigned char* p = der.data();
    i2d_X509(leaf, &p);
    auto id = co_await base::RunOn(base::CpuPool(), [&] {
      return VerifyTlsCertificate(der, std::chrono::system_clock::now());
    });
    if (!id) co_return base::Fail(id.error());
    if (expected && *expected != *id)
      co_return base::Fail(
          ErrPeerIdMismatch.With("expected " + expected->ToString() + ", got " + id->ToString()));
    remote_ = *id;
    co_return base::Ok();
  }

 private:
  // Sends what TLS has produced, each batch of records in one socket write.
  // One writer at a time: a second caller leaves its bytes to the first,
  // whose loop drains them too. Records made meanwhile go into the other
  // buffer, never into the one the socket is reading.
  Task<Status> flush() {
    if (flushing_) co_return write_failed_ ? base::Fail(*write_failed_) : base::Ok();
    flushing_ = true;
    while (!write_failed_ && !wire_.out.empty()) {
      sending_.swap(wire_.out);
      auto st = co_await inner_->Write(sending_);
      if (!st) write_failed_ = st.error();
      sending_.clear();
    }
    flushing_ = false;
    co_return write_failed_ ? base::Fail(*write_failed_) : base::Ok();
  }

  // Reads ciphertext from the socket straight behind what TLS has not taken.
  Task<Status> pull() {
    auto& in = wire_.in;
    if (wire_.in_pos == in.size()) {
      in.clear();
      wire_.in_pos = 0;
    }
    if (!inner_->Readable()) {
      idle();
      co_await inner_->WaitReadable();
    }
    if (wire_.in_pos > 0) {
      in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(wire_.in_pos));
      wire_.in_pos = 0;
    }
    size_t end = in.size();
    in.resize(end + kReadChunk);
    auto n = co_await inner_->ReadSome(MutableByteView(in).subspan(end));
    in.resize(end + (n ? *n : 0));
    if (!n) co_return base::Fail(n.error());
    co_return base::Ok();
  }

  // Before a wait for the peer: a quiet connection holds neither its read
  // buffer nor, once past the handshake, OpenSSL's record buffers (kept while
  // data flows; OpenSSL keeps any that still hold part of a record).
  void idle() {
    if (wire_.in_pos < wire_.in.size()) return;
    RawBytes().swap(wire_.in);
    wire_.in_pos = 0;
    if (remote_) SSL_free_buffers(ssl_.get());
  }

  std::shared_ptr<ByteStream> inner_;
  Wire wire_;  // before ssl_, whose BIO points at it
  Own<SSL_CTX> ctx_;
  Own<SSL> ssl_;
  std::optional<PeerId> remote_;
  RawBytes sending_;  // the batch the socket is writing
  bool flushing_ = false;
  std::optional<base::Error> write_failed_;
  std::optional<base::Error> read_failed_;
};

namespace {

// Peers check certificates themselves, after the handshake: a self-signed
// one never passes OpenSSL's chain checks.
int acceptAny(int, X509_STORE_CTX*) { return 1; }

int selectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outlen, kAlpn, sizeof kAlpn, in, inlen) !=
      OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

Result<std::shared_ptr<TlsStream>> newSession(std::shared_ptr<ByteStream> inner,
                                              const TlsCertificate& cert, bool initiator) {
  Own<SSL_CTX> ctx(SSL_CTX_new(TLS_method()));
  if (!ctx) return base::Fail(ErrTlsHandshake.With(sslError()));
  const unsigned char* cp = cert.der.data();
  Own<X509> x(d2i_X509(nullptr, &cp, static_cast<long>(cert.der.size())));
  const unsigned char* kp = cert.private_key.data();
  Own<EVP_PKEY> key(d2i_AutoPrivateKey(nullptr, &kp, static_cast<long>(cert.private_key.size())));
  bool ok = x && key && SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION) == 1 &&
            SSL_CTX_set_max_proto_version(ctx.get(), 0) == 1 &&
            SSL_CTX_use_certificate(ctx.get(), x.get()) == 1 &&
            SSL_CTX_use_PrivateKey(ctx.get(), key.get()) == 1 &&
            SSL_CTX_set_num_tickets(ctx.get(), 0) == 1;
  if (!ok) return base::Fail(ErrTlsHandshake.With(sslError()));
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, acceptAny);
  if (!initiator) SSL_CTX_set_alpn_select_cb(ctx.get(), selectAlpn, nullptr);
  Own<SSL> ssl(SSL_new(ctx.get()));
  if (!ssl) return base::Fail(ErrTlsHandshake.With(sslError()));
  if (initiator) {
    if (SSL_set_alpn_protos(ssl.get(), kAlpn, sizeof kAlpn) != 0)
      return base::Fail(ErrTlsHandshake.With(sslError()));
    SSL_set_connect_state(ssl.get());
  } else {
    SSL_set_accept_state(ssl.get());
  }
  auto session = std::make_shared<TlsStream>(std::move(inner), std::move(ctx), std::move(ssl));
  if (!session->Attach()) return base::Fail(ErrTlsHandshake.With(sslError()));
  return session;
}

}  // namespace

Task<Result<std::shared_ptr<SecureStream>>> TlsHandshake(std::shared_ptr<ByteStream> inner,
                                                         const KeyPair& identity, TlsOptions opts) {
  auto cert = co_await base::RunOn(base::CpuPool(), [&] { return MakeTlsCertificate(identity); });
  if (!cert) co_return base::Fail(cert.error());
  auto session = newSession(inner, *cert, opts.initiator);
  if (!session) co_return base::Fail(session.error());
  auto st = co_await (*session)->Handshake(opts.initiator, opts.expected_remote);
  if (!st) co_return base::Fail(st.error());
  co_return std::static_pointer_cast<SecureStream>(*session);
}

}  // namespace ekv::libp2p
