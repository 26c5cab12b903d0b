// Private state files: bounded reads, atomic and create-only writes, lock
// files, and the sealed local file format. Every operation reaches the disk
// through a FileSystem (fs.hpp), the operating system's unless a test passes
// its fault file system (fault_fs.hpp). Nothing here keeps state or takes
// in-process locks; callers serialise their own writes to one path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "localfs/fs.hpp"
#include "platform/base/bytes.hpp"
#include "platform/base/error.hpp"

namespace ekv::localfs {

using base::Bytes;
using base::ByteView;
using base::Result;
using base::Status;

inline const base::Sentinel ErrNotRealDir{"state directory must be a real directory"};
inline const base::Sentinel ErrInvalidStateFile{"invalid or oversized local state file"};
inline const base::Sentinel ErrChangedWhileOpening{"local state changed while opening"};
inline const base::Sentinel ErrExceedsLimit{"local state exceeds limit"};
inline const base::Sentinel ErrNonRegularTarget{"refusing to replace a non-regular state file"};

inline const base::Sentinel ErrInvalidSealInput{"invalid local encryption input"};
inline const base::Sentinel ErrInvalidPurpose{"invalid local encryption purpose"};
inline const base::Sentinel ErrInvalidSealedFile{"invalid encrypted local file"};
inline const base::Sentinel ErrSealedAuth{"local metadata authentication failed"};

// An owned file descriptor, closed on destruction. Move-only.
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  File(File&& o) noexcept : fd_(o.Release()) {}
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // open(2) with O_CLOEXEC added. A failure reads "open <path>: <reason>".
  static Result<File> Open(const Path& path, int flags, unsigned mode = 0600);
  // Read-write, created with mode 0600 if missing, never through a link: the
  // form lock files ("server.lock", "committee-voter.lock") are opened in.
  static Result<File> OpenLockFile(const Path& path);

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now and reports close(2)'s failure; the handle is empty afterwards.
  Status Close();

 private:
  int fd_ = -1;
};

// Creates dir and missing parents with mode 0700; dir itself must be a real
// directory (not a link) and is set to 0700. "." components are ignored and a
// final ".." is refused, so no spelling of a linked directory passes.
Status PrivateDir(const Path& dir, FileSystem& fs = Os());

// The whole content of a regular file (not a link) of at most limit bytes.
Result<Bytes> Read(const Path& path, int64_t limit, FileSystem& fs = Os());
// The same into out, whose room it reuses; out's content is unspecified on
// failure.
Status ReadInto(const Path& path, int64_t limit, Bytes& out, FileSystem& fs = Os());

// Replaces path (mode 0600) so that it holds the old or the whole new content
// at every moment, also across a crash. Temporary files that a crash left
// behind for the same path are removed by the next write. A folder that cannot
// be flushed after the replacement fails the call: the new content may then be
// in place but is not yet durable.
Status AtomicWrite(const Path& path, ByteView data, FileSystem& fs = Os());

// Creates path (mode 0600), failing if anything exists there (IsExist); the
// name appears only once the whole content is flushed, also across a crash.
// The content is written first under temp_prefix followed by random hex
// digits in the same folder; a crash can leave such a file behind. A folder
// that cannot be flushed fails the call and takes the new name away again.
Status WriteNew(const Path& path, ByteView data, FileSystem& fs = Os(),
                std::string_view temp_prefix = {});

// An exclusive lock on the first byte of f that fails at once when another
// handle (in this or another process) holds it. It lasts until f is closed.
Status LockFile(const File& f);

// Sealed local files: "EKVLOCAL2" || salt(32) || nonce(12) || AES-256-GCM
// ciphertext and tag, keyed from a 64-byte secret and bound to a purpose.
inline constexpr size_t kSealedHeaderSize = 53;
inline constexpr size_t kSealedOverhead = kSealedHeaderSize + 16;

Result<Bytes> Seal(ByteView key, ByteView plaintext, std::string_view purpose);
Result<Bytes> Open(ByteView key, ByteView sealed, std::string_view purpose);

}  // namespace ekv::localfs
