#include "localfs/localfs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/crypto/crypto.hpp"
#include "platform/encoding/encoding.hpp"

namespace ekv::localfs {

using base::Error;
using base::Fail;
using base::Ok;

namespace {

const char kTempPrefix[] = ".pieceloft-write-";

// Platform failures read like "<op> <path>: <reason>" and keep their errno.
std::unexpected<Error> failAt(std::string_view op, const Path& path, int err = errno) {
  std::string text(op);
  text += ' ';
  text += path.string();
  return Fail(Error::FromErrno(err, text));
}

Path parentOf(const Path& path) {
  Path parent = path.parent_path();
  return parent.empty() ? Path(".") : parent;
}

// dir without "." and empty components: "link/." and "link/./" must meet the
// link check as "link". A final ".." would name a directory other than the one
// the check looked at, so it is refused.
Result<Path> plainDir(const Path& dir) {
  Path out;
  std::string last;
  for (const Path& part : dir) {
    const std::string name = part.string();
    if (name.empty() || name == ".") continue;
    out /= part;
    last = name;
  }
  if (last == "..") return Fail(ErrNotRealDir);
  if (out.empty()) return Path(".");
  return out;
}

// Flushes a directory's entries. A failure is the caller's failure: until the
// folder is flushed, a power cut can take back a name the caller was told is
// there.
Status syncDir(FileSystem& fs, const Path& dir) {
  if (Status st = fs.SyncDir(dir); !st) return Fail(Error::Wrap("flush folder", st.error()));
  return Ok();
}

// mkdir -p with 0700 for each created level; an existing directory (also one
// reached through a link) is accepted here and judged by the caller.
Status mkdirAll(FileSystem& fs, const Path& dir) {
  Result<FileInfo> st = fs.Stat(dir);
  if (st) {
    if (st->directory) return Ok();
    return failAt("mkdir", dir, ENOTDIR);
  }
  if (!st.error().IsNotExist()) return Fail(st.error());
  Path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) EKV_CHECK(mkdirAll(fs, parent));
  if (Status made = fs.Mkdir(dir); !made) {
    // Made concurrently: its maker may not have flushed the parent yet.
    Result<FileInfo> now = fs.Stat(dir);
    if (!now || !now->directory) return made;
  }
  // A new directory survives a power cut only once its parent is flushed;
  // files written into it later flush only the new directory itself.
  return syncDir(fs, parentOf(dir));
}

Status writeAll(RandomFile& f, ByteView data) {
  int64_t at = 0;
  while (!data.empty()) {
    size_t n = EKV_TRY(f.WriteAt(at, data));
    if (n == 0) return Fail(Error::FromErrno(ENOSPC, "write"));
    data = data.subspan(n);
    at += static_cast<int64_t>(n);
  }
  return Ok();
}

Result<std::string> randomHex(size_t bytes) {
  uint8_t r[16];
  EKV_CHECK(crypto::RandomBytes(base::MutableByteView(r, bytes)));
  return encoding::HexEncode(ByteView(r, bytes));
}

// Creates a fresh, exclusive temporary file stem + random hex in dir.
Result<std::pair<std::unique_ptr<RandomFile>, Path>> createTemp(FileSystem& fs, const Path& dir,
                                                                const std::string& stem) {
  for (int attempt = 0;; ++attempt) {
    Path p = dir / (stem + EKV_TRY(randomHex(16)));
    Result<std::unique_ptr<RandomFile>> f = fs.Create(p);
    if (f) return std::pair{std::move(*f), std::move(p)};
    if (!f.error().IsExist() || attempt >= 100) return Fail(f.error());
  }
}

// AtomicWrite's temporary file has a name of its target's own, locked while
// it is written, so the next write of the target tells a crash's leftover
// (unlocked) from a writer at work (locked) without listing the folder.
std::string atomicTempName(const Path& target) {
  const crypto::Hash256 h = crypto::Sha256(base::AsBytes(target.filename().string()));
  return std::string(kTempPrefix) + encoding::HexEncode(ByteView(h.data(), 8));
}

// Removes a leftover nobody holds; false when a writer is at work on it.
bool removeIfStale(FileSystem& fs, const Path& p) {
  if (Result<std::unique_ptr<RandomFile>> f = fs.Open(p, Access::kReadWrite); f) {
    if (!(*f)->Lock()) return false;
  }
  Status removed = fs.Remove(p);
  return removed || removed.error().IsNotExist();
}

Result<std::pair<std::unique_ptr<RandomFile>, Path>> createAtomicTemp(FileSystem& fs,
                                                                      const Path& dir,
                                                                      const Path& target) {
  const std::string own = atomicTempName(target);
  for (int attempt = 0; attempt < 2; ++attempt) {
    Result<std::unique_ptr<RandomFile>> f = fs.Create(dir / own);
    if (f) {
      if ((*f)->Lock()) return std::pair{std::move(*f), dir / own};
      (void)(*f)->Close();
      (void)fs.Remove(dir / own);
      break;
    }
    if (!f.error().IsExist()) return Fail(f.error());
    if (!removeIfStale(fs, dir / own)) break;
  }
  // Another writer of the same target breaks the callers' rule; neither
  // write may tear the other, so this one takes a name of its own.
  return createTemp(fs, dir, own + "-");
}

// Writes, flushes and closes a new temporary file; on any failure it is
// closed and removed.
Status fillTemp(FileSystem& fs, RandomFile& f, const Path& p, ByteView data) {
  Status st = f.Chmod(0600);
  if (st) st = writeAll(f, data);
  if (st) st = f.Flush();
  if (st) st = f.Close();
  if (!st) {
    (void)f.Close();
    (void)fs.Remove(p);
  }
  return st;
}

}  // namespace

