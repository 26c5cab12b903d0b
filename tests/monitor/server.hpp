// A small TLS 1.3 monitor server on loopback for the client's tests: an
// Ed25519 certificate made here with OpenSSL, a chosen application
// protocol, the acceptance and keep-alive bytes, and a record of what the
// client sent. Connections are served one after another on one thread.
#pragma once

#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ekv::monitor::testing {

using Clock = std::chrono::steady_clock;

// Plays the server side of a monitor session and keeps a record of it for the tests. The
// constructor sets up TLS, listens on a port the kernel picks and starts one thread, which serves
// a connection from handshake to close before it accepts the next, so the last Session is the one
// in progress. That thread and the test share the session list under one mutex. Tests wait on it
// with WaitFor, then take a copy with Sessions.
struct ServerOptions {
  // Also sets the frame length the server reads: 272 bytes for '2', 208 for anything else.
  char pick = '2';  // '1', '2', or 0 for no protocol at all
  bool two_certificates = false;
  uint8_t accept = 1;     // the acceptance byte
  // Any value but 1 is sent once, after the first frame; the server then records no more frames
  // and waits for the client to leave.
  uint8_t keepalive = 1;  // sent after every frame
  bool close_after_accept = false;
  std::array<uint8_t, 32> key_seed{7};
};

struct Session {
  std::vector<std::string> offered;  // the client's protocols, in order
  std::string picked;
  bool handshake_ok = false;
  std::vector<uint8_t> client_cert;  // DER
  std::vector<std::vector<uint8_t>> frames;
  // Same index as frames: both grow together under one lock.
  std::vector<Clock::time_point> frame_times;
  // Set only when the keep-alive byte is not 1.
  Clock::time_point keepalive_sent{};
  Clock::time_point ended{};
  // Set together with ended, once the socket is closed; the session no longer changes after that.
  bool finished = false;
};

// The seed is the raw private key, so equal seeds give equal keys on every run. The caller frees
// the result.
inline EVP_PKEY* ed25519(const std::array<uint8_t, 32>& seed) {
  return EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
}

// Writes the high half of each byte first, so 0x4f becomes "4f" and the 32-byte key 64 lowercase
// digits.
inline std::string publicHex(EVP_PKEY* k) {
  uint8_t raw[32];
  size_t len = sizeof raw;
  EVP_PKEY_get_raw_public_key(k, raw, &len);
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : raw) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

inline X509* selfSigned(EVP_PKEY* k, const char* cn) {
  X509* x = X509_new();
  X509_set_version(x, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 42);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  // The issuer is copied from the subject, so the CN entry has to be in place by now.
  X509_set_issuer_name(x, name);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, k);
  // Signing comes last because the signature covers the fields set above. The digest is null
  // because Ed25519 takes no separate one.
  X509_sign(x, k, nullptr);
  return x;
}

