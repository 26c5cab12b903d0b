// Test seam over the real file system: fails a chosen call, and replays a
// power cut by undoing every change that no flush covered: file contents
// since the file's last Flush, names since their folder's last SyncDir.
// Tests only.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "localfs/fs.hpp"

namespace ekv::localfs::testing {

inline const base::Sentinel ErrInjected{"injected failure"};

// One call as the file system saw it, failed or not.
struct Op {
  enum Kind {
    // Changes, numbered for FailAt.
    kWrite,
    kTruncate,
    kFlush,
    kCreate,
    kChmod,
    kMkdir,
    kRename,
    kLink,
    kRemove,
    kTimes,
    kSyncDir,
    // Looks and closes, seen by the hook only.
    kOpen,
    kRead,
    kClose,
    kStat,
  } kind;
  int64_t offset = 0;  // writes, reads and truncates
  int64_t length = 0;  // writes and reads
  Path path;           // the file or folder; for renames and links the source
  Path to;             // renames and links
  bool failed = false;
  bool Changes() const { return kind <= kSyncDir; }
};

// One change that no flush has covered yet.
struct Pending {
  enum Kind { kWrite, kTruncate, kCreate, kMkdir, kRename, kLink, kRemove } kind;
  int64_t offset = 0;  // write offset, or the new size of a truncate
  int64_t length = 0;
  int64_t old_size = 0;
  base::Bytes old_bytes;             // what a write or truncate overwrote or cut away,
                                     // the content a rename replaced or a removal took
  Path path;                         // the entry created, replaced or removed; for a
                                     // rename the new name
  Path from;                         // renames: the old name
  bool had_old = false;              // renames: something was replaced
  std::shared_ptr<RandomFile> file;  // contents: a handle of the file to undo through
  uint64_t device = 0, inode = 0;
};

class FaultFs final : public FileSystem {
 public:
  explicit FaultFs(std::shared_ptr<FileSystem> real = OsFileSystem()) : real_(std::move(real)) {}

  // Changing calls (Op::Changes) are numbered from 1. Call n fails; with
  // crash, every later one fails too, as if the process had died there.
  void FailAt(int n, bool crash) {
    std::lock_guard l(mu_);
    fail_at_ = n;
    crash_ = crash;
  }
  // Makes the failing file write store half of its bytes and report that.
  void ShortWrites(bool on) {
    std::lock_guard l(mu_);
    short_ = on;
  }
  int Calls() const {
    std::lock_guard l(mu_);
    return calls_;
  }
  bool Fired() const {
    std::lock_guard l(mu_);
    return fired_;
  }
  std::optional<VolumeSpace> volume;   // overrides the real volume when set
  std::function<void()> before_write;  // runs before every file write
  // Runs before every call; a non-zero return fails it with that errno. Tests
  // set it while a running node's tasks make calls, so it is replaced and
  // read under a lock of its own.
  class Hook {
   public:
    using Fn = std::function<int(const Op&)>;
    Hook& operator=(Fn f) {
      std::lock_guard l(mu_);
      fn_ = std::move(f);
      return *this;
    }
    Fn get() const {
      std::lock_guard l(mu_);
      return fn_;
    }

   private:
    mutable std::mutex mu_;
    Fn fn_;
  };
  Hook hook;

  // Undoes pending changes, newest first, except those keep() accepts. Call
  // it once the writers are closed.
  void PowerCut(const std::function<bool(size_t index, const Pending&)>& keep = nullptr) {
    std::lock_guard l(mu_);
    for (size_t i = pending_.size(); i-- > 0;) {
      const Pending& p = pending_[i];
      if (keep && keep(i, p)) continue;
      undo(p);
    }
    pending_.clear();
  }
  std::vector<Pending> PendingChanges() const {
    std::lock_guard l(mu_);
    return pending_;
  }
  std::vector<Op> Ops() const {
    std::lock_guard l(mu_);
    return ops_;
  }
  // Descriptors it holds itself: one per file it saw changed, kept to undo
  // through until it is destroyed.
  size_t HeldFiles() const {
    std::lock_guard l(mu_);
    return undo_files_.size();
  }

