/*
 * Keeps a monitor connection to one pinned server and sends it a sample about once a second.
 * ParseConfig vets the profile, clientTLS turns it and the seed into a TLS context, and runClient
 * dials, runs clientSession and backs off until its context or the participant ends. Within a
 * session, the handshake must finish before reader and writer start; these two then share the
 * stream on one strand, and whichever stops first cancels end_ to stop the other.
 */
#include "monitor/monitor.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/read.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "monitor/internal.hpp"
#include "onion/participant.hpp"
#include "platform/base/join.hpp"
#include "platform/base/on_strand.hpp"
#include "platform/base/pool.hpp"
#include "platform/encoding/encoding.hpp"
#include "platform/json/json.hpp"

namespace ekv::monitor {

using base::Fail;
using base::kAsTuple;
using base::Ok;
using std::chrono::milliseconds;

namespace {
constexpr std::string_view kProtocolV2 = "kestr-monitor/2/";
constexpr std::string_view kProtocolV1 = "kestr-monitor/1/";
}  // namespace

// Every refusal gives the same ErrInvalidProfile, whatever rule was broken. The size is tested
// before the decoder sees the data, and requiring 64 characters of genesis keeps an empty one from
// matching an empty field.
Result<Config> ParseConfig(ByteView data, std::string_view genesis) {
  if (data.size() > kMaxProfile) return Fail(ErrInvalidProfile);
  auto c = json::Decode<Config>(data, json::kStrict);
  if (!c) return Fail(ErrInvalidProfile);
  if (c->Version != 1 || genesis.size() != 64 || c->Genesis != genesis) {
    return Fail(ErrInvalidProfile);
  }
  if (!onion::ValidHost(c->Hostname)) return Fail(ErrInvalidProfile);
  // Lower case matters beyond form: checkServer compares this text with the hex of the server's
  // raw key, character by character.
  if (!encoding::IsLowerHex(c->ServerKey, 64) || c->ServerKey == std::string(64, '0')) {
    return Fail(ErrInvalidProfile);
  }
  return c;
}

// The order is the client's preference in ALPN, newer first. Genesis is part of each name, so a
// server for another genesis shares no protocol with this client.
std::vector<std::string> protocols(std::string_view genesis) {
  return {std::string(kProtocolV2).append(genesis), std::string(kProtocolV1).append(genesis)};
}

// Anything but the version 2 prefix gets the version 1 length, so the name should have passed
// checkServer first.
size_t frameBytes(std::string_view protocol) {
  return protocol.starts_with(kProtocolV2) ? kFrameBytes : kFrameBytesV1;
}

namespace {
// Visitor for Sample::Fields that appends each value at a moving cursor. Every put takes eight
// bytes, so the elapsed time and the sample's fields together must fit in kFrameBytes.
struct FrameWriter {
  uint8_t* at;
  void put(int64_t v) {
    auto u = static_cast<uint64_t>(v);
    // Highest byte first: 258 is written as six zero bytes, then 01 and 02.
    for (int i = 7; i >= 0; --i) *at++ = static_cast<uint8_t>(u >> (8 * i));
  }
  void operator()(std::string_view, int64_t& v) { put(v); }
};
}  // namespace

std::array<uint8_t, kFrameBytes> encodeFrame(int64_t elapsed_nanos, const Sample& s) {
  std::array<uint8_t, kFrameBytes> out{};
  FrameWriter w{out.data()};
  w.put(elapsed_nanos);
  // Fields hands out mutable references, so it runs on a copy of the const sample.
  Sample copy = s;
  copy.Fields(w);
  return out;
}

// The certificate only carries the public key. Names are empty, and serial and validity are fixed,
// so nothing in it comes from the clock or a random source.
Result<Certificate> certificate(const Seed& seed) {
  Certificate c;
  c.key.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  c.cert.reset(X509_new());
  if (!c.key || !c.cert) return Fail("monitor: cannot make the client key");
  X509* x = c.cert.get();
  X509_NAME* empty = X509_NAME_new();
  bool ok = empty && X509_set_version(x, X509_VERSION_3) &&
            ASN1_INTEGER_set(X509_get_serialNumber(x), 1) && X509_set_subject_name(x, empty) &&
            X509_set_issuer_name(x, empty) &&
            ASN1_TIME_set_string_X509(X509_getm_notBefore(x), "19700101000000Z") &&
            ASN1_TIME_set_string_X509(X509_getm_notAfter(x), "21000101000000Z") &&
            X509_set_pubkey(x, c.key.get());
  // The setters copy the name, so it is freed here whether or not they succeeded; the extension
  // below is handled the same way.
  X509_NAME_free(empty);
  if (ok) {
    X509_EXTENSION* usage =
        X509V3_EXT_conf_nid(nullptr, nullptr, NID_key_usage, "critical,digitalSignature");
    ok = usage && X509_add_ext(x, usage, -1);
    X509_EXTENSION_free(usage);
  }
  // Ed25519 signs the message itself: no digest.
  if (!ok || X509_sign(x, c.key.get(), nullptr) <= 0) {
    return Fail("monitor: cannot make the client certificate");
  }
  return c;
}

Status checkServer(const STACK_OF(X509) * chain, std::string_view protocol, const Config& config) {
  if (!chain || sk_X509_num(chain) != 1) return Fail(ErrUnexpectedKey);
  auto offered = protocols(config.Genesis);
  if (std::find(offered.begin(), offered.end(), protocol) == offered.end()) {
    return Fail(ErrUnexpectedKey);
  }
  // The key type is checked before the raw bytes are read, so a key of another kind cannot reach
  // the comparison.
  const EVP_PKEY* key = X509_get0_pubkey(sk_X509_value(chain, 0));
  if (!key || EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) return Fail(ErrUnexpectedKey);
  std::array<uint8_t, 32> raw{};
  size_t len = raw.size();
  if (EVP_PKEY_get_raw_public_key(key, raw.data(), &len) != 1 || len != raw.size() ||
      encoding::HexEncode(raw) != config.ServerKey) {
    return Fail(ErrUnexpectedKey);
  }
  return Ok();
}

namespace {

// Replaces chain and host-name verification: the pinned key is the trust.
int verifyConnection(X509_STORE_CTX* store, void* arg) {
  const auto* config = static_cast<const Config*>(arg);
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  const unsigned char* p = nullptr;
  unsigned len = 0;
  if (ssl) SSL_get0_alpn_selected(ssl, &p, &len);
  std::string_view protocol = p ? std::string_view(reinterpret_cast<const char*>(p), len) : "";
  if (!checkServer(X509_STORE_CTX_get0_untrusted(store), protocol, *config)) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  return 1;
}

// Empty when no protocol was agreed, which checkServer refuses because it was not offered.
std::string negotiated(SSL* ssl) {
  const unsigned char* p = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(ssl, &p, &len);
  return p ? std::string(reinterpret_cast<const char*>(p), len) : std::string();
}

}  // namespace

Result<std::unique_ptr<ClientTls>> clientTLS(const Config& config, const Seed& seed) {
  auto cert = certificate(seed);
  if (!cert) return Fail(cert.error());
  // The verify callback keeps a pointer to config inside this object, so it lives on the heap:
  // moving the unique_ptr leaves that address unchanged.
  auto t = std::make_unique<ClientTls>();
  t->config = config;
  t->ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX* n = t->ctx->native_handle();
  std::string wire;
  for (const std::string& p : protocols(config.Genesis)) {
    // ALPN wants each name preceded by its length in one byte. Here that is 80: 16 characters of
    // prefix and 64 of genesis.
    wire.push_back(static_cast<char>(p.size()));
    wire += p;
  }
  // The context takes its own references to the certificate and key, so both may be released when
  // this function returns.
  bool ok = SSL_CTX_set_min_proto_version(n, TLS1_3_VERSION) == 1 &&
            SSL_CTX_use_certificate(n, cert->cert.get()) == 1 &&
            SSL_CTX_use_PrivateKey(n, cert->key.get()) == 1 && SSL_CTX_check_private_key(n) == 1 &&
            // 0 is success here
            SSL_CTX_set_alpn_protos(n, reinterpret_cast<const unsigned char*>(wire.data()),
                                    static_cast<unsigned>(wire.size())) == 0;
  if (!ok) return Fail("monitor: cannot set up TLS");
  SSL_CTX_set_verify(n, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(n, verifyConnection, &t->config);
  return t;
}

namespace {

// One connection: its reader and writer share the stream on one strand.
class session {
 public:
  // Configuration, TLS context and sample function are held by reference and must outlive the
  // session.
  session(const Context& ctx, tcp::socket conn, ClientTls& tls, SampleFunc& sample,
          std::function<void()> on_online)
      : end_(ctx),
        config_(tls.config),
        stream_(std::move(conn), *tls.ctx),
        sample_(sample),
        on_online_(std::move(on_online)) {}

  // The outer watchdog closes the socket once end_ is done, which frees any pending read or write.
  // The final cancel and close run after a failed handshake as well.
  Task<Status> Run() {
    base::Watchdog whole(stream_.get_executor(), end_.Get(), [this] { abort(); });
    Status r = co_await handshake();
    if (r) {
      on_online_();
      auto both = base::AllOf(reader(), writer());
      auto ended = co_await std::move(both);
      // The writer's failure wins. If it stopped cleanly because the reader cancelled end_, the
      // reader's reason is returned instead, for example that the server fell silent.
      r = std::get<1>(std::move(ended));
      if (r && !reader_end_) r = reader_end_;
    }
    end_.Cancel();
    abort();
    co_return r;
  }

 private:
  // Closing the socket makes outstanding operations complete with an error; no TLS goodbye is
  // sent. A second call does no harm, as the error is ignored.
  void abort() {
    std::error_code ignored;
    stream_.next_layer().close(ignored);
  }

  Task<Status> handshake() {
    // One limit covers both the TLS handshake and the acceptance byte, not each of them.
    base::Watchdog limit(stream_.get_executor(), end_.Get().WithTimeout(kHandshakeLimit),
                         [this] { abort(); });
    auto [ec] = co_await stream_.async_handshake(asio::ssl::stream_base::client, kAsTuple);
    if (ec) {
      // Tested before the timeout, so a wrong key is reported as such.
      if (SSL_get_verify_result(stream_.native_handle()) == X509_V_ERR_APPLICATION_VERIFICATION) {
        co_return Fail(ErrUnexpectedKey);
      }
      if (limit.Fired()) co_return limit.Err();
      co_return Fail(base::Error::FromCode(ec, "monitor handshake"));
    }
    protocol_ = negotiated(stream_.native_handle());
    // The handshake ran the same check; a server that sent no certificate
    // at all never reached it.
    EKV_CO_CHECK(
        checkServer(SSL_get_peer_cert_chain(stream_.native_handle()), protocol_, config()));
    // In TLS 1.3 the client can finish its handshake before the server has judged the client
    // certificate, so only this byte shows that it was accepted.
    uint8_t accepted = 0;
    auto [rec, n] = co_await asio::async_read(stream_, asio::buffer(&accepted, 1), kAsTuple);
    if (rec) {
      if (limit.Fired()) co_return limit.Err();
      co_return Fail(base::Error::FromCode(rec, "monitor acceptance"));
    }
    if (accepted != 1) co_return Fail("monitor server refused the connection");
    co_return Ok();
  }

  Task<void> reader() {
    for (;;) {
      uint8_t b = 0;
      // A new watchdog for each byte, so the silence limit counts from the last keep-alive and not
      // from the start of the session.
      base::Watchdog silence(stream_.get_executor(), end_.Get().WithTimeout(kSilenceLimit),
                             [this] { abort(); });
      auto [ec, n] = co_await asio::async_read(stream_, asio::buffer(&b, 1), kAsTuple);
      if (ec) {
        // The watchdog's context descends from end_, so it may also fire on cancellation; only a
        // firing without one means silence.
        reader_end_ = silence.Fired() && !end_.Cancelled()
                          ? Fail("monitor server fell silent")
                          : Fail(base::Error::FromCode(ec, "monitor keep-alive"));
        break;
      }
      if (b != 1) {
        reader_end_ = Fail("monitor server ended the keep-alive");
        break;
      }
    }
    // Wakes the writer from its wait between frames.
    end_.Cancel();
  }

  Task<Status> writer() {
    auto start = base::SteadyClock::now();
    size_t len = frameBytes(protocol_);
    for (;;) {
      Sample s = sample_();
      auto elapsed =
          std::chrono::duration_cast<std::chrono::nanoseconds>(base::SteadyClock::now() - start);
      // The full frame is always encoded, and a version 1 server gets just its first len bytes.
      // The buffer is a member so that it stays valid while the write is pending.
      frame_ = encodeFrame(elapsed.count(), s);
      {
        base::Watchdog limit(stream_.get_executor(), end_.Get().WithTimeout(kWriteLimit),
                             [this] { abort(); });
        auto [ec, n] =
            co_await asio::async_write(stream_, asio::buffer(frame_.data(), len), kAsTuple);
        if (ec || n != len) {
          end_.Cancel();
          if (!ec) co_return Fail(base::ErrShortWrite);
          co_return Fail(base::Error::FromCode(ec, "monitor frame"));
        }
      }
      // The wait starts after the write has finished, so the spacing is one second plus the time
      // the write took. Cancelling end_ cuts it short.
      co_await base::AsyncWaitDone(end_.Get().WithTimeout(kFrameInterval), kAsTuple);
      if (end_.Cancelled()) co_return Ok();
    }
  }

  const Config& config() const { return config_; }

  base::CancelSource end_;
  const Config& config_;
  asio::ssl::stream<tcp::socket> stream_;
  SampleFunc& sample_;
  std::function<void()> on_online_;
  std::string protocol_;
  // Set by the reader before it cancels end_, so it is ready when Run looks at it after both have
  // finished.
  Status reader_end_ = Ok();
  std::array<uint8_t, kFrameBytes> frame_{};
};

}  // namespace

Task<Status> clientSession(Context ctx, tcp::socket conn, ClientTls& tls, SampleFunc& sample,
                           std::function<void()> on_online) {
  // Reader and writer must not touch the stream at the same time.
  auto strand = asio::make_strand(conn.get_executor());
  std::error_code ec;
  // Read while the socket still owns its descriptor, because assign needs the protocol after
  // release.
  auto protocol = conn.local_endpoint(ec).protocol();
  if (ec) co_return Fail(base::Error::FromCode(ec, "monitor connection"));
  auto fd = conn.release(ec);
  if (ec) co_return Fail(base::Error::FromCode(ec, "monitor connection"));
  // A socket keeps the executor it was built with, so the descriptor is moved to a new socket made
  // on the strand.
  tcp::socket own(strand);
  own.assign(protocol, fd, ec);
  // After a failed assign neither socket owns the descriptor, so it has to be closed by hand.
  if (ec) {
    ::close(fd);
    co_return Fail(base::Error::FromCode(ec, "monitor connection"));
  }
  auto s = std::make_unique<session>(ctx, std::move(own), tls, sample, std::move(on_online));
  co_return co_await base::OnStrand(strand, s->Run());
}

namespace {

// Returns true only if the full delay passed. The deadline belongs to a derived context, so its
// expiry leaves ctx itself not done, and the two cases can be told apart.
Task<bool> backoffWait(Context ctx, Link& link, milliseconds d) {
  if (link.wait) co_return co_await link.wait(ctx, d);
  Context waited = ctx.WithTimeout(d);
  if (link.done) {
    (void)co_await base::FirstOf(base::AsyncWaitDone(waited, kAsTuple), link.done());
  } else {
    co_await base::AsyncWaitDone(waited, kAsTuple);
  }
  co_return !ctx.Done() && !(link.ended && link.ended());
}

}  // namespace

Task<void> runClient(Context ctx, Link link, SampleFunc sample, StatusFunc status, Seed seed,
                     Config config) {
  // The pointers lead to this coroutine's own parameters, which stay in place while it waits for
  // the pool.
  const Seed* seed_ref = &seed;
  const Config* config_ref = &config;
  auto tls = co_await base::RunOn(
      base::CpuPool(), [seed_ref, config_ref] { return clientTLS(*config_ref, *seed_ref); });
  // The TLS context now holds the key, so the seed is wiped before any dialling, also when the
  // setup failed.
  OPENSSL_cleanse(seed.data(), seed.size());
  if (!tls || !link.dial) {
    status("unsupported");
    co_return;
  }
  milliseconds backoff = kFirstBackoff;
  while (!ctx.Done() && !(link.ended && link.ended())) {
    status("connecting");
    auto dialed = co_await link.dial(ctx.WithTimeout(kDialLimit), config.Hostname);
    if (dialed) {
      // Capturing locals by reference works because the session is awaited before this iteration
      // ends. Reaching online resets the delay, so a later drop is retried after one second.
      std::function<void()> online = [&status, &backoff] {
        status("online");
        backoff = kFirstBackoff;
      };
      (void)co_await clientSession(ctx, std::move(*dialed), **tls, sample, std::move(online));
    }
    if (ctx.Done()) break;
    status("retry");
    bool go = co_await backoffWait(ctx, link, backoff);
    if (!go) break;
    // Doubled after the wait, so repeated failures wait 1, 2, 4, 8, 16 and then 30 seconds, as 32
    // is capped.
    backoff = std::min<milliseconds>(backoff * 2, kMaxBackoff);
  }
}

// Binds the loop to a participant. Without one the link stays empty, and runClient reports
// "unsupported" and returns.
Task<void> RunClient(Context ctx, std::shared_ptr<onion::Participant> participant,
                     SampleFunc sample, StatusFunc status, Seed seed, Config config) {
  Link link;
  if (participant) {
    onion::Participant* p = participant.get();  // kept alive by this frame
    link.dial = [p](Context c, std::string host) {
      return p->DialMonitor(std::move(c), std::move(host));
    };
    link.ended = [p] { return p->Ended(); };
    link.done = [p] { return p->Done(); };
  }
  co_await runClient(std::move(ctx), std::move(link), std::move(sample), std::move(status), seed,
                     std::move(config));
  // runClient wipes its own copy of the seed; this one is separate and needs its own wipe.
  OPENSSL_cleanse(seed.data(), seed.size());
}

}  // namespace ekv::monitor
