/*
 * Implements the cancellation tree. Each context records its first error under mu_; cancel sets
 * it, wakes waiters, runs the OnCancel callbacks one at a time outside the lock, then cancels live
 * children and detaches from its parent. Parents hold children weakly while each child holds its
 * parent strongly, so a branch lives as long as some leaf of it is referenced. Deadlines are
 * enforced by one DeadlineTimer thread holding weak references, which cancels with
 * ErrDeadlineExceeded; WithExpiry leaves the firing to its caller.
 */
#include "pkg/platform/context.h"

#include <queue>
#include <vector>

namespace platform {

const Error ErrCanceled = NewError("context canceled");
const Error ErrDeadlineExceeded = NewError("context deadline exceeded");

// One thread, started on first use and joined at process exit, that cancels contexts whose deadline passed.
class DeadlineTimer {
 public:
  static DeadlineTimer& Instance() {
    static DeadlineTimer timer;
    return timer;
  }

  void Schedule(std::chrono::steady_clock::time_point at, const ContextPtr& ctx) {
    MutexLock lock(mu_);
    // The thread is started under mu_, so only the first Schedule creates it.
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    queue_.push(Entry{at, ctx});
    // Wakes the thread so that an entry earlier than the one it is waiting for shortens its wait.
    cv_.notify_one();
  }