  base::Result<std::unique_ptr<RandomFile>> Create(const Path& path) override {
    EKV_CHECK(enter({.kind = Op::kCreate, .path = path}));
    auto f = EKV_TRY(real_->Create(path));
    Pending p{.kind = Pending::kCreate, .path = path};
    record(std::move(p));
    return wrap(path, std::move(f));
  }
  base::Result<std::unique_ptr<RandomFile>> Open(const Path& path, Access access) override {
    EKV_CHECK(enter({.kind = Op::kOpen, .path = path}));
    auto f = EKV_TRY(real_->Open(path, access));
    return wrap(path, std::move(f));
  }
  base::Result<FileInfo> Lstat(const Path& path) override {
    EKV_CHECK(enter({.kind = Op::kStat, .path = path}));
    return real_->Lstat(path);
  }
  base::Result<FileInfo> Stat(const Path& path) override {
    EKV_CHECK(enter({.kind = Op::kStat, .path = path}));
    return real_->Stat(path);
  }
  base::Result<VolumeSpace> Volume(const Path& path) override {
    {
      std::lock_guard l(mu_);
      if (volume) return *volume;
    }
    return real_->Volume(path);
  }
  base::Status Mkdir(const Path& dir) override {
    EKV_CHECK(enter({.kind = Op::kMkdir, .path = dir}));
    EKV_CHECK(real_->Mkdir(dir));
    record({.kind = Pending::kMkdir, .path = dir});
    return base::Ok();
  }
  base::Status Chmod(const Path& path, unsigned mode) override {
    EKV_CHECK(enter({.kind = Op::kChmod, .path = path}));
    return real_->Chmod(path, mode);
  }
  base::Status Rename(const Path& from, const Path& to) override {
    EKV_CHECK(enter({.kind = Op::kRename, .path = from, .to = to}));
    Pending p{.kind = Pending::kRename, .path = to, .from = from};
    p.had_old = saveContent(to, p.old_bytes);
    EKV_CHECK(real_->Rename(from, to));
    record(std::move(p));
    return base::Ok();
  }
  base::Status Link(const Path& from, const Path& to) override {
    EKV_CHECK(enter({.kind = Op::kLink, .path = from, .to = to}));
    EKV_CHECK(real_->Link(from, to));
    record({.kind = Pending::kLink, .path = to});
    return base::Ok();
  }
  base::Status Remove(const Path& path) override {
    EKV_CHECK(enter({.kind = Op::kRemove, .path = path}));
    Pending p{.kind = Pending::kRemove, .path = path};
    // A name of a file with other names loses nothing; a power cut that
    // brings it back is left out of the model.
    auto info = real_->Lstat(path);
    const bool had = info && info->links == 1 && saveContent(path, p.old_bytes);
    EKV_CHECK(real_->Remove(path));
    if (had) record(std::move(p));
    return base::Ok();
  }
  // A lost time change only makes a file look older; a power cut keeps it.
  base::Status SetModified(const Path& path, std::chrono::system_clock::time_point when) override {
    EKV_CHECK(enter({.kind = Op::kTimes, .path = path}));
    return real_->SetModified(path, when);
  }
  base::Status SyncDir(const Path& dir) override {
    EKV_CHECK(enter({.kind = Op::kSyncDir, .path = dir}));
    EKV_CHECK(real_->SyncDir(dir));
    const Path d = Folder(dir);
    std::lock_guard l(mu_);
    std::erase_if(pending_, [&](const Pending& p) {
      return p.kind != Pending::kWrite && p.kind != Pending::kTruncate && Parent(p.path) == d;
    });
    return base::Ok();
  }

  // The folder a path names, spelled one way.
  static Path Folder(const Path& dir) {
    Path d = dir.lexically_normal();
    if (d.has_relative_path() && d.filename().empty()) d = d.parent_path();
    return d.empty() ? Path(".") : d;
  }
  static Path Parent(const Path& p) { return Folder(p.lexically_normal().parent_path()); }

