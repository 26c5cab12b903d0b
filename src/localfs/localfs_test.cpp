#include "localfs/localfs.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "localfs/fault_fs.hpp"

namespace ekv::localfs {
namespace {

namespace fs = std::filesystem;
using testing::FaultFs;
using testing::Op;
using testing::Pending;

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
  // So must "." components, which the system resolves inside the link.
  const std::string link = (root_ / "link").string();
  for (const std::string& p :
       {link, link + "/", link + "//", link + "/.", link + "/./", link + "/./.", link + "/.//"}) {
    auto linked = PrivateDir(p);
    ASSERT_FALSE(linked) << p;
    EXPECT_TRUE(linked.error().Is(ErrNotRealDir)) << p;
    EXPECT_EQ(linked.error().Message(), "state directory must be a real directory");
  }
  EXPECT_EQ(Mode(loose), 0755u);  // the link's target is left alone

  // A final ".." names another directory than the one the check saw.
  for (const fs::path& p : {root_ / "link" / "..", loose / "..", loose / ".." / "."}) {
    auto up = PrivateDir(p);
    ASSERT_FALSE(up) << p;
    EXPECT_TRUE(up.error().Is(ErrNotRealDir)) << p;
  }
  EXPECT_TRUE(PrivateDir(root_ / "a" / ".." / "loose" / "."));
  EXPECT_EQ(Mode(loose), 0700u);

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
    FaultFs ffs;
    ffs.hook = [&](const Op& op) {
      if (op.kind == Op::kRead && op.offset == 0) {
        std::ofstream(p, std::ios::app) << "-and-now-much-larger";
      }
      return 0;
    };
    auto r = Read(p, 10, ffs);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrExceedsLimit));
    EXPECT_EQ(r.error().Message(), "local state exceeds limit");
  }
  {
    // Another file is moved into place between the check and the open.
    Put(p, "small");
    Put(root_ / "other", "other");
    FaultFs ffs;
    ffs.hook = [&](const Op& op) {
      if (op.kind == Op::kOpen) fs::rename(root_ / "other", p);
      return 0;
    };
    auto r = Read(p, 10, ffs);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrChangedWhileOpening));
    EXPECT_EQ(r.error().Message(), "local state changed while opening");
  }
  {
    // A link swapped in after the check is not followed.
    Put(p, "small");
    Put(root_ / "target", "secret");
    FaultFs ffs;
    ffs.hook = [&](const Op& op) {
      if (op.kind == Op::kOpen) {
        fs::remove(p);
        fs::create_symlink(root_ / "target", p);
      }
      return 0;
    };
    auto r = Read(p, 10, ffs);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(std::errc::too_many_symbolic_link_levels)) << r.error().Message();
  }
}

// Without the parent's flush a power cut can drop a whole new directory
// together with the state file that was flushed inside it. A directory that
// another writer made at the same moment may not be flushed yet either; one
// that was already there costs no flush beyond the file's own.
TEST_F(LocalFs, NewDirectoriesAreFlushedIntoTheirParents) {
  const struct Case {
    const char* name;
    fs::path existing;  // made beforehand
    fs::path raced;     // made by another writer between this one's look and its mkdir
    std::vector<fs::path> synced;
  } cases[] = {
      {"all new", {}, {}, {".", "a", "a/b"}},
      {"all there", "a/b", {}, {"a/b"}},
      {"the last level made by another writer", {}, "a/b", {".", "a", "a/b"}},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path top = root_ / base::Sprintf("run%d", ++run);
    ASSERT_TRUE(fs::create_directories(top / c.existing));
    std::vector<fs::path> synced;
    bool raced = false;
    FaultFs ffs;
    ffs.hook = [&](const Op& op) {
      if (op.kind == Op::kSyncDir) synced.push_back(op.path.lexically_relative(top));
      if (op.kind == Op::kMkdir && !raced && !c.raced.empty() && op.path == top / c.raced) {
        raced = true;
        EXPECT_TRUE(ffs.Mkdir(op.path));  // theirs, not yet flushed into its parent
      }
      return 0;
    };
    const fs::path target = top / "a" / "b" / "state";
    ASSERT_TRUE(AtomicWrite(target, base::AsBytes("x"), ffs));
    EXPECT_EQ(synced, c.synced);
    ffs.PowerCut();
    EXPECT_EQ(Get(target), "x") << "an acknowledged write was lost";
  }
}

