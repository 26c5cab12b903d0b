// A private Tor network on 127.0.0.1: three directory authorities that are
// also relays, one more relay, and clients that know only these authorities.
// Every port is on loopback; nothing reaches the public Tor network.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "onion/tor.hpp"
#include "platform/base/error.hpp"
#include "platform/tor/control.hpp"
#include "platform/tor/process.hpp"

namespace ekv::tornet {

// A relay ended during start-up, most often because another process took a
// port between its choice and the relay's bind.
inline const base::Sentinel ErrRelayExited{"relay exited during start-up"};

struct ClientOptions {
  std::string name;
  // With a target, the client runs an onion service (HiddenServiceDir) whose
  // virtual port forwards to it.
  std::optional<asio::ip::tcp::endpoint> service_target;
  uint16_t virtual_port = 31080;
};

struct Client {
  std::string name;
  std::string dir;
  std::unique_ptr<tor::Process> process;
  asio::ip::tcp::endpoint control;
  asio::ip::tcp::endpoint socks;
  tor::Cookie cookie;
  std::string onion_host;  // set when a service was asked for
};

class Network {
 public:
  struct Options {
    std::string dir;                                        // empty: a fresh temporary folder
    std::chrono::seconds limit{std::chrono::seconds(120)};  // for start and for each client
    // Leave the folder for inspection (so does EKV_TORNET_KEEP in the environment).
    bool keep_dir = false;
  };

  // Makes keys, starts the four relays and returns once the authorities
  // publish a consensus that lists all of them; blocking. A start whose relay
  // exits is tried again on fresh ports.
  static base::Result<std::unique_ptr<Network>> Start(Options options);
  static base::Result<std::unique_ptr<Network>> Start() { return Start(Options{}); }
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;
  ~Network();

  // The options that point a tor at this network and at nothing else.
  std::vector<std::string> ClientArgs() const;
  // A participant's tor settings: this network's tor with those options.
  onion::TorSettings ParticipantSettings() const;
  // Starts clients at once and waits until every one has bootstrapped.
  base::Result<std::vector<Client*>> StartClients(std::vector<ClientOptions> clients);
  // Stops every tor, reaps it and removes the folder; blocking.
  base::Status Stop();

  // Process IDs of every tor this network started (clients included).
  std::vector<pid_t> Pids() const;
  const std::string& Dir() const { return dir_; }
  asio::any_io_executor Executor() { return io_.get_executor(); }

  // Runs a coroutine on the network's thread and waits for its result. This
  // and the other blocking calls must not be made from that thread.
  template <class T>
  T Run(asio::awaitable<T> task) {
    std::promise<void> done;
    std::optional<T> result;
    std::exception_ptr error;
    asio::co_spawn(
        io_, [&]() -> asio::awaitable<void> { result.emplace(co_await std::move(task)); },
        [&](std::exception_ptr e) {
          error = e;
          done.set_value();
        });
    done.get_future().wait();
    if (error) std::rethrow_exception(error);
    return std::move(*result);
  }
  void Run(asio::awaitable<void> task);

 private:
  struct Relay {
    std::string name;
    std::string dir;
    uint16_t or_port = 0;
    uint16_t dir_port = 0;
    bool authority = false;
    std::string fingerprint;  // relay identity
    std::string v3ident;      // authority signing identity
    std::unique_ptr<tor::Process> process;
  };

  explicit Network(Options options);
  asio::awaitable<base::Status> start();
  asio::awaitable<base::Status> makeKeys();
  asio::awaitable<base::Status> waitForConsensus(base::Context deadline);
  asio::awaitable<base::Result<Client*>> startClient(ClientOptions options, base::Context deadline);
  asio::awaitable<void> stopAll();
  base::Result<std::unique_ptr<tor::Process>> launch(const std::string& executable,
                                                     std::vector<std::string> args,
                                                     const std::string& log);

  Options options_;
  std::string dir_;
  std::string tor_;
  std::string gencert_;
  std::vector<Relay> relays_;
  std::vector<std::unique_ptr<Client>> clients_;
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread thread_;
  bool stopped_ = false;
};

// A stream to host:port through the client's SOCKS port, retried until the
// deadline while the onion service is still being published.
asio::awaitable<base::Result<asio::ip::tcp::socket>> ConnectOnion(const Client& via,
                                                                  std::string host, uint16_t port,
                                                                  base::Context deadline);

}  // namespace ekv::tornet
