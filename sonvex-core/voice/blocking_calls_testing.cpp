#include "sonvex-core/voice/blocking_calls_testing.hpp"

#include <dlfcn.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

// Under the address and thread sanitizers the entry points defined here come first
// too, and RTLD_NEXT finds the sanitizer's own interceptors (its runtime is loaded right
// after the program), so the calls are counted and the sanitizer still sees every one.

namespace {

thread_local bool blocking_armed = false;
thread_local std::size_t blocking_locks = 0;
thread_local std::size_t blocking_rwlocks = 0;
thread_local std::size_t blocking_threads = 0;
thread_local std::size_t blocking_sleeps = 0;

// The C library's own entry point, looked up once; no static guard, which could itself
// take a mutex.
template <class F>
F next_entry(std::atomic<void*>& slot, const char* name) {
  void* p = slot.load(std::memory_order_acquire);
  if (p == nullptr) {
    p = dlsym(RTLD_NEXT, name);
    slot.store(p, std::memory_order_release);
  }
  return reinterpret_cast<F>(p);
}

#define SONVEX_NEXT(fn)                         \
  static std::atomic<void*> slot_##fn{nullptr}; \
  auto real = next_entry<decltype(&::fn)>(slot_##fn, #fn)

}  // namespace

extern "C" {

int pthread_mutex_lock(pthread_mutex_t* m) noexcept {
  SONVEX_NEXT(pthread_mutex_lock);
  if (blocking_armed) {
    if (std::getenv("SONVEX_BLOCKING_TRAP")) __builtin_trap();
    ++blocking_locks;
  }
  return real(m);
}

int pthread_rwlock_rdlock(pthread_rwlock_t* l) noexcept {
  SONVEX_NEXT(pthread_rwlock_rdlock);
  if (blocking_armed) ++blocking_rwlocks;
  return real(l);
}

int pthread_rwlock_wrlock(pthread_rwlock_t* l) noexcept {
  SONVEX_NEXT(pthread_rwlock_wrlock);
  if (blocking_armed) ++blocking_rwlocks;
  return real(l);
}

int pthread_create(pthread_t* t, const pthread_attr_t* a, void* (*f)(void*), void* arg) noexcept {
  SONVEX_NEXT(pthread_create);
  if (blocking_armed) ++blocking_threads;
  return real(t, a, f, arg);
}

int pthread_join(pthread_t t, void** r) {
  SONVEX_NEXT(pthread_join);
  if (blocking_armed) ++blocking_threads;
  return real(t, r);
}

int nanosleep(const struct timespec* d, struct timespec* rem) {
  SONVEX_NEXT(nanosleep);
  if (blocking_armed) ++blocking_sleeps;
  return real(d, rem);
}

int clock_nanosleep(clockid_t c, int flags, const struct timespec* d, struct timespec* rem) {
  SONVEX_NEXT(clock_nanosleep);
  if (blocking_armed) ++blocking_sleeps;
  return real(c, flags, d, rem);
}

}  // extern "C"

namespace sonvex_core::voice::testing {

BlockingCallCounter::BlockingCallCounter()
    : locks_(::blocking_locks),
      rwlocks_(::blocking_rwlocks),
      threads_(::blocking_threads),
      sleeps_(::blocking_sleeps),
      was_armed_(blocking_armed) {
  blocking_armed = true;
}

BlockingCallCounter::~BlockingCallCounter() { blocking_armed = was_armed_; }

std::size_t BlockingCallCounter::mutexes() const noexcept { return ::blocking_locks - locks_; }
std::size_t BlockingCallCounter::rwlocks() const noexcept { return ::blocking_rwlocks - rwlocks_; }
std::size_t BlockingCallCounter::threads() const noexcept { return ::blocking_threads - threads_; }
std::size_t BlockingCallCounter::sleeps() const noexcept { return ::blocking_sleeps - sleeps_; }

std::string BlockingCallCounter::describe() const {
  return std::to_string(mutexes()) + " mutexes, " + std::to_string(rwlocks()) + " rwlocks, " +
         std::to_string(threads()) + " thread starts or joins, " + std::to_string(sleeps()) +
         " sleeps";
}

}  // namespace sonvex_core::voice::testing