 private:
  class File final : public RandomFile {
   public:
    File(FaultFs& fs, Path path, std::unique_ptr<RandomFile> real)
        : fs_(fs), path_(std::move(path)), real_(std::move(real)) {}
    base::Result<size_t> ReadAt(int64_t offset, base::MutableByteView out) override {
      EKV_CHECK(fs_.enter({.kind = Op::kRead,
                           .offset = offset,
                           .length = static_cast<int64_t>(out.size()),
                           .path = path_}));
      return real_->ReadAt(offset, out);
    }
    base::Result<size_t> WriteAt(int64_t offset, base::ByteView data) override {
      if (fs_.before_write) fs_.before_write();
      bool shorten = false;
      EKV_CHECK(fs_.enter({.kind = Op::kWrite,
                           .offset = offset,
                           .length = static_cast<int64_t>(data.size()),
                           .path = path_},
                          &shorten));
      if (shorten) data = data.first(data.size() / 2);
      Pending p{
          .kind = Pending::kWrite, .offset = offset, .length = static_cast<int64_t>(data.size())};
      EKV_CHECK(fs_.prepare(p, path_, *real_));
      if (offset < p.old_size) {
        p.old_bytes.resize(static_cast<size_t>(std::min(p.length, p.old_size - offset)));
        EKV_TRY(real_->ReadAt(offset, p.old_bytes));
      }
      size_t n = EKV_TRY(real_->WriteAt(offset, data));
      fs_.record(std::move(p));
      return n;
    }
    base::Status Truncate(int64_t size) override {
      EKV_CHECK(fs_.enter({.kind = Op::kTruncate, .offset = size, .path = path_}));
      Pending p{.kind = Pending::kTruncate, .offset = size};
      EKV_CHECK(fs_.prepare(p, path_, *real_));
      if (size < p.old_size) {
        p.old_bytes.resize(static_cast<size_t>(p.old_size - size));
        EKV_TRY(real_->ReadAt(size, p.old_bytes));
      }
      EKV_CHECK(real_->Truncate(size));
      fs_.record(std::move(p));
      return base::Ok();
    }
    base::Status Flush() override {
      EKV_CHECK(fs_.enter({.kind = Op::kFlush, .path = path_}));
      EKV_CHECK(real_->Flush());
      FileInfo info = EKV_TRY(real_->Stat());
      std::lock_guard l(fs_.mu_);
      std::erase_if(fs_.pending_, [&](const Pending& p) {
        return (p.kind == Pending::kWrite || p.kind == Pending::kTruncate) &&
               p.device == info.device && p.inode == info.inode;
      });
      return base::Ok();
    }
    base::Result<FileInfo> Stat() override { return real_->Stat(); }
    base::Status Chmod(unsigned mode) override {
      EKV_CHECK(fs_.enter({.kind = Op::kChmod, .path = path_}));
      return real_->Chmod(mode);
    }
    base::Status Lock() override { return real_->Lock(); }
    base::Status Close() override {
      base::Status injected = fs_.enter({.kind = Op::kClose, .path = path_});
      base::Status closed = real_->Close();  // released whatever is reported
      return injected ? closed : injected;
    }

   private:
    FaultFs& fs_;
    Path path_;
    std::unique_ptr<RandomFile> real_;
  };

  std::unique_ptr<RandomFile> wrap(const Path& path, std::unique_ptr<RandomFile> f) {
    return std::make_unique<File>(*this, path, std::move(f));
  }

  // Counts and hooks one call; a failure when it must fail.
  base::Status enter(Op op, bool* shorten = nullptr) {
    std::function<int(const Op&)> h;
    {
      std::lock_guard l(mu_);
      if (op.Changes()) {
        ++calls_;
        const bool fail = fail_at_ > 0 && (calls_ == fail_at_ || (crash_ && calls_ > fail_at_));
        if (fail) {
          fired_ = true;
          op.failed = true;
          ops_.push_back(op);
          if (shorten && short_ && calls_ == fail_at_ && op.kind == Op::kWrite) {
            *shorten = true;
            return base::Ok();
          }
          return base::Fail(ErrInjected);
        }
      }
      h = hook.get();
    }
    if (h) {
      if (int err = h(op)) {
        op.failed = true;
        std::lock_guard l(mu_);
        ops_.push_back(op);
        std::string text = opName(op.kind) + " " + op.path.string();
        if (!op.to.empty()) {
          text += ' ';
          text += op.to.string();
        }
        return base::Fail(base::Error::FromErrno(err, text));
      }
    }
    std::lock_guard l(mu_);
    ops_.push_back(op);
    return base::Ok();
  }

  static std::string opName(Op::Kind k) {
    static const char* const names[] = {"write", "truncate", "sync", "open",   "chmod",
                                        "mkdir", "rename",   "link", "remove", "utimes",
                                        "sync",  "open",     "read", "close",  "stat"};
    return names[k];
  }

