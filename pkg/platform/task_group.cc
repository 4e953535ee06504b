#include "pkg/platform/task_group.h"

namespace platform {

TaskGroup::~TaskGroup() {
  Wait();
  // Only a task that destroyed its own group can be left here; it cannot join itself.
  for (auto& t : tasks_) {
    if (t.thread.joinable()) t.thread.detach();
  }
}

namespace {
// The group whose task runs on this thread, so Wait can tell a task waiting on its own group.
thread_local const TaskGroup* tCurrentGroup = nullptr;
}  // namespace

void TaskGroup::Go(std::function<void()> fn) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  MutexLock lock(mu_);
  reapLocked();
  tasks_.push_back(Task{std::thread([this, fn = std::move(fn), finished] {
                          tCurrentGroup = this;
                          fn();
                          finished->store(true, std::memory_order_release);
                        }),
                        finished});
}

void TaskGroup::reapLocked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->finished->load(std::memory_order_acquire)) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

void TaskGroup::Wait() {
  const auto self = std::this_thread::get_id();
  const bool insideTask = tCurrentGroup == this;
  MutexLock lock(mu_);
  for (;;) {
    std::list<Task> batch;
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      auto next = std::next(it);
      if (it->thread.get_id() != self) batch.splice(batch.end(), tasks_, it);
      it = next;
    }
    if (!batch.empty()) {
      const size_t n = batch.size();
      joining_ += n;
      lock.Unlock();
      for (auto& t : batch) t.thread.join();
      lock.Lock();
      joining_ -= n;
      if (joining_ == 0) joined_.notify_all();
      continue;  // tasks may have started more tasks
    }
    // Threads another caller took off the list are not joined yet. A task must not wait here: the other
    // caller may be joining that very task.
    if (joining_ == 0 || insideTask) return;
    joined_.wait(lock.Native());
  }
}

size_t TaskGroup::Running() const {
  MutexLock lock(mu_);
  size_t n = 0;
  for (const auto& t : tasks_) {
    if (!t.finished->load(std::memory_order_acquire)) ++n;
  }
  return n;
}

size_t TaskGroup::Tracked() const {
  MutexLock lock(mu_);
  return tasks_.size();
}

}  // namespace platform
