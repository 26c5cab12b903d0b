/*
 * Builds throwaway network topologies by running `ip`, `sysctl` and `nft` as child processes
 * through Run, which turns a non-zero exit into an error carrying the tool's output. Every Lab
 * puts its own prefix before the short names callers use, and Add records each namespace so that
 * the destructor can delete it. Namespaces must be added before Link joins them, and links must
 * exist before routes that go through them; Public, BehindNat and BlackHoledIPv6 keep that order.
 * Enter works differently: it moves only the calling thread, and the guard it returns holds the
 * descriptor that leads back.
 */
#include "netns.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>

namespace ekv::netns {
namespace {

// Must stay four characters long: removeStale reads the pid from offset 4 of a name.
constexpr const char* kTag = "ekvt";

bool onPath(const char* tool) {
  for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"})
    if (access((std::string(dir) + "/" + tool).c_str(), X_OK) == 0) return true;
  return false;
}

// Labs from earlier runs that were killed before their destructor ran.
void removeStale() {
  // With an error code, a missing /run/netns gives an empty iteration instead of an exception.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/run/netns", ec)) {
    std::string name = e.path().filename().string();
    if (name.rfind(kTag, 0) != 0) continue;
    // In "ekvt4242-0-wan" the dash is at 8, so the four characters from offset 4 give pid 4242.
    auto dash = name.find('-', 4);
    if (dash == std::string::npos) continue;
    pid_t pid = std::atoi(name.substr(4, dash - 4).c_str());
    // Signal 0 only asks whether the process exists, and EPERM means it does but belongs to
    // someone else. A pid of 0, which atoi gives for text without a number, must be dropped first
    // because kill would take it as the caller's process group.
    if (pid <= 0 || pid == getpid() || kill(pid, 0) == 0 || errno == EPERM) continue;
    (void)Run({"ip", "netns", "delete", name});
  }
}

}  // namespace

