/*
 * Keeps a list of waiting handlers beside a one-way flag, and completes each handler once, by
 * set() or by its own cancellation. Both remove the entry under the mutex, so whichever comes
 * first wins.
 */
#include "sonvex-core/runtime/detail/event.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace sonvex_core::runtime::detail {

bool Event::set() {
  // Declared before the lock, so it is destroyed after the mutex is released, when completions are
  // posted.
  Wakeups wake;
  std::lock_guard lock(mutex_);
  if (set_.load(std::memory_order_relaxed)) return false;
  // Pairs with the acquire load in is_set(), which reads without the mutex.
  set_.store(true, std::memory_order_release);
  for (auto& w : waiters_) wake.add(std::move(w), ErrorCode{});
  waiters_.clear();
  cv_.notify_all();
  return true;
}

void Event::async_wait(asio::any_io_executor ex, WaitHandler handler) {
  // Fetched first, because the handler is moved away below.
  auto slot = handler.get_cancellation_slot();
  Wakeups wake;
  std::lock_guard lock(mutex_);
  if (set_.load(std::memory_order_relaxed)) {
    wake.add(std::move(ex), std::move(handler), ErrorCode{});
    return;
  }
  auto id = next_id_++;
  waiters_.push_back({id, std::move(ex), std::move(handler)});
  if (slot.is_connected()) {
    // A weak pointer and an id stay harmless if the event or the waiter is already gone.
    slot.assign([weak = weak_from_this(), id](asio::cancellation_type_t) {
      if (auto self = weak.lock()) self->cancel_waiter(id);
    });
  }
}

void Event::cancel_waiter(std::uint64_t id) {
  Wakeups wake;
  std::lock_guard lock(mutex_);
  auto it = std::find_if(waiters_.begin(), waiters_.end(), [id](auto& w) { return w.id == id; });
  if (it == waiters_.end()) return;  // already completed
  wake.add(std::move(*it), ErrorCode(asio::error::operation_aborted));
  waiters_.erase(it);
}

asio::awaitable<void> Event::wait() {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(ErrorCode)>(
      [](auto handler, std::shared_ptr<Event> self) {
        asio::any_io_executor ex = asio::get_associated_executor(handler);
        self->async_wait(std::move(ex), WaitHandler(std::move(handler)));
      },
      asio::use_awaitable, shared_from_this());
}

bool Event::wait_for(std::chrono::steady_clock::duration limit) {
  std::unique_lock lock(mutex_);
  // The predicate covers an event already set and spurious wake-ups; false means the limit passed
  // unset.
  return cv_.wait_for(lock, limit, [this] { return set_.load(std::memory_order_relaxed); });
}

void Event::wait_blocking() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [this] { return set_.load(std::memory_order_relaxed); });
}

}  // namespace sonvex_core::runtime::detail
