/*
 * Runs a node script as a child process and talks to it over pipes: commands go into its stdin,
 * answers come back from its stdout, and its stderr collects in a temporary file. The constructor
 * makes the pipes and forks; Send writes a line, and Line serves whole lines from buf_, polling
 * the pipe while it holds none. A failed wait goes through explainFailedWait, which may reap the
 * child and then clears pid_, so the destructor does not signal or wait for it again.
 */
#include "support/js_peer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace ekv::support {

using namespace std::chrono_literals;

JsPeer::JsPeer(JsPeerOptions options) : options_(std::move(options)) {
  // A peer that has already gone must fail a write, not kill the test.
  ::signal(SIGPIPE, SIG_IGN);
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/js-peer.XXXXXX";
  // A file, since nothing reads stderr while the peer runs and a full pipe would block it. mkstemp
  // fills in the name in place, so tmpl then holds the real path.
  int err = ::mkstemp(tmpl.data());
  if (err < 0) {
    ADD_FAILURE() << "js peer: no file for its stderr in " << tmpl;
    return;
  }
  err_path_ = tmpl;
  int in[2], out[2];
  // dup2 clears close-on-exec on its copies, so the peer keeps just its own pipe ends. If it also
  // held the write end of its stdin, closing to_ would not give it an end of input.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    ::close(err);
    ADD_FAILURE() << "js peer: pipe";
    return;
  }
  // Everything the child needs is built before the fork.
  std::vector<std::string> full = options_.prefix;
  for (const char* a : {"node", "--import", "./polyfill.mjs"}) full.emplace_back(a);
  full.push_back(options_.script);
  full.insert(full.end(), options_.args.begin(), options_.args.end());
  std::vector<char*> argv;
  // These point into the strings of full, which must not change from here to the exec.
  for (auto& a : full) argv.push_back(a.data());
  argv.push_back(nullptr);
  const char* dir = options_.dir.c_str();
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err, 2);
    if (::chdir(dir) != 0) ::_exit(127);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(err);
  ::close(in[0]);
  ::close(out[1]);
  to_ = in[1];
  from_ = out[0];
  if (pid_ < 0) ADD_FAILURE() << "js peer: fork";
}

JsPeer::~JsPeer() {
  if (to_ >= 0) {
    (void)!::write(to_, "quit\n", 5);
    ::close(to_);
  }
  if (pid_ > 0) {
    // Up to 50 rounds of 100 ms, five seconds, for the peer to act on "quit" before it is killed.
    for (int i = 0; i < 50 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(100ms);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (from_ >= 0) ::close(from_);
  if (!err_path_.empty()) ::unlink(err_path_.c_str());
}

void JsPeer::Send(const std::string& line) {
  std::string l = line + "\n";
  if (to_ < 0 || ::write(to_, l.data(), l.size()) != static_cast<ssize_t>(l.size()))
    ADD_FAILURE() << "js peer: cannot send \"" << line << "\"";
}

std::string JsPeer::Line(std::chrono::seconds timeout) {
  // Set once, so output that trickles in without a newline does not extend the wait.
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // One read may bring several lines or part of one; what follows the newline stays in buf_ for
    // the next call.
    if (auto nl = buf_.find('\n'); nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0 || from_ < 0) {
      explainFailedWait("gave no line", false, timeout);
      return "";
    }
    pollfd p{from_, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      explainFailedWait("gave no line", false, timeout);
      return "";
    }
    char chunk[4096];
    ssize_t n = ::read(from_, chunk, sizeof chunk);
    if (n <= 0) {
      explainFailedWait("closed its output", true, timeout);
      return "";
    }
    buf_.append(chunk, static_cast<size_t>(n));
  }
}

std::vector<std::string> JsPeer::Words(std::chrono::seconds timeout) {
  std::istringstream line(Line(timeout));
  std::vector<std::string> words;
  for (std::string w; line >> w;) words.push_back(w);
  return words;
}

std::string JsPeer::Ask(const std::string& line) {
  Send(line);
  return Line();
}

std::string JsPeer::Stderr() const {
  std::ifstream in(err_path_, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void JsPeer::explainFailedWait(const char* what, bool ended, std::chrono::seconds timeout) {
  std::string state = "running";
  int status = 0;
  // A peer whose output ended is exiting: its files close before it can be reaped.
  bool reaped = false;
  // Once the output has ended, up to 200 looks 10 ms apart, two seconds; after a plain timeout a
  // single look that does not block.
  for (int i = 0; pid_ > 0 && !reaped && i < (ended ? 200 : 1); ++i) {
    reaped = ::waitpid(pid_, &status, WNOHANG) == pid_;
    if (!reaped && ended) std::this_thread::sleep_for(10ms);
  }
  if (reaped) {
    pid_ = -1;
    state = WIFEXITED(status)     ? "exited with " + std::to_string(WEXITSTATUS(status))
            : WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                                  : "gone";
  }
  std::string args;
  for (const auto& a : options_.args) args += " " + a;
  std::fprintf(stderr, "js peer %s%s %s within %llds (%s); its stderr:\n%s\n-- end of stderr\n",
               options_.script.c_str(), args.c_str(), what, static_cast<long long>(timeout.count()),
               state.c_str(), Stderr().c_str());
}

}  // namespace ekv::support
