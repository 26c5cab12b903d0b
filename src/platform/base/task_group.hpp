// Every coroutine a component starts belongs to one group: a task's failure
// is kept for whoever stops the group, and stopping waits for every task, so
// that none can outlive the state it uses.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "platform/base/async.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"

namespace ekv::base {

class TaskGroup {
 public:
  // Tasks run on `ex`; the group's context ends with `parent` or at Cancel.
  // on_failure, when given, also hears of each kept failure as it happens (a
  // long-running node should not learn of them only at stop); it runs on the
  // failing task's thread and must not block.
  using FailureHook = std::function<void(const Error&)>;
  explicit TaskGroup(asio::any_io_executor ex, const Context& parent = {},
                     FailureHook on_failure = {});
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Cancels, then waits for the tasks when this thread can (it does not run
  // the group's executor and the event loop still runs); otherwise a running
  // task would outlive its group, and the process stops with a message.
  ~TaskGroup();

  // What tasks should run under: ends when the group is cancelled.
  const Context& Ctx() const { return source_.Get(); }
  const asio::any_io_executor& Executor() const { return ex_; }

  // Starts `task` at once; false (and the task never runs) once the group has
  // been cancelled. A failure is kept under `name`, except ErrCanceled after
  // the group was cancelled: that is how tasks are asked to end.
  bool Spawn(std::string name, Task<Status> task);
  bool Spawn(std::string name, Task<void> task);

  void Cancel();
  // Completes once no task runs; the kept failures, joined, or Ok.
  Task<Status> Wait();
  // Cancel, then Wait: how a component closes.
  Task<Status> Close();
  // Wait for a thread outside the event loop.
  Status WaitBlocking();

  size_t Running() const;
  // The failures kept so far (the first 16 in full, then how many more).
  Status Err() const;

  struct Shared;

 private:
  asio::any_io_executor ex_;
  CancelSource source_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace ekv::base
