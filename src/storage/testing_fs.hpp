// Test seam over the real file system: fails a chosen mutating call, and
// replays a power cut by undoing every vault change that no flush covered.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>

#include "storage/fileio.hpp"

namespace ekv::storage::testing {

inline const base::Sentinel ErrInjected{"injected failure"};

// One mutating call as the file system saw it, failed or not.
struct Op {
  enum Kind { kWrite, kTruncate, kFlush, kWriteState, kRemove } kind;
  int64_t offset = 0;  // writes and truncates
  int64_t length = 0;  // writes
  bool failed = false;
};

// One vault change that no flush has covered yet.
struct Pending {
  enum Kind { kWrite, kTruncate } kind;
  int64_t offset = 0;  // write offset, or the new size of a truncate
  int64_t length = 0;
  int64_t old_size = 0;
  base::Bytes old_bytes;  // what the change overwrote or cut away
};

class FaultFs final : public FileSystem {
 public:
  explicit FaultFs(std::shared_ptr<FileSystem> real = OsFileSystem()) : real_(std::move(real)) {}

  // Mutating calls (vault writes, truncates, flushes; state writes and
  // removals) are numbered from 1. Call n fails; with crash, every later one
  // fails too, as if the process had died there.
  void FailAt(int n, bool crash) {
    std::lock_guard l(mu_);
    fail_at_ = n;
    crash_ = crash;
  }
  // Makes the failing vault write store half of its bytes and report that.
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
  std::function<void()> before_write;  // runs before every vault write