  ~DeadlineTimer() {
    {
      MutexLock lock(mu_);
      stop_ = true;
      cv_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  struct Entry {
    std::chrono::steady_clock::time_point at;
    std::weak_ptr<Context> ctx;
    // With std::greater the queue's top is the earliest deadline.
    bool operator>(const Entry& o) const { return at > o.at; }
  };

  void run() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    while (!stop_) {
      if (queue_.empty()) {
        cv_.wait(lock.Native());
        continue;
      }
      auto at = queue_.top().at;
      if (std::chrono::steady_clock::now() < at) {
        // The loop re-checks after waking because a stop, or an earlier entry, may have arrived
        // meanwhile.
        cv_.wait_until(lock.Native(), at);
        continue;
      }
      // Held weakly, so the timer never keeps a context alive; one already destroyed is just
      // dropped.
      auto ctx = queue_.top().ctx.lock();
      queue_.pop();
      if (ctx) {
        // The timer's lock is released while cancel runs callbacks and cancels children, and ctx
        // is reset first so a last reference is also destroyed outside it.
        lock.Unlock();
        ctx->cancel(ErrDeadlineExceeded, true);
        ctx.reset();
        lock.Lock();
      }
    }
  }

  Mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> queue_ GUARDED_BY(mu_);
  bool stop_ GUARDED_BY(mu_) = false;
  std::thread thread_ GUARDED_BY(mu_);  // started by the first Schedule; joined by the destructor
};

Context::Context(Private, ContextPtr parent, std::optional<std::chrono::steady_clock::time_point> deadline,
                 bool cancellable)
    : parent_(std::move(parent)), deadline_(deadline), cancellable_(cancellable) {}

Context::~Context() {
  // The parent's map is keyed by this raw pointer; the entry is erased so no stale key remains.
  // parent_ is a strong reference, so the parent is still alive here.
  if (parent_) parent_->removeChild(this);
}

bool Context::IsDone() const {
  MutexLock lock(mu_);
  return static_cast<bool>(err_);
}

Error Context::Err() const {
  MutexLock lock(mu_);
  return err_;
}

void Context::Wait() const {
  MutexLock lock(mu_);
  cv_.wait(lock.Native(), [this]() REQUIRES(mu_) { return static_cast<bool>(err_); });
}

bool Context::WaitFor(Duration timeout) const {
  MutexLock lock(mu_);
  return cv_.wait_until(lock.Native(), SteadyDeadlineAfter(timeout),
                        [this]() REQUIRES(mu_) { return static_cast<bool>(err_); });
}

bool Context::WaitUntil(std::chrono::steady_clock::time_point deadline) const {
  MutexLock lock(mu_);
  return cv_.wait_until(lock.Native(), deadline, [this]() REQUIRES(mu_) { return static_cast<bool>(err_); });
}

Context::CallbackId Context::OnCancel(std::function<void()> fn) {
  {
    MutexLock lock(mu_);
    if (!err_) {
      // A context that never cancels would never run the callback; ids start at 1, so 0 means
      // nothing to remove.
      if (!cancellable_) return 0;
      CallbackId id = nextId_++;
      callbacks_.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Context::RemoveOnCancel(CallbackId id) {
  if (id == 0) return;
  MutexLock lock(mu_);
  // Erased before it ran: done. Otherwise it has already run, is running, or was never registered.
  if (callbacks_.erase(id) > 0) return;
  // Called from inside the running callback itself, where waiting would never end.
  if (runningThread_ == std::this_thread::get_id()) return;
  // Returns at once when that callback has already finished, since runningId_ no longer matches.
  cv_.wait(lock.Native(), [&]() REQUIRES(mu_) { return runningId_ != id; });
}

void Context::addChild(const ContextPtr& child) {
  {
    MutexLock lock(mu_);
    if (!err_) {
      // A non-cancellable parent never cancels, so it keeps no children.
      if (cancellable_) children_.emplace(child.get(), child);
      return;
    }
  }
  // The parent is already done: the child takes its error now; false because the child was never
  // added to the map.
  child->cancel(Err(), false);
}

void Context::removeChild(Context* child) {
  MutexLock lock(mu_);
  children_.erase(child);
}

void Context::cancel(const Error& err, bool removeFromParent) {
  std::map<Context*, std::weak_ptr<Context>> children;
  {
    MutexLock lock(mu_);
    // The first error wins; later calls do nothing, which makes every cancel function idempotent.
    if (err_) return;
    err_ = err;
    // Children are swapped out so they are cancelled outside the lock; an addChild after err_ is
    // set cancels the child directly.
    children.swap(children_);
    cv_.notify_all();
  }
  // Callbacks run one at a time, each outside the lock, so RemoveOnCancel can wait for a running one.
  for (;;) {
    std::function<void()> fn;
    {
      MutexLock lock(mu_);
      // Clears the marker of the callback just run and wakes RemoveOnCancel callers waiting on it
      // before taking the next.
      if (runningId_ != 0) {
        runningId_ = 0;
        runningThread_ = std::thread::id();
        cv_.notify_all();
      }
      if (callbacks_.empty()) break;
      auto it = callbacks_.begin();
      runningId_ = it->first;
      runningThread_ = std::this_thread::get_id();
      fn = std::move(it->second);
      callbacks_.erase(it);
    }
    fn();
  }
  for (auto& [ptr, weak] : children) {
    // Children get the same error; false because this context's map was already emptied.
    if (auto child = weak.lock()) child->cancel(err, false);
  }
  if (removeFromParent && parent_) parent_->removeChild(this);
}

ContextPtr Background() {
  // Not cancellable: never done, and it keeps no children or callbacks.
  static const ContextPtr root = std::make_shared<Context>(Context::Private{}, nullptr, std::nullopt, false);
  return root;
}

std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent) {
  auto child = std::make_shared<Context>(Context::Private{}, parent, parent->Deadline(), true);
  parent->addChild(child);
  std::weak_ptr<Context> weak = child;
  // Captured weakly, so the cancel function does not keep the child alive and is a no-op once it
  // is gone.
  return {child, [weak] {
            if (auto c = weak.lock()) c->cancel(ErrCanceled, true);
          }};
}

std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent,
                                               std::chrono::steady_clock::time_point deadline) {
  auto parentDeadline = parent->Deadline();
  // The parent's deadline comes first or at the same time and will cancel the child anyway.
  // Example: parent 5s, requested 10s gives a WithCancel child reporting 5s.
  if (parentDeadline && *parentDeadline <= deadline) return WithCancel(parent);
  auto child = std::make_shared<Context>(Context::Private{}, parent, deadline, true);
  parent->addChild(child);
  // A deadline already reached cancels at once and schedules nothing.
  if (std::chrono::steady_clock::now() >= deadline) {
    child->cancel(ErrDeadlineExceeded, true);
  } else {
    DeadlineTimer::Instance().Schedule(deadline, child);
  }
  std::weak_ptr<Context> weak = child;
  return {child, [weak] {
            if (auto c = weak.lock()) c->cancel(ErrCanceled, true);
          }};
}

ExpiringContext WithExpiry(const ContextPtr& parent) {
  // No timer is scheduled; only the returned expire function ends it with ErrDeadlineExceeded.
  auto child = std::make_shared<Context>(Context::Private{}, parent, parent->Deadline(), true);
  parent->addChild(child);
  std::weak_ptr<Context> weak = child;
  return {child,
          [weak] {
            if (auto c = weak.lock()) c->cancel(ErrCanceled, true);
          },
          [weak] {
            // Cancel and expire share the first-error rule: whichever runs first decides Err().
            if (auto c = weak.lock()) c->cancel(ErrDeadlineExceeded, true);
          }};
}

std::pair<ContextPtr, CancelFunc> WithTimeout(const ContextPtr& parent, Duration timeout) {
  // SteadyDeadlineAfter saturates, so Duration::max() does not overflow.
  return WithDeadline(parent, SteadyDeadlineAfter(timeout));
}

Error SleepFor(const ContextPtr& ctx, Duration d) {
  // WaitFor is true when the context ended first; otherwise the full duration was slept.
  if (ctx->WaitFor(d)) return ctx->Err();
  return Error();
}

}  // namespace platform