// A folder flush that fails leaves the new name open to a power cut, so the
// writer must not report success; a failed create-only write leaves no name,
// and a new folder whose parent cannot be flushed is not reported made.
TEST_F(LocalFs, AFailedFolderFlushFailsTheWrite) {
  FaultFs ffs;
  ffs.hook = [&](const Op& op) { return op.kind == Op::kSyncDir ? EIO : 0; };
  ASSERT_TRUE(fs::create_directory(root_ / "d"));
  auto st = AtomicWrite(root_ / "d" / "state", B("new"), ffs);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(std::errc::io_error)) << st.error().Message();

  st = WriteNew(root_ / "d" / "once", B("x"), ffs);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(std::errc::io_error)) << st.error().Message();
  EXPECT_FALSE(fs::exists(root_ / "d" / "once"));
  EXPECT_TRUE(WriteNew(root_ / "d" / "once", B("x")));  // free to try again

  EXPECT_FALSE(PrivateDir(root_ / "e", ffs));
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
  std::vector<fs::path> temps_seen;
  FaultFs ffs;
  ffs.hook = [&](const Op& op) {
    if (op.kind == Op::kFlush) {
      temps_seen.push_back(op.path);
      EXPECT_EQ(Mode(op.path), 0600u);
    }
    return 0;
  };
  ASSERT_TRUE(AtomicWrite(p, B("second"), ffs));
  EXPECT_EQ(Get(p), "second");
  EXPECT_EQ(Mode(p), 0600u);
  ASSERT_TRUE(AtomicWrite(p, B("second"), ffs));
  ASSERT_TRUE(AtomicWrite(p.parent_path() / "other", B("x"), ffs));
  ASSERT_EQ(temps_seen.size(), 3u);
  // ".pieceloft-write-" and a tag of the target, beside the target.
  for (const fs::path& t : temps_seen) {
    EXPECT_EQ(t.parent_path(), p.parent_path());
    const std::string name = t.filename().string();
    ASSERT_EQ(name.size(), 17u + 16) << name;
    EXPECT_EQ(name.substr(0, 17), ".pieceloft-write-");
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 17), std::string::npos) << name;
  }
  EXPECT_EQ(temps_seen[0], temps_seen[1]);
  EXPECT_NE(temps_seen[0], temps_seen[2]);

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
  const std::string linked = (root_ / "linked").string();
  for (const std::string& p :
       {linked + "/state", linked + "/./state", linked + "/././state", linked + "//./state"}) {
    auto r = AtomicWrite(p, B("new"));
    ASSERT_FALSE(r) << p;
    EXPECT_TRUE(r.error().Is(ErrNotRealDir)) << p;
    EXPECT_FALSE(fs::exists(root_ / "real" / "state")) << p;
    EXPECT_TRUE(Temps(root_ / "real").empty()) << p;
  }
}

