// The participant onion service, on-demand and fixed onion bridges, and the
// onion identity of a pinned meeting point.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "localfs/fs.hpp"
#include "onion/tor.hpp"
#include "platform/base/task_group.hpp"

namespace ekv::onion {

using asio::ip::tcp;

inline constexpr size_t kMaxBridges = 32;
inline constexpr int kBridgeConnections = 24;
inline constexpr uint16_t kFirstFixedBridgePort = 31082;
inline constexpr std::chrono::milliseconds kBridgeDialLimit{90000};

// Opens TCP streams through tor's SOCKS listener; every dial obeys a context.
class Dialer {
 public:
  asio::awaitable<Result<tcp::socket>> Dial(Context ctx, std::string host, uint16_t port) const;
  const tcp::endpoint& Proxy() const { return proxy_; }

 private:
  friend Result<Dialer> onionDialer(std::string_view socks);
  tcp::endpoint proxy_;
};

// The SOCKS5 dialer for a loopback SOCKS address.
Result<Dialer> onionDialer(std::string_view socks);

// A bridge's loopback listener. Stop may come from any thread; only the
// accept loop closes the socket, so Stop never touches a descriptor that has
// been closed and handed out again.
class Listener {
 public:
  explicit Listener(asio::any_io_executor ex) : acceptor_(std::move(ex)) {}
  // Binds 127.0.0.1:port (0: chosen by the system) and listens.
  Status Listen(uint16_t port);
  // The kernel refuses new connections and the pending accept fails.
  void Stop();
  // On the accept loop's executor.
  void Close();
  tcp::acceptor& Acceptor() { return acceptor_; }
  const std::string& Address() const { return address_; }

 private:
  tcp::acceptor acceptor_;
  std::string address_;
  std::mutex mu_;
  bool closed_ = false;
};

// One bridge's accept loop: every accepted stream is carried to port 31080
// of host, at most 24 at once. Ends when ctx ends or accepting fails, after
// its streams have ended; the listener is closed then.
asio::awaitable<void> serveBridge(Context ctx, std::shared_ptr<Listener> listener, Dialer dialer,
                                  std::string host,
                                  std::chrono::milliseconds dial_limit = kBridgeDialLimit);

class Participant : public std::enable_shared_from_this<Participant> {
 public:
  Participant(const Participant&) = delete;
  Participant& operator=(const Participant&) = delete;

  // The node's own onion host name, as tor reported it.
  const std::string& Hostname() const { return hostname_; }
  // Completes once the participant has ended (Close, the caller's context,
  // or tor exiting).
  asio::awaitable<void> Done() const;
  bool Ended() const { return ctx_.Cancelled(); }
  // Ends bridges and tor and removes the run folder; later calls wait for
  // the first to finish.
  asio::awaitable<void> Close();

  // The loopback address through which peer's onion service is reached.
  Result<std::string> Bridge(std::string_view peer_id, std::string_view host);
  void Forget(std::string_view peer_id);
  // A stream through tor to port 31080 of another onion host.
  asio::awaitable<Result<tcp::socket>> DialMonitor(Context ctx, std::string host);
  // Whether the node's own onion service answers through tor.
  asio::awaitable<bool> ProbeOwnService(Context ctx);

  const std::shared_ptr<TorProcess>& Process() const { return process_; }

 private:
  friend asio::awaitable<Result<std::shared_ptr<Participant>>> StartParticipant(Context,
                                                                                std::string,
                                                                                std::string,
                                                                                TorSettings);
  struct ContactBridge {
    std::string hostname;
    std::shared_ptr<Listener> listener;
    CancelSource ctx;
  };
  Participant(const Context& parent, asio::any_io_executor executor)
      : ctx_(parent), tasks_(std::move(executor), ctx_.Get()) {}
  static void stop(ContactBridge& b);
  static asio::awaitable<void> watch(std::shared_ptr<Participant> self);

  std::string hostname_;
  CancelSource ctx_;
  std::shared_ptr<TorProcess> process_;
  std::optional<Dialer> tunnel_;
  std::chrono::milliseconds dial_limit_ = kBridgeDialLimit;
  base::TaskGroup tasks_;  // the bridges
  std::mutex mu_;          // over bridges_ and closing_; never held across a suspension
  std::map<std::string, ContactBridge, std::less<>> bridges_;
  bool closing_ = false;
  CancelSource closed_;
};

// Tor in folder/"tor-participant" with an onion service on virtual port
// 31080 to target and an onion-only SOCKS listener. Tor is launched from the
// calling thread, whose end kills it: call from a thread that lives as long
// as the participant.
asio::awaitable<Result<std::shared_ptr<Participant>>> StartParticipant(Context ctx,
                                                                       std::string folder,
                                                                       std::string target,
                                                                       TorSettings settings = {});

// Bridges to a profile's onion services through a client-only tor in
// folder/"tor-client"; they live until ctx ends or that tor exits.
struct FixedBridges {
  std::vector<std::string> addresses;  // in the order of the hosts
  Context stopped;                     // ends once tor and every bridge have ended
};
asio::awaitable<Result<FixedBridges>> startBridges(Context ctx, std::string folder,
                                                   std::vector<std::string> hosts,
                                                   bool system_ports, TorSettings settings = {});
// On the fixed ports 31082 + i.
asio::awaitable<Result<FixedBridges>> StartBridges(Context ctx, std::string folder,
                                                   std::vector<std::string> hosts,
                                                   TorSettings settings = {});
// On ports chosen by the system.
asio::awaitable<Result<FixedBridges>> StartPrivateBridges(Context ctx, std::string folder,
                                                          std::vector<std::string> hosts,
                                                          TorSettings settings = {});

// The v3 host name of the Ed25519 key made from a 32-byte seed.
Result<std::string> ParticipantHostname(base::ByteView seed);
// Waits on the disk (call it from the blocking pool). Writes tor's v3 key
// files and "hostname" for seed into
// folder/"tor-participant"/"service", or checks that those already there
// are the same.
Status InstallParticipantIdentity(const std::string& folder, base::ByteView seed,
                                  localfs::FileSystem& fs = localfs::Os());

}  // namespace ekv::onion
