// Against a real tor whose only directory authority is a closed port on
// loopback: it opens its listeners but nothing leaves the machine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/tor/control.hpp"
#include "platform/tor/process.hpp"
#include "platform/tor/socks.hpp"
#include "platform/tor/testing.hpp"

namespace ekv::tor {
namespace {

using asio::ip::tcp;
using ::testing::Contains;
using ::testing::HasSubstr;
using testing::RunSync;
using namespace std::chrono_literals;

// mkdtemp replaces the X's inside t and returns a pointer into it; the result is copied out before
// t is destroyed.
std::string makeTempDir() {
  std::string t = (std::filesystem::temp_directory_path() / "ekv-tor-XXXXXX").string();
  return ::mkdtemp(t.data());
}

// The command line of a client-only tor that never reaches a network.
// (DisableNetwork would also keep its SOCKS listener closed.)
std::vector<std::string> offlineArgs(const std::string& dir) {
  // Both configuration options below name this empty file, so the settings of an installed tor
  // don't leak into the test.
  std::ofstream(dir + "/torrc").flush();
  ::mkdir((dir + "/data").c_str(), 0700);
  // The listeners take free ports, so runs side by side don't collide. Tor writes the control port
  // it got to the control file, which WaitForControlPort is given along with the cookie path.
  return {"--defaults-torrc",
          dir + "/torrc",
          "-f",
          dir + "/torrc",
          "--DataDirectory",
          dir + "/data",
          "--ControlPort",
          "127.0.0.1:auto",
          "--ControlPortWriteToFile",
          dir + "/control",
          "--CookieAuthentication",
          "1",
          "--CookieAuthFile",
          dir + "/cookie",
          "--ClientOnly",
          "1",
          "--SocksPort",
          "127.0.0.1:auto OnionTrafficOnly",
          "--DirAuthority",
          "nowhere orport=1 no-v2 v3ident=0000000000000000000000000000000000000000 127.0.0.1:1 "
          "0000000000000000000000000000000000000000",
          "--UseDefaultFallbackDirs",
          "0",
          "--Log",
          "warn stderr"};
}

// The extra options go after the offline ones. With die_with_owner false, a caller must tie tor to
// itself by other means, as the owner helper does with OwnerArgs.
base::Result<std::unique_ptr<Process>> startOffline(asio::io_context& io, const std::string& dir,
                                                    std::vector<std::string> extra = {},
                                                    bool die_with_owner = true) {
  LaunchOptions o;
  o.executable = testing::TorExecutable();
  o.args = offlineArgs(dir);
  o.args.insert(o.args.end(), extra.begin(), extra.end());
  o.output_path = dir + "/tor.log";
  o.die_with_owner = die_with_owner;
  return Process::Start(io.get_executor(), o);
}

// A missing log gives an empty string, so this can be used in failure messages whether or not tor
// got far enough to write one.
std::string logOf(const std::string& dir) {
  std::ifstream f(dir + "/tor.log");
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Gives every test its own folder. TearDown runs after the test body's locals are destroyed, so
// the Process handle is gone before the folder is removed.
class RealTor : public ::testing::Test {
 protected:
  void TearDown() override { std::filesystem::remove_all(dir_); }
  asio::io_context io_;
  std::string dir_ = makeTempDir();
};

TEST_F(RealTor, AuthenticatesAndReportsItsSocksListener) {
  auto proc = startOffline(io_, dir_);
  ASSERT_TRUE(proc) << proc.error().Message();
  // Passing the process as well lets the wait end early when tor exits, instead of running through
  // the full 20 seconds.
  auto port = RunSync(io_, WaitForControlPort(dir_ + "/control", dir_ + "/cookie",
                                              base::WithTimeout(20s), proc->get()));
  ASSERT_TRUE(port) << port.error().Message() << "\n" << logOf(dir_);
  EXPECT_TRUE(port->endpoint.address().is_loopback());

  RunSync(io_, [&]() -> asio::awaitable<void> {
    auto c = co_await ControlClient::Connect(port->endpoint, base::WithTimeout(5s));
    EXPECT_TRUE(c) << c.error().Message();
    // Inside a coroutine the ASSERT macros can't be used, since they expand to a plain return.
    // Hence an EXPECT followed by an explicit co_return wherever later steps need the value.
    if (!c) co_return;
    // Tor answers this query before authentication; the GetInfo calls further down need
    // Authenticate to have succeeded first.
    auto info = co_await c->GetProtocolInfo(base::WithTimeout(5s));
    EXPECT_TRUE(info) << info.error().Message();
    if (info) {
      EXPECT_THAT(info->methods, Contains("COOKIE"));
      EXPECT_THAT(info->methods, Contains("SAFECOOKIE"));
      EXPECT_EQ(info->cookie_file, dir_ + "/cookie");
      EXPECT_FALSE(info->version.empty());
    }
    auto st = co_await c->Authenticate(port->cookie, base::WithTimeout(5s));
    EXPECT_TRUE(st) << st.error().Message();

    auto socks = co_await c->SocksListeners(base::WithTimeout(5s));
    EXPECT_TRUE(socks) << socks.error().Message();
    if (socks) {
      // offlineArgs configures one SocksPort, so exactly one listener must be reported.
      EXPECT_EQ(socks->size(), 1u);
      if (!socks->empty()) {
        EXPECT_EQ(socks->front().address(), asio::ip::make_address("127.0.0.1"));
        tcp::socket probe(co_await asio::this_coro::executor);
        auto [ec] = co_await probe.async_connect(socks->front(), kAsTuple);
        EXPECT_FALSE(ec) << "the reported SOCKS listener accepts: " << ec.message();
      }
    }
    // A data reply ("250+") from the real thing.
    const std::string key = "config-text";
    // The span views key itself, so the string has to outlive the awaited call; it is also the
    // index into the returned map below.
    auto text = co_await c->GetInfo(std::span(&key, 1), base::WithTimeout(5s));
    EXPECT_TRUE(text) << text.error().Message();
    if (text) {
      EXPECT_THAT((*text)[key], HasSubstr("UseDefaultFallbackDirs 0"));
    }
    const std::string unknown = "no/such/key";
    // A key tor doesn't know must come back as a failed command, not as an empty value.
    auto bad = co_await c->GetInfo(std::span(&unknown, 1), base::WithTimeout(5s));
    EXPECT_FALSE(bad);
    if (!bad) {
      EXPECT_TRUE(bad.error().Is(ErrCommandFailed)) << bad.error().Message();
    }
  }());

  // A new connection starts out unauthenticated, so the success here is due to the safe cookie
  // exchange and not to the earlier Authenticate.
  RunSync(io_, [&]() -> asio::awaitable<void> {
    auto c = co_await ControlClient::Connect(port->endpoint, base::WithTimeout(5s));
    EXPECT_TRUE(c);
    if (!c) co_return;
    auto st = co_await c->AuthenticateSafeCookie(port->cookie, base::WithTimeout(5s));
    EXPECT_TRUE(st) << st.error().Message();
  }());

  // Tor's cookies are 32 bytes long, so this one has the right form and is turned down for its
  // content.
  auto wrong = Cookie::FromBytes(base::Bytes(32, 0x5a));
  for (bool safe : {false, true}) {
    SCOPED_TRACE(safe ? "safe cookie" : "cookie");
    RunSync(io_, [&]() -> asio::awaitable<void> {
      // Tor closes a control connection after a failed authentication, so the two methods can't
      // share one.
      auto c = co_await ControlClient::Connect(port->endpoint, base::WithTimeout(5s));
      EXPECT_TRUE(c);
      if (!c) co_return;
      base::Status st;
      if (safe) {
        st = co_await c->AuthenticateSafeCookie(*wrong, base::WithTimeout(5s));
      } else {
        st = co_await c->Authenticate(*wrong, base::WithTimeout(5s));
      }
      EXPECT_FALSE(st);
      if (st) co_return;
      if (safe) {
        // Tor's proof fails against the wrong cookie, so nothing is sent.
        EXPECT_TRUE(st.error().Is(ErrServerProof)) << st.error().Message();
      } else {
        EXPECT_TRUE(st.error().Is(ErrAuthRejected)) << st.error().Message();
        EXPECT_THAT(st.error().Message(), HasSubstr("515 Authentication failed"));
      }
    }());
  }

  RunSync(io_, (*proc)->Stop(5s));
  EXPECT_FALSE((*proc)->Running());
}

TEST_F(RealTor, ExitDuringStartupIsReportedAtOnce) {
  // The exec itself works and Start succeeds; tor rejects the option afterwards, so the failure
  // shows up as an early exit.
  auto proc = startOffline(io_, dir_, {"--NoSuchOption", "1"});
  ASSERT_TRUE(proc) << proc.error().Message();
  auto start = std::chrono::steady_clock::now();
  auto port = RunSync(io_, WaitForControlPort(dir_ + "/control", dir_ + "/cookie",
                                              base::WithTimeout(20s), proc->get()));
  ASSERT_FALSE(port);
  EXPECT_TRUE(port.error().Is(ErrExited)) << port.error().Message();
  // Half of the 20 second limit: a wait that merely ran into its timeout would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_TRUE((*proc)->WaitStatus());
  // WaitStatus holds the raw status as waitpid reports it, so it has to be decoded with the W
  // macros.
  EXPECT_NE(WEXITSTATUS(*(*proc)->WaitStatus()), 0);
}

TEST(Launcher, RefusesWhatCannotRun) {
  asio::io_context io;
  std::string dir = makeTempDir();
  // Executable by mode but not by content, so a check of permissions passes and only the exec can
  // fail.
  std::ofstream(dir + "/not-elf") << "\x7f garbage";
  ::chmod((dir + "/not-elf").c_str(), 0700);
  std::ofstream(dir + "/not-executable") << "#!/bin/sh\n";
  // In order: no such file, no execute permission, a folder (whose execute bits mean something
  // else), and a file the kernel can't load.
  for (std::string path : {dir + "/missing", dir + "/not-executable", dir, dir + "/not-elf"}) {
    LaunchOptions o;
    o.executable = path;
    auto p = Process::Start(io.get_executor(), o);
    EXPECT_FALSE(p) << path;
  }
  EXPECT_TRUE(FindExecutable("sh"));
  EXPECT_FALSE(FindExecutable("no-such-program-ekv"));

  // Only absolute PATH folders count: a planted file in the working folder
  // or a relative one is never picked.
  std::filesystem::create_directory(dir + "/rel");
  std::filesystem::create_directory(dir + "/abs");
  for (auto f : {dir + "/rel/planted", dir + "/planted", dir + "/abs/planted-too"}) {
    std::ofstream(f) << "#!/bin/sh\n";
    ::chmod(f.c_str(), 0700);
  }
  // Copied into a string because the setenv below may invalidate the pointer that getenv returned.
  std::string saved_path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  auto saved_cwd = std::filesystem::current_path();
  // With dir as the working folder, "rel", the empty entry and "." in PATH really do lead to the
  // planted files, so not finding them proves the entries were skipped.
  std::filesystem::current_path(dir);
  ::setenv("PATH", ("rel::.:" + dir + "/abs").c_str(), 1);
  EXPECT_FALSE(FindExecutable("planted"));
  // The result is kept and asserted after PATH and the working folder are restored. Both belong to
  // the whole process, and a failed ASSERT would leave the test with them still changed.
  auto abs = FindExecutable("planted-too");
  ::setenv("PATH", saved_path.c_str(), 1);
  std::filesystem::current_path(saved_cwd);
  ASSERT_TRUE(abs);
  EXPECT_EQ(*abs, dir + "/abs/planted-too");
  std::filesystem::remove_all(dir);
}

// A socket or file of the owner that leaked into tor would outlive the owner's
// use of it; stdin is /dev/null and both output streams go to the log.
TEST(Launcher, ChildGetsOnlyItsStandardStreams) {
  asio::io_context io;
  std::string dir = makeTempDir();
  int leak[2];
  ASSERT_EQ(::pipe(leak), 0);  // deliberately without close-on-exec
  LaunchOptions o;
  o.executable = "/bin/sh";
  // The && chain exits with 0 only if every part holds: the pipe's number is not open in the
  // child, read fails at once because /dev/null is at its end, and both echoes succeed.
  o.args = {
      "-c",
      base::Sprintf("test ! -e /proc/self/fd/%d && ! read x && echo out && echo err >&2", leak[1])};
  o.output_path = dir + "/out.log";
  auto p = Process::Start(io.get_executor(), o);
  ASSERT_TRUE(p) << p.error().Message();
  RunSync(io, (*p)->Wait());
  ::close(leak[0]);
  ::close(leak[1]);
  ASSERT_TRUE((*p)->WaitStatus());
  EXPECT_TRUE(WIFEXITED(*(*p)->WaitStatus()) && WEXITSTATUS(*(*p)->WaitStatus()) == 0);
  std::ifstream f(dir + "/out.log");
  // The text of both streams in the order written shows that they share one log without
  // overwriting each other.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), "out\nerr\n");
  std::filesystem::remove_all(dir);
}

// An owner whose own standard streams are closed gets 0 and 1 back for the
// report pipe and the opened files: the child must still see /dev/null on
// stdin, and an exec that fails must still be reported.
TEST(Launcher, OwnerWithClosedStandardStreams) {
  std::string dir = makeTempDir();
  std::ofstream(dir + "/not-elf") << "\x7f garbage";
  ::chmod((dir + "/not-elf").c_str(), 0700);
  // The streams are closed in a forked helper so that the test runner keeps its own. The helper
  // leaves through _exit, which skips the exit handlers and buffered output it inherited from the
  // runner.
  pid_t helper = ::fork();
  ASSERT_GE(helper, 0);
  if (helper == 0) {
    ::close(0);
    ::close(1);
    // New descriptors take the lowest free numbers, so whatever is opened from here on may land on
    // 0 and 1.
    asio::io_context io;
    LaunchOptions bad;
    bad.executable = dir + "/not-elf";
    // A start that counts as successful here means the report of the failed exec was lost.
    if (Process::Start(io.get_executor(), bad)) ::_exit(10);
    LaunchOptions o;
    o.executable = "/bin/sh";
    // read would also fail on a closed stdin, so the existence of descriptor 0 is tested first.
    o.args = {"-c", "test -e /proc/self/fd/0 && ! read x && echo out && echo err >&2"};
    o.output_path = dir + "/out.log";
    auto p = Process::Start(io.get_executor(), o);
    if (!p) ::_exit(11);
    RunSync(io, (*p)->Wait());
    auto st = (*p)->WaitStatus();
    ::_exit(st && WIFEXITED(*st) && WEXITSTATUS(*st) == 0 ? 0 : 12);
  }
  int st = 0;
  ASSERT_EQ(::waitpid(helper, &st, 0), helper);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0) << "10: failed exec taken for a start, 12: child saw no stdin";
  std::ifstream f(dir + "/out.log");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), "out\nerr\n");
  std::filesystem::remove_all(dir);
}

