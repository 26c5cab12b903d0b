// Test support shared by the node service's folders. Production code never
// includes this.
#pragma once

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "localfs/fs.hpp"
#include "platform/base/bytes.hpp"
#include "platform/base/error.hpp"

namespace ekv::app::testing {

// A sparse file system in memory, so that vaults of gigabytes cost nothing.
class SparseFs final : public localfs::FileSystem {
 public:
  // Data is kept in blocks of this many bytes, and a block that was never given nonzero data takes
  // no memory.
  static constexpr int64_t kPage = 4096;
  // A page number absent from pages is a hole that reads as zeros. A page that is present has the
  // full kPage bytes, even when size ends inside it.
  struct File {
    int64_t size = 0;
    std::map<int64_t, base::Bytes> pages;
    uint64_t inode = 0;
  };

  // A handle shares the File with the name table, so it goes on working after Remove or Rename has
  // taken the name away.
  class Handle final : public localfs::RandomFile {
   public:
    explicit Handle(std::shared_ptr<File> f) : f_(std::move(f)) {}
    base::Result<size_t> ReadAt(int64_t at, base::MutableByteView out) override {
      // A read at or past the end gives 0 bytes, and one that crosses the end is cut short: with
      // size 5000, at 4000 and room for 2000, n is 1000.
      size_t n = static_cast<size_t>(
          std::clamp<int64_t>(f_->size - at, 0, static_cast<int64_t>(out.size())));
      for (size_t done = 0; done < n;) {
        const int64_t page = (at + static_cast<int64_t>(done)) / kPage;
        const size_t in = static_cast<size_t>((at + static_cast<int64_t>(done)) % kPage);
        // One step stays within one page. The 1000 bytes at 4000 are taken as 96 from page 0 and
        // then 904 from page 1.
        const size_t take = std::min(n - done, static_cast<size_t>(kPage) - in);
        auto it = f_->pages.find(page);
        if (it == f_->pages.end()) {
          // The hole has to be written out as zeros, because the caller's buffer may hold old
          // bytes.
          std::memset(out.data() + done, 0, take);
        } else {
          std::memcpy(out.data() + done, it->second.data() + in, take);
        }
        done += take;
      }
      return n;
    }
    base::Result<size_t> WriteAt(int64_t at, base::ByteView data) override {
      static const uint8_t zeros[kPage] = {};
      // A write that starts past the old end leaves a gap with no pages, which reads as zeros.
      f_->size = std::max(f_->size, at + static_cast<int64_t>(data.size()));
      for (size_t done = 0; done < data.size();) {
        const int64_t page = (at + static_cast<int64_t>(done)) / kPage;
        const size_t in = static_cast<size_t>((at + static_cast<int64_t>(done)) % kPage);
        const size_t take = std::min(data.size() - done, static_cast<size_t>(kPage) - in);
        auto it = f_->pages.find(page);
        // Zeros aimed at a hole are not stored, which keeps the file sparse. A page that exists is
        // written even with zeros, or its old bytes would show through.
        if (it != f_->pages.end() || std::memcmp(data.data() + done, zeros, take) != 0) {
          base::Bytes& p = f_->pages[page];
          // Gives a new page its full length, so that ReadAt can copy from any offset in it; on an
          // existing page it changes nothing.
          p.resize(kPage);
          std::memcpy(p.data() + in, data.data() + done, take);
        }
        done += take;
      }
      return data.size();
    }
    base::Status Truncate(int64_t size) override {
      // Drops the pages wholly past the new end, rounding up to spare the one the end falls in:
      // for size 5000 the first page erased is 2, and page 1 stays.
      f_->pages.erase(f_->pages.lower_bound((size + kPage - 1) / kPage), f_->pages.end());
      if (auto it = f_->pages.find(size / kPage); it != f_->pages.end() && size % kPage != 0) {
        // Clears the rest of the last page, from byte 904 for size 5000. Otherwise the old bytes
        // would come back if the file grew again.
        std::fill(it->second.begin() + size % kPage, it->second.end(), 0);
      }
      f_->size = size;
      return base::Ok();
    }
    base::Status Flush() override { return base::Ok(); }
    base::Result<localfs::FileInfo> Stat() override { return info(*f_); }
    base::Status Chmod(unsigned) override { return base::Ok(); }
    base::Status Lock() override { return base::Ok(); }
    base::Status Close() override { return base::Ok(); }

