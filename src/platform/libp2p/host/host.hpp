// A libp2p host over TCP: listens and dials, upgrades every connection with
// Noise and yamux, and runs identify and ping for its peers.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/base/clock.hpp"
#include "platform/base/task_group.hpp"
#include "platform/libp2p/core/io.hpp"
#include "platform/libp2p/core/keys.hpp"
#include "platform/libp2p/core/multiaddr.hpp"
#include "platform/libp2p/host/conn_info.hpp"
#include "platform/libp2p/host/connmgr.hpp"
#include "platform/libp2p/host/gater.hpp"
#include "platform/libp2p/host/peerstore.hpp"
#include "platform/libp2p/host/resources.hpp"
#include "platform/libp2p/muxer/yamux.hpp"
#include "platform/libp2p/nat/blackhole.hpp"
#include "platform/libp2p/protocol/identify.hpp"
#include "platform/libp2p/protocol/ping.hpp"
#include "platform/libp2p/security/noise.hpp"
#include "platform/libp2p/transport/tcp.hpp"
#include "platform/libp2p/upgrader/upgrader.hpp"

namespace ekv::libp2p {

inline const base::Sentinel ErrHostClosed{"host is closed"};
inline const base::Sentinel ErrDialSelf{"dial to self attempted"};
inline const base::Sentinel ErrNoConn{"no connection to peer and dialling forbidden"};
inline const base::Sentinel ErrLimitedConn{"only a limited connection to peer"};

// What a dial or a new stream may do beyond the default; each carries the
// caller's reason. Allow-limited lets limited (relayed) connections carry it;
// force-direct dials although a limited one exists; no-dial uses only
// connections that are open already; early sends a new stream's protocol
// proposal with its first write when the peer's identify announced the
// protocol, so that a refusal shows only at the first read.
struct Marks {
  std::optional<std::string> allow_limited, force_direct, no_dial, early;
  Marks& AllowLimited(std::string reason) {
    allow_limited = std::move(reason);
    return *this;
  }
  Marks& ForceDirect(std::string reason) {
    force_direct = std::move(reason);
    return *this;
  }
  Marks& NoDial(std::string reason) {
    no_dial = std::move(reason);
    return *this;
  }
  Marks& Early(std::string reason) {
    early = std::move(reason);
    return *this;
  }
};

class Host;
class Connection;

class Stream final : public ByteStream {
 public:
  Stream(std::shared_ptr<YamuxStream> s, std::shared_ptr<Connection> conn, std::string protocol,
         ResourceScope scope = {}, std::shared_ptr<ProtocolTraffic> traffic = nullptr);
  Task<Result<size_t>> ReadSome(MutableByteView buf) override;
  Task<Status> Write(ByteView data) override;
  void Abort() override { s_->Reset(); }
  // YamuxStream's, counted as reads and writes are.
  Task<Result<std::vector<RecvChunk>>> TakeChunks(size_t max);
  Task<Status> WriteChunks(const std::vector<RecvChunk>& chunks);
  void GiveBack(size_t bytes) { s_->GiveBack(bytes); }
  Task<Status> CloseWrite() { return s_->CloseWrite(); }
  Task<Status> Close() { return s_->Close(); }
  void Reset() { s_->Reset(); }
  void SetDeadline(SteadyTime t) { s_->SetDeadline(t); }
  void SetReadDeadline(SteadyTime t) { s_->SetReadDeadline(t); }
  void SetWriteDeadline(SteadyTime t) { s_->SetWriteDeadline(t); }
  const std::string& Protocol() const { return protocol_; }
  const PeerId& RemotePeer() const;
  const std::shared_ptr<Connection>& Conn() const { return conn_; }
  YamuxStream& Raw() { return *s_; }
  // Memory reservations and the service of this stream; given back with it.
  ResourceScope& Scope() { return scope_; }

 private:
  friend class Connection;
  // Before the first read: the peer's answer to a proposal sent without
  // waiting for it.
  Task<Status> confirm();

