#include "onion/runtime.hpp"

#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <vector>

namespace ekv::onion {

void Event::Fire() {
  std::vector<std::pair<uint64_t, std::shared_ptr<asio::steady_timer>>> waiters;
  {
    std::lock_guard lock(s_->mu);
    if (s_->fired) return;
    s_->fired = true;
    waiters.swap(s_->waiters);
  }
  // A timer is not safe to touch from another thread: its own executor
  // cancels it.
  for (auto& [id, t] : waiters) {
    asio::post(t->get_executor(), [t] { t->cancel(); });
  }
}

bool Event::Fired() const {
  std::lock_guard lock(s_->mu);
  return s_->fired;
}

asio::awaitable<void> Event::Wait() {
  std::shared_ptr<State> s = s_;
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                    asio::steady_timer::time_point::max());
  uint64_t id;
  {
    std::lock_guard lock(s->mu);
    if (s->fired) co_return;
    id = s->next++;
    s->waiters.emplace_back(id, timer);
  }
  struct Unregister {
    State* s;
    uint64_t id;
    ~Unregister() {
      std::lock_guard lock(s->mu);
      std::erase_if(s->waiters, [this](const auto& w) { return w.first == id; });
    }
  } unregister{s.get(), id};
  co_await timer->async_wait(kAsTuple);
}

struct Context::State {
  asio::any_io_executor executor;
  Event done;
  std::mutex mu;
  const base::Sentinel* why = nullptr;
  std::optional<Deadline> deadline;
  std::vector<std::weak_ptr<State>> children;
  std::shared_ptr<asio::steady_timer> timer;
};

Context Context::Background(asio::any_io_executor executor) {
  auto s = std::make_shared<State>();
  s->executor = std::move(executor);
  return Context(std::move(s));
}

Context Context::Child() const {
  auto c = std::make_shared<State>();
  c->executor = s_->executor;
  c->deadline = DeadlineAt();
  const base::Sentinel* why = nullptr;
  {
    std::lock_guard lock(s_->mu);
    why = s_->why;
    if (why == nullptr) {
      std::erase_if(s_->children, [](const auto& w) { return w.expired(); });
      s_->children.push_back(c);
    }
  }
  if (why != nullptr) cancelWith(c, *why);
  return Context(std::move(c));
}

Context Context::WithDeadline(Deadline deadline) const {
  Context c = Child();
  if (c.s_->deadline && *c.s_->deadline <= deadline) return c;
  c.s_->deadline = deadline;
  auto timer = std::make_shared<asio::steady_timer>(s_->executor, deadline);
  c.s_->timer = timer;
  std::weak_ptr<State> weak = c.s_;
  timer->async_wait([weak, timer](std::error_code ec) {
    if (ec) return;
    if (auto s = weak.lock()) cancelWith(s, ErrDeadlineExceeded);
  });
  return c;
}

void Context::cancelWith(const std::shared_ptr<State>& s, const base::Sentinel& why) {
  std::vector<std::weak_ptr<State>> children;
  std::shared_ptr<asio::steady_timer> timer;
  {
    std::lock_guard lock(s->mu);
    if (s->why != nullptr) return;
    s->why = &why;
    children.swap(s->children);
    timer = std::move(s->timer);
  }
  if (timer) asio::post(timer->get_executor(), [timer] { timer->cancel(); });
  s->done.Fire();
  for (auto& w : children) {
    if (auto c = w.lock()) cancelWith(c, why);
  }
}

void Context::Cancel() const { cancelWith(s_, ErrCanceled); }

bool Context::Done() const { return s_->done.Fired(); }

base::Error Context::Err() const {
  std::lock_guard lock(s_->mu);
  if (s_->why == nullptr) return base::Error("context still running");
  return (*s_->why)();
}

asio::awaitable<void> Context::Wait() const {
  auto s = s_;  // the state outlives a caller that lets go of its context
  co_await s->done.Wait();
}

std::optional<Deadline> Context::DeadlineAt() const { return s_->deadline; }

const asio::any_io_executor& Context::Executor() const { return s_->executor; }

void TaskGroup::Spawn(asio::awaitable<void> task) {
  {
    std::lock_guard lock(mu_);
    if (running_++ == 0) idle_ = std::make_shared<Event>();
  }
  asio::co_spawn(executor_, run(std::move(task)), asio::detached);
}

asio::awaitable<void> TaskGroup::run(asio::awaitable<void> task) {
  struct Finish {
    TaskGroup* g;
    ~Finish() {
      std::shared_ptr<Event> idle;
      {
        std::lock_guard lock(g->mu_);
        if (--g->running_ == 0) idle = g->idle_;
      }
      if (idle) idle->Fire();
    }
  } finish{this};
  try {
    co_await std::move(task);
  } catch (...) {
    // A task's failure is its own; the group only counts it as finished.
  }
}

asio::awaitable<void> TaskGroup::Wait() {
  for (;;) {
    std::shared_ptr<Event> idle;
    {
      std::lock_guard lock(mu_);
      if (running_ == 0) co_return;
      idle = idle_;
    }
    co_await idle->Wait();
  }
}

size_t TaskGroup::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

}  // namespace ekv::onion
