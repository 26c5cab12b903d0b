#include "platform/base/buffer_pool.hpp"

#include <asio/post.hpp>
#include <utility>

#include "platform/base/pool.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace ekv::base {

BufferPool::BufferPool(size_t size, size_t keep) : size_(size), keep_(keep) {
  // Made together on one thread, they sit in one arena and go back to the
  // system together: one at a time on the threads that first need them, each
  // would stay behind as its arena's top, which glibc trims only from twice
  // the piece size. Their pages are touched only as pieces fill them.
  waiting_.resize(keep_);
  for (Bytes& b : waiting_) b.reserve(size_);
}

// Under a sanitizer its own allocator holds the memory: glibc's has nothing
// to trim, and a trim still walking the arenas as the process exits crashed
// ThreadSanitizer's run.
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define EKV_TRIM_AFTER_POOL 1
#endif

BufferPool::~BufferPool() {
  const bool held = !waiting_.empty();
  waiting_.clear();
#if defined(EKV_TRIM_AFTER_POOL)
  // A freed piece smaller than its arena's trim threshold would stay
  // resident there. The walk over every arena is no work for an I/O thread.
  if (held) asio::post(BlockingPool(), [] { (void)::malloc_trim(0); });
#else
  (void)held;
#endif
}

Bytes BufferPool::Take() { return Take(0); }

Bytes BufferPool::Take(size_t n) {
  Bytes b;
  {
    std::lock_guard lk(mu_);
    if (!waiting_.empty()) {
      b = std::move(waiting_.back());
      waiting_.pop_back();
    }
  }
  if (b.capacity() < size_) b.reserve(size_);
  b.resize(n);
  return b;
}

void BufferPool::Give(Bytes buffer) {
  if (buffer.capacity() < size_) return;
  std::lock_guard lk(mu_);
  if (waiting_.size() < keep_) waiting_.push_back(std::move(buffer));
}

}  // namespace ekv::base