  std::shared_ptr<YamuxStream> s_;
  std::shared_ptr<Connection> conn_;
  std::string protocol_;
  ResourceScope scope_;
  std::shared_ptr<ProtocolTraffic> traffic_;
  bool unconfirmed_ = false;
};

using StreamHandler = std::function<Task<void>(std::shared_ptr<Stream>)>;

struct StreamHandlerOptions {
  // When set, the protocol's streams also count in this service's scopes
  // (and that service's for the peer); a full service refuses them.
  std::string service;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  const PeerId& RemotePeer() const { return remote_; }
  Direction Dir() const { return dir_; }
  const Multiaddr& LocalAddr() const { return local_addr_; }
  const Multiaddr& RemoteAddr() const { return remote_addr_; }
  ConnAddrs Addrs() const { return {local_addr_, remote_addr_}; }
  // Relayed and the like: carries only streams marked allow-limited.
  bool Limited() const { return limited_; }
  // What the relay allows a limited connection (empty fields: none given).
  const std::optional<ConnLimit>& Limit() const { return limit_; }
  std::chrono::system_clock::time_point Opened() const { return opened_; }
  size_t NumStreams() const { return session_->NumStreams(); }
  bool IsClosed() const { return session_->IsClosed(); }
  // The secure channel agreed ("/noise", "/tls/1.0.0").
  const std::string& Security() const { return security_; }
  // Opens a stream and agrees on the first protocol of `protocols` that the
  // peer supports. With `announced` (the peer's identify lists the first
  // protocol) the stream is returned at once, its proposal sent with the
  // first write (or ahead of the first read): the
  // answer is read before the first read, so a request costs no round trip
  // of its own for the negotiation.
  Task<Result<std::shared_ptr<Stream>>> NewStream(std::vector<std::string> protocols,
                                                  Context ctx = {}, bool announced = false);
  void Close() { session_->Close(); }
  YamuxSession& Session() { return *session_; }

 private:
  friend class Host;
  friend struct ConnectionTestAccess;
  PeerId remote_;
  Direction dir_ = Direction::kOutbound;
  bool limited_ = false;
  std::optional<ConnLimit> limit_;
  Multiaddr local_addr_, remote_addr_;
  std::string security_;
  std::chrono::system_clock::time_point opened_;
  std::shared_ptr<YamuxSession> session_;
  std::shared_ptr<ResourceManager> resources_;
  std::shared_ptr<Bandwidth> bandwidth_;
  ResourceScope scope_;
};

// The IP address, as text, that a direct connection comes from, where that
// tells one remote from another: empty for a relayed connection, whose
// address names the relay, and for 127.0.0.1 and ::1, where a local proxy
// (tor's onion service) hands over connections from anyone.
std::string RemoteIp(const Connection& c);
bool StandsForMany(const asio::ip::address& ip);

struct HostConfig {
  std::vector<Multiaddr> listen;  // ip4/ip6 + tcp
  // When not empty, the only addresses the host tells peers it has.
  std::vector<Multiaddr> announce;
  // When set, rewrites what the host tells peers it has (the announced or the
  // interface addresses): mapped and relayed addresses come and go at run
  // time. Called on I/O threads; must not block.
  std::function<std::vector<Multiaddr>(std::vector<Multiaddr>)> addrs_factory;
  std::string user_agent = std::string(kDefaultUserAgent);
  std::string protocol_version = "ipfs/0.1.0";
  std::chrono::milliseconds dial_timeout = std::chrono::seconds(25);
  std::chrono::milliseconds negotiate_timeout = std::chrono::seconds(10);
  TcpDialer dialer;  // empty: DialTcpDirect
  YamuxConfig yamux;
  // Secure channels offered when dialling (in this order) and accepted.
  std::vector<std::string> security = DefaultSecurity();
  std::shared_ptr<Bandwidth> bandwidth;           // shared with the caller's meter; made if empty
  std::shared_ptr<Peerstore> peerstore;           // made on the system clock if empty
  std::shared_ptr<ResourceManager> resources;     // empty: nothing limited
  std::shared_ptr<ConnManager> conn_manager;      // empty: no trimming
  std::shared_ptr<ConnectionGater> gater;         // empty: every gate admits
  std::shared_ptr<BlackHoleDetector> black_hole;  // empty: every path is dialled
  // Dials leave from the listen port of their family, which listeners share:
  // peers then observe the port a hole punch through a NAT must reach. Any
  // process of the same user may bind that port too.
  bool reuse_port = false;
  // Inbound connections still in their handshake; more are closed at once.
  size_t max_pending_handshakes = 128;
  size_t max_pending_per_ip = 8;
  // Inbound connections from one address (but 127.0.0.1 and ::1, see
  // RemoteIp), open or in their handshake; 0: no bound. Identities cost
  // nothing, addresses do.
  size_t max_conns_per_ip = 0;
  // Hears of each failed host task (a handler that threw, say) as it fails;
  // Close returns them too. Runs on the task's thread; must not block.
  base::TaskGroup::FailureHook on_task_failure;
};

// Close it before its event loop stops: dropping a host only cancels its
// tasks, which then end on the loop.
class Host : public std::enable_shared_from_this<Host> {
 public:
  static Result<std::shared_ptr<Host>> New(asio::any_io_executor ex, KeyPair identity,
                                           HostConfig cfg);
  ~Host();

