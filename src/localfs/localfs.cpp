#include "localfs/localfs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "localfs/fault.hpp"
#include "platform/crypto/crypto.hpp"

namespace ekv::localfs {

using base::Error;
using base::Fail;
using base::Ok;

namespace fault {
namespace {
std::atomic<bool> hook_set{false};
Hook& hookSlot() {
  static Hook h;
  return h;
}
}  // namespace

void SetHook(Hook hook) {
  hook_set.store(false, std::memory_order_release);
  hookSlot() = std::move(hook);
  if (hookSlot()) hook_set.store(true, std::memory_order_release);
}
}  // namespace fault

namespace {

const char kTempPrefix[] = ".pieceloft-write-";

// Zero lets the step run; otherwise the errno the step fails with.
int injected(std::string_view step, const Path& file) {
  if (!fault::hook_set.load(std::memory_order_acquire)) return 0;
  return fault::hookSlot()(step, file);
}

// Platform failures read like "<op> <path>: <reason>" and keep their errno.
std::unexpected<Error> failPath(std::string_view op, const Path& path, int err = errno) {
  std::string text(op);
  text += ' ';
  text += path.string();
  return Fail(Error::FromErrno(err, text));
}

// The injected errno when a hook fails the step, else the platform's.
int stepErr(int injected_err) { return injected_err != 0 ? injected_err : errno; }

Path parentOf(const Path& path) {
  Path parent = path.parent_path();
  return parent.empty() ? Path(".") : parent;
}

bool isDir(const Path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Flushes a directory's entries; failures are ignored, as the callers allow.
void syncDir(const Path& dir) {
  (void)injected("dir:sync", dir);  // observed by tests, never failed
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  (void)::close(fd);
}

// mkdir -p with 0700 for each created level; an existing directory (also one
// reached through a link) is accepted here and judged by the caller.
Status mkdirAll(Path dir) {
  if (dir.filename().empty() && dir.has_relative_path()) dir = dir.parent_path();  // "a/b/"
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return failPath("mkdir", dir, ENOTDIR);
  }
  Path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) EKV_CHECK(mkdirAll(parent));
  if (::mkdir(dir.c_str(), 0700) != 0) {
    int err = errno;
    if (isDir(dir)) return Ok();  // made concurrently
    return failPath("mkdir", dir, err);
  }
  // A new directory survives a power cut only once its parent is flushed;
  // files written into it later flush only the new directory itself.
  syncDir(parentOf(dir));
  return Ok();
}

Status writeAll(int fd, ByteView data, const Path& path) {
  const uint8_t* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failPath("write", path);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return Ok();
}

Result<std::string> tempName() {
  uint32_t r = 0;
  EKV_CHECK(crypto::RandomBytes(base::MutableByteView(reinterpret_cast<uint8_t*>(&r), sizeof r)));
  return std::string(kTempPrefix) + std::to_string(r);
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
  if (fd < 0) return failPath("open", path);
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

Status PrivateDir(const Path& dir) {
  EKV_CHECK(mkdirAll(dir));
  // lstat follows a link named with a trailing separator, so look at the
  // name without one.
  std::string self = dir.string();
  while (self.size() > 1 && self.back() == '/') self.pop_back();
  struct stat st;
  if (::lstat(self.c_str(), &st) != 0) return failPath("lstat", dir);
  if (!S_ISDIR(st.st_mode)) return Fail(ErrNotRealDir);
  // An unchanged mode is not written again: chmod would still dirty the
  // directory's inode and make every later directory flush pay for it.
  if ((st.st_mode & 07777) != 0700 && ::chmod(self.c_str(), 0700) != 0) {
    return failPath("chmod", dir);
  }
  return Ok();
}

Result<Bytes> Read(const Path& path, int64_t limit) {
  struct stat before;
  if (::lstat(path.c_str(), &before) != 0) return failPath("lstat", path);
  if (!S_ISREG(before.st_mode) || limit < 0 || before.st_size > limit) {
    return Fail(ErrInvalidStateFile);
  }
  if (int err = injected("read:checked", path)) return failPath("open", path, err);

  // O_NONBLOCK: a pipe swapped in after the check must not stall the open.
  auto file = File::Open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!file) return std::unexpected(file.error());
  struct stat now;
  if (::fstat(file->fd(), &now) != 0 || now.st_dev != before.st_dev ||
      now.st_ino != before.st_ino) {
    return Fail(ErrChangedWhileOpening);
  }
  if (int err = injected("read:opened", path)) return failPath("read", path, err);

  // Read one byte past the limit to notice a file that grew since the check.
  const uint64_t cap = static_cast<uint64_t>(limit) + 1;
  Bytes out(static_cast<size_t>(
      std::min<uint64_t>(static_cast<uint64_t>(std::max<off_t>(now.st_size, 0)) + 1, cap)));
  size_t got = 0;
  for (;;) {
    if (got == out.size()) {
      if (out.size() >= cap) break;
      out.resize(static_cast<size_t>(std::min<uint64_t>(cap, uint64_t{out.size()} * 2)));
    }
    ssize_t n = ::read(file->fd(), out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failPath("read", path);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > static_cast<uint64_t>(limit)) return Fail(ErrExceedsLimit);
  out.resize(got);
  return out;
}

Status AtomicWrite(const Path& path, ByteView data) {
  const Path dir = parentOf(path);
  EKV_CHECK(PrivateDir(dir));
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return Fail(ErrNonRegularTarget);
  } else if (errno != ENOENT) {
    return failPath("lstat", path);
  }

  File tmp;
  Path tmp_path;
  for (int attempt = 0;; ++attempt) {
    tmp_path = dir / EKV_TRY(tempName());
    int fd = ::open(tmp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      tmp = File(fd);
      break;
    }
    if (errno != EEXIST || attempt >= 10000) return failPath("open", tmp_path);
  }
  // Every way out closes and removes the temporary file; after the rename the
  // name is gone and the removal does nothing.
  struct Cleanup {
    File& f;
    const Path& p;
    ~Cleanup() {
      (void)f.Close();
      (void)::unlink(p.c_str());
    }
  } cleanup{tmp, tmp_path};
  if (int err = injected("atomic:created", tmp_path)) return failPath("open", tmp_path, err);

  int err = injected("atomic:chmod", tmp_path);
  if (err != 0 || ::fchmod(tmp.fd(), 0600) != 0) return failPath("chmod", tmp_path, stepErr(err));
  if ((err = injected("atomic:write", tmp_path)) != 0) return failPath("write", tmp_path, err);
  EKV_CHECK(writeAll(tmp.fd(), data, tmp_path));
  if ((err = injected("atomic:sync", tmp_path)) != 0 || ::fsync(tmp.fd()) != 0) {
    return failPath("sync", tmp_path, stepErr(err));
  }
  if ((err = injected("atomic:close", tmp_path)) != 0) return failPath("close", tmp_path, err);
  if (auto closed = tmp.Close(); !closed) return closed;

  err = injected("atomic:rename", tmp_path);
  if (err != 0 || ::rename(tmp_path.c_str(), path.c_str()) != 0) {
    if (err == 0) err = errno;
    return Fail(Error::Wrap("replace state", Error::FromErrno(err, "rename " + tmp_path.string() +
                                                                       " " + path.string())));
  }
  syncDir(dir);
  return Ok();
}

Status WriteNew(const Path& path, ByteView data) {
  auto created = File::Open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!created) return std::unexpected(created.error());
  File f = std::move(*created);
  auto written = [&]() -> Status {
    if (int err = injected("new:write", path)) return failPath("write", path, err);
    EKV_CHECK(writeAll(f.fd(), data, path));
    int err = injected("new:sync", path);
    if (err != 0 || ::fsync(f.fd()) != 0) return failPath("sync", path, stepErr(err));
    if ((err = injected("new:close", path)) != 0) return failPath("close", path, err);
    return f.Close();
  }();
  if (!written) {
    (void)f.Close();
    (void)::unlink(path.c_str());
    return written;
  }
  // The new name must survive a crash as well as the content.
  syncDir(parentOf(path));
  return Ok();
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
