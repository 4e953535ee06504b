// Owner of the threads a component starts. Every thread started through Go is joined by Wait or by the
// destructor; threads that have finished are reaped on the next Go, so a long-lived group does not pile up
// finished threads. Thread-safe: any thread may call Go and Wait, also concurrently; the mutex is held only
// to update the list, never while a task runs or is joined.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <thread>

#include "pkg/platform/thread_annotations.h"

namespace platform {

class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts `fn` on a new thread owned by this group.
  void Go(std::function<void()> fn) EXCLUDES(mu_);
  // Joins every thread started so far, including ones started while waiting; when several threads call Wait
  // at once, each returns only after all of them are joined. A task that calls Wait on its own group does not
  // wait for itself (nor for tasks another caller of Wait is joining).
  void Wait() EXCLUDES(mu_);
  // Number of tasks still running.
  size_t Running() const;
  // Number of threads held: running, or finished and not yet reaped.
  size_t Tracked() const;

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  void reapLocked() REQUIRES(mu_);

  mutable Mutex mu_;
  std::condition_variable joined_;  // signalled when joining_ drops to zero
  std::list<Task> tasks_ GUARDED_BY(mu_);
  size_t joining_ GUARDED_BY(mu_) = 0;  // threads taken off tasks_ by a Wait and not yet joined
};

}  // namespace platform
