#include "localfs/localfs.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "localfs/fault.hpp"

namespace ekv::localfs {
namespace {

namespace fs = std::filesystem;

class LocalFs : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "localfs-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root_, ec);
  }

  static void Put(const fs::path& p, std::string_view content) {
    std::ofstream(p, std::ios::binary) << content;
  }
  static std::string Get(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static unsigned Mode(const fs::path& p) {
    struct stat st;
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  // Names of leftover temporary files in dir.
  static std::vector<std::string> Temps(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
      std::string name = e.path().filename().string();
      if (name.rfind(".pieceloft-write-", 0) == 0) out.push_back(name);
    }
    return out;
  }

  fs::path root_;
};

Bytes B(std::string_view s) { return base::ToBytes(s); }

TEST_F(LocalFs, PrivateDirCreatesAdoptsAndRefuses) {
  fs::path nested = root_ / "a" / "b" / "c";
  ASSERT_TRUE(PrivateDir(nested));
  for (const fs::path& p : {root_ / "a", root_ / "a" / "b", nested}) EXPECT_EQ(Mode(p), 0700u) << p;

  fs::path loose = root_ / "loose";
  ASSERT_EQ(::mkdir(loose.c_str(), 0755), 0);
  ASSERT_TRUE(PrivateDir(loose));
  EXPECT_EQ(Mode(loose), 0700u);
  ASSERT_TRUE(PrivateDir(loose / ""));  // a trailing separator names the same directory

  fs::create_directory_symlink(loose, root_ / "link");
  ASSERT_EQ(::chmod(loose.c_str(), 0755), 0);
  // A trailing separator makes the system follow the link; it must not.
  for (const std::string& p : {(root_ / "link").string(), (root_ / "link").string() + "/",
                               (root_ / "link").string() + "//"}) {
    auto linked = PrivateDir(p);
    ASSERT_FALSE(linked) << p;
    EXPECT_TRUE(linked.error().Is(ErrNotRealDir)) << p;
    EXPECT_EQ(linked.error().Message(), "state directory must be a real directory");
  }
  EXPECT_EQ(Mode(loose), 0755u);  // the link's target is left alone

  Put(root_ / "file", "x");
  auto file = PrivateDir(root_ / "file");
  ASSERT_FALSE(file);
  EXPECT_TRUE(file.error().Is(std::errc::not_a_directory)) << file.error().Message();
  EXPECT_FALSE(PrivateDir(root_ / "file" / "below"));
}

TEST_F(LocalFs, ReadBoundsAndKinds) {
  Put(root_ / "ten", "0123456789");
  Put(root_ / "empty", "");
  fs::create_symlink(root_ / "ten", root_ / "link");
  ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
  fs::create_directory(root_ / "dir");

  struct Case {
    const char* name;
    int64_t limit;
    const char* want;  // content, or the failure's text
    bool ok;
  } cases[] = {
      {"ten", 10, "0123456789", true},
      {"ten", 1 << 20, "0123456789", true},
      {"ten", INT64_MAX, "0123456789", true},
      {"ten", 9, "invalid or oversized local state file", false},
      {"empty", 0, "", true},
      {"ten", -1, "invalid or oversized local state file", false},
      {"link", 100, "invalid or oversized local state file", false},
      {"fifo", 100, "invalid or oversized local state file", false},
      {"dir", 100, "invalid or oversized local state file", false},
  };
  for (const auto& c : cases) {
    auto r = Read(root_ / c.name, c.limit);
    ASSERT_EQ(r.has_value(), c.ok) << c.name << " " << c.limit;
    if (c.ok) {
      EXPECT_EQ(base::AsText(*r), c.want) << c.name;
    } else {
      EXPECT_TRUE(r.error().Is(ErrInvalidStateFile)) << c.name;
      EXPECT_EQ(r.error().Message(), c.want);
    }
  }

  auto missing = Read(root_ / "missing", 10);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotExist()) << missing.error().Message();
}

TEST_F(LocalFs, ReadNoticesChangesAfterTheCheck) {
  fs::path p = root_ / "state";
  Put(p, "small");
  {
    // The file grows past the limit between the size check and the read.
    fault::ScopedHook hook([&](std::string_view step, const fs::path&) {
      if (step == "read:opened") std::ofstream(p, std::ios::app) << "-and-now-much-larger";
      return 0;
    });
    auto r = Read(p, 10);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrExceedsLimit));
    EXPECT_EQ(r.error().Message(), "local state exceeds limit");
  }
  {
    // Another file is moved into place between the check and the open.
    Put(p, "small");
    Put(root_ / "other", "other");
    fault::ScopedHook hook([&](std::string_view step, const fs::path&) {
      if (step == "read:checked") fs::rename(root_ / "other", p);
      return 0;
    });
    auto r = Read(p, 10);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrChangedWhileOpening));
    EXPECT_EQ(r.error().Message(), "local state changed while opening");
  }
  {
    // A link swapped in after the check is not followed.
    Put(p, "small");
    Put(root_ / "target", "secret");
    fault::ScopedHook hook([&](std::string_view step, const fs::path&) {
      if (step == "read:checked") {
        fs::remove(p);
        fs::create_symlink(root_ / "target", p);
      }
      return 0;
    });
    auto r = Read(p, 10);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(std::errc::too_many_symbolic_link_levels)) << r.error().Message();
  }
}

