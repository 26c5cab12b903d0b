// Full-size piece buffers that one transfer hands round. Pieces are allocated
// on whichever pool thread reads, seals or fetches them, and glibc keeps a
// freed piece in each such thread's arena once its mapping threshold has risen
// past the piece size; a transfer that takes its buffers from here allocates
// only as many as it holds at once, faults their pages in once, and gives the
// memory back to the system when it ends.
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

#include "platform/base/bytes.hpp"

namespace ekv::base {

class BufferPool {
 public:
  // Buffers with room for `size` bytes; at most `keep` wait between uses.
  BufferPool(size_t size, size_t keep);
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;
  // Frees the waiting buffers and returns the allocator's free memory to the
  // system. Buffers still out are the holders' to free.
  ~BufferPool();

  // Empty, with room for size() bytes: a given-back buffer when one waits.
  Bytes Take();
  // n bytes, for a read that fills them whole: a given-back buffer keeps its
  // bytes, so only what n reaches past its last length is zero-filled, not
  // the whole piece at every take.
  Bytes Take(size_t n);
  // Kept for a later Take when it has the room and fewer than keep wait;
  // freed otherwise. Any thread may give back.
  void Give(Bytes buffer);

  size_t size() const { return size_; }

 private:
  const size_t size_;
  const size_t keep_;
  std::mutex mu_;
  std::vector<Bytes> waiting_;
};

}  // namespace ekv::base
