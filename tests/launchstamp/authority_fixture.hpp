// The throwaway time-stamping authority (authority.py) for tests: keys and
// certificates made once per process, an HTTP server on 127.0.0.1 stopped at
// exit. The including target defines EKV_PYTHON and EKV_AUTHORITY.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include "launchstamp/launchstamp.hpp"

namespace ekv::launchstamp::testing {

// Runs one Python time-stamping server per process and gives tests its profile and directory. The
// first Get calls Start, which has the script create its files, reads the profile from them, forks
// a child to serve and waits for its port file to form the endpoint. Mode steers the running
// server through a file, so a choice lasts until the next one, across tests too.
struct Authority {
  std::filesystem::path dir;
  std::string policy, prefix, issuer_sha256, endpoint;
  pid_t server = -1;

  Profile profile() const { return {endpoint, policy, prefix, issuer_sha256}; }
  // Selects how the server answers from now on (one of authority.py's modes).
  void Mode(std::string_view mode) const { std::ofstream(dir / "mode", std::ios::binary) << mode; }

  // The static makes Start run once even with several threads calling, and the object is never
  // deleted, so the exit handler can still use it.
  static Authority& Get() {
    static Authority* a = Start();
    return *a;
  }

 private:
  static std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  static Authority* Start() {
    namespace fs = std::filesystem;
    auto* a = new Authority;
    std::string tmpl = (fs::temp_directory_path() / "tsa-XXXXXX").string();
    // mkdtemp writes the real name over the X's, so tmpl names the new directory from here on.
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    a->dir = tmpl;
    const std::string cmd = std::string(EKV_PYTHON) + " " + EKV_AUTHORITY + " setup " + tmpl;
    if (std::system(cmd.c_str()) != 0) std::abort();
    std::ifstream profile(a->dir / "profile.txt");
    for (std::string line; std::getline(profile, line);) {
      // Splits at the first space only, so a value may itself contain spaces or end in one, as a
      // responder prefix does.
      const size_t sp = line.find(' ');
      const std::string key = line.substr(0, sp), value = line.substr(sp + 1);
      if (key == "policy") a->policy = value;
      if (key == "prefix") a->prefix = value;
      if (key == "issuer_sha256") a->issuer_sha256 = value;
    }
    a->server = ::fork();
    if (a->server == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlives a crashed test
      ::execl(EKV_PYTHON, EKV_PYTHON, EKV_AUTHORITY, "serve", tmpl.c_str(), nullptr);
      ::_exit(127);
    }
    // Waits at most 200 times 50 ms, about 10 s, for the server to announce its port.
    for (int i = 0; i < 200 && !fs::exists(a->dir / "port"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    a->endpoint = "http://127.0.0.1:" + slurp(a->dir / "port") + "/";
    std::atexit([] {
      Authority& self = Get();
      ::kill(self.server, SIGTERM);
      ::waitpid(self.server, nullptr, 0);
      // The error code overload keeps a failed removal from throwing inside an exit handler.
      std::error_code ec;
      fs::remove_all(self.dir, ec);
    });
    return a;
  }
};

}  // namespace ekv::launchstamp::testing
