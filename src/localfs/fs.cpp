/*
 * Carries out file operations with Linux system calls, returning failures as error values instead
 * of throwing. OsFileSystem hands out one shared OsFs, whose Create and Open wrap a descriptor in
 * an OsFile. Reads and writes there name their own offset, so callers of one handle share no file
 * position. Durability takes two calls: Flush covers a file's content and SyncDir the names in its
 * folder, so a newly created file needs both.
 */
#include "localfs/fs.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "localfs/localfs.hpp"

namespace ekv::localfs {
namespace {

using base::Error;
using base::Fail;
using base::Ok;
using base::Result;
using base::Status;

// Platform failures read like "<op> <path>: <reason>" and keep their errno.
std::unexpected<Error> failPath(std::string_view op, const Path& path, int err = errno) {
  // The default err is read from errno at the call site, before the string work here can change
  // it, so call this right after the failed system call.
  std::string text(op);
  text += ' ';
  text += path.string();
  return Fail(Error::FromErrno(err, text));
}

FileInfo infoOf(const struct stat& st) {
  FileInfo info;
  info.regular = S_ISREG(st.st_mode);
  info.directory = S_ISDIR(st.st_mode);
  info.symlink = S_ISLNK(st.st_mode);
  info.mode = st.st_mode & 07777;
  info.device = st.st_dev;
  info.inode = st.st_ino;
  info.size = st.st_size;
  // st_blocks counts 512-byte units whatever the file system's block size: 8 blocks are 4096
  // bytes, even for a sparse file with a far larger size.
  info.allocated = static_cast<int64_t>(st.st_blocks) * 512;
  info.links = st.st_nlink;
  info.modified = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return info;
}

// Owns the descriptor. The path only serves error texts, so after a rename they still show the old
// name.
class OsFile final : public RandomFile {
 public:
  OsFile(File f, Path path) : file_(std::move(f)), path_(std::move(path)) {}

  Result<size_t> ReadAt(int64_t offset, base::MutableByteView out) override {
    size_t done = 0;
    // A short pread is continued, so a count below out.size() means the file ended: 100 bytes
    // asked at offset 950 of a 1000-byte file give 50, then 0, and 50 is returned.
    while (done < out.size()) {
      ssize_t n = ::pread(file_.fd(), out.data() + done, out.size() - done,
                          offset + static_cast<int64_t>(done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return failPath("read", path_);
      }
      if (n == 0) break;
      done += static_cast<size_t>(n);
    }
    return done;
  }

  Result<size_t> WriteAt(int64_t offset, base::ByteView data) override {
    size_t done = 0;
    // An error after a partial write drops the count, though the first bytes may already be in the
    // file. A zero return ends the loop instead of spinning, so success can still carry a count
    // below data.size().
    while (done < data.size()) {
      ssize_t n = ::pwrite(file_.fd(), data.data() + done, data.size() - done,
                           offset + static_cast<int64_t>(done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return failPath("write", path_);
      }
      if (n == 0) break;
      done += static_cast<size_t>(n);
    }
    return done;
  }

  Status Truncate(int64_t size) override {
    while (::ftruncate(file_.fd(), size) != 0) {
      if (errno != EINTR) return failPath("truncate", path_);
    }
    return Ok();
  }

  // fdatasync carries the data and the size, which is all a reopen needs.
  Status Flush() override {
    // Only an interrupted call is repeated. After a real failure a second fdatasync may succeed on
    // Linux although the data was lost.
    while (::fdatasync(file_.fd()) != 0) {
      if (errno != EINTR) return failPath("sync", path_);
    }
    return Ok();
  }

  Result<FileInfo> Stat() override {
    struct stat st;
    if (::fstat(file_.fd(), &st) != 0) return failPath("stat", path_);
    FileInfo info = infoOf(st);
    int flags = 0;
    // File systems without attribute flags cannot compress either.
    if (::ioctl(file_.fd(), FS_IOC_GETFLAGS, &flags) == 0) {
      info.compressed = (flags & FS_COMPR_FL) != 0;
    }
    return info;
  }

  Status Chmod(unsigned mode) override {
    if (::fchmod(file_.fd(), static_cast<mode_t>(mode)) != 0) return failPath("chmod", path_);
    return Ok();
  }

  Status Lock() override { return LockFile(file_); }
  Status Close() override { return file_.Close(); }

 private:
  File file_;
  Path path_;
};

class OsFs final : public FileSystem {
 public:
  Result<std::unique_ptr<RandomFile>> Create(const Path& path) override {
    // O_EXCL makes an existing name an error, a dangling symlink included, so a new handle never
    // shares an older file's content.
    File f = EKV_TRY(File::Open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600));
    return std::make_unique<OsFile>(std::move(f), path);
  }

  Result<std::unique_ptr<RandomFile>> Open(const Path& path, Access access) override {
    // O_NONBLOCK: a FIFO swapped in after a caller's check must not stall the open.
    const int flags =
        access == Access::kRead ? O_RDONLY | O_NOFOLLOW | O_NONBLOCK : O_RDWR | O_NOFOLLOW;
    File f = EKV_TRY(File::Open(path, flags));
    return std::make_unique<OsFile>(std::move(f), path);
  }

  Result<FileInfo> Lstat(const Path& path) override {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return failPath("lstat", path);
    return infoOf(st);
  }

  Result<FileInfo> Stat(const Path& path) override {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return failPath("stat", path);
    return infoOf(st);
  }

  Result<VolumeSpace> Volume(const Path& path) override {
    struct statvfs vfs;
    if (::statvfs(path.c_str(), &vfs) != 0) return failPath("statfs", path);
    // Counts are in f_frsize units: 1000 blocks of 4096 give 4,096,000 bytes. f_bavail leaves out
    // blocks reserved for root.
    return VolumeSpace{static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize,
                       static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize};
  }

  Status Mkdir(const Path& dir) override {
    if (::mkdir(dir.c_str(), 0700) != 0) return failPath("mkdir", dir);
    return Ok();
  }

  Status Chmod(const Path& path, unsigned mode) override {
    if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) return failPath("chmod", path);
    return Ok();
  }