TEST_F(LocalFs, NewDirectoriesAreFlushedIntoTheirParents) {
  // Without the parent's flush a power cut can drop a whole new directory
  // together with the state file that was flushed inside it.
  std::vector<fs::path> synced;
  {
    fault::ScopedHook hook([&](std::string_view step, const fs::path& f) {
      if (step == "dir:sync") synced.push_back(f);
      return 0;
    });
    ASSERT_TRUE(AtomicWrite(root_ / "a" / "b" / "state", base::AsBytes("x")));
  }
  std::vector<fs::path> want{root_, root_ / "a", root_ / "a" / "b"};
  EXPECT_EQ(synced, want);
}

TEST_F(LocalFs, AtomicWriteCreatesAndReplaces) {
  fs::path p = root_ / "x" / "y" / "state.json";
  ASSERT_TRUE(AtomicWrite(p, B("first")));
  EXPECT_EQ(Get(p), "first");
  EXPECT_EQ(Mode(p), 0600u);
  EXPECT_EQ(Mode(root_ / "x"), 0700u);
  EXPECT_EQ(Mode(root_ / "x" / "y"), 0700u);

  // Replacing an existing loose file leaves an owner-only one.
  ASSERT_EQ(::chmod(p.c_str(), 0644), 0);
  fs::path temp_seen;
  {
    fault::ScopedHook hook([&](std::string_view step, const fs::path& f) {
      if (step == "atomic:sync") {
        temp_seen = f;
        EXPECT_EQ(Mode(f), 0600u);
      }
      return 0;
    });
    ASSERT_TRUE(AtomicWrite(p, B("second")));
  }
  EXPECT_EQ(Get(p), "second");
  EXPECT_EQ(Mode(p), 0600u);
  EXPECT_EQ(temp_seen.parent_path(), p.parent_path());
  std::string name = temp_seen.filename().string();
  ASSERT_GT(name.size(), 17u);
  EXPECT_EQ(name.substr(0, 17), ".pieceloft-write-");
  EXPECT_EQ(name.find_first_not_of("0123456789", 17), std::string::npos) << name;

  ASSERT_TRUE(AtomicWrite(p, {}));
  EXPECT_EQ(Get(p), "");
  EXPECT_TRUE(Temps(p.parent_path()).empty());

  // A bare name lands in the working directory.
  fs::path cwd = fs::current_path();
  fs::current_path(root_);
  auto bare = AtomicWrite("bare", B("b"));
  fs::current_path(cwd);
  ASSERT_TRUE(bare) << bare.error().Message();
  EXPECT_EQ(Get(root_ / "bare"), "b");
}

TEST_F(LocalFs, AtomicWriteRefusesNonRegularTargetsAndLinkedParents) {
  fs::create_directory(root_ / "dir");
  Put(root_ / "dir" / "inside", "keep");
  Put(root_ / "target", "keep");
  fs::create_symlink(root_ / "target", root_ / "link");
  ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
  for (const char* name : {"dir", "link", "fifo"}) {
    auto r = AtomicWrite(root_ / name, B("new"));
    ASSERT_FALSE(r) << name;
    EXPECT_TRUE(r.error().Is(ErrNonRegularTarget)) << name;
    EXPECT_EQ(r.error().Message(), "refusing to replace a non-regular state file");
  }
  EXPECT_EQ(Get(root_ / "dir" / "inside"), "keep");
  EXPECT_EQ(Get(root_ / "target"), "keep");
  EXPECT_TRUE(fs::is_symlink(root_ / "link"));

  fs::create_directory(root_ / "real");
  fs::create_directory_symlink(root_ / "real", root_ / "linked");
  auto r = AtomicWrite(root_ / "linked" / "state", B("new"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrNotRealDir));
  EXPECT_FALSE(fs::exists(root_ / "real" / "state"));
  EXPECT_TRUE(Temps(root_ / "real").empty());
}

