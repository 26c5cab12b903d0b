// TCP as the libp2p transport: connection streams with byte counters,
// dialing and listening on ip4/ip6/dns multiaddresses.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "platform/libp2p/core/io.hpp"
#include "platform/libp2p/core/multiaddr.hpp"

namespace ekv::libp2p {

inline const base::Sentinel ErrNoAddresses{"no addresses"};

// Bytes on the wire of every connection, for bandwidth totals.
struct Bandwidth {
  std::atomic<uint64_t> total_in{0};
  std::atomic<uint64_t> total_out{0};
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

// A bound, listening acceptor for an ip4/ip6 + tcp address.
Result<std::shared_ptr<asio::ip::tcp::acceptor>> ListenTcp(asio::any_io_executor ex,
                                                           const Multiaddr& addr);

}  // namespace ekv::libp2p