// Where close_range is refused (older kernels, sandboxes' syscall filters)
// the owner's descriptors must still stay out of the child.
TEST(Launcher, NoLeakWhereCloseRangeIsRefused) {
  int leak[2];
  ASSERT_EQ(::pipe(leak), 0);  // deliberately without close-on-exec
  // A seccomp filter can't be removed once installed and is inherited through fork and exec, so it
  // goes into a helper process and reaches the launched child from there.
  pid_t helper = ::fork();
  ASSERT_GE(helper, 0);
  if (helper == 0) {
    // Loads the system call number and compares it. On close_range the jump offset 0 falls through
    // to the ENOSYS result; for any other call the offset 1 skips that line and lands on ALLOW.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_close_range, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog{static_cast<unsigned short>(std::size(filter)), filter};
    // The first prctl has to come first: without no_new_privs, an unprivileged process may not
    // install a filter.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
      ::_exit(20);
    }
    asio::io_context io;
    LaunchOptions o;
    o.executable = "/bin/sh";
    o.args = {"-c", base::Sprintf("test ! -e /proc/self/fd/%d", leak[1])};
    auto p = Process::Start(io.get_executor(), o);
    if (!p) ::_exit(21);
    RunSync(io, (*p)->Wait());
    // Exit codes tell the stages apart: 20 for the filter, 21 for the start, 22 for a child that
    // found the pipe open or didn't end normally.
    auto st = (*p)->WaitStatus();
    ::_exit(st && WIFEXITED(*st) && WEXITSTATUS(*st) == 0 ? 0 : 22);
  }
  ::close(leak[0]);
  ::close(leak[1]);
  int st = 0;
  ASSERT_EQ(::waitpid(helper, &st, 0), helper);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0) << "22: the pipe leaked into the child";
}

