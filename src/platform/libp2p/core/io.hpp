// Byte-stream plumbing shared by every layer: the stream interface that
// Noise, yamux and multistream stack on, and strand-local wake-ups.
#pragma once

// Asio decides how it allocates from macros of the standard library, so a
// standard header must come first or translation units disagree (new vs
// aligned_alloc) about memory they hand each other.
#include <cstddef>
// g++ 12 misreads the sized operator delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <asio.hpp>
#include <chrono>
#include <memory>
#include <vector>

#include "platform/base/async.hpp"
#include "platform/base/bytes.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"

namespace ekv::libp2p {

using base::Bytes;
using base::ByteView;
using base::Context;
using base::ErrCanceled;
using base::ErrEOF;
using base::ErrTimeout;
using base::kAsTuple;
using base::MutableByteView;
using base::Result;
using base::Status;
using base::SteadyTime;
using base::Task;
inline constexpr SteadyTime kNoDeadline = SteadyTime::max();

// Buffers that are overwritten at once (received or sealed bytes) skip
// zero-initialisation.
template <class T>
struct NoInitAllocator : std::allocator<T> {
  using value_type = T;
  template <class U>
  struct rebind {
    using other = NoInitAllocator<U>;
  };
  NoInitAllocator() = default;
  template <class U>
  NoInitAllocator(const NoInitAllocator<U>&) {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... A>
  void construct(U* p, A&&... a) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
  }
};
using RawBytes = std::vector<uint8_t, NoInitAllocator<uint8_t>>;

inline const base::Sentinel ErrClosed{"use of closed stream"};
inline const base::Sentinel ErrConnClosed{"connection closed"};
inline const base::Sentinel ErrReset{"stream reset"};

// A reliable, ordered byte stream. ReadSome returns at least one byte or a
// failure (ErrEOF at a clean end). Write sends every byte or fails.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  virtual Task<Result<size_t>> ReadSome(MutableByteView buf) = 0;
  virtual Task<Status> Write(ByteView data) = 0;
  // Ends the stream at once; pending operations fail.
  virtual void Abort() = 0;
  // Lets a reader hold no buffer while its connection is idle: Readable says
  // whether bytes are waiting, WaitReadable returns once some arrive.
  virtual bool Readable() { return true; }
  virtual Task<void> WaitReadable() { co_return; }
};

Task<Status> ReadFull(ByteStream& s, MutableByteView buf);

// True when the calling coroutine itself runs on `strand`. Being inside the
// strand's thread is not enough: a coroutine of another executor can be
// resumed inline there, and must still hop.
inline Task<bool> onStrand(const asio::strand<asio::any_io_executor>& strand) {
  auto ex = co_await asio::this_coro::executor;
  co_return ex == asio::any_io_executor(strand);
}

// Wakes every coroutine parked on it. Each waiter owns its timer, so waiters
// with different deadlines do not disturb each other. Strand-local.
class Waiters {
 public:
  void NotifyAll() {
    for (auto* t : list_) t->cancel();
    list_.clear();
  }
  // True when woken, false when the deadline passed first.
  Task<bool> Wait(SteadyTime deadline);

 private:
  std::vector<asio::steady_timer*> list_;
};

}  // namespace ekv::libp2p
