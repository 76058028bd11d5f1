#pragma once
// A one-time event: set once, then every present and future wait completes. The
// common core of cancellation tokens, one-shot channels and task completion.
//
// Thread: any. Waits complete on the waiter's executor, never inside set().

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>

#include "sonvex-core/runtime/detail/awaitable.hpp"
#include "sonvex-core/runtime/detail/waiter.hpp"

namespace sonvex_core::runtime::detail {

class Event : public std::enable_shared_from_this<Event> {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  [[nodiscard]] bool is_set() const noexcept { return set_.load(std::memory_order_acquire); }
  // True for the call that set it. Whatever the setter wrote before is visible to
  // everyone who sees the event set.
  bool set();

  // Completes with success once set, or with operation_aborted when cancelled first.
  void async_wait(asio::any_io_executor ex, WaitHandler handler);
  // The same as an awaitable; throws operation_aborted when cancelled.
  [[nodiscard]] asio::awaitable<void> wait();

  // Blocking waits, for plain threads only. True once set.
  bool wait_for(std::chrono::steady_clock::duration limit);
  void wait_blocking();

 private:
  void cancel_waiter(std::uint64_t id);

  std::mutex mutex_;
  std::condition_variable cv_;
  std::atomic<bool> set_{false};  // written under mutex_
  std::uint64_t next_id_ = 1;     // guarded by mutex_
  std::list<Waiter> waiters_;     // guarded by mutex_
};

}  // namespace sonvex_core::runtime::detail
