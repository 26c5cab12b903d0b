// The node's Tor child processes: finding the executable, the folders of one
// run, the command line of each role, the readiness wait and the handle.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/async.hpp"
#include "platform/base/bytes.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/tor/process.hpp"

namespace ekv::onion {

using base::CancelSource;
using base::Context;
using base::ErrCanceled;
using base::ErrTimeout;
using base::kAsTuple;
using base::Result;
using base::Status;
using base::Task;

// Completes once c has ended; a source that is cancelled once serves as a
// signal with any number of waiters.
inline Task<void> WhenEnded(Context c) { co_await base::AsyncWaitDone(c, kAsTuple); }

inline constexpr uint16_t kVirtualPort = 31080;
inline constexpr char kOperatorTarget[] = "127.0.0.1:31081";

// How a run is set up beyond what its role fixes. Production leaves every
// field as it is; tests point tor at a private network or a fake executable.
struct TorSettings {
  std::string executable;               // empty: torBinary()
  std::vector<std::string> extra_args;  // appended to the role's command line
  std::chrono::milliseconds startup_limit{30000};
  std::chrono::milliseconds poll_interval{100};
  // How long a bridge waits for tor to reach the other onion service.
  std::chrono::milliseconds bridge_dial_limit{90000};
};

// The v3 onion host name rule.
bool ValidHost(std::string_view host);
// The host name of a 32-byte Ed25519 public key.
std::string HostFromKey(base::ByteView public_key);
// Exactly 127.0.0.1 and a port other than 0.
bool loopbackEndpoint(std::string_view text);

// The control address in the text of tor's control-port file, if usable.
std::optional<std::string> controlEndpoint(std::string_view file_text);
// The SOCKS address in tor's reply line to "GETINFO net/listeners/socks".
Result<std::string> listenerValue(std::string_view line);

// Where the executable is taken from: beside the application, then PATH,
// then Debian's /usr/sbin. A file in a folder that anyone may write to, or
// one anyone may write, is never used.
Result<std::string> torBinary();
// The same search from a given application folder and PATH value.
Result<std::string> torBinaryFrom(const std::string& app_dir, const std::string& path_env,
                                  const std::string& fallback = "/usr/sbin/tor");

struct CommandLine {
  std::string executable;
  std::string data_dir;  // absolute
  std::string run_dir;
  std::string target;  // empty: no onion service
  bool socks = false;
  bool launch = false;
  long owner_pid = 0;
};
// The arguments after argv[0], in the role's fixed order.
std::vector<std::string> torArguments(const CommandLine& c);

// One running tor child.
class TorProcess : public std::enable_shared_from_this<TorProcess> {
 public:
  TorProcess(const TorProcess&) = delete;
  TorProcess& operator=(const TorProcess&) = delete;
  ~TorProcess();

  // Stops the child (once), waits for its exit and removes the run folder.
  // Any later or concurrent call waits for that to finish.
  asio::awaitable<void> Close();
  // Completes once the child has exited.
  asio::awaitable<void> Done();
  bool Exited() const { return done_.Cancelled(); }
  const std::string& Socks() const { return socks_; }
  const std::string& RunDir() const { return temp_; }
  long Pid() const;

 private:
  friend asio::awaitable<Result<std::pair<std::shared_ptr<TorProcess>, std::string>>>
  startTorProcess(Context ctx, std::string folder, std::string target, bool socks, bool launch,
                  TorSettings settings);
  explicit TorProcess(const Context& parent) : ctx_(parent) {}
  static asio::awaitable<void> watch(std::shared_ptr<TorProcess> self);

  CancelSource ctx_;   // cancelling it ends the child
  CancelSource done_;  // cancelled once the child has exited
  CancelSource closed_;
  bool closing_ = false;
  std::mutex mu_;
  std::string temp_;
  std::string socks_;
  std::unique_ptr<tor::Process> child_;
};

using TorStart = std::pair<std::shared_ptr<TorProcess>, std::string>;

// Starts tor in folder and waits until it is ready. The text is the onion
// host name with a target, else the SOCKS address. Tor dies with the thread
// that launches it (and within ~15 s of this process): launch from an I/O
// thread that lives as long as tor should.
asio::awaitable<Result<TorStart>> startTorProcess(Context ctx, std::string folder,
                                                  std::string target, bool socks, bool launch,
                                                  TorSettings settings = {});
// The operator relay's service (true) or the bridge client (false).
asio::awaitable<Result<TorStart>> start(Context ctx, std::string folder, bool service,
                                        TorSettings settings = {});

struct Service {
  std::string hostname;
  std::shared_ptr<TorProcess> process;  // Close of it; Done is its exit signal
};
// The operator relay's onion service in folder/"tor-operator".
asio::awaitable<Result<Service>> StartService(Context ctx, std::string folder,
                                              TorSettings settings = {});

// The control-port exchange: authenticates with the cookie and returns the
// SOCKS listener that tor reports (empty for a run without one).
asio::awaitable<Result<std::string>> listeners(Context ctx, std::string control,
                                               base::ByteView cookie);

}  // namespace ekv::onion
