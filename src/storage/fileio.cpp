/*
 * Implements the vault's file interface on POSIX calls. The file system object creates or opens a
 * descriptor through localfs and returns it wrapped as a vault file. Reads and writes on that file
 * are positional, so they neither use nor move a shared file offset. Path lookup and open handle
 * fill the same FileInfo, which lets a caller compare device and inode to learn whether a path
 * names the file it holds open.
 */
#include "storage/fileio.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

#include "localfs/localfs.hpp"

namespace ekv::storage {
namespace {

using base::Fail;
using base::FailErrno;
using base::Result;
using base::Status;

FileInfo infoOf(const struct stat& st) {
  FileInfo info;
  info.regular = S_ISREG(st.st_mode);
  info.symlink = S_ISLNK(st.st_mode);
  info.device = st.st_dev;
  info.inode = st.st_ino;
  info.size = st.st_size;
  // st_blocks counts 512-byte units whatever the file system's own block size: 8 blocks mean 4096
  // bytes. A sparse file therefore shows less here than in size.
  info.allocated = static_cast<int64_t>(st.st_blocks) * 512;
  info.links = st.st_nlink;
  return info;
}

class OsFile final : public VaultFile {
 public:
  // fd_ is read from file_ after the move, which works because file_ is declared first; swapping
  // the two fields would break it.
  explicit OsFile(localfs::File f) : file_(std::move(f)), fd_(file_.fd()) {}

  Result<size_t> ReadAt(int64_t offset, base::MutableByteView out) override {
    size_t done = 0;
    while (done < out.size()) {
      // A short read resumes where it stopped: if 1000 of 4096 bytes arrive, the next call asks
      // for 3096 at offset + 1000.
      ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, offset + done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return FailErrno("read vault");
      }
      if (n == 0) break;
      done += static_cast<size_t>(n);
    }
    return done;
  }

  Result<size_t> WriteAt(int64_t offset, base::ByteView data) override {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::pwrite(fd_, data.data() + done, data.size() - done, offset + done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return FailErrno("write vault");
      }
      // Stops on zero progress, which would otherwise repeat forever; the caller must compare the
      // returned count with data.size().
      if (n == 0) break;
      done += static_cast<size_t>(n);
    }
    return done;
  }

  Status Truncate(int64_t size) override {
    while (::ftruncate(fd_, size) != 0) {
      if (errno != EINTR) return FailErrno("truncate vault");
    }
    return base::Ok();
  }

  // fdatasync carries the data and the size, which is all a reopen needs.
  Status Flush() override {
    while (::fdatasync(fd_) != 0) {
      if (errno != EINTR) return FailErrno("sync vault");
    }
    return base::Ok();
  }

  Result<FileInfo> Stat() override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return FailErrno("stat vault");
    FileInfo info = infoOf(st);
    int flags = 0;
    // File systems without attribute flags cannot compress either.
    if (::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) info.compressed = (flags & FS_COMPR_FL) != 0;
    return info;
  }

  Status Lock() override { return localfs::LockFile(file_); }

  Status Close() override { return file_.Close(); }

 private:
  localfs::File file_;
  int fd_;
};

class OsFs final : public FileSystem {
 public:
  Result<std::unique_ptr<VaultFile>> Create(const std::string& path) override {
    // O_EXCL makes creation fail on a name that already exists, so an existing vault is not opened
    // or overwritten here.
    localfs::File f =
        EKV_TRY(localfs::File::Open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600));
    return std::make_unique<OsFile>(std::move(f));
  }

  Result<std::unique_ptr<VaultFile>> Open(const std::string& path) override {
    localfs::File f = EKV_TRY(localfs::File::Open(path, O_RDWR | O_NOFOLLOW));
    return std::make_unique<OsFile>(std::move(f));
  }

  Result<FileInfo> Lstat(const std::string& path) override {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return FailErrno("lstat " + path);
    return infoOf(st);
  }

  Result<VolumeSpace> Volume(const std::string& path) override {
    struct statvfs vfs;
    if (::statvfs(path.c_str(), &vfs) != 0) return FailErrno("statfs " + path);
    // Both counts are in f_frsize units and are widened before multiplying. f_bavail leaves out
    // blocks reserved for privileged users.
    return VolumeSpace{static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize,
                       static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize};
  }

  Result<base::Bytes> ReadState(const std::string& path, int64_t limit) override {
    return localfs::Read(path, limit);
  }

  Status WriteState(const std::string& path, base::ByteView data) override {
    return localfs::AtomicWrite(path, data);
  }

  Status Remove(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return FailErrno("remove " + path);
    return base::Ok();
  }
};

}  // namespace

std::shared_ptr<FileSystem> OsFileSystem() {
  // Built once on first use, even with concurrent callers; OsFs has no fields, so sharing one
  // instance needs no lock.
  static const std::shared_ptr<FileSystem> fs = std::make_shared<OsFs>();
  return fs;
}

}  // namespace ekv::storage
