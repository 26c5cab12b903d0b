/*
 * Derives a seed from an identity and a key, expands it page by page into fixed content, and
 * compares what is on disk with that. Prepare, Sample and Release share open(), which creates the
 * file if asked and confirms that name and descriptor lead to the same regular file of the right
 * size. check() then compares the whole file, digest() just the four selected pages. Expected runs
 * digest() without a file, so both sides hash the same bytes. The seed is derived anew in each
 * call and no state is kept between calls.
 */
#include "launchdisk/launchdisk.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "localfs/localfs.hpp"
#include "platform/encoding/encoding.hpp"

namespace ekv::launchdisk {
namespace {

using base::Bytes;
using base::Fail;
using crypto::Hash256;
using localfs::File;

constexpr std::string_view kSeedTag = "EKV/launch-disk/v1/seed";
constexpr std::string_view kSelectTag = "EKV/launch-disk/v1/select";
constexpr std::string_view kResponseTag = "EKV/launch-disk/v1/response";

// The zero byte ends the tag, so a tag followed by data cannot be mistaken for a longer tag.
void feedTag(crypto::Sha256Stream& h, std::string_view tag) {
  h.Update(base::AsBytes(tag));
  const uint8_t zero = 0;
  h.Update(ByteView(&zero, 1));
}

// The identity goes in without its length. The key after it is exactly 32 bytes, which keeps the
// split between the two unambiguous. The 256 limit counts bytes, not characters.
Result<Hash256> seedFor(std::string_view identity, ByteView key) {
  if (identity.empty() || identity.size() > 256 || key.size() != 32) {
    return Fail(ErrInvalidIdentity);
  }
  crypto::Sha256Stream h;
  feedTag(h, kSeedTag);
  h.Update(base::AsBytes(identity));
  h.Update(key);
  return h.Final();
}

void page(const Hash256& seed, size_t index, base::MutableByteView out) {
  uint8_t in[36];
  std::memcpy(in, seed.data(), 32);
  // The index follows the seed as four big-endian bytes: page 511 gives 00 00 01 ff. Another byte
  // order would no longer match files already made.
  for (int i = 0; i < 4; ++i) in[32 + i] = uint8_t(uint32_t(index) >> (24 - 8 * i));
  crypto::Shake256Into(ByteView(in, sizeof in), out.first(kPageSize));
}

Bytes generate(const Hash256& seed) {
  Bytes out(kFileSize);
  for (size_t i = 0; i < kPages; ++i)
    page(seed, i, base::MutableByteView(out).subspan(i * kPageSize));
  return out;
}

Status validChallenge(ByteView challenge) {
  if (challenge.size() < 32 || challenge.size() > 128) return Fail(ErrInvalidChallenge);
  return base::Ok();
}

std::array<size_t, 4> selection(const Hash256& seed, ByteView challenge) {
  crypto::Sha256Stream h;
  feedTag(h, kSelectTag);
  h.Update(seed);
  h.Update(challenge);
  const Hash256 sel = h.Final();
  std::array<size_t, 4> out{};
  // The low seven bits pick a page within quarter k: for k = 2 a byte of 200 gives 256 + 72 = 328.
  // The indices therefore differ and ascend.
  for (size_t k = 0; k < 4; ++k) out[k] = k * 128 + (sel[k] & 127);
  return out;
}

base::Error errnoError(std::string_view op, const Path& p, int err = errno) {
  return base::Error::FromErrno(err, std::string(op) + " " + p.string());
}

// Fills out completely or fails: short reads continue where they stopped, and EINTR is retried.
// pread leaves the descriptor's offset alone, so calls can come in any order.
Status readAt(int fd, base::MutableByteView out, off_t at, const Path& p) {
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, at + off_t(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(errnoError("read", p));
    }
    if (n == 0) return Fail(base::Error("read " + p.string() + ": unexpected end of file"));
    done += size_t(n);
  }
  return base::Ok();
}

// Created exclusively under a temporary name, flushed, then linked to its final name, which
// therefore never shows a partial file and cannot replace anything.
Status install(const Path& path, const Hash256& seed, localfs::FileSystem& fs) {
  return localfs::WriteNew(path, generate(seed), fs, ".launch-sample-");
}

struct Opened {
  File file;
  struct stat st;
};

Result<Opened> open(const Path& dir, bool create, const Hash256& seed, localfs::FileSystem& fs) {
  if (dir.empty()) return Fail(ErrMissingDirectory);
  if (create) {
    // A link or a file in dir's place is refused below, as when nothing is created.
    Status made = localfs::PrivateDir(dir, fs);
    // These errors fall through to the lstat below, which decides between ErrInvalidDirectory and
    // going on.
    if (!made && !made.error().Is(localfs::ErrNotRealDir) &&
        !made.error().Is(std::errc::not_a_directory) && !made.error().IsExist()) {
      return Fail(made.error());
    }
  }
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return Fail(errnoError("lstat", dir));
  if (!S_ISDIR(st.st_mode)) return Fail(ErrInvalidDirectory);
  const Path path = dir / kFileName;
  if (::lstat(path.c_str(), &st) != 0) {
    if (!create || errno != ENOENT) return Fail(errnoError("lstat", path));
    auto installed = install(path, seed, fs);
    // Another writer may have linked the name since the lstat above. Its file is then used, and st
    // is read again to describe it.
    if (!installed && !installed.error().IsExist()) return Fail(installed.error());
    if (::lstat(path.c_str(), &st) != 0) return Fail(errnoError("lstat", path));
  }
  if (!S_ISREG(st.st_mode) || st.st_size != off_t(kFileSize)) return Fail(ErrInvalidFile);
  auto f = File::Open(path, O_RDONLY | O_NOFOLLOW);
  if (!f) return Fail(f.error());
  Opened out{std::move(*f), {}};
  // The name was examined before it was opened, so the open file could be another one. Device and
  // inode must match what lstat saw, and the size is checked again.
  if (::fstat(out.file.fd(), &out.st) != 0 || out.st.st_dev != st.st_dev ||
      out.st.st_ino != st.st_ino || out.st.st_size != off_t(kFileSize)) {
    return Fail(ErrChangedWhileOpening);
  }
  return out;
}

Status check(const File& f, const Hash256& seed, const Path& p) {
  std::array<uint8_t, kPageSize> got{}, want{};
  for (size_t i = 0; i < kPages; ++i) {
    EKV_CHECK(readAt(f.fd(), got, off_t(i * kPageSize), p));
    page(seed, i, want);
    if (got != want) return Fail(ErrContentMismatch);
  }
  return base::Ok();
}

// Without a file the regenerated pages are hashed unread. With one, each page must first equal its
// regenerated copy, so both ways give the same digest.
Result<Hash256> digest(ByteView challenge, const File* f, const Hash256& seed, const Path& p) {
  crypto::Sha256Stream h;
  feedTag(h, kResponseTag);
  h.Update(seed);
  h.Update(challenge);
  std::array<uint8_t, kPageSize> want{}, got{};
  for (size_t index : selection(seed, challenge)) {
    page(seed, index, want);
    if (f != nullptr) {
      EKV_CHECK(readAt(f->fd(), got, off_t(index * kPageSize), p));
      if (got != want) return Fail(ErrSampleMismatch);
    }
    h.Update(want);
  }
  return h.Final();
}

}  // namespace

