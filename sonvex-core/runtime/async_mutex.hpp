#pragma once
// A FIFO mutex that may be held across co_await, for the few locks that must be: a
// whole server start or stop, the audio clean-up wait, the phone hand-over.
// Everything else uses Locked<T>, which cannot be held across an await.
//
//   auto lock = co_await operation_lock.lock();   // released when `lock` goes
//
// Waiters are served in arrival order; a waiter cancelled while queued leaves the queue
// and is never served. Releasing hands the mutex straight to the next waiter by posting
// its completion, so nobody can overtake it meanwhile.
//
// Thread: any. lock() in coroutines; try_lock() anywhere.
// Owns: its waiter queue, in a state that outstanding AsyncLocks share.

#include <cstddef>
#include <memory>
#include <optional>

#include "sonvex-core/runtime/detail/awaitable.hpp"

namespace sonvex_core::runtime {

namespace detail {
class MutexState;
}  // namespace detail

// Ownership of an AsyncMutex; move-only. Destroying it releases the mutex.
class AsyncLock {
 public:
  AsyncLock() = default;
  explicit AsyncLock(std::shared_ptr<detail::MutexState> state) noexcept;
  AsyncLock(AsyncLock&& other) noexcept = default;
  AsyncLock& operator=(AsyncLock&& other) noexcept;
  ~AsyncLock();

  [[nodiscard]] bool owns_lock() const noexcept { return state_ != nullptr; }
  explicit operator bool() const noexcept { return owns_lock(); }
  // Releases early.
  void unlock();

 private:
  std::shared_ptr<detail::MutexState> state_;
};

class AsyncMutex {
 public:
  AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits for the mutex. Cancellable (throws operation_aborted); a lock handed over just
  // as the wait was cancelled is passed on to the next waiter, never lost.
  [[nodiscard]] asio::awaitable<AsyncLock> lock() const;
  // The mutex if it is free and nobody waits for it.
  [[nodiscard]] std::optional<AsyncLock> try_lock() const;

  [[nodiscard]] bool is_locked() const;
  // Waiters queued now; for diagnostics and tests.
  [[nodiscard]] std::size_t waiting() const;

 private:
  std::shared_ptr<detail::MutexState> state_;
};

}  // namespace sonvex_core::runtime
