// The one seam between durable state and the disk. Every writer of state
// (state files, the wallet file, the vault) reaches the disk only through a
// FileSystem, so tests can fail any chosen call and replay a power cut.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/bytes.hpp"
#include "platform/base/error.hpp"

namespace ekv::localfs {

using Path = std::filesystem::path;

struct FileInfo {
  bool regular = false;
  bool directory = false;
  bool symlink = false;
  unsigned mode = 0;  // permission bits
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t allocated = 0;  // bytes the file system has really reserved
  uint64_t links = 0;
  bool compressed = false;
  std::chrono::system_clock::time_point modified{};
  bool SameFile(const FileInfo& o) const { return device == o.device && inode == o.inode; }
};

struct VolumeSpace {
  uint64_t total = 0;
  uint64_t available = 0;  // to this user
};

// An open regular file.
class RandomFile {
 public:
  virtual ~RandomFile() = default;
  // Fewer bytes than asked only at the end of the file.
  virtual base::Result<size_t> ReadAt(int64_t offset, base::MutableByteView out) = 0;
  // Fewer bytes than asked only when the disk took no more.
  virtual base::Result<size_t> WriteAt(int64_t offset, base::ByteView data) = 0;
  virtual base::Status Truncate(int64_t size) = 0;
  // Data and size reach stable storage; the file's name needs SyncDir.
  virtual base::Status Flush() = 0;
  virtual base::Result<FileInfo> Stat() = 0;
  virtual base::Status Chmod(unsigned mode) = 0;
  // Exclusive, non-blocking, per handle (also against this process); held
  // until the handle is closed.
  virtual base::Status Lock() = 0;
  // Reports the close's own failure; destruction closes silently.
  virtual base::Status Close() = 0;
};

enum class Access { kRead, kReadWrite };

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Exclusive creation, read-write, mode 0600, never through a link.
  virtual base::Result<std::unique_ptr<RandomFile>> Create(const Path& path) = 0;
  // Never through a final link; a read-only open never blocks on a FIFO.
  virtual base::Result<std::unique_ptr<RandomFile>> Open(const Path& path, Access access) = 0;
  // Lstat does not follow a final link, Stat does.
  virtual base::Result<FileInfo> Lstat(const Path& path) = 0;
  virtual base::Result<FileInfo> Stat(const Path& path) = 0;
  virtual base::Result<VolumeSpace> Volume(const Path& path) = 0;
  // Mode 0700; the parent must exist.
  virtual base::Status Mkdir(const Path& dir) = 0;
  virtual base::Status Chmod(const Path& path, unsigned mode) = 0;
  // Replaces to.
  virtual base::Status Rename(const Path& from, const Path& to) = 0;
  // Fails when to exists, also as a dangling link.
  virtual base::Status Link(const Path& from, const Path& to) = 0;
  // One name, not a directory; a missing one is reported as such (IsNotExist).
  virtual base::Status Remove(const Path& path) = 0;
  // Makes the directory's entries durable.
  virtual base::Status SyncDir(const Path& dir) = 0;
  // Sets the access and modification times of a file, not through a final
  // link; some state is judged by its age.
  virtual base::Status SetModified(const Path& path, std::chrono::system_clock::time_point when);
};

// The operating system's files: pread/pwrite, fdatasync, statvfs.
std::shared_ptr<FileSystem> OsFileSystem();
inline FileSystem& Os() { return *OsFileSystem(); }

}  // namespace ekv::localfs