TEST_F(LocalFs, AtomicWriteFailureKeepsOldContentAndLeavesNoTemp) {
  fs::path p = root_ / "state";
  ASSERT_TRUE(AtomicWrite(p, B("old content")));
  for (const Op::Kind failing :
       {Op::kCreate, Op::kChmod, Op::kWrite, Op::kFlush, Op::kClose, Op::kRename}) {
    FaultFs ffs;
    ffs.hook = [&](const Op& op) { return op.kind == failing ? EIO : 0; };
    auto r = AtomicWrite(p, B("new content that must never appear"), ffs);
    ASSERT_FALSE(r) << failing;
    EXPECT_TRUE(r.error().Is(std::errc::io_error)) << failing;
    EXPECT_EQ(Get(p), "old content") << failing;
    EXPECT_TRUE(Temps(root_).empty()) << failing;
    if (failing == Op::kRename) {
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

  for (const Op::Kind failing : {Op::kCreate, Op::kWrite, Op::kFlush, Op::kClose, Op::kLink}) {
    FaultFs ffs;
    ffs.hook = [&](const Op& op) { return op.kind == failing ? ENOSPC : 0; };
    auto r = WriteNew(root_ / "partial", B("data"), ffs);
    ASSERT_FALSE(r) << failing;
    EXPECT_TRUE(r.error().Is(std::errc::no_space_on_device)) << failing;
    EXPECT_FALSE(fs::exists(root_ / "partial")) << failing;
    EXPECT_TRUE(Temps(root_).empty()) << failing;
  }
  auto missing_dir = WriteNew(root_ / "no" / "such", B("x"));
  ASSERT_FALSE(missing_dir);
  EXPECT_TRUE(missing_dir.error().IsNotExist());
}

TEST_F(LocalFs, AtomicWriteRemovesTheTempsItsTargetLeftBehind) {
  // A crash between the temporary file and the rename leaves the temporary
  // file behind; without a sweep every such crash leaves one more.
  auto crashAtRename = [](const fs::path& target) {
    FaultFs ffs;
    bool dead = false;
    ffs.hook = [&](const Op& op) {
      if (op.kind == Op::kRename) dead = true;
      return dead && op.Changes() ? EIO : 0;
    };
    EXPECT_FALSE(AtomicWrite(target, B("lost"), ffs));
  };
  const fs::path a = root_ / "a", b = root_ / "b";
  ASSERT_TRUE(AtomicWrite(a, B("a0")));
  for (int i = 0; i < 3; ++i) crashAtRename(a);
  crashAtRename(b);
  // Each write removes what the crashed one before it left.
  ASSERT_EQ(Temps(root_).size(), 2u);
  ASSERT_TRUE(AtomicWrite(a, B("a1")));
  EXPECT_EQ(Get(a), "a1");
  EXPECT_EQ(Temps(root_).size(), 1u) << "only b's own write may remove b's leftover";
  ASSERT_TRUE(AtomicWrite(b, B("b1")));
  EXPECT_TRUE(Temps(root_).empty());

  // A temporary file somebody holds is a write at work, never a leftover.
  fs::path own;
  FaultFs seen;
  seen.hook = [&](const Op& op) {
    if (op.kind == Op::kCreate) own = op.path;
    return 0;
  };
  ASSERT_TRUE(AtomicWrite(a, B("a2"), seen));
  Put(own, "a writer's half");
  auto held = File::OpenLockFile(own);
  ASSERT_TRUE(held && LockFile(*held));
  ASSERT_TRUE(AtomicWrite(a, B("a3")));
  EXPECT_EQ(Get(a), "a3");
  EXPECT_EQ(Get(own), "a writer's half");
  EXPECT_EQ(Temps(root_).size(), 1u);
}

// Content that names its version and fills size bytes, so a torn or mixed
// file is told from a whole one.
std::string Version(uint64_t v, size_t size) {
  std::string out = base::Sprintf("v=%llu\n", static_cast<unsigned long long>(v));
  out.reserve(size);
  for (uint64_t x = v * 0x9E3779B97F4A7C15ull + 1; out.size() < size;
       x = x * 6364136223846793005ull + 1) {
    out.push_back(static_cast<char>('a' + (x >> 59)));
  }
  return out;
}
// The version a whole file holds, or -1.
int64_t VersionOf(const std::string& content, size_t size) {
  if (!content.starts_with("v=")) return -1;
  const uint64_t v = std::strtoull(content.c_str() + 2, nullptr, 10);
  return content == Version(v, size) ? static_cast<int64_t>(v) : -1;
}

// A crash at every changing call, then a power cut that drops, keeps or keeps
// only the newest of what no flush covered: the target holds the old or the
// whole new content, and the new one whenever the write was acknowledged.
TEST_F(LocalFs, WritersSurviveAPowerCutAtEveryStep) {
  using Write = std::function<Status(const fs::path&, ByteView, FileSystem&)>;
  struct Writer {
    const char* name;
    bool replaces;
    Write write;
  } writers[] = {
      {"AtomicWrite", true,
       [](const fs::path& p, ByteView d, FileSystem& f) { return AtomicWrite(p, d, f); }},
      {"AtomicWrite into new folders", false,
       [](const fs::path& p, ByteView d, FileSystem& f) { return AtomicWrite(p, d, f); }},
      {"WriteNew", false,
       [](const fs::path& p, ByteView d, FileSystem& f) { return WriteNew(p, d, f); }},
  };
  enum Policy { kDropAll, kKeepAll, kKeepNewest };
  const std::string old_content = Version(1, 3000), new_content = Version(2, 9000);
  int run = 0;
  for (const Writer& w : writers) {
    for (Policy policy : {kDropAll, kKeepAll, kKeepNewest}) {
      for (int n = 1;; ++n) {
        SCOPED_TRACE(base::Sprintf("%s, policy %d, crash at %d", w.name, policy, n));
        const fs::path dir = root_ / base::Sprintf("run%d", ++run);
        ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
        const fs::path target = w.replaces ? dir / "state" : dir / "x" / "y" / "state";
        if (w.replaces) Put(target, old_content);
        FaultFs ffs;
        ffs.FailAt(n, true);
        const Status r = w.write(target, base::AsBytes(new_content), ffs);
        const bool crashed = ffs.Fired();
        const size_t pending = ffs.PendingChanges().size();
        ffs.PowerCut([&](size_t i, const Pending&) {
          return policy == kKeepAll || (policy == kKeepNewest && i + 1 == pending);
        });
        const bool there = fs::exists(target);
        const std::string got = there ? Get(target) : "";
        if (r && !crashed) {
          EXPECT_EQ(got, new_content) << "an acknowledged write was lost";
        } else if (w.replaces) {
          EXPECT_TRUE(got == old_content || got == new_content) << got.size();
        } else {
          EXPECT_TRUE(!there || got == new_content) << got.size();
        }
        if (!crashed) break;
      }
    }
  }
}

// Killed with SIGKILL at random moments: the target always holds one whole
// version, never one older than the last acknowledged, and the leftovers of
// killed writes do not pile up.
TEST_F(LocalFs, WritersSurviveSigkill) {
  std::mt19937_64 rng(20261218);
  constexpr size_t kSize = 256 * 1024;
  const fs::path target = root_ / "state";
  ASSERT_TRUE(AtomicWrite(target, base::AsBytes(Version(0, kSize))));
  int64_t floor = 0;
  size_t kills = 0;
  for (int trial = 0; trial < 40; ++trial) {
    const uint64_t first = static_cast<uint64_t>(floor) + 1;
    testing::Killed k = testing::RunAndKill(
        [&](const std::function<void(uint64_t)>& ack) {
          for (uint64_t v = first; v < first + 1000; ++v) {
            if (!AtomicWrite(target, base::AsBytes(Version(v, kSize)))) ::_exit(1);
            ack(v);
          }
        },
        std::chrono::microseconds(20000), rng);
    ASSERT_EQ(k.exit_code, 0);
    kills += k.finished ? 0 : 1;
    const int64_t v = VersionOf(Get(target), kSize);
    ASSERT_GE(v, 0) << "torn state file in trial " << trial;
    const int64_t acked = k.acked.empty() ? floor : static_cast<int64_t>(k.acked.back());
    EXPECT_GE(v, acked) << "acknowledged version lost in trial " << trial;
    EXPECT_LE(Temps(root_).size(), 1u) << "trial " << trial;
    floor = std::max(v, acked);
  }
  EXPECT_GT(kills, 30u);

  // WriteNew: every acknowledged file is whole, any other is whole or absent.
  const fs::path dir = root_ / "new";
  ASSERT_TRUE(PrivateDir(dir));
  uint64_t next = 0;
  for (int trial = 0; trial < 40; ++trial) {
    const uint64_t first = next;
    testing::Killed k = testing::RunAndKill(
        [&](const std::function<void(uint64_t)>& ack) {
          for (uint64_t v = first; v < first + 1000; ++v) {
            if (!WriteNew(dir / base::Sprintf("f%llu", static_cast<unsigned long long>(v)),
                          base::AsBytes(Version(v, kSize)))) {
              ::_exit(1);
            }
            ack(v);
          }
        },
        std::chrono::microseconds(20000), rng);
    ASSERT_EQ(k.exit_code, 0);
    for (uint64_t v : k.acked) {
      EXPECT_EQ(
          VersionOf(Get(dir / base::Sprintf("f%llu", static_cast<unsigned long long>(v))), kSize),
          static_cast<int64_t>(v));
    }
    next = first + k.acked.size();
    const fs::path maybe = dir / base::Sprintf("f%llu", static_cast<unsigned long long>(next));
    if (fs::exists(maybe)) {
      EXPECT_EQ(VersionOf(Get(maybe), kSize), static_cast<int64_t>(next)) << "partial file";
      ++next;
    }
  }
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

TEST_F(LocalFs, ModificationTimesAreSetAndReadWithoutFollowingLinks) {
  const fs::path file = root_ / "state";
  const fs::path link = root_ / "link";
  Put(file, "x");
  fs::create_symlink(file, link);
  const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)) +
                    std::chrono::microseconds(250);
  FaultFs ffs;
  ASSERT_TRUE(ffs.SetModified(file, when));
  EXPECT_EQ(ffs.Lstat(file)->modified, when);
  EXPECT_EQ(ffs.Stat(link)->modified, when);
  // The link's own time changes, never its target's.
  const auto other = when + std::chrono::hours(1);
  ASSERT_TRUE(ffs.SetModified(link, other));
  EXPECT_EQ(ffs.Ops().back().kind, Op::kTimes);
  EXPECT_EQ(ffs.Lstat(link)->modified, other);
  EXPECT_EQ(ffs.Lstat(file)->modified, when);
  // A change like any other: it can be failed.
  ffs.FailAt(ffs.Calls() + 1, false);
  EXPECT_FALSE(ffs.SetModified(file, other));
  EXPECT_EQ(ffs.Lstat(file)->modified, when);
  auto missing = ffs.SetModified(root_ / "missing", when);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotExist());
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