  // Undoes pending changes, newest first, except those keep() accepts.
  // Call it once the vault is closed.
  void PowerCut(const std::function<bool(size_t index, const Pending&)>& keep = nullptr) {
    std::lock_guard l(mu_);
    if (path_.empty() || pending_.empty()) return;
    auto f = real_->Open(path_);
    if (!f) std::abort();
    for (size_t i = pending_.size(); i-- > 0;) {
      const Pending& p = pending_[i];
      if (keep && keep(i, p)) continue;
      if (p.kind == Pending::kWrite) {
        if (!p.old_bytes.empty() && !(*f)->WriteAt(p.offset, p.old_bytes)) std::abort();
        if (p.offset + p.length > p.old_size && !(*f)->Truncate(p.old_size)) std::abort();
      } else {
        if (!(*f)->Truncate(p.old_size)) std::abort();
        if (!p.old_bytes.empty() && !(*f)->WriteAt(p.offset, p.old_bytes)) std::abort();
      }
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

  base::Result<std::unique_ptr<VaultFile>> Create(const std::string& path) override {
    auto f = EKV_TRY(real_->Create(path));
    return wrap(path, std::move(f));
  }
  base::Result<std::unique_ptr<VaultFile>> Open(const std::string& path) override {
    auto f = EKV_TRY(real_->Open(path));
    return wrap(path, std::move(f));
  }
  base::Result<FileInfo> Lstat(const std::string& path) override { return real_->Lstat(path); }
  base::Result<VolumeSpace> Volume(const std::string& path) override {
    {
      std::lock_guard l(mu_);
      if (volume) return *volume;
    }
    return real_->Volume(path);
  }
  base::Result<base::Bytes> ReadState(const std::string& path, int64_t limit) override {
    return real_->ReadState(path, limit);
  }
  base::Status WriteState(const std::string& path, base::ByteView data) override {
    if (tick({Op::kWriteState})) return base::Fail(ErrInjected);
    return real_->WriteState(path, data);
  }
  base::Status Remove(const std::string& path) override {
    if (tick({Op::kRemove})) return base::Fail(ErrInjected);
    return real_->Remove(path);
  }

 private:
  class File final : public VaultFile {
   public:
    File(FaultFs& fs, std::unique_ptr<VaultFile> real) : fs_(fs), real_(std::move(real)) {}
    base::Result<size_t> ReadAt(int64_t offset, base::MutableByteView out) override {
      return real_->ReadAt(offset, out);
    }
    base::Result<size_t> WriteAt(int64_t offset, base::ByteView data) override {
      if (fs_.before_write) fs_.before_write();
      bool shorten = false;
      if (fs_.tick({Op::kWrite, offset, static_cast<int64_t>(data.size())}, &shorten)) {
        if (!shorten) return base::Fail(ErrInjected);
        data = data.first(data.size() / 2);
      }
      Pending p{Pending::kWrite, offset, static_cast<int64_t>(data.size()), 0, {}};
      p.old_size = EKV_TRY(real_->Stat()).size;
      if (offset < p.old_size) {
        p.old_bytes.resize(static_cast<size_t>(std::min(p.length, p.old_size - offset)));
        EKV_TRY(real_->ReadAt(offset, p.old_bytes));
      }
      size_t n = EKV_TRY(real_->WriteAt(offset, data));
      fs_.record(std::move(p));
      return n;
    }
    base::Status Truncate(int64_t size) override {
      if (fs_.tick({Op::kTruncate, size})) return base::Fail(ErrInjected);
      Pending p{Pending::kTruncate, size, 0, 0, {}};
      p.old_size = EKV_TRY(real_->Stat()).size;
      if (size < p.old_size) {
        p.old_bytes.resize(static_cast<size_t>(p.old_size - size));
        EKV_TRY(real_->ReadAt(size, p.old_bytes));
      }
      EKV_CHECK(real_->Truncate(size));
      fs_.record(std::move(p));
      return base::Ok();
    }
    base::Status Flush() override {
      if (fs_.tick({Op::kFlush})) return base::Fail(ErrInjected);
      EKV_CHECK(real_->Flush());
      std::lock_guard l(fs_.mu_);
      fs_.pending_.clear();
      return base::Ok();
    }
    base::Result<FileInfo> Stat() override { return real_->Stat(); }
    base::Status Lock() override { return real_->Lock(); }
    base::Status Close() override { return real_->Close(); }

   private:
    FaultFs& fs_;
    std::unique_ptr<VaultFile> real_;
  };

  std::unique_ptr<VaultFile> wrap(const std::string& path, std::unique_ptr<VaultFile> f) {
    std::lock_guard l(mu_);
    path_ = path;
    pending_.clear();
    return std::make_unique<File>(*this, std::move(f));
  }
  // Counts one mutating call; true when it must fail.
  bool tick(Op op, bool* shorten = nullptr) {
    std::lock_guard l(mu_);
    ++calls_;
    bool fail = fail_at_ > 0 && (calls_ == fail_at_ || (crash_ && calls_ > fail_at_));
    if (fail) fired_ = true;
    op.failed = fail;
    ops_.push_back(op);
    if (fail && shorten && short_ && calls_ == fail_at_) *shorten = true;
    return fail;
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
  std::string path_;
  std::vector<Pending> pending_;
  std::vector<Op> ops_;
};

// A private directory removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ekv-vault-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string Path(std::string_view name) const { return path_ + "/" + std::string(name); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Deterministic distinct piece contents.
inline base::Bytes Piece(size_t size, uint32_t seed) {
  base::Bytes b(size);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : b) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<uint8_t>(x);
  }
  return b;
}

inline base::Bytes ReadFileBytes(const std::string& path, int64_t offset, size_t n) {
  auto f = OsFileSystem()->Open(path);
  if (!f) std::abort();
  base::Bytes out(n);
  auto got = (*f)->ReadAt(offset, out);
  if (!got) std::abort();
  out.resize(*got);
  return out;
}

inline void WriteFileBytes(const std::string& path, int64_t offset, base::ByteView data) {
  auto f = OsFileSystem()->Open(path);
  if (!f || !(*f)->WriteAt(offset, data)) std::abort();
}

}  // namespace ekv::storage::testing
