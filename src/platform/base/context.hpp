// One context for every call that may have to stop early: cancellation that
// wakes whoever waits on it, a deadline, and children that end with their
// parent. A context is a cheap handle; copies see the same state. Only a
// CancelSource can end one, so a callee cannot cancel its caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "platform/base/error.hpp"

namespace ekv::base {

using SteadyClock = std::chrono::steady_clock;
using SteadyTime = SteadyClock::time_point;

// The two ways a context ends. Every layer reports these same identities.
inline const Sentinel ErrCanceled{"context canceled"};
inline const Sentinel ErrTimeout{"context deadline exceeded"};

class ContextRegistration;

class Context {
 public:
  Context() = default;  // never ends
  static Context Background() { return {}; }

  // A child ending at the earlier of this context's deadline and `deadline`
  // (or `timeout` from now), and with this context. Nobody can cancel it
  // otherwise; use a CancelSource for that.
  Context WithDeadline(SteadyTime deadline) const;
  Context WithTimeout(SteadyClock::duration timeout) const;

  // Failed with ErrCanceled or ErrTimeout (or the parent's reason) once ended.
  // A deadline seen passed, or a parent seen ended, ends the context here and
  // now, its calls (OnDone) on this thread, before anyone else gets round to it.
  Status Err() const;
  bool Done() const { return !Err(); }
  bool Cancelled() const { return Done(); }  // for callers of the token form
  Status Check() const { return Err(); }
  // The earliest deadline on the chain, if any.
  std::optional<SteadyTime> Deadline() const;
  // False for a context that can never end: waiting on it needs no machinery.
  bool CanEnd() const { return state_ != nullptr; }

  // Blocks until the context ends or `until` passes; true when it ended.
  bool WaitUntil(SteadyTime until) const;
  void Wait() const { WaitUntil(SteadyTime::max()); }

  // Calls fn once when the context ends, on the thread that ends it (it may be
  // one that only asked, see Err), or here, at once, when it has already ended.
  // fn must not block. Destroying the registration stops the call, and waits
  // for one already running elsewhere.
  [[nodiscard]] ContextRegistration OnDone(std::function<void(const Error&)> fn) const;

  struct State;

 private:
  friend class CancelSource;
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

class ContextRegistration {
 public:
  ContextRegistration() = default;
  ContextRegistration(ContextRegistration&& o) noexcept
      : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}
  ContextRegistration& operator=(ContextRegistration&& o) noexcept;
  ~ContextRegistration() { Reset(); }
  void Reset();

 private:
  friend class Context;
  ContextRegistration(std::shared_ptr<Context::State> s, uint64_t id)
      : state_(std::move(s)), id_(id) {}
  std::shared_ptr<Context::State> state_;
  uint64_t id_ = 0;
};

// Owns the right to end a context: a root, or a child of `parent` that also
// ends with it. The context outlives its source; destroying the source does
// not end the context.
class CancelSource {
 public:
  CancelSource() : CancelSource(Context{}) {}
  explicit CancelSource(const Context& parent, std::optional<SteadyTime> deadline = std::nullopt);

  const Context& Get() const { return ctx_; }
  const Context& Token() const { return ctx_; }  // the older spelling
  // Ends the context and every child with ErrCanceled; later calls do nothing.
  void Cancel() const;
  bool Cancelled() const { return ctx_.Done(); }

 private:
  Context ctx_;
};

// A root context that ends `timeout` from now.
inline Context WithTimeout(SteadyClock::duration timeout) { return Context{}.WithTimeout(timeout); }

// The token form older callers use: a context, cancellable only by its source.
using CancelToken = Context;

}  // namespace ekv::base