TEST(Launcher, StopEndsEvenAChildThatIgnoresTerm) {
  struct Case {
    const char* script;
    int ended_by;
  };
  // exec puts sleep in the shell's place, so the signal hits the process being watched. An ignored
  // SIGTERM stays ignored across exec, so the second child can only be ended by SIGKILL.
  for (const Case c :
       {Case{"exec sleep 30", SIGTERM}, Case{"trap '' TERM; exec sleep 30", SIGKILL}}) {
    SCOPED_TRACE(c.script);
    asio::io_context io;
    LaunchOptions o;
    o.executable = "/bin/sh";
    o.args = {"-c", c.script};
    auto p = Process::Start(io.get_executor(), o);
    ASSERT_TRUE(p) << p.error().Message();
    std::this_thread::sleep_for(100ms);  // let the shell set its trap
    auto start = std::chrono::steady_clock::now();
    RunSync(io, (*p)->Stop(300ms));
    // Far below the 30 seconds of the sleep, so a Stop that just waited for the child would fail.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_FALSE((*p)->Running());
    ASSERT_TRUE((*p)->WaitStatus());
    EXPECT_TRUE(WIFSIGNALED(*(*p)->WaitStatus()));
    EXPECT_EQ(WTERMSIG(*(*p)->WaitStatus()), c.ended_by);
    EXPECT_FALSE((*p)->Signal(SIGTERM));  // nothing left to signal
  }
}