  const PeerId& Id() const { return identity_.Id(); }
  const KeyPair& Identity() const { return identity_; }
  // Bound listen addresses (port 0 replaced by the real port).
  std::vector<Multiaddr> ListenAddrs() const;
  // The same with an unspecified address (0.0.0.0, ::) replaced by each
  // interface address of its family: what identify tells peers.
  std::vector<Multiaddr> InterfaceListenAddrs() const;
  // What the host tells peers: the announced addresses, else the above, as
  // the address factory rewrites them.
  std::vector<Multiaddr> OwnAddrs() const;
  asio::any_io_executor Executor() const { return ex_; }
  // Ends when the host closes: what work a handler starts should run under.
  const Context& Ctx() const { return tasks_->Ctx(); }

  void SetStreamHandler(const std::string& protocol, StreamHandler h,
                        StreamHandlerOptions opts = {});
  void RemoveStreamHandler(const std::string& protocol);
  std::vector<std::string> Protocols() const;

  // Remembers addresses for a peer, used when a stream needs a new connection.
  void AddAddrs(const PeerId& peer, const std::vector<Multiaddr>& addrs,
                AddrTTL ttl = kPermanentAddrTTL);
  std::vector<Multiaddr> Addrs(const PeerId& peer) const;
  Peerstore& PeerStore() { return *peerstore_; }
  ResourceManager* Resources() const { return cfg_.resources.get(); }
  ConnManager* ConnMgr() const { return cfg_.conn_manager.get(); }
  // Closes what the connection manager picks; runs by itself, at most once per
  // silence period, when a connection takes the host above the high
  // watermark, when a limit refuses one, and on a timer.
  void TrimOpenConns();

  // Reuses an open connection or dials the addresses in turn, within ctx and,
  // when ctx has no deadline, within dial_timeout. Identify has run when this
  // returns.
  // Concurrent calls for one peer share one dial.
  Task<Result<std::shared_ptr<Connection>>> Connect(const PeerId& peer,
                                                    std::vector<Multiaddr> addrs = {},
                                                    Context ctx = {}, Marks marks = {});
  // An address ending in /p2p/<id>.
  Task<Result<std::shared_ptr<Connection>>> Connect(const Multiaddr& addr, Context ctx = {},
                                                    Marks marks = {});
  Task<Result<std::shared_ptr<Stream>>> NewStream(const PeerId& peer,
                                                  std::vector<std::string> protocols,
                                                  Context ctx = {}, Marks marks = {});
  // A new direct connection to the peer at one of addrs, dialled in turn:
  // never an open connection nor one shared with another caller. What a
  // dial-back needs to show that the addresses themselves work.
  Task<Result<std::shared_ptr<Connection>>> DialNew(const PeerId& peer,
                                                    std::vector<Multiaddr> addrs, Context ctx = {});
  Task<Result<std::chrono::nanoseconds>> Ping(const PeerId& peer, Context ctx = {});

  // Secures and multiplexes a connection that runs over a stream through
  // another peer (a relay circuit); it joins the host's connections as a
  // limited one. Inbound ones pass the accept gate first.
  Task<Result<std::shared_ptr<Connection>>> UpgradeRelayed(std::shared_ptr<ByteStream> raw,
                                                           ConnAddrs addrs, Direction dir,
                                                           PeerId expected,
                                                           std::optional<ConnLimit> limit,
                                                           Context ctx);
  // A new direct connection at `addr` whose security handshake takes the
  // given role, whichever end the TCP handshake made it: in a hole punch both
  // ends dial, and a simultaneous open leaves each with an outbound socket.
  Task<Result<std::shared_ptr<Connection>>> DialAs(PeerId peer, Multiaddr addr, bool initiator,
                                                   Context ctx);
  bool ReusesPort() const { return cfg_.reuse_port; }
  // Reaches addresses that go through /p2p-circuit; without one they are
  // skipped. Installed by the relay client.
  using CircuitDialer = std::function<Task<Result<std::shared_ptr<Connection>>>(
      PeerId peer, Multiaddr addr, Context ctx)>;
  void SetCircuitDialer(CircuitDialer d);
  // Runs a task in the host's one task group (its context ends at Close);
  // false once the host is closing.
  bool Spawn(std::string name, Task<void> task);

  std::vector<std::shared_ptr<Connection>> Conns() const;
  std::vector<std::shared_ptr<Connection>> ConnsToPeer(const PeerId& peer) const;
  std::vector<PeerId> Peers() const;
  bool Connected(const PeerId& peer) const { return !ConnsToPeer(peer).empty(); }
  void ClosePeer(const PeerId& peer);
  std::optional<IdentifyInfo> PeerInfo(const PeerId& peer) const;
  const Bandwidth& Traffic() const { return *bandwidth_; }

  // Stops listening, closes every connection and waits for every task the
  // host started; the failures they ended with, or Ok. Not from a handler.
  Task<Status> Close();

