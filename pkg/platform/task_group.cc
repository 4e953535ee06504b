#include "pkg/platform/task_group.h"

namespace platform {

TaskGroup::~TaskGroup() {
  Wait();
  // Only a task that destroyed its own group can be left here; it cannot join itself.
  for (auto& t : tasks_) {
    if (t.thread.joinable()) t.thread.detach();
  }
}

void TaskGroup::Go(std::function<void()> fn) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard<std::mutex> lock(mu_);
  reapLocked();
  tasks_.push_back(Task{std::thread([fn = std::move(fn), finished] {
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
  for (;;) {
    std::list<Task> batch;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (auto it = tasks_.begin(); it != tasks_.end();) {
        if (it->thread.get_id() == self) {
          ++it;
        } else {
          auto next = std::next(it);
          batch.splice(batch.end(), tasks_, it);
          it = next;
        }
      }
    }
    if (batch.empty()) return;
    for (auto& t : batch) t.thread.join();
  }
}

size_t TaskGroup::Running() const {
  std::lock_guard<std::mutex> lock(mu_);
  size_t n = 0;
  for (const auto& t : tasks_) {
    if (!t.finished->load(std::memory_order_acquire)) ++n;
  }
  return n;
}

}  // namespace platform
