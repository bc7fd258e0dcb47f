/*
 * Runs each task on a jthread of its own and ends them all together. Spawn and Stop meet under one
 * mutex, and once the stopped flag is set no further task can join the list. Stop takes the list
 * out, signals every task, then joins.
 */
#include "platform/task/task_group.h"

#include <pthread.h>

namespace nta::task {

TaskGroup::TaskGroup(Context parent) : ctx_(parent.WithCancel()) {}

TaskGroup::~TaskGroup() { Stop(); }

bool TaskGroup::Spawn(std::string name, Fn fn) {
  std::lock_guard lock(mu_);
  if (stopped_) return false;
  // The thread needs its own copy, since `name` is moved into the Task in the same expression.
  std::string label = name;
  tasks_.push_back({std::move(name), std::jthread([fn = std::move(fn), ctx = ctx_, label](std::stop_token stop) {
                      // Linux keeps at most 15 characters of a thread name.
                      pthread_setname_np(pthread_self(), label.substr(0, 15).c_str());
                      fn(stop, ctx);
                    })});
  return true;
}

void TaskGroup::Stop() {
  std::vector<Task> tasks;
  {
    // The lock covers only the swap. Were it held during the joins, a task calling Spawn() or
    // Size() would wait for the mutex while Stop() waits for that task. A repeated call finds an
    // empty list.
    std::lock_guard lock(mu_);
    stopped_ = true;
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.thread.request_stop();
  // Cancelled only after every token is signalled, so a task woken by the context already sees its
  // stop request.
  ctx_.Cancel();
  for (auto it = tasks.rbegin(); it != tasks.rend(); ++it) {
    if (it->thread.joinable()) it->thread.join();
  }
}

size_t TaskGroup::Size() const {
  std::lock_guard lock(mu_);
  return tasks_.size();
}

}  // namespace nta::task
