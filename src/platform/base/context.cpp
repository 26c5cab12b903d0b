/*
 * Keeps each context as a shared State that holds its parent strongly, while the parent reaches
 * the child only through a callback with a weak pointer. A cancel, the deadline thread and a
 * caller that notices a passed deadline all go through State::End. The first end wins: it records
 * the reason, wakes waiters, then runs the callbacks, which carry the end down to children. The
 * state's mutex guards the callback maps but is released around each call.
 */
#include "platform/base/context.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace ekv::base {

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> ended{false};
  std::optional<Error> err;            // written once, before `ended`
  std::optional<SteadyTime> deadline;  // the earliest on the chain
  // End moves callbacks into firing, so Unregister can still remove a call whose turn has not
  // come. Ids grow, so calls run in order of registration.
  std::map<uint64_t, std::function<void(const Error&)>> callbacks, firing;
  // Starts at 1 because 0 means "none" in running_id and in a registration's id_.
  uint64_t next_id = 1;
  uint64_t running_id = 0;
  std::thread::id running_thread;
  std::shared_ptr<State> parent;  // outlives in_parent, which it holds
  ContextRegistration in_parent;
  uint64_t timer_id = 0;

  ~State();
  void End(const Error& e);
  void EndIfDue();
  void Unregister(uint64_t id);
};

namespace {

// One thread ends contexts at their deadlines, so that a deadline wakes
// waiters exactly like a cancellation does.
class DeadlineThread {
 public:
  static DeadlineThread& Get() {
    // Never destroyed: contexts may end during static destruction.
    static DeadlineThread* t = new DeadlineThread;
    return *t;
  }

  uint64_t Add(SteadyTime at, std::weak_ptr<Context::State> s) {
    std::lock_guard lk(mu_);
    if (!started_) {
      std::thread([this] { run(); }).detach();
      started_ = true;
    }
    uint64_t id = ++next_;
    // Wake the thread only for a new earliest entry: with 400 ms queued, 10 ms notifies and 1 h
    // does not, since the sleep already ends in time.
    bool first = queue_.empty() || at < queue_.begin()->first.first;
    queue_.emplace(std::pair{at, id}, std::move(s));
    if (first) cv_.notify_one();
    return id;
  }

  void Remove(SteadyTime at, uint64_t id) {
    std::lock_guard lk(mu_);
    queue_.erase(std::pair{at, id});
  }

 private:
  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto it = queue_.begin();
      const SteadyTime at = it->first.first;  // the entry may go while we sleep
      if (SteadyClock::now() < at) {
        cv_.wait_until(lk, at);
        continue;
      }
      std::weak_ptr<Context::State> w = std::move(it->second);
      queue_.erase(it);
      // End runs callbacks, and s may be the last reference, whose destructor calls Remove and
      // takes mu_. Holding the lock here would deadlock.
      lk.unlock();
      if (auto s = w.lock()) s->End(ErrTimeout());
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::pair<SteadyTime, uint64_t>, std::weak_ptr<Context::State>> queue_;
  uint64_t next_ = 0;
  bool started_ = false;
};

}  // namespace

Context::State::~State() {
  if (timer_id != 0) DeadlineThread::Get().Remove(*deadline, timer_id);
}

void Context::State::End(const Error& e) {
  {
    std::lock_guard lk(mu);
    if (ended.load(std::memory_order_relaxed)) return;
    // err goes first: readers load ended with acquire and then read err without the lock. Setting
    // ended under mu also keeps a waiter from missing it between its check and its sleep.
    err = e;
    ended.store(true, std::memory_order_release);
    firing.swap(callbacks);
  }
  cv.notify_all();
  for (;;) {
    std::function<void(const Error&)> fn;
    {
      std::lock_guard lk(mu);
      if (firing.empty()) {
        running_id = 0;
        break;
      }
      auto it = firing.begin();
      // Set under the same lock as the erase, so Unregister finds a pending id either in a map or
      // running, with no gap between.
      running_id = it->first;
      running_thread = std::this_thread::get_id();
      fn = std::move(it->second);
      firing.erase(it);
    }
    // Called without mu, so fn may use this context or drop registrations on it.
    fn(*err);
    {
      std::lock_guard lk(mu);
      running_id = 0;
    }
    cv.notify_all();
  }
}