   private:
    std::shared_ptr<File> f_;
  };

  static localfs::FileInfo info(const File& f) {
    localfs::FileInfo i;
    i.regular = true;
    i.mode = 0600;
    i.device = 1;
    i.inode = f.inode;
    i.size = f.size;
    // Reports the whole logical size as allocated, although holes take no memory here.
    i.allocated = f.size;
    i.links = 1;
    return i;
  }
  static std::unexpected<base::Error> missing(const localfs::Path& p) {
    return base::Fail(base::Error::FromErrno(ENOENT, p.string()));
  }
  // Different spellings of a path must meet in one entry: "/v/a/../b" and "/v/b" give the same
  // key. This works on the text alone.
  static std::string key(const localfs::Path& p) { return p.lexically_normal().string(); }

  // Creation is exclusive: a name already used by a file or a directory gives EEXIST. The parent
  // directory is not looked up.
  base::Result<std::unique_ptr<localfs::RandomFile>> Create(const localfs::Path& path) override {
    std::lock_guard lk(mu_);
    const std::string k = key(path);
    if (files_.contains(k) || dirs_.contains(k)) {
      return base::Fail(base::Error::FromErrno(EEXIST, k));
    }
    auto f = std::make_shared<File>();
    f->inode = next_inode_++;
    files_[k] = f;
    return std::make_unique<Handle>(f);
  }
  // The access mode is ignored, so each handle can both read and write.
  base::Result<std::unique_ptr<localfs::RandomFile>> Open(const localfs::Path& path,
                                                          localfs::Access) override {
    std::lock_guard lk(mu_);
    auto it = files_.find(key(path));
    if (it == files_.end()) return missing(path);
    return std::make_unique<Handle>(it->second);
  }
  base::Result<localfs::FileInfo> Lstat(const localfs::Path& path) override { return Stat(path); }
  base::Result<localfs::FileInfo> Stat(const localfs::Path& path) override {
    std::lock_guard lk(mu_);
    const std::string k = key(path);
    if (auto it = files_.find(k); it != files_.end()) return info(*it->second);
    if (dirs_.contains(k)) {
      localfs::FileInfo i;
      i.directory = true;
      i.mode = 0700;
      return i;
    }
    return missing(path);
  }
  base::Result<localfs::VolumeSpace> Volume(const localfs::Path&) override {
    // The figures are fixed at 2^40 and 2^39 bytes and do not move as files grow.
    return localfs::VolumeSpace{1ull << 40, 1ull << 39};
  }
  // Making a directory that exists succeeds, and parents are not required.
  base::Status Mkdir(const localfs::Path& dir) override {
    std::lock_guard lk(mu_);
    dirs_.insert(key(dir));
    return base::Ok();
  }
  base::Status Chmod(const localfs::Path&, unsigned) override { return base::Ok(); }
  base::Status Rename(const localfs::Path& from, const localfs::Path& to) override {
    std::lock_guard lk(mu_);
    auto it = files_.find(key(from));
    if (it == files_.end()) return missing(from);
    // Keeps the File alive while its old entry is erased. Erasing before inserting also lets a
    // file be renamed to itself without being lost, and a file already at the target is replaced.
    auto f = it->second;
    files_.erase(it);
    files_[key(to)] = f;
    return base::Ok();
  }
  base::Status Link(const localfs::Path& from, const localfs::Path& to) override {
    std::lock_guard lk(mu_);
    auto it = files_.find(key(from));
    if (it == files_.end()) return missing(from);
    if (files_.contains(key(to))) return base::Fail(base::Error::FromErrno(EEXIST, key(to)));
    // Both names now lead to one File, so a write through either is seen through the other and the
    // inode is the same.
    files_[key(to)] = it->second;
    return base::Ok();
  }
  base::Status Remove(const localfs::Path& path) override {
    std::lock_guard lk(mu_);
    // Looks at files alone, so removing a directory fails with ENOENT.
    if (files_.erase(key(path)) == 0) return missing(path);
    return base::Ok();
  }
  base::Status SyncDir(const localfs::Path&) override { return base::Ok(); }

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<File>> files_;
  std::set<std::string> dirs_{"/v"};
  // Numbers are not reused, so a file created again under an old name can be told from the one
  // before it.
  uint64_t next_inode_ = 1;
};

}  // namespace ekv::app::testing
