/*
 * Runs named tasks on one executor, collects their failures and lets an owner wait until none is
 * running. Spawn counts a task and starts runTask, which turns its result or exception into a
 * Status for finish; finish records a failure, lowers the count and, at zero, cancels the idle
 * contexts that Wait and WaitBlocking wait on. The mutex in Shared guards the count, the closed
 * flag and the failures. Owners Close the group before destroying it, since the destructor aborts
 * when tasks still run and blocking could starve them.
 */
#include "platform/base/task_group.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <vector>

namespace ekv::base {

namespace {
// Beyond this many, failures are counted rather than kept in full.
constexpr size_t kKeptFailures = 16;
}  // namespace

// Held jointly by the group and each runTask, so the last finish can still cancel its waiters
// after a woken owner has destroyed the group.
struct TaskGroup::Shared {
  mutable std::mutex mu;
  size_t running = 0;
  bool closed = false;
  std::vector<Error> failures;
  size_t more_failures = 0;
  std::vector<CancelSource> idle;  // woken when running drops to 0
  Context group_ctx;
  TaskGroup::FailureHook on_failure;

  void finish(const std::string& name, Status s) {
    std::optional<Error> failure;
    // ErrCanceled is an expected end once the group's context is done; while that context is live
    // it counts as a failure like any other.
    if (!s && !(s.error().Is(ErrCanceled) && group_ctx.Done())) {
      failure = Error::Wrap(name, s.error());
      // Called without mu, so the hook may call Err or Running, and before the count drops, so a
      // waiter is woken only after the hook has returned.
      if (on_failure) on_failure(*failure);
    }
    std::vector<CancelSource> wake;
    {
      std::lock_guard lk(mu);
      if (failure) {
        if (failures.size() < kKeptFailures) {
          failures.push_back(std::move(*failure));
        } else {
          ++more_failures;
        }
      }
      if (--running == 0) wake.swap(idle);
    }
    // Done after mu is released, because a woken waiter goes on to call err, which takes it.
    for (auto& w : wake) w.Cancel();
  }

  Status err() const {
    std::lock_guard lk(mu);
    if (failures.empty()) return Ok();
    Error all = failures.front();
    for (size_t i = 1; i < failures.size(); ++i) all = Error::Join(all, failures[i]);
    // With 20 failures, 16 are joined in full and the last line reads "and 4 more failures".
    if (more_failures != 0) {
      all = Error::Join(all, Error(Sprintf("and %zu more failures", more_failures)));
    }
    return Fail(all);
  }

  // A context that ends once no task runs.
  Context idleCtx() {
    std::lock_guard lk(mu);
    if (running == 0) return {};
    idle.emplace_back();
    return idle.back().Get();
  }
};

namespace {

// Counts the task as ended even when its frame is destroyed unfinished (the
// event loop was torn down), so the group never waits for it forever.
struct Finisher {
  std::shared_ptr<TaskGroup::Shared> shared;
  // Refers to runTask's own parameter, which outlives the Finisher in the same coroutine frame.
  const std::string& name;
  bool done = false;
  void operator()(Status s) {
    done = true;
    shared->finish(name, std::move(s));
  }
  ~Finisher() {
    if (!done) shared->finish(name, Fail("task abandoned by its event loop"));
  }
};

Task<void> runTask(std::shared_ptr<TaskGroup::Shared> shared, std::string name, Task<Status> task) {
  Finisher fin{std::move(shared), name};
  Status s;
  try {
    s = co_await std::move(task);
  } catch (const std::exception& e) {
    s = Fail(Sprintf("exception: %s", e.what()));
  } catch (...) {
    s = Fail("exception of unknown type");
  }
  fin(std::move(s));
}

Task<Status> asStatus(Task<void> task) {
  co_await std::move(task);
  co_return Ok();
}

// True when blocking here cannot starve the tasks of the threads they need.
bool canBlockFor(const asio::any_io_executor& ex) {
  // A stopped loop would not finish the tasks, and blocking one of the loop's own threads takes it
  // away from them.
  if (auto* io = ex.target<asio::io_context::executor_type>()) {
    return !io->context().stopped() && !io->running_in_this_thread();
  }
  if (auto* pool = ex.target<asio::thread_pool::executor_type>()) {
    return !pool->running_in_this_thread();
  }
  if (auto* strand = ex.target<asio::strand<asio::any_io_executor>>()) {
    return !strand->running_in_this_thread() && canBlockFor(strand->get_inner_executor());
  }
  if (auto* strand = ex.target<asio::strand<asio::io_context::executor_type>>()) {
    return !strand->running_in_this_thread() && canBlockFor(strand->get_inner_executor());
  }
  // Nothing is known about other executors, so the answer is no and the destructor aborts rather
  // than risk a hang.
  return false;
}

}  // namespace

TaskGroup::TaskGroup(asio::any_io_executor ex, const Context& parent, FailureHook on_failure)
    : ex_(std::move(ex)), source_(parent), shared_(std::make_shared<Shared>()) {
  shared_->group_ctx = source_.Get();
  shared_->on_failure = std::move(on_failure);
}

TaskGroup::~TaskGroup() {
  Cancel();
  if (Running() == 0) return;
  if (canBlockFor(ex_)) {
    (void)WaitBlocking();
    return;
  }
  std::fprintf(stderr, "fatal: task group destroyed with %zu tasks running; Close it first\n",
               Running());
  std::abort();
}

bool TaskGroup::Spawn(std::string name, Task<Status> task) {
  {
    // Cancel sets closed under this same lock, so no task slips in after it. The count rises
    // before the task starts, so a Wait that follows cannot miss it.
    std::lock_guard lk(shared_->mu);
    if (shared_->closed || Ctx().Done()) return false;
    ++shared_->running;
  }
  asio::co_spawn(ex_, runTask(shared_, std::move(name), std::move(task)), asio::detached);
  return true;
}

bool TaskGroup::Spawn(std::string name, Task<void> task) {
  return Spawn(std::move(name), asStatus(std::move(task)));
}

void TaskGroup::Cancel() {
  {
    std::lock_guard lk(shared_->mu);
    shared_->closed = true;
  }
  source_.Cancel();
}

Task<Status> TaskGroup::Wait() {
  Context idle = shared_->idleCtx();
  if (idle.CanEnd()) co_await AsyncWaitDone(idle, kAsTuple);
  co_return shared_->err();
}

Task<Status> TaskGroup::Close() {
  Cancel();
  co_return co_await Wait();
}

Status TaskGroup::WaitBlocking() {
  Context idle = shared_->idleCtx();
  if (idle.CanEnd()) idle.Wait();
  return shared_->err();
}

size_t TaskGroup::Running() const {
  std::lock_guard lk(shared_->mu);
  return shared_->running;
}

Status TaskGroup::Err() const { return shared_->err(); }

}  // namespace ekv::base