// ---- File ----

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.Release();
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

Result<File> File::Open(const Path& path, int flags, unsigned mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return failAt("open", path);
  return File(fd);
}

Result<File> File::OpenLockFile(const Path& path) {
  return Open(path, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
}

Status File::Close() {
  int fd = Release();
  if (fd < 0) return Ok();
  // Linux releases the descriptor even when close reports a failure, so it is
  // never retried.
  if (::close(fd) != 0 && errno != EINTR) return base::FailErrno("close");
  return Ok();
}

// ---- Operations ----

Status PrivateDir(const Path& dir_in, FileSystem& fs) {
  const Path dir = EKV_TRY(plainDir(dir_in));
  EKV_CHECK(mkdirAll(fs, dir));
  FileInfo st = EKV_TRY(fs.Lstat(dir));
  if (!st.directory) return Fail(ErrNotRealDir);
  // An unchanged mode is not written again: chmod would still dirty the
  // directory's inode and make every later directory flush pay for it.
  if (st.mode != 0700) EKV_CHECK(fs.Chmod(dir, 0700));
  return Ok();
}

Result<Bytes> Read(const Path& path, int64_t limit, FileSystem& fs) {
  Bytes out;
  EKV_CHECK(ReadInto(path, limit, out, fs));
  return out;
}

Status ReadInto(const Path& path, int64_t limit, Bytes& out, FileSystem& fs) {
  const FileInfo before = EKV_TRY(fs.Lstat(path));
  if (!before.regular || limit < 0 || before.size > limit) return Fail(ErrInvalidStateFile);

  std::unique_ptr<RandomFile> file = EKV_TRY(fs.Open(path, Access::kRead));
  Result<FileInfo> now = file->Stat();
  if (!now || !now->SameFile(before)) return Fail(ErrChangedWhileOpening);

  // Read one byte past the limit to notice a file that grew since the check.
  const uint64_t cap = static_cast<uint64_t>(limit) + 1;
  out.resize(static_cast<size_t>(
      std::min<uint64_t>(static_cast<uint64_t>(std::max<int64_t>(now->size, 0)) + 1, cap)));
  size_t got = 0;
  for (;;) {
    if (got == out.size()) {
      if (out.size() >= cap) break;
      out.resize(static_cast<size_t>(std::min<uint64_t>(cap, uint64_t{out.size()} * 2)));
    }
    size_t n =
        EKV_TRY(file->ReadAt(static_cast<int64_t>(got), base::MutableByteView(out).subspan(got)));
    if (n == 0) break;
    got += n;
  }
  if (got > static_cast<uint64_t>(limit)) return Fail(ErrExceedsLimit);
  out.resize(got);
  return Ok();
}

Status AtomicWrite(const Path& path, ByteView data, FileSystem& fs) {
  const Path dir = parentOf(path);
  EKV_CHECK(PrivateDir(dir, fs));
  if (Result<FileInfo> st = fs.Lstat(path); st) {
    if (!st->regular) return Fail(ErrNonRegularTarget);
  } else if (!st.error().IsNotExist()) {
    return Fail(st.error());
  }

  auto [tmp, tmp_path] = EKV_TRY(createAtomicTemp(fs, dir, path));
  EKV_CHECK(fillTemp(fs, *tmp, tmp_path, data));
  if (Status renamed = fs.Rename(tmp_path, path); !renamed) {
    (void)fs.Remove(tmp_path);
    return Fail(Error::Wrap("replace state", renamed.error()));
  }
  return syncDir(fs, dir);
}

Status WriteNew(const Path& path, ByteView data, FileSystem& fs, std::string_view temp_prefix) {
  const Path dir = parentOf(path);
  const std::string stem =
      temp_prefix.empty() ? std::string(kTempPrefix) : std::string(temp_prefix);
  auto [tmp, tmp_path] = EKV_TRY(createTemp(fs, dir, stem));
  EKV_CHECK(fillTemp(fs, *tmp, tmp_path, data));
  // The link refuses any existing entry, also a dangling link, and the name
  // only ever shows the complete, flushed content.
  Status linked = fs.Link(tmp_path, path);
  if (linked) {
    linked = syncDir(fs, dir);
    // Not durable, so not created: the caller may try again.
    if (!linked) (void)fs.Remove(path);
  }
  (void)fs.Remove(tmp_path);
  return linked;
}

Status LockFile(const File& f) {
  // An open-file-description lock belongs to the handle, so a second handle in
  // this same process is refused too (a process-wide POSIX lock would not be).
  struct flock lk;
  std::memset(&lk, 0, sizeof lk);
  lk.l_type = F_WRLCK;
  lk.l_whence = SEEK_SET;
  lk.l_start = 0;
  lk.l_len = 1;
  if (::fcntl(f.fd(), F_OFD_SETLK, &lk) != 0) return base::FailErrno("lock");
  return Ok();
}

}  // namespace ekv::localfs
