// The narrow file seam under the vault. The vault reaches the disk only
// through these calls, so tests can fail a chosen write or flush and replay a
// power cut; production uses the operating system's files.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/base/bytes.hpp"
#include "platform/base/error.hpp"

namespace ekv::storage {

struct FileInfo {
  bool regular = false;
  bool symlink = false;
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t allocated = 0;  // bytes the file system has really reserved
  uint64_t links = 0;
  bool compressed = false;
  bool SameFile(const FileInfo& o) const { return device == o.device && inode == o.inode; }
};

struct VolumeSpace {
  uint64_t total = 0;
  uint64_t available = 0;  // to this user
};

class VaultFile {
 public:
  virtual ~VaultFile() = default;
  // Fewer bytes than asked only at the end of the file.
  virtual base::Result<size_t> ReadAt(int64_t offset, base::MutableByteView out) = 0;
  // Fewer bytes than asked only when the disk took no more.
  virtual base::Result<size_t> WriteAt(int64_t offset, base::ByteView data) = 0;
  virtual base::Status Truncate(int64_t size) = 0;
  virtual base::Status Flush() = 0;
  virtual base::Result<FileInfo> Stat() = 0;
  // Exclusive, non-blocking; held until the handle is closed.
  virtual base::Status Lock() = 0;
  // Reports the close's own failure; destruction closes silently.
  virtual base::Status Close() = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Exclusive creation, read-write, owner-only.
  virtual base::Result<std::unique_ptr<VaultFile>> Create(const std::string& path) = 0;
  virtual base::Result<std::unique_ptr<VaultFile>> Open(const std::string& path) = 0;
  // Does not follow a final link.
  virtual base::Result<FileInfo> Lstat(const std::string& path) = 0;
  virtual base::Result<VolumeSpace> Volume(const std::string& path) = 0;
  // Private state files beside the vault (bounded read, atomic replace).
  virtual base::Result<base::Bytes> ReadState(const std::string& path, int64_t limit) = 0;
  virtual base::Status WriteState(const std::string& path, base::ByteView data) = 0;
  // A missing file is reported as such (IsNotExist).
  virtual base::Status Remove(const std::string& path) = 0;
};

// The operating system's files: pread/pwrite, fdatasync, statvfs.
std::shared_ptr<FileSystem> OsFileSystem();

}  // namespace ekv::storage
