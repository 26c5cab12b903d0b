// The Tor client that launch proofs use: a Tor of its own, apart from the
// participant's, and an HTTP client that reaches only the time-stamping
// authority and the randomness beacon through it.
#pragma once

#include <asio/awaitable.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "onion/tor.hpp"
#include "platform/base/task_group.hpp"
#include "platform/http/http.hpp"

namespace ekv::onion {

inline const base::Sentinel ErrLaunchDestination{
    "destination unavailable on the launch proof transport"};
inline constexpr char kLaunchFolder[] = "tor-launch";
inline constexpr std::chrono::seconds kLaunchRequestLimit{50};
inline constexpr size_t kLaunchMaxHeaderBytes = 16384;

// Where launch proofs may go: one time-stamping host (POST over http, port
// 80) and the beacon's API hosts (GET over https, port 443).
struct LaunchHosts {
  std::string stamp;
  std::vector<std::string> beacons;
};
// The hosts this build's time-stamp and beacon callers use.
const LaunchHosts& launchHosts();

// Whether a request may leave on the launch transport; the network and
// address checks of a dial are the same rule seen from the connection.
bool launchRequestAllowed(const LaunchHosts& hosts, const http::Request& req);
bool launchDialAllowed(const LaunchHosts& hosts, std::string_view network,
                       std::string_view address);

// The request filter in front of the transport that does the work. Every
// request fails with the launch context's failure once it has ended.
class launchTransport final : public http::Transport {
 public:
  launchTransport(Context launch, LaunchHosts hosts, std::shared_ptr<http::Transport> inner)
      : launch_(std::move(launch)), hosts_(std::move(hosts)), inner_(std::move(inner)) {}
  Result<http::Response> RoundTrip(const Context& ctx, const http::Request& req,
                                   size_t max_body) override;
  // Every request opens its own connection: nothing idles.
  void CloseIdleConnections() {}

 private:
  // Waits until no other request runs to address; false once ctx or the
  // launch context has ended.
  Status acquire(const Context& ctx, const std::string& address);
  void release(const std::string& address);

  Context launch_;
  LaunchHosts hosts_;
  std::shared_ptr<http::Transport> inner_;
  // One connection per host at a time: the hosts with a request under way.
  std::mutex mu_;  // over busy_ only
  std::condition_variable idle_;
  std::set<std::string, std::less<>> busy_;
};

// The client around a SOCKS address; inner replaces the libcurl transport in
// tests. The SOCKS address must be a loopback one.
Result<http::Client> launchClient(Context launch, std::string_view socks, LaunchHosts hosts,
                                  std::shared_ptr<http::Transport> inner = nullptr);

class LaunchClient : public std::enable_shared_from_this<LaunchClient> {
 public:
  LaunchClient(const LaunchClient&) = delete;
  LaunchClient& operator=(const LaunchClient&) = delete;

  const http::Client& Client() const { return *client_; }
  // Ends the launch context and Tor; runs once, later calls wait for it.
  asio::awaitable<void> Close();
  bool Closed() const { return launch_.Cancelled(); }
  const std::shared_ptr<TorProcess>& Process() const { return process_; }

 private:
  friend asio::awaitable<Result<std::shared_ptr<LaunchClient>>> StartLaunchClient(Context,
                                                                                  std::string,
                                                                                  TorSettings);
  explicit LaunchClient(const Context& parent) : launch_(parent) {}
  static asio::awaitable<void> watch(std::shared_ptr<LaunchClient> self);

  CancelSource launch_;
  std::shared_ptr<TorProcess> process_;
  std::optional<http::Client> client_;
  std::mutex mu_;  // over closing_; never held across a suspension
  bool closing_ = false;
  CancelSource closed_;
};

// Tor in data_dir/"tor-launch" with the launch SOCKS listener, and the client
// around it. It closes by itself once ctx ends or Tor exits. Tor dies with
// the launching thread: call from a thread that lives as long as the client.
asio::awaitable<Result<std::shared_ptr<LaunchClient>>> StartLaunchClient(Context ctx,
                                                                         std::string data_dir,
                                                                         TorSettings settings = {});

}  // namespace ekv::onion