// ---- The tie to the owner ----

// The test re-runs its own binary as the owner: that process starts tor,
// writes tor's process ID to a file and waits to be killed.
constexpr const char* kOwnerEnv = "EKV_TOR_OWNER_HELPER";

// Being a static initializer, this runs before main: with the variable set, the process becomes
// the owner and never reaches the tests. Without it the lambda returns false at once.
[[maybe_unused]] const bool kOwnerHelper = [] {
  const char* setting = std::getenv(kOwnerEnv);  // "<mode>:<dir>"
  if (setting == nullptr) return false;
  std::string s = setting;
  // Splits at the first colon, so a folder name may contain more of them: "owner-arg:/tmp/x" gives
  // "owner-arg" and "/tmp/x".
  std::string mode = s.substr(0, s.find(':'));
  std::string dir = s.substr(s.find(':') + 1);
  asio::io_context io;
  // Uses one tie at a time, either die_with_owner or the options from OwnerArgs, so that neither
  // can hide a failure of the other.
  bool tie = mode == "pdeathsig";
  std::vector<std::string> extra;
  if (!tie) extra = OwnerArgs();
  auto proc = startOffline(io, dir, extra, tie);
  if (!proc) ::_exit(2);
  auto port = RunSync(io, WaitForControlPort(dir + "/control", dir + "/cookie",
                                             base::WithTimeout(20s), proc->get()));
  if (!port) ::_exit(3);
  // Written under another name and then renamed, which is atomic within a folder, so the polling
  // test never reads half a number. The temporary stream is closed at the end of this statement,
  // before the rename.
  std::ofstream(dir + "/torpid.tmp") << (*proc)->Pid();
  std::filesystem::rename(dir + "/torpid.tmp", dir + "/torpid");
  // Never returns, so proc is not destroyed and tor can't be stopped by an orderly shutdown of its
  // owner.
  for (;;) ::pause();
}();

