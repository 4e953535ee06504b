// Owner of the threads a component starts. Every thread started through Go is joined by Wait or by the
// destructor; threads that have finished are reaped on the next Go, so a long-lived group does not pile up
// finished threads. Thread-safe.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace platform {

class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts `fn` on a new thread owned by this group.
  void Go(std::function<void()> fn);
  // Joins every thread started so far, including ones started while waiting. A task that calls Wait on its
  // own group does not wait for itself.
  void Wait();
  // Number of tasks still running.
  size_t Running() const;

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  void reapLocked();

  mutable std::mutex mu_;
  std::list<Task> tasks_;  // guarded by mu_
};

}  // namespace platform
