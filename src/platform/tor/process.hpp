// A child process (the tor executable) tied to its owner and watched for its
// exit without a thread of its own.
#pragma once

#include <sys/types.h>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/error.hpp"

namespace ekv::tor {

inline const base::Sentinel ErrNotExecutable{"executable not found"};

// A name containing '/' is checked as it stands; any other name is looked up
// in the absolute folders of PATH. The result names a regular, executable file.
base::Result<std::string> FindExecutable(const std::string& name);

// The arguments that make tor exit on its own once this process is gone.
std::vector<std::string> OwnerArgs();

struct LaunchOptions {
  std::string executable;         // a path (see FindExecutable for bare names)
  std::vector<std::string> args;  // argv[1] onwards
  // Standard output and error are appended here; empty discards them.
  std::string output_path;
  // The child gets SIGKILL when the thread that launched it ends: the death
  // signal follows the launching thread, not the process. So launch from a
  // thread that lives as long as the process: the main thread, or a thread of
  // base's worker or blocking pools (they are never replaced or joined). Not
  // from a node's IoThreads, whose threads end when the node is torn down, nor
  // from a short-lived helper thread.
  bool die_with_owner = true;
};

class Process {
 public:
  // Forks and executes; fails when the executable cannot be run at all.
  static base::Result<std::unique_ptr<Process>> Start(asio::any_io_executor executor,
                                                      const LaunchOptions& options);
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // Kills and reaps a child that is still running.
  ~Process();

  pid_t Pid() const { return pid_; }
  // Reaps without blocking; false once the child has exited.
  bool Running();
  // The wait status once exited (absent when someone else reaped the child).
  std::optional<int> WaitStatus() const { return status_; }

  // Completes when the child has exited. Several waiters may wait at once.
  asio::awaitable<void> Wait();
  // SIGTERM, then SIGKILL when the child is still there after grace.
  asio::awaitable<void> Stop(std::chrono::milliseconds grace);
  base::Status Signal(int signal);
  // SIGKILL and a blocking reap, for paths that cannot await.
  void Kill();

 private:
  Process(asio::any_io_executor executor, pid_t pid, int pidfd);
  bool reap(bool block);

  asio::any_io_executor executor_;
  pid_t pid_;
  std::optional<asio::posix::stream_descriptor> pidfd_;  // absent on kernels without pidfd
  bool exited_ = false;
  std::optional<int> status_;
};

}  // namespace ekv::tor
