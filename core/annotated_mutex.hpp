// A mutex whose rules the compiler checks. Under clang, -Wthread-safety
// turns "call under the lock" into errors: a member marked GUARDED_BY(m) may
// only be touched while m is held, a function marked REQUIRES(m) only called
// with m held, one marked EXCLUDES(m) only called without it. Under other
// compilers the marks are empty and Mutex is a plain std::mutex.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define KALVERN_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KALVERN_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) KALVERN_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY KALVERN_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) KALVERN_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) KALVERN_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) KALVERN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) KALVERN_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) KALVERN_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) KALVERN_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RETURN_CAPABILITY(x) KALVERN_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS KALVERN_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace Kalvern {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mutex_.lock(); }
  void Unlock() RELEASE() { mutex_.unlock(); }

 private:
  friend class Mutex_Lock;
  std::mutex mutex_;
};

// Holds a Mutex for its scope; may let it go and take it again inside (a
// write done outside the lock), and waits on a condition with it.
class SCOPED_CAPABILITY Mutex_Lock {
 public:
  explicit Mutex_Lock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.mutex_) {}
  ~Mutex_Lock() RELEASE() = default;
  Mutex_Lock(const Mutex_Lock&) = delete;
  Mutex_Lock& operator=(const Mutex_Lock&) = delete;

  void Unlock() RELEASE() { lock_.unlock(); }
  void Lock() ACQUIRE() { lock_.lock(); }

  // Lets the mutex go until `condition` is notified (or spuriously), then
  // holds it again.
  void Wait(std::condition_variable& condition) { condition.wait(lock_); }
  template <class Clock, class Duration>
  std::cv_status Wait_Until(std::condition_variable& condition,
                            std::chrono::time_point<Clock, Duration> until) {
    return condition.wait_until(lock_, until);
  }
  template <class Rep, class Period>
  std::cv_status Wait_For(std::condition_variable& condition,
                          std::chrono::duration<Rep, Period> pause) {
    return condition.wait_for(lock_, pause);
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace Kalvern