  Status Rename(const Path& from, const Path& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) {
      return Fail(Error::FromErrno(errno, "rename " + from.string() + " " + to.string()));
    }
    return Ok();
  }

  Status Link(const Path& from, const Path& to) override {
    // Unlike rename, link fails with EEXIST when the new name is taken, so it never replaces a
    // file.
    if (::link(from.c_str(), to.c_str()) != 0) {
      return Fail(Error::FromErrno(errno, "link " + from.string() + " " + to.string()));
    }
    return Ok();
  }

  Status Remove(const Path& path) override {
    if (::unlink(path.c_str()) != 0) return failPath("remove", path);
    return Ok();
  }

  Status SyncDir(const Path& dir) override {
    File d = EKV_TRY(File::Open(dir, O_RDONLY | O_DIRECTORY));
    if (::fsync(d.fd()) != 0) return failPath("sync", dir);
    return d.Close();
  }

  Status SetModified(const Path& path, std::chrono::system_clock::time_point when) override {
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    struct timespec ts[2];
    ts[0].tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    ts[0].tv_nsec = static_cast<long>(ns % 1'000'000'000);
    // Division truncates toward zero, but tv_nsec must not be negative. For -1.5 s, -1 and
    // -500,000,000 become -2 and 500,000,000.
    if (ts[0].tv_nsec < 0) {
      ts[0].tv_nsec += 1'000'000'000;
      --ts[0].tv_sec;
    }
    ts[1] = ts[0];
    // Sets the access time too, and changes a symlink itself rather than its target.
    if (::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0)
      return failPath("utimes", path);
    return Ok();
  }
};

}  // namespace

// Fallback for file systems that don't override it. ENOSYS is passed explicitly because no system
// call has set errno.
Status FileSystem::SetModified(const Path& path, std::chrono::system_clock::time_point) {
  return failPath("utimes", path, ENOSYS);
}

std::shared_ptr<FileSystem> OsFileSystem() {
  static const std::shared_ptr<FileSystem> fs = std::make_shared<OsFs>();
  return fs;
}

}  // namespace ekv::localfs