// True once the process has ended, including a zombie that nobody has reaped yet. Tor is the child
// of the helper, so waitpid here usually fails, which does no harm.
bool gone(pid_t pid) {
  ::waitpid(pid, nullptr, WNOHANG);  // reap it when it came to us
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  // The name in parentheses may itself contain spaces or parentheses, hence the search for the
  // last one. In "123 (tor) Z 1" it is at index 8 and the state at index 10. An empty line, from a
  // process that vanished during the read, counts as gone.
  size_t paren = line.rfind(')');
  return paren == std::string::npos || line.substr(paren + 2, 1) == "Z";
}

TEST(OwnerTie, TorEndsWhenItsOwnerEnds) {
  // Tor's own owner watch polls, so it gets a longer limit than the signal.
  struct Case {
    const char* mode;
    std::chrono::seconds limit;
  };
  for (const Case c : {Case{"pdeathsig", 5s}, Case{"owner-arg", 25s}}) {
    SCOPED_TRACE(c.mode);
    asio::io_context io;
    std::string dir = makeTempDir();
    ::setenv(kOwnerEnv, (std::string(c.mode) + ":" + dir).c_str(), 1);
    LaunchOptions o;
    // Resolved to the real path here, because in another process /proc/self/exe would name that
    // process's own program.
    auto self = std::filesystem::read_symlink("/proc/self/exe").string();
    o.executable = self;
    // The test kills the owner itself, so the helper needs no tie of its own.
    o.die_with_owner = false;
    // Started while the variable is set, because the helper's initializer reads it from its
    // environment. It is cleared right afterwards so that later children don't turn into owners
    // too.
    auto owner = Process::Start(io.get_executor(), o);
    ::unsetenv(kOwnerEnv);
    ASSERT_TRUE(owner) << owner.error().Message();

    pid_t tor_pid = 0;
    // Waits up to 300 × 50 ms = 15 seconds. A file that isn't there yet makes the extraction fail,
    // and the ID stays 0.
    for (int i = 0; i < 300 && tor_pid == 0; ++i) {
      std::ifstream f(dir + "/torpid");
      if (!(f >> tor_pid)) tor_pid = 0;
      if (tor_pid == 0) std::this_thread::sleep_for(50ms);
    }
    ASSERT_NE(tor_pid, 0) << logOf(dir);
    // Makes sure tor is alive before its owner is killed; otherwise an earlier crash would pass
    // for a working tie.
    EXPECT_FALSE(gone(tor_pid));

    (*owner)->Kill();
    auto deadline = std::chrono::steady_clock::now() + c.limit;
    while (!gone(tor_pid) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
    }
    // Taken once, so that a tor left over can be killed before the failure is reported and its
    // folder removed.
    bool ended = gone(tor_pid);
    if (!ended) ::kill(tor_pid, SIGKILL);
    EXPECT_TRUE(ended) << "tor outlived its owner";
    std::filesystem::remove_all(dir);
  }
}

}  // namespace
}  // namespace ekv::tor