  // Fills in the size before the change and a handle to undo it through. The
  // handle is a separate open of the file, so the writer's lock and close
  // stay its own.
  base::Status prepare(Pending& p, const Path& path, RandomFile& real) {
    const FileInfo info = EKV_TRY(real.Stat());
    p.old_size = info.size;
    p.device = info.device;
    p.inode = info.inode;
    p.path = path;
    std::lock_guard l(mu_);
    auto& slot = undo_files_[{info.device, info.inode}];
    if (!slot) slot = EKV_TRY(real_->Open(path, Access::kReadWrite));
    p.file = slot;
    return base::Ok();
  }

  // The content of a regular file at path, if there is one.
  bool saveContent(const Path& path, base::Bytes& out) {
    auto info = real_->Lstat(path);
    if (!info || !info->regular) return false;
    auto f = real_->Open(path, Access::kRead);
    if (!f) return false;
    out.resize(static_cast<size_t>(info->size));
    auto n = (*f)->ReadAt(0, out);
    if (!n) return false;
    out.resize(*n);
    return true;
  }

  void putContent(const Path& path, const base::Bytes& content) {
    (void)real_->Remove(path);
    auto f = real_->Create(path);
    if (!f || !(*f)->WriteAt(0, content)) std::abort();
  }

  void undo(const Pending& p) {
    std::error_code ec;
    switch (p.kind) {
      case Pending::kWrite:
        if (!p.old_bytes.empty() && !p.file->WriteAt(p.offset, p.old_bytes)) std::abort();
        if (p.offset + p.length > p.old_size && !p.file->Truncate(p.old_size)) std::abort();
        break;
      case Pending::kTruncate:
        if (!p.file->Truncate(p.old_size)) std::abort();
        if (!p.old_bytes.empty() && !p.file->WriteAt(p.offset, p.old_bytes)) std::abort();
        break;
      case Pending::kCreate:
      case Pending::kLink:
        (void)real_->Remove(p.path);
        break;
      case Pending::kMkdir:
        std::filesystem::remove_all(p.path, ec);
        break;
      case Pending::kRename:
        if (!real_->Rename(p.path, p.from)) std::abort();
        if (p.had_old) putContent(p.path, p.old_bytes);
        break;
      case Pending::kRemove:
        putContent(p.path, p.old_bytes);
        break;
    }
  }

  void record(Pending p) {
    std::lock_guard l(mu_);
    pending_.push_back(std::move(p));
  }

  std::shared_ptr<FileSystem> real_;
  mutable std::mutex mu_;
  int calls_ = 0;
  int fail_at_ = 0;
  bool crash_ = false;
  bool short_ = false;
  bool fired_ = false;
  std::vector<Pending> pending_;
  std::vector<Op> ops_;
  std::map<std::pair<uint64_t, uint64_t>, std::shared_ptr<RandomFile>> undo_files_;
};

// A private directory removed with everything in it.
class TempDir {
 public:
  explicit TempDir(std::string_view stem = "ekv-fs") {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / (std::string(stem) + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string Path(std::string_view name) const { return path_ + "/" + std::string(name); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Runs work in a child process and kills it with SIGKILL after a random
// delay of up to max_delay. The child reports each durable step with ack(n);
// the result holds what it acknowledged before it died, and whether it ended
// on its own first.
struct Killed {
  std::vector<uint64_t> acked;
  bool finished = false;
  int exit_code = 0;  // when finished; work ends with _exit(code) to fail
};
inline Killed RunAndKill(const std::function<void(const std::function<void(uint64_t)>& ack)>& work,
                         std::chrono::microseconds max_delay, std::mt19937_64& rng) {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  const pid_t pid = ::fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    ::close(fds[0]);
    work([&](uint64_t n) {
      if (::write(fds[1], &n, sizeof n) != sizeof n) ::_exit(3);
    });
    ::_exit(0);
  }
  ::close(fds[1]);
  std::uniform_int_distribution<int64_t> delay(0, max_delay.count());
  std::this_thread::sleep_for(std::chrono::microseconds(delay(rng)));
  ::kill(pid, SIGKILL);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) std::abort();
  Killed out;
  out.finished = WIFEXITED(status);
  if (out.finished) out.exit_code = WEXITSTATUS(status);
  uint64_t n;
  while (::read(fds[0], &n, sizeof n) == sizeof n) out.acked.push_back(n);
  ::close(fds[0]);
  return out;
}

}  // namespace ekv::localfs::testing