class Server {
 public:
  explicit Server(ServerOptions o = {}) : o_(o) {
    // OpenSSL writes with write(2): a client that has gone must not kill the test.
    ::signal(SIGPIPE, SIG_IGN);
    key_ = ed25519(o_.key_seed);
    cert_ = selfSigned(key_, "monitor");
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(ctx_, TLS1_3_VERSION);
    SSL_CTX_use_certificate(ctx_, cert_);
    SSL_CTX_use_PrivateKey(ctx_, key_);
    if (o_.two_certificates) {
      std::array<uint8_t, 32> other{9};
      EVP_PKEY* k = ed25519(other);
      X509* extra = selfSigned(k, "second");
      // add1 takes its own reference, so the local one is still released below.
      SSL_CTX_add1_chain_cert(ctx_, extra);
      X509_free(extra);
      EVP_PKEY_free(k);
    }
    // The callback accepts any certificate, as the client's is self-signed; a client that sends
    // none still fails the handshake.
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                       [](int, X509_STORE_CTX*) { return 1; });
    SSL_CTX_set_alpn_select_cb(ctx_, &Server::selectProtocol, this);
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len);
    ::listen(fd_, 8);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    // The bind address had port 0, so the real port is known only after getsockname.
    port_ = ntohs(a.sin_port);
    // Started last, since the thread uses the context and the listening socket at once.
    thread_ = std::thread([this] { serve(); });
  }
  ~Server() {
    // The thread notices the flag at its next poll or read timeout. It must be joined before the
    // socket, context and keys it uses are released.
    stop_ = true;
    thread_.join();
    ::close(fd_);
    SSL_CTX_free(ctx_);
    X509_free(cert_);
    EVP_PKEY_free(key_);
  }

  uint16_t Port() const { return port_; }
  std::string KeyHex() const { return publicHex(key_); }

  // Waits until pred holds over the sessions so far (or the limit passes).
  bool WaitFor(const std::function<bool(const std::vector<Session>&)>& pred,
               std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    // pred runs with mu_ held, so it must not call Sessions() on this server. It is tested before
    // the first wait and may see an empty list.
    return cv_.wait_for(lock, limit, [&] { return pred(sessions_); });
  }
  std::vector<Session> Sessions() {
    std::lock_guard lock(mu_);
    return sessions_;
  }

 private:
  static int selectProtocol(SSL*, const unsigned char** out, unsigned char* outlen,
                            const unsigned char* in, unsigned inlen, void* arg) {
    auto* self = static_cast<Server*>(arg);
    std::vector<std::string> offered;
    // Each name follows a byte with its length: 2, 'h', '2' moves i from 0 to 3.
    for (unsigned i = 0; i < inlen;) {
      unsigned n = in[i];
      offered.emplace_back(reinterpret_cast<const char*>(in + i + 1), n);
      i += 1 + n;
    }
    std::lock_guard lock(self->mu_);
    // Runs inside SSL_accept on the serving thread; serve() has already added the session, so
    // back() is valid.
    self->sessions_.back().offered = offered;
    // NOACK lets the handshake go on with no protocol agreed.
    if (!self->o_.pick) return SSL_TLSEXT_ERR_NOACK;
    std::string want = std::string("kestr-monitor/") + self->o_.pick + "/";
    for (unsigned i = 0; i < inlen;) {
      unsigned n = in[i];
      if (std::string(reinterpret_cast<const char*>(in + i + 1), n).rfind(want, 0) == 0) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(n);
        self->sessions_.back().picked.assign(reinterpret_cast<const char*>(*out), n);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + n;
    }
    return SSL_TLSEXT_ERR_NOACK;
  }

  template <class F>
  void update(F f) {
    {
      // The lock is dropped before the notify, so a woken waiter can take it at once.
      std::lock_guard lock(mu_);
      f(sessions_.back());
    }
    cv_.notify_all();
  }

  // SSL_read / SSL_write that give up once the server stops.
  bool readAll(SSL* ssl, uint8_t* p, size_t n) {
    while (n > 0) {
      int r = SSL_read(ssl, p, static_cast<int>(n));
      if (r <= 0) {
        // WANT_READ here means the socket's 100 ms receive timeout passed, which gives the loop a
        // chance to see stop_.
        if (SSL_get_error(ssl, r) == SSL_ERROR_WANT_READ && !stop_) continue;
        return false;
      }
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }

  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      timeval tv{0, 100000};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      {
        std::lock_guard lock(mu_);
        // Must precede the handshake, because selectProtocol writes to the last session.
        sessions_.emplace_back();
      }
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      serveOne(ssl);
      SSL_free(ssl);
      ::close(c);
      update([](Session& s) {
        s.ended = Clock::now();
        s.finished = true;
      });
    }
  }

  void serveOne(SSL* ssl) {
    int r;
    while ((r = SSL_accept(ssl)) <= 0) {
      if (SSL_get_error(ssl, r) != SSL_ERROR_WANT_READ || stop_) return;
    }
    std::vector<uint8_t> der;
    if (X509* peer = SSL_get1_peer_certificate(ssl)) {
      int n = i2d_X509(peer, nullptr);
      der.resize(static_cast<size_t>(n));
      // i2d_X509 moves the pointer it is given past the output, so it gets a copy. The call above,
      // with null, only measured the length.
      uint8_t* out = der.data();
      i2d_X509(peer, &out);
      X509_free(peer);
    }
    update([&](Session& s) {
      s.handshake_ok = true;
      s.client_cert = der;
    });
    if (SSL_write(ssl, &o_.accept, 1) != 1 || o_.close_after_accept) return;
    // Eight bytes of elapsed time, then 33 counters of eight bytes (272) or 25 (208).
    size_t len = o_.pick == '2' ? 272 : 208;
    for (;;) {
      std::vector<uint8_t> frame(len);
      if (!readAll(ssl, frame.data(), len)) return;
      update([&](Session& s) {
        s.frames.push_back(frame);
        s.frame_times.push_back(Clock::now());
      });
      if (SSL_write(ssl, &o_.keepalive, 1) != 1) return;
      if (o_.keepalive != 1) {
        update([](Session& s) { s.keepalive_sent = Clock::now(); });
        // Wait for the client to end the connection.
        uint8_t rest[512];
        // Bytes read here are dropped; the loop ends when the client closes, which makes ended the
        // time it left.
        while (readAll(ssl, rest, 1)) {
        }
        return;
      }
    }
  }

  ServerOptions o_;
  EVP_PKEY* key_ = nullptr;
  X509* cert_ = nullptr;
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Session> sessions_;
  std::thread thread_;
};

}  // namespace ekv::monitor::testing