// Whoever sees a context ended must find it ended, waits and all: the deadline
// thread, or the thread running a parent's end, may get here only after the
// one who saw it has torn down what those waits complete on.
void Context::State::EndIfDue() {
  const SteadyTime now = SteadyClock::now();
  State* due = nullptr;
  // Leaves due at the topmost ancestor whose deadline has passed, so one End there reaches the
  // levels below. With a 10 ms child under a 400 ms parent, only the child is due at 20 ms, but
  // the parent is chosen at 500 ms. An ancestor already ended passes on its own reason instead.
  for (State* s = this; s != nullptr; s = s->parent.get()) {
    if (s->ended.load(std::memory_order_acquire)) {
      End(*s->err);
      return;
    }
    if (s->deadline && now >= *s->deadline) due = s;
  }
  if (due == nullptr) return;
  due->End(ErrTimeout());  // and every context below it
  End(ErrTimeout());       // in case another thread is still on its way down
}

void Context::State::Unregister(uint64_t id) {
  std::unique_lock lk(mu);
  if (callbacks.erase(id) != 0 || firing.erase(id) != 0) return;
  // A call that drops its own registration must not wait for itself to finish.
  if (running_id == id && running_thread != std::this_thread::get_id()) {
    cv.wait(lk, [&] { return running_id != id; });
  }
}

Context Context::WithDeadline(SteadyTime deadline) const {
  // The source is a temporary; the returned copy shares its state and keeps it alive.
  return CancelSource(*this, deadline).Get();
}

Context Context::WithTimeout(SteadyClock::duration timeout) const {
  return WithDeadline(SteadyClock::now() + timeout);
}

Status Context::Err() const {
  if (!state_) return Ok();
  if (!state_->ended.load(std::memory_order_acquire)) state_->EndIfDue();
  if (state_->ended.load(std::memory_order_acquire)) return Fail(*state_->err);
  return Ok();
}

std::optional<SteadyTime> Context::Deadline() const {
  if (!state_) return std::nullopt;
  return state_->deadline;
}

bool Context::WaitUntil(SteadyTime until) const {
  if (state_ && state_->deadline && *state_->deadline < until) until = *state_->deadline;
  std::mutex local_mu;
  std::condition_variable local_cv;
  std::mutex& mu = state_ ? state_->mu : local_mu;
  std::condition_variable& cv = state_ ? state_->cv : local_cv;
  std::unique_lock lk(mu);
  auto ended = [&] { return state_ && state_->ended.load(std::memory_order_acquire); };
  if (until == SteadyTime::max()) {
    cv.wait(lk, ended);
  } else {
    cv.wait_until(lk, until, ended);
  }
  lk.unlock();
  // Done, not the wait's result, decides: if the deadline woke us before its thread acted, Done
  // ends the context here. That takes mu, hence the unlock above.
  return Done();
}

ContextRegistration Context::OnDone(std::function<void(const Error&)> fn) const {
  if (!state_) return {};
  uint64_t id;
  {
    // Under mu, fn either enters the map before End swaps it out or sees ended and runs below, so
    // it is neither lost nor called twice.
    std::lock_guard lk(state_->mu);
    if (!state_->ended.load(std::memory_order_relaxed)) {
      id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(fn));
      return ContextRegistration(state_, id);
    }
  }
  fn(*state_->err);
  return {};
}

ContextRegistration& ContextRegistration::operator=(ContextRegistration&& o) noexcept {
  if (this != &o) {
    Reset();
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

void ContextRegistration::Reset() {
  if (state_ && id_ != 0) state_->Unregister(id_);
  state_.reset();
  id_ = 0;
}

CancelSource::CancelSource(const Context& parent, std::optional<SteadyTime> deadline) {
  auto s = std::make_shared<Context::State>();
  s->parent = parent.state_;
  s->deadline = parent.Deadline();
  // Only a strictly earlier deadline needs a timer. Under a 400 ms parent, a 1 h child takes over
  // the 400 ms and ends through the parent's callback, while a 10 ms child gets its own entry.
  bool own_timer = deadline && (!s->deadline || *deadline < *s->deadline);
  if (own_timer) s->deadline = deadline;
  ctx_ = Context(s);
  std::weak_ptr<Context::State> weak = s;
  s->in_parent = parent.OnDone([weak](const Error& e) {
    if (auto child = weak.lock()) child->End(e);
  });
  // If the parent had already ended, OnDone ran the callback at once and the child needs no timer.
  if (own_timer && !s->ended.load(std::memory_order_acquire)) {
    s->timer_id = DeadlineThread::Get().Add(*deadline, weak);
  }
}

void CancelSource::Cancel() const {
  if (ctx_.state_) ctx_.state_->End(ErrCanceled());
}

}  // namespace ekv::base