base::Status Run(const std::vector<std::string>& argv, std::string* out) {
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) return base::FailErrno("pipe");
  pid_t pid = fork();
  if (pid < 0) return base::FailErrno("fork");
  if (pid == 0) {
    // The copies on 1 and 2 lose the close-on-exec flag, so the tool keeps its output while the
    // original pipe descriptors vanish at exec.
    dup2(pipefd[1], 1);
    dup2(pipefd[1], 2);
    int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only when execvp fails. _exit skips the exit handlers and stdio buffers inherited
    // from the test process.
    _exit(127);
  }
  // While the parent holds a write end, the read loop below would never see end of file. Reading
  // also has to come before waitpid, or a tool that fills the pipe would block forever.
  close(pipefd[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(pipefd[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(pipefd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (out) *out = text;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string cmd;
    for (const auto& a : argv) cmd += (cmd.empty() ? "" : " ") + a;
    return base::Fail(cmd + ": " +
                      (WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status))
                                         : std::string("killed")) +
                      (text.empty() ? "" : ": " + text));
  }
  return {};
}

std::string Unavailable() {
  if (geteuid() != 0) return "network namespaces need root";
  if (!onPath("ip")) return "";  // a missing tool fails the test instead
  // Being root is not enough in some containers, so a real namespace is tried. Its name follows
  // the tag and pid pattern, so removeStale can also sweep a probe that was left behind.
  std::string probe = std::string(kTag) + std::to_string(getpid()) + "-probe";
  std::string out;
  if (!Run({"ip", "netns", "add", probe}, &out))
    return "the kernel refuses network namespaces: " + out;
  (void)Run({"ip", "netns", "delete", probe});
  return "";
}

Lab::Lab() {
  removeStale();
  static int serial = 0;
  // The serial keeps labs of one process apart: "ekvt4242-0-", then "ekvt4242-1-".
  prefix_ = std::string(kTag) + std::to_string(getpid()) + "-" + std::to_string(serial++) + "-";
}

Lab::~Lab() {
  for (auto it = made_.rbegin(); it != made_.rend(); ++it)
    (void)Run({"ip", "netns", "delete", *it});
}

std::string Lab::Name(const std::string& ns) const { return prefix_ + ns; }

std::vector<std::string> Lab::Exec(const std::string& ns) const {
  return {"ip", "netns", "exec", Name(ns)};
}

base::Status Lab::Add(const std::string& ns) {
  EKV_CHECK(Run({"ip", "netns", "add", Name(ns)}));
  // Recorded right after creation, so the destructor deletes the namespace even when a later step
  // of the setup fails.
  made_.push_back(Name(ns));
  EKV_CHECK(Run({"ip", "-n", Name(ns), "link", "set", "lo", "up"}));
  // Namespaces start with IPv6 on whatever the host chose; tests want it on.
  return Sh(ns, "sysctl -qw net.ipv6.conf.all.disable_ipv6=0 net.ipv6.conf.default.disable_ipv6=0");
}

base::Status Lab::Link(const End& a, const End& b) {
  // Both ends are created directly in their namespaces and never appear in the one the test runs
  // in.
  EKV_CHECK(Run({"ip", "-n", Name(a.ns), "link", "add", a.dev, "type", "veth", "peer", "name",
                 b.dev, "netns", Name(b.ns)}));
  for (const End* e : {&a, &b}) {
    for (const auto& addr : e->addrs) {
      std::vector<std::string> cmd = {"ip", "-n", Name(e->ns), "addr", "add", addr, "dev", e->dev};
      // Only IPv6 addresses contain a colon. Without nodad the address stays tentative for a
      // while, and binding to it fails.
      if (addr.find(':') != std::string::npos) cmd.push_back("nodad");
      EKV_CHECK(Run(cmd));
    }
    if (!e->bridge.empty())
      EKV_CHECK(Run({"ip", "-n", Name(e->ns), "link", "set", e->dev, "master", e->bridge}));
    EKV_CHECK(Run({"ip", "-n", Name(e->ns), "link", "set", e->dev, "up"}));
  }
  return {};
}

base::Status Lab::Bridge(const std::string& ns, const std::string& dev) {
  EKV_CHECK(Run({"ip", "-n", Name(ns), "link", "add", dev, "type", "bridge"}));
  return Run({"ip", "-n", Name(ns), "link", "set", dev, "up"});
}

base::Status Lab::Wan(const std::string& ns) {
  EKV_CHECK(Add(ns));
  return Bridge(ns, "wan0");
}

base::Status Lab::Public(const std::string& ns, const std::string& addr, const std::string& wan) {
  EKV_CHECK(Add(ns));
  // The bridge ends all share the `wan` namespace, so ports_ numbers them p0, p1 and so on;
  // BehindNat draws from the same counter.
  return Link({ns, "eth0", {addr}, ""},
              {wan, std::string("p").append(std::to_string(ports_++)), {}, "wan0"});
}

base::Status Lab::BehindNat(const Home& h, const std::string& wan) {
  EKV_CHECK(Add(h.router));
  EKV_CHECK(Add(h.host));
  EKV_CHECK(Link({h.router, "wan", {h.router_wan_addr}, ""},
                 {wan, std::string("p").append(std::to_string(ports_++)), {}, "wan0"}));
  EKV_CHECK(Link({h.router, "lan", {h.router_lan_addr}, ""}, {h.host, "eth0", {h.host_addr}, ""}));
  EKV_CHECK(Masquerade(h.router, "wan"));
  auto gw = h.router_lan_addr.substr(0, h.router_lan_addr.find('/'));
  return Route(h.host, "default", gw);
}

base::Status Lab::BlackHoledIPv6() {
  EKV_CHECK(Add("isp"));
  EKV_CHECK(Add("home"));
  EKV_CHECK(Link({"home", "eth0", {"11.7.1.2/24", "2a01:4f8:1::2/64"}, ""},
                 {"isp", "eth0", {"11.7.1.1/24", "2a01:4f8:1::1/64"}, ""}));
  EKV_CHECK(Route("home", "default", "2a01:4f8:1::1"));
  return Nft("isp",
             "table ip6 hole {\n"
             "  chain in {\n"
             "    type filter hook input priority 0; policy drop;\n"
             "    icmpv6 type { nd-neighbor-solicit, nd-neighbor-advert } accept\n"
             "  }\n"
             "}\n");
}

base::Status Lab::Route(const std::string& ns, const std::string& dest, const std::string& via) {
  // The family comes from the gateway because "default" does not reveal one.
  bool v6 = via.find(':') != std::string::npos;
  return Run({"ip", "-n", Name(ns), v6 ? "-6" : "-4", "route", "add", dest, "via", via});
}

base::Status Lab::Masquerade(const std::string& ns, const std::string& out_dev) {
  EKV_CHECK(Sh(ns, "sysctl -qw net.ipv4.ip_forward=1"));
  return Nft(ns,
             "table ip nat {\n"
             "  chain post {\n"
             "    type nat hook postrouting priority srcnat; policy accept;\n"
             "    oifname \"" +
                 out_dev +
                 "\" masquerade\n"
                 "  }\n"
                 "}\n");
}

base::Status Lab::Nft(const std::string& ns, const std::string& ruleset) {
  // nft reads a file; a here-string through the shell keeps the rules exact.
  auto cmd = Exec(ns);
  // The name carries the lab's prefix, so labs running side by side do not overwrite each other's
  // rules.
  std::string path = "/tmp/" + Name(ns) + ".nft";
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return base::FailErrno("write " + path);
  std::fputs(ruleset.c_str(), f);
  std::fclose(f);
  cmd.insert(cmd.end(), {"nft", "-f", path});
  // The status is kept so that the file is removed whether or not nft accepted it.
  auto st = Run(cmd);
  std::remove(path.c_str());
  return st;
}

base::Status Lab::Sh(const std::string& ns, const std::string& script) {
  auto cmd = Exec(ns);
  cmd.insert(cmd.end(), {"sh", "-c", script});
  return Run(cmd);
}

Lab::Inside::~Inside() {
  // A moved-from guard holds -1 and must not switch the thread.
  if (home_ < 0) return;
  // Leaving the thread in a test namespace would put every later socket of
  // this thread there; nothing sane can follow.
  if (setns(home_, CLONE_NEWNET) != 0) std::abort();
  close(home_);
}

base::Result<Lab::Inside> Lab::Enter(const std::string& ns) const {
  // Opened before the switch, since afterwards this path names the new namespace. thread-self
  // matters too: /proc/self would describe the main thread.
  int home = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (home < 0) return base::FailErrno("open own namespace");
  std::string path = "/run/netns/" + Name(ns);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Saved because close may overwrite errno.
    int err = errno;
    close(home);
    return base::FailErrno("open " + path, err);
  }
  int rc = setns(fd, CLONE_NEWNET);
  int err = errno;
  close(fd);
  if (rc != 0) {
    close(home);
    return base::FailErrno("enter " + path, err);
  }
  return Inside(home);
}

}  // namespace ekv::netns