TEST_F(LocalFs, AtomicWriteFailureKeepsOldContentAndLeavesNoTemp) {
  fs::path p = root_ / "state";
  ASSERT_TRUE(AtomicWrite(p, B("old content")));
  for (const char* failing : {"atomic:created", "atomic:chmod", "atomic:write", "atomic:sync",
                              "atomic:close", "atomic:rename"}) {
    fault::ScopedHook hook(
        [&](std::string_view step, const fs::path&) { return step == failing ? EIO : 0; });
    auto r = AtomicWrite(p, B("new content that must never appear"));
    ASSERT_FALSE(r) << failing;
    EXPECT_TRUE(r.error().Is(std::errc::io_error)) << failing;
    EXPECT_EQ(Get(p), "old content") << failing;
    EXPECT_TRUE(Temps(root_).empty()) << failing;
    if (std::string_view(failing) == "atomic:rename") {
      EXPECT_EQ(r.error().Message().rfind("replace state: rename ", 0), 0u) << r.error().Message();
    }
  }
}

// A real write failure: the process file-size limit makes write(2) fail.
TEST_F(LocalFs, WritesFailingForRealLeaveNothingBehind) {
  fs::path state = root_ / "state";
  ASSERT_TRUE(AtomicWrite(state, B("old")));
  struct rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  Bytes big(8192, 'z');
  auto atomic = AtomicWrite(state, big);
  auto fresh = WriteNew(root_ / "fresh", big);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(atomic);
  EXPECT_TRUE(atomic.error().Is(std::errc::file_too_large)) << atomic.error().Message();
  EXPECT_EQ(Get(state), "old");
  ASSERT_FALSE(fresh);
  EXPECT_TRUE(fresh.error().Is(std::errc::file_too_large)) << fresh.error().Message();
  EXPECT_FALSE(fs::exists(root_ / "fresh"));
  EXPECT_TRUE(Temps(root_).empty());
}

TEST_F(LocalFs, WriteNewCreatesOnlyOnce) {
  fs::path p = root_ / "genesis";
  ASSERT_TRUE(WriteNew(p, B("first")));
  EXPECT_EQ(Get(p), "first");
  EXPECT_EQ(Mode(p), 0600u);

  fs::create_symlink(root_ / "nowhere", root_ / "dangling");
  for (const fs::path& taken : {p, root_ / "dangling"}) {
    auto r = WriteNew(taken, B("second"));
    ASSERT_FALSE(r) << taken;
    EXPECT_TRUE(r.error().IsExist()) << r.error().Message();
  }
  EXPECT_EQ(Get(p), "first");
  EXPECT_FALSE(fs::exists(root_ / "nowhere"));

  for (const char* failing : {"new:write", "new:sync", "new:close"}) {
    fault::ScopedHook hook(
        [&](std::string_view step, const fs::path&) { return step == failing ? ENOSPC : 0; });
    auto r = WriteNew(root_ / "partial", B("data"));
    ASSERT_FALSE(r) << failing;
    EXPECT_TRUE(r.error().Is(std::errc::no_space_on_device)) << failing;
    EXPECT_FALSE(fs::exists(root_ / "partial")) << failing;
  }
  auto missing_dir = WriteNew(root_ / "no" / "such", B("x"));
  ASSERT_FALSE(missing_dir);
  EXPECT_TRUE(missing_dir.error().IsNotExist());
}

// Runs LockFile on a fresh handle in a child process; true if it was refused
// at once as held elsewhere.
bool RefusedInChild(const fs::path& p) {
  pid_t pid = ::fork();
  if (pid == 0) {
    auto f = File::OpenLockFile(p);
    if (!f) ::_exit(2);
    auto r = LockFile(*f);
    ::_exit(r ? 0 : (r.error().Is(std::errc::resource_unavailable_try_again) ? 1 : 3));
  }
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  int code = WEXITSTATUS(status);
  EXPECT_TRUE(code == 0 || code == 1) << "child exit " << code;
  return code == 1;
}

TEST_F(LocalFs, LockFileIsPerHandle) {
  fs::path p = root_ / "server.lock";
  auto first = File::OpenLockFile(p);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(Mode(p), 0600u);
  ASSERT_TRUE(LockFile(*first));

  auto second = File::OpenLockFile(p);
  ASSERT_TRUE(second);
  auto refused = LockFile(*second);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(std::errc::resource_unavailable_try_again))
      << refused.error().Message();
  EXPECT_TRUE(RefusedInChild(p));

  ASSERT_TRUE(first->Close());
  EXPECT_FALSE(RefusedInChild(p));  // the child takes it and releases it on exit
  ASSERT_TRUE(LockFile(*second));
  EXPECT_TRUE(RefusedInChild(p));

  // Lock files are never opened through a link.
  fs::create_symlink(p, root_ / "lock-link");
  EXPECT_FALSE(File::OpenLockFile(root_ / "lock-link"));
}

}  // namespace
}  // namespace ekv::localfs