Status Prepare(const Path& dir, std::string_view identity, ByteView key, localfs::FileSystem& fs) {
  const Hash256 seed = EKV_TRY(seedFor(identity, key));
  Opened o = EKV_TRY(open(dir, true, seed, fs));
  return check(o.file, seed, dir / kFileName);
}

Result<Hash256> Sample(const Path& dir, std::string_view identity, ByteView key, ByteView challenge,
                       localfs::FileSystem& fs) {
  const Hash256 seed = EKV_TRY(seedFor(identity, key));
  // Comes before open(), so a refused challenge creates neither folder nor file.
  EKV_CHECK(validChallenge(challenge));
  Opened o = EKV_TRY(open(dir, true, seed, fs));
  return digest(challenge, &o.file, seed, dir / kFileName);
}

Result<Hash256> Expected(std::string_view identity, ByteView key, ByteView challenge) {
  const Hash256 seed = EKV_TRY(seedFor(identity, key));
  EKV_CHECK(validChallenge(challenge));
  return digest(challenge, nullptr, seed, {});
}

Status Release(const Path& dir, std::string_view identity, ByteView key, localfs::FileSystem& fs) {
  const Hash256 seed = EKV_TRY(seedFor(identity, key));
  auto opened = open(dir, false, seed, fs);
  if (!opened) {
    if (opened.error().IsNotExist()) return base::Ok();
    return Fail(opened.error());
  }
  const Path path = dir / kFileName;
  EKV_CHECK(check(opened->file, seed, path));
  // Taken while the descriptor is open, because device and inode are needed after Close to
  // recognise the file by name.
  struct stat held;
  if (::fstat(opened->file.fd(), &held) != 0) return Fail(errnoError("fstat", path));
  EKV_CHECK(opened->file.Close());
  struct stat now;
  if (::lstat(path.c_str(), &now) != 0) {
    // Someone else removed the file after it was checked, which is the result wanted here.
    if (errno == ENOENT) return base::Ok();
    return Fail(errnoError("lstat", path));
  }
  if (now.st_dev != held.st_dev || now.st_ino != held.st_ino || now.st_size != off_t(kFileSize)) {
    return Fail(ErrChangedBeforeRelease);
  }
  return fs.Remove(path);
}

namespace internal {
// A refused identity or key gives four zeros, which no real selection can equal, as its second
// index is at least 128.
std::array<size_t, 4> Selection(std::string_view identity, ByteView key, ByteView challenge) {
  auto seed = seedFor(identity, key);
  return seed ? selection(*seed, challenge) : std::array<size_t, 4>{};
}
}  // namespace internal

}  // namespace ekv::launchdisk
