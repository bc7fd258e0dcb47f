// Owned background work: every long-lived thread of the process belongs to one group,
// which stops and joins its tasks in reverse start order.
//
// A task receives a stop token and a Context that the group cancels together with the
// token, so work blocked in an outbound call or a Context::SleepFor wakes up as well.
#pragma once

#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "platform/context/context.h"

namespace nta::task {

class TaskGroup {
 public:
  using Fn = std::function<void(std::stop_token, const Context&)>;

  // Tasks' contexts descend from `parent` (the background context by default).
  explicit TaskGroup(Context parent = Context::Background());
  ~TaskGroup();  // Stop()

  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts `fn` on a thread of its own; `name` shows in thread listings. After Stop()
  // it starts nothing and returns false.
  bool Spawn(std::string name, Fn fn);

  // Requests every task to stop, cancels their context, and joins them, newest first.
  // Safe to call more than once and from any thread but a task of this group.
  void Stop();

  // Tasks started and not yet joined.
  size_t Size() const;

 private:
  struct Task {
    std::string name;
    std::jthread thread;
  };
  mutable std::mutex mu_;
  Context ctx_;
  bool stopped_ = false;
  std::vector<Task> tasks_;
};

}  // namespace nta::task
