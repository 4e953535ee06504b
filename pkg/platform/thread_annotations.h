// Clang's thread-safety annotations, and a mutex that carries them.
//
// A field declared GUARDED_BY(mu) may only be read or written while `mu` is held; a function declared
// REQUIRES(mu) may only be called with it held; ACQUIRED_BEFORE / ACQUIRED_AFTER state the lock order.
// `clang++ -Wthread-safety` checks them at compile time (`make check-thread-safety`); other compilers see
// nothing. std::mutex carries no annotation in libstdc++, so annotated code locks a platform::Mutex through
// a platform::MutexLock (or std::lock_guard / std::unique_lock, which clang cannot follow), and a
// read-write lock is a platform::SharedMutex taken through a WriterLock or a ReaderLock.
//
// Inside a lambda run under a lock (a condition variable's predicate), the analysis cannot know the lock is
// held: declare the lambda REQUIRES(mu).
#pragma once

#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define VA_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VA_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) VA_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY VA_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) VA_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) VA_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) VA_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) VA_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) VA_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) VA_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) VA_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) VA_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) VA_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) VA_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) VA_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) VA_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define RETURN_CAPABILITY(x) VA_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS VA_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace platform {

// std::mutex with the capability attribute. Lockable, so std::lock_guard and std::scoped_lock take it too.
class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // For std::condition_variable, through MutexLock::Native.
  std::mutex& Native() RETURN_CAPABILITY(this) { return mu_; }

 private:
  std::mutex mu_;
};

// Holds a Mutex for its scope. Native() is the std::unique_lock a std::condition_variable waits on; the wait
// gives the mutex up and takes it back before returning, so the analysis may go on as if it were held.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : lock_(mu.Native()) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;
  std::unique_lock<std::mutex>& Native() { return lock_; }
  // Gives the mutex up for a stretch of the scope (a join, a callback) and takes it back.
  void Unlock() RELEASE() { lock_.unlock(); }
  void Lock() ACQUIRE() { lock_.lock(); }

 private:
  std::unique_lock<std::mutex> lock_;
};

// std::shared_mutex with the capability attribute: lock/unlock for writers, lock_shared/unlock_shared for
// readers. A field GUARDED_BY it may be read under either lock and written only under the exclusive one.
class CAPABILITY("mutex") SharedMutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  void lock_shared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds a SharedMutex exclusively for its scope.
class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~WriterLock() RELEASE() { mu_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds a SharedMutex shared (as one of its readers) for its scope.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReaderLock() RELEASE() { mu_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

}  // namespace platform
