#include "platform/tor/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/steady_timer.hpp>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/base/async.hpp"

extern char** environ;

namespace ekv::tor {

using base::Context;
using base::Fail;
using base::kAsTuple;
using base::Result;
using base::Status;

namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

int openPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
#else
  (void)pid;
  return -1;
#endif
}

[[noreturn]] void childFail(int report_fd, int err) {
  ssize_t ignored = ::write(report_fd, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

// Runs in the forked child: async-signal-safe calls only.
[[noreturn]] void execChild(const char* path, char* const* argv, const char* output,
                            bool die_with_owner, pid_t owner, int report_fd) {
  auto fail = [&report_fd](int err) { childFail(report_fd, err); };
  if (die_with_owner) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
    if (::getppid() != owner) ::_exit(127);  // the owner is already gone
  }
  sigset_t all;
  ::sigemptyset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);

  // An owner started with its standard streams closed hands out 0..2 for the
  // pipe and the files opened here: the pipe moves out of the way of dup2,
  // and a dup2 onto itself keeps close-on-exec, so that is cleared.
  report_fd = ::fcntl(report_fd, F_DUPFD_CLOEXEC, 3);
  if (report_fd < 0) ::_exit(127);
  int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int out = output[0] != '\0' ? ::open(output, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)
                              : ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (in < 0 || out < 0) fail(errno);
  if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) fail(errno);
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_SETFD, 0) != 0) fail(errno);
  }
  // Nothing else of the owner (sockets, files) may leak into the child.
  if (::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */) != 0) {
    // Refused by an older kernel or a sandbox's filter: one by one then.
    struct rlimit rl {};
    rlim_t top =
        ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY ? rl.rlim_cur : 65536;
    for (rlim_t fd = 3; fd < top && fd <= INT_MAX; ++fd) {
      ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    }
  }
  ::execve(path, argv, environ);
  childFail(report_fd, errno);
}

}  // namespace

Result<std::string> FindExecutable(const std::string& name) {
  if (name.empty()) return Fail(ErrNotExecutable.With("empty name"));
  if (name.find('/') != std::string::npos) {
    if (isExecutableFile(name)) return name;
    return Fail(ErrNotExecutable.With(name));
  }
  const char* env = std::getenv("PATH");
  std::string path = env != nullptr ? env : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    start = end + 1;
    // An empty or relative entry names the working folder, where anyone who
    // can write a file could plant a "tor": such entries are skipped.
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate = dir + "/" + name;
    if (isExecutableFile(candidate)) return candidate;
  }
  return Fail(ErrNotExecutable.With(name));
}

std::vector<std::string> OwnerArgs() {
  return {"--__OwningControllerProcess", std::to_string(::getpid())};
}

Result<std::unique_ptr<Process>> Process::Start(asio::any_io_executor executor,
                                                const LaunchOptions& options) {
  if (!isExecutableFile(options.executable)) {
    return Fail(ErrNotExecutable.With(options.executable));
  }
  // Everything the child needs is built before fork: it may not allocate.
  std::vector<std::string> strings;
  strings.reserve(options.args.size() + 1);
  strings.push_back(options.executable);
  for (const auto& a : options.args) strings.push_back(a);
  std::vector<char*> argv;
  for (auto& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return base::FailErrno("pipe");
  pid_t owner = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return base::FailErrno("fork", err);
  }
  if (pid == 0) {
    ::close(report[0]);
    execChild(options.executable.c_str(), argv.data(), options.output_path.c_str(),
              options.die_with_owner, owner, report[1]);
  }
  ::close(report[1]);
  int child_err = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &child_err, sizeof child_err);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof child_err)) {
    int st = 0;
    ::waitpid(pid, &st, 0);
    return base::FailErrno("exec " + options.executable, child_err);
  }
  return std::unique_ptr<Process>(new Process(std::move(executor), pid, openPidfd(pid)));
}

Process::Process(asio::any_io_executor executor, pid_t pid, int pidfd)
    : executor_(std::move(executor)), pid_(pid) {
  if (pidfd >= 0) pidfd_.emplace(executor_, pidfd);
}

Process::~Process() {
  Kill();
  if (pidfd_) {
    std::error_code ignored;
    pidfd_->close(ignored);
  }
}

bool Process::reap(bool block) {
  if (exited_) return true;
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) {
    exited_ = true;
    status_ = st;
  } else if (r < 0) {
    exited_ = true;  // reaped elsewhere (ECHILD): gone all the same
  }
  return exited_;
}

bool Process::Running() { return !reap(false); }

asio::awaitable<void> Process::Wait() {
  while (!reap(false)) {
    std::error_code ec;
    if (pidfd_) {
      std::tie(ec) =
          co_await pidfd_->async_wait(asio::posix::stream_descriptor::wait_read, kAsTuple);
    } else {
      asio::steady_timer t(executor_, std::chrono::milliseconds(20));
      std::tie(ec) = co_await t.async_wait(kAsTuple);
    }
    if (ec == asio::error::operation_aborted) co_return;
  }
}

Status Process::Signal(int signal) {
  if (reap(false)) return Fail("process has exited");
    // A pidfd cannot hit a recycled process ID; kill is the fallback.
#ifdef SYS_pidfd_send_signal
  if (pidfd_ &&
      ::syscall(SYS_pidfd_send_signal, pidfd_->native_handle(), signal, nullptr, 0) == 0) {
    return base::Ok();
  }
#endif
  if (::kill(pid_, signal) != 0) return base::FailErrno("kill");
  return base::Ok();
}

asio::awaitable<void> Process::Stop(std::chrono::milliseconds grace) {
  if (reap(false)) co_return;
  (void)Signal(SIGTERM);
  auto waited = co_await base::WithDeadline(Context{}.WithTimeout(grace), Wait());
  if (!waited) {
    (void)Signal(SIGKILL);
    co_await Wait();
  }
}

void Process::Kill() {
  if (reap(false)) return;
  ::kill(pid_, SIGKILL);
  reap(true);
}

}  // namespace ekv::tor
