// Test support: the real disk, except that long runs of zeros are not
// written (a vault of gigabytes stays a sparse file) and the volume looks
// large; and a child run of the test program for SIGKILL tests. Tests only.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "localfs/fs.hpp"

namespace ekv::app::testing {

class SparseDisk final : public localfs::FileSystem {
 public:
  static constexpr size_t kSkipFrom = 64 * 1024;
  static constexpr int64_t kRemoveAroundFrom = 64 * 1024 * 1024;

  SparseDisk() = default;
  // Over another file system (a fault file system, say), which then never
  // sees the skipped zeros: it would keep a copy of each for its power cut.
  explicit SparseDisk(localfs::FileSystem& over) : real_(&over) {}

  class File final : public localfs::RandomFile {
   public:
    // dirty_end: where the bytes that may not be zero end (a new file has
    // none). A vault writes pieces into separate slots at once, so it is
    // atomic; writers never overlap, so the zeros of one never cover another's.
    File(std::unique_ptr<localfs::RandomFile> f, int64_t dirty_end)
        : f_(std::move(f)), dirty_end_(dirty_end) {}
    base::Result<size_t> ReadAt(int64_t o, base::MutableByteView out) override {
      return f_->ReadAt(o, out);
    }
    base::Result<size_t> WriteAt(int64_t o, base::ByteView data) override {
      // Zeros over zeros change nothing; skipping them keeps the file sparse.
      if (data.size() >= kSkipFrom && zeros(data) && overZeros(o, data.size())) {
        return data.size();
      }
      const size_t n = EKV_TRY(f_->WriteAt(o, data));
      const int64_t end = o + static_cast<int64_t>(n);
      int64_t was = dirty_end_.load();
      while (was < end && !dirty_end_.compare_exchange_weak(was, end)) {
      }
      return n;
    }
    base::Status Truncate(int64_t n) override {
      EKV_CHECK(f_->Truncate(n));
      int64_t was = dirty_end_.load();
      while (was > n && !dirty_end_.compare_exchange_weak(was, n)) {
      }
      return base::Ok();
    }
    base::Status Flush() override { return f_->Flush(); }
    base::Result<localfs::FileInfo> Stat() override { return f_->Stat(); }
    base::Status Chmod(unsigned m) override { return f_->Chmod(m); }
    base::Status Lock() override { return f_->Lock(); }
    base::Status Close() override { return f_->Close(); }

   private:
    static bool zeros(base::ByteView data) {
      static const uint8_t kZero[4096] = {};
      for (size_t at = 0; at < data.size(); at += sizeof(kZero)) {
        const size_t n = std::min(sizeof(kZero), data.size() - at);
        if (__builtin_memcmp(data.data() + at, kZero, n) != 0) return false;
      }
      return true;
    }
    bool overZeros(int64_t at, size_t n) {
      // Writing past the end grows the file: that must happen.
      base::Result<localfs::FileInfo> info = f_->Stat();
      if (!info || at + static_cast<int64_t>(n) > info->size) return false;
      // Past every byte written, the file is a hole (reading it back costs
      // minutes under TSan for a vault).
      if (at >= dirty_end_) return true;
      std::vector<uint8_t> buf(std::min<size_t>(n, 1 << 20));
      for (size_t done = 0; done < n;) {
        const size_t want = std::min(buf.size(), n - done);
        base::Result<size_t> got =
            f_->ReadAt(at + static_cast<int64_t>(done), base::MutableByteView(buf.data(), want));
        if (!got || *got == 0) return false;
        if (!zeros(base::ByteView(buf.data(), *got))) return false;
        done += *got;
      }
      return true;
    }
    std::unique_ptr<localfs::RandomFile> f_;
    std::atomic<int64_t> dirty_end_;
  };

  base::Result<std::unique_ptr<localfs::RandomFile>> Create(const localfs::Path& p) override {
    auto f = EKV_TRY(real_->Create(p));
    return std::make_unique<File>(std::move(f), 0);
  }
  base::Result<std::unique_ptr<localfs::RandomFile>> Open(const localfs::Path& p,
                                                          localfs::Access a) override {
    auto f = EKV_TRY(real_->Open(p, a));
    const localfs::FileInfo info = EKV_TRY(f->Stat());
    return std::make_unique<File>(std::move(f), info.size);
  }
  base::Result<localfs::FileInfo> Lstat(const localfs::Path& p) override { return real_->Lstat(p); }
  base::Result<localfs::FileInfo> Stat(const localfs::Path& p) override { return real_->Stat(p); }
  base::Result<localfs::VolumeSpace> Volume(const localfs::Path&) override {
    return localfs::VolumeSpace{.total = 100'000'000'000'000, .available = 50'000'000'000'000};
  }
  base::Status Mkdir(const localfs::Path& d) override { return real_->Mkdir(d); }
  base::Status Chmod(const localfs::Path& p, unsigned m) override { return real_->Chmod(p, m); }
  base::Status Rename(const localfs::Path& a, const localfs::Path& b) override {
    return real_->Rename(a, b);
  }
  base::Status Link(const localfs::Path& a, const localfs::Path& b) override {
    return real_->Link(a, b);
  }
  // A fault file system keeps a removed file's bytes to bring it back at a
  // power cut: for a vault that is gigabytes of zeros read into memory (far
  // more under TSan's shadow). No test needs a removed vault back.
  base::Status Remove(const localfs::Path& p) override {
    if (real_ != os_.get()) {
      base::Result<localfs::FileInfo> info = os_->Lstat(p);
      if (info && info->regular && info->size >= kRemoveAroundFrom) return os_->Remove(p);
    }
    return real_->Remove(p);
  }
  base::Status SyncDir(const localfs::Path& d) override { return real_->SyncDir(d); }
  base::Status SetModified(const localfs::Path& p,
                           std::chrono::system_clock::time_point t) override {
    return real_->SetModified(p, t);
  }

 private:
  std::shared_ptr<localfs::FileSystem> os_ = localfs::OsFileSystem();
  localfs::FileSystem* real_ = os_.get();
};

// This test program again, running only `test`, with `vars` added to its
// environment and the write end of a pipe named in `fd_var`; its output goes
// to /dev/null. The caller reads `fd` and reaps `pid` with Reap.
struct SelfChild {
  pid_t pid = 0;
  int fd = -1;
};

inline SelfChild SpawnSelf(std::string_view test, const std::vector<std::string>& vars,
                           std::string_view fd_var) {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  for (const std::string& v : vars) env.push_back(v);
  env.push_back(std::string(fd_var) + "=" + std::to_string(fds[1]));
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  std::string filter = "--gtest_filter=" + std::string(test);
  char* argv[] = {self.data(), filter.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  if (::posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp.data()) != 0) std::abort();
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  return {pid, fds[0]};
}

// Waits for the child; its wait status.
inline int Reap(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) std::abort();
  return status;
}

inline bool KilledBySigkill(int status) {
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}
inline bool ExitedCleanly(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

}  // namespace ekv::app::testing