 private:
  Host(asio::any_io_executor ex, KeyPair identity, HostConfig cfg);
  Status listen();
  static Task<void> acceptLoop(std::weak_ptr<Host> weak,
                               std::shared_ptr<asio::ip::tcp::acceptor> acc);
  using Strand = asio::strand<asio::any_io_executor>;
  // `initiator` overrides the role the direction gives.
  Task<Result<std::shared_ptr<Connection>>> upgrade(Strand strand, asio::ip::tcp::socket sock,
                                                    Direction dir, std::optional<PeerId> expected,
                                                    Context ctx, ResourceScope scope,
                                                    std::optional<bool> initiator = std::nullopt,
                                                    std::optional<Multiaddr> remote = std::nullopt);
  Task<Result<std::shared_ptr<Connection>>> upgradeRaw(
      Strand strand, std::shared_ptr<ByteStream> raw, ConnAddrs addrs, Direction dir,
      std::optional<PeerId> expected, Context ctx, ResourceScope scope,
      std::optional<ConnLimit> limit, std::optional<bool> initiator = std::nullopt);
  // An open connection that `marks` lets the caller use.
  std::shared_ptr<Connection> usableConn(const PeerId& peer, const Marks& marks) const;
  Task<Result<std::shared_ptr<Connection>>> dialPeer(PeerId peer, Context ctx, bool circuits);
  Task<Result<std::shared_ptr<Connection>>> dialAddrs(PeerId peer, std::vector<Multiaddr> addrs,
                                                      Context ctx);
  Task<Result<std::shared_ptr<Connection>>> dialOne(Strand strand, PeerId peer, Multiaddr addr,
                                                    Context ctx,
                                                    std::optional<bool> initiator = std::nullopt);
  // A slot among the inbound handshakes in progress, or null when the host or
  // the remote address has too many.
  std::shared_ptr<void> admitHandshake(const asio::ip::tcp::socket& sock);
  std::optional<asio::ip::tcp::endpoint> reusedPort(const Multiaddr& addr) const;
  void closeAcceptors();
  void cancel();
  // Starts a host task on `strand`; false once the host is closing.
  bool spawn(std::string name, const Strand& strand, Task<void> task);
  static Task<void> inboundHandshake(std::shared_ptr<Host> self, Strand strand,
                                     asio::ip::tcp::socket sock, std::shared_ptr<void> slot,
                                     ResourceScope scope);
  static Task<void> identifyInbound(std::shared_ptr<Host> self, std::shared_ptr<Connection> c);
  static Task<void> pushTo(std::shared_ptr<Host> self, std::shared_ptr<Connection> c);
  void addConn(const std::shared_ptr<Connection>& c);
  // Trims when the connection manager says a trim is due.
  void maybeTrim();
  static Task<void> trimLoop(std::weak_ptr<Host> weak, Context ctx);
  // Inbound connections open from ip; under mu_.
  size_t inboundFrom(const asio::ip::address& ip) const;
  void removeConn(const Connection* c);
  static Task<void> serveStream(std::shared_ptr<Host> self, std::shared_ptr<Connection> c,
                                std::shared_ptr<YamuxStream> s, ResourceScope scope);
  Task<Status> runIdentify(std::shared_ptr<Connection> c, Context ctx);
  IdentifyInfo ownInfo(const Connection* c) const;
  void pushIdentify();
  struct Handler {
    StreamHandler fn;
    StreamHandlerOptions opts;
  };
  std::optional<Handler> handlerFor(const std::string& protocol) const;
  Context dialCtx(const Context& ctx) const;

  asio::any_io_executor ex_;
  KeyPair identity_;
  HostConfig cfg_;
  std::shared_ptr<Bandwidth> bandwidth_;
  std::shared_ptr<base::TaskGroup> tasks_;
  mutable std::mutex mu_;
  bool closed_ = false;
  struct Acceptor {
    std::shared_ptr<asio::ip::tcp::acceptor> acc;
    Strand strand;  // the only place the acceptor is used
  };
  std::vector<Acceptor> acceptors_;
  size_t pending_handshakes_ = 0;
  std::map<asio::ip::address, size_t> pending_by_ip_;
  std::vector<Multiaddr> listen_addrs_;
  std::vector<asio::ip::tcp::endpoint> listen_eps_;
  std::map<std::string, Handler> handlers_;
  std::map<PeerId, std::vector<std::shared_ptr<Connection>>> conns_;
  std::shared_ptr<Peerstore> peerstore_;
  struct PendingDial {
    Context done;                                        // ends when the dial does
    std::shared_ptr<std::optional<base::Error>> failed;  // set before it ends
  };
  std::map<PeerId, PendingDial> dialing_;
  std::map<PeerId, IdentifyInfo> info_;
  CircuitDialer circuit_dialer_;
};

}  // namespace ekv::libp2p
