// The stand-in home router's UPnP and NAT-PMP side (fake_gateway.py) as a
// child process in a namespace of a lab, for every test that maps a port.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "netns.hpp"

namespace ekv::netns {

// The stand-in router's UPnP and NAT-PMP side, run in the router namespace,
// reporting each mapping it makes on a line of its own.
class FakeGateway {
 public:
  // `lan` and `wan`: the router's addresses on either side.
  FakeGateway(const Lab& lab, const std::string& ns, std::vector<std::string> flags,
              const std::string& lan = "10.1.0.1", const std::string& wan = "11.7.0.20") {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    auto argv = lab.Exec(ns);
    argv.insert(argv.end(),
                {"python3", EKV_NATNET_DIR "/fake_gateway.py", "--lan", lan, "--wan", wan});
    argv.insert(argv.end(), flags.begin(), flags.end());
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~FakeGateway() {
    if (to_ >= 0) close(to_);
    if (pid_ > 0) {
      for (int i = 0; i < 40 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (from_ >= 0) close(from_);
  }
  // The next line it printed, or "" after the timeout.
  std::string Line(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (true) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd p{from_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      char chunk[512];
      ssize_t n = read(from_, chunk, sizeof chunk);
      if (n <= 0) return "";
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buf_;
};

}  // namespace ekv::netns
