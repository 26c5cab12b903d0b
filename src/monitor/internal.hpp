// Shared by the monitor client's sources, tests and fuzz drivers.
#pragma once

#include <openssl/x509.h>

#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "monitor/monitor.hpp"

namespace ekv::monitor {

using asio::ip::tcp;

inline constexpr std::chrono::seconds kDialLimit{45};
inline constexpr std::chrono::seconds kHandshakeLimit{25};
inline constexpr std::chrono::seconds kSilenceLimit{24};
inline constexpr std::chrono::seconds kWriteLimit{12};
inline constexpr std::chrono::seconds kFrameInterval{1};
inline constexpr std::chrono::seconds kFirstBackoff{1};
inline constexpr std::chrono::seconds kMaxBackoff{30};

// The two application protocols, in the order offered.
std::vector<std::string> protocols(std::string_view genesis);
// The frame length the picked protocol selects.
size_t frameBytes(std::string_view protocol);
// Elapsed time, then the counters, big-endian.
std::array<uint8_t, kFrameBytes> encodeFrame(int64_t elapsed_nanos, const Sample& s);

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct Certificate {
  std::unique_ptr<X509, X509Free> cert;
  std::unique_ptr<EVP_PKEY, KeyFree> key;
};
// The self-signed client certificate of the Ed25519 key made from seed.
Result<Certificate> certificate(const Seed& seed);

// The server's side of the handshake as the one connection check sees it:
// fails with ErrUnexpectedKey unless chain is one certificate with the pinned
// Ed25519 key and the protocol is one of the two offered.
Status checkServer(const STACK_OF(X509) * chain, std::string_view protocol, const Config& config);

// The TLS configuration of one client; owns the client certificate.
struct ClientTls {
  Config config;
  std::unique_ptr<asio::ssl::context> ctx;
};
Result<std::unique_ptr<ClientTls>> clientTLS(const Config& config, const Seed& seed);

// One monitor connection on a dialled stream; on_online runs after the
// server's acceptance byte. Returns why it ended.
Task<Status> clientSession(Context ctx, tcp::socket conn, ClientTls& tls, SampleFunc& sample,
                           std::function<void()> on_online);

// What the reconnect loop needs of the participant and of time.
struct Link {
  std::function<Task<Result<tcp::socket>>(Context, std::string)> dial;
  // Whether the participant has ended, and a wait that completes when it does.
  std::function<bool()> ended;
  std::function<Task<void>()> done;
  // The back-off wait; false when ctx or the participant ended it. Empty: a timer.
  std::function<Task<bool>(Context, std::chrono::milliseconds)> wait;
};
Task<void> runClient(Context ctx, Link link, SampleFunc sample, StatusFunc status, Seed seed,
                     Config config);

}  // namespace ekv::monitor
