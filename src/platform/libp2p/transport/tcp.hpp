// TCP as the libp2p transport: connection streams with byte counters,
// dialing and listening on ip4/ip6/dns multiaddresses.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/libp2p/core/io.hpp"
#include "platform/libp2p/core/multiaddr.hpp"

namespace ekv::libp2p {

inline const base::Sentinel ErrNoAddresses{"no addresses"};

// Bytes on the wire of every connection, for bandwidth totals.
struct ProtocolTraffic {
  std::atomic<uint64_t> in{0};
  std::atomic<uint64_t> out{0};
};

struct Bandwidth {
  std::atomic<uint64_t> total_in{0};
  std::atomic<uint64_t> total_out{0};

  // Stream payload bytes of one protocol; streams keep the counter, so the
  // lock is taken once per stream, not per read.
  std::shared_ptr<ProtocolTraffic> ForProtocol(const std::string& protocol) {
    std::lock_guard lock(mu_);
    auto& c = by_protocol_[protocol];
    if (!c) c = std::make_shared<ProtocolTraffic>();
    return c;
  }
  // (in, out) per protocol seen so far.
  std::map<std::string, std::pair<uint64_t, uint64_t>> ByProtocol() const {
    std::lock_guard lock(mu_);
    std::map<std::string, std::pair<uint64_t, uint64_t>> out;
    for (const auto& [p, c] : by_protocol_) out[p] = {c->in.load(), c->out.load()};
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<ProtocolTraffic>> by_protocol_;
};

// A plain TCP socket as a ByteStream.
class TcpStream final : public ByteStream {
 public:
  explicit TcpStream(asio::ip::tcp::socket s);
  Task<Result<size_t>> ReadSome(MutableByteView buf) override;
  Task<Status> Write(ByteView data) override;
  void Abort() override;
  bool Readable() override;
  Task<void> WaitReadable() override;
  asio::ip::tcp::socket& Socket() { return socket_; }

 private:
  asio::ip::tcp::socket socket_;
};

// TCP with the bytes counted into shared totals.
class CountedTcp final : public ByteStream {
 public:
  CountedTcp(asio::ip::tcp::socket s, std::shared_ptr<Bandwidth> bw)
      : tcp_(std::move(s)), bw_(std::move(bw)) {}
  Task<Result<size_t>> ReadSome(MutableByteView buf) override;
  Task<Status> Write(ByteView data) override;
  void Abort() override { tcp_.Abort(); }
  bool Readable() override { return tcp_.Readable(); }
  Task<void> WaitReadable() override { return tcp_.WaitReadable(); }
  asio::ip::tcp::socket& Socket() { return tcp_.Socket(); }

 private:
  TcpStream tcp_;
  std::shared_ptr<Bandwidth> bw_;
};

Multiaddr EndpointAddr(const asio::ip::tcp::endpoint& ep);

// Opens the TCP connection for one address; replaceable per host so that an
// address can be reached through a different socket (a local relay, a proxy).
using TcpDialer =
    std::function<Task<Result<asio::ip::tcp::socket>>(const Multiaddr& addr, const Context& ctx)>;
// Connects straight to the address (ip4, ip6, or a dns name resolved here).
Task<Result<asio::ip::tcp::socket>> DialTcpDirect(asio::any_io_executor ex, Multiaddr addr,
                                                  Context ctx);

// Connects from `local`, a port this host may also listen on (address and
// port reuse), to an ip4/ip6 TCP address.
Task<Result<asio::ip::tcp::socket>> DialTcpFrom(asio::any_io_executor ex, Multiaddr addr,
                                                asio::ip::tcp::endpoint local, Context ctx);

// A bound, listening acceptor for an ip4/ip6 + tcp address. With reuse_port
// its port can also be the source of dials (DialTcpFrom).
Result<std::shared_ptr<asio::ip::tcp::acceptor>> ListenTcp(asio::any_io_executor ex,
                                                           const Multiaddr& addr,
                                                           bool reuse_port = false);

}  // namespace ekv::libp2p
