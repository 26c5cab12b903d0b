// Private D-Bus sessions for tests of per-user sealing: one bus each,
// optionally with a gnome-keyring of its own user. Header-only.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace ekv::testing {

inline bool onPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// One private session bus, optionally with a keyring of its own user.
struct KeyringSession {
  std::filesystem::path dir;
  std::string address;
  pid_t bus = -1;
  pid_t keyring = -1;

  // The children die with the test, even when it crashes.
  static pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     int stdin_fd, int stdout_fd) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = fork();
    if (pid != 0) return pid;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (stdin_fd >= 0) dup2(stdin_fd, 0);
    if (stdout_fd >= 0) dup2(stdout_fd, 1);
    int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(devnull, 2);
    execvpe(args[0], args.data(), env.empty() ? environ : envp.data());
    _exit(127);
  }

  bool start(const std::filesystem::path& root, const std::string& name, bool with_keyring) {
    namespace fs = std::filesystem;
    dir = root / name;
    fs::create_directories(dir / "home" / ".local" / "share");
    fs::create_directories(dir / "run");
    fs::permissions(dir / "run", fs::perms::owner_all);
    // No service folders: nothing on this bus is started on demand, so the
    // session without a keyring really has none.
    std::ofstream(dir / "bus.conf")
        << "<busconfig><type>session</type><listen>unix:dir=" << dir.string()
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
           "<allow own=\"*\"/></policy></busconfig>\n";
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    bus = spawn({"dbus-daemon", "--nofork", "--config-file=" + (dir / "bus.conf").string(),
                 "--print-address=1"},
                {}, -1, out[1]);
    close(out[1]);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    close(out[0]);
    if (bus < 0 || line.empty()) return false;
    address = line;
    if (!with_keyring) return true;

    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) return false;
    std::string home = (dir / "home").string();
    int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    keyring =
        spawn({"gnome-keyring-daemon", "--foreground", "--components=secrets", "--unlock"},
              {"PATH=/usr/bin:/bin", "HOME=" + home, "XDG_DATA_HOME=" + home + "/.local/share",
               "XDG_RUNTIME_DIR=" + (dir / "run").string(), "DBUS_SESSION_BUS_ADDRESS=" + address},
              in[0], devnull);
    close(devnull);
    close(in[0]);
    // The login keyring is created and unlocked with this password.
    (void)!write(in[1], "test-password", 13);
    close(in[1]);
    return keyring > 0;
  }

  void stop() {
    for (pid_t* pid : {&keyring, &bus}) {
      if (*pid > 0) {
        kill(*pid, SIGTERM);
        waitpid(*pid, nullptr, 0);
        *pid = -1;
      }
    }
  }
};

// libsecret and GIO keep one session bus per process, so a user's operation
// runs in a child of its own with that user's bus address; the answer is the
// child's text, none when the child did not end normally.
inline std::optional<std::string> inKeyringSession(const std::string& address,
                                                   const std::function<std::string()>& op) {
  int fds[2];
  if (pipe(fds) != 0) return std::nullopt;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    const std::string text = op();
    const char* p = text.data();
    size_t n = text.size();
    while (n > 0) {
      ssize_t w = write(fds[1], p, n);
      if (w <= 0) _exit(3);
      p += w;
      n -= static_cast<size_t>(w);
    }
    close(fds[1]);
    _exit(0);
  }
  close(fds[1]);
  std::string text;
  char buf[512];
  for (ssize_t r; (r = read(fds[0], buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<size_t>(r));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

}  // namespace ekv::testing
