/*
 * Implements a mutex whose ownership is a movable value: the shared MutexState holds a flag and a
 * queue, and an AsyncLock holds a pointer to that state and calls its unlock() when it goes. A
 * coroutine in lock() becomes a handler that start_lock() either completes with the lock or
 * queues. Release passes the lock to the front waiter without clearing the flag. Since locks share
 * the state, one may outlive its AsyncMutex.
 */
#include "sonvex-core/runtime/async_mutex.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <list>
#include <mutex>

#include "sonvex-core/runtime/detail/waiter.hpp"

namespace sonvex_core::runtime {
namespace detail {

class MutexState final : public std::enable_shared_from_this<MutexState> {
 public:
  using LockHandler = asio::any_completion_handler<void(ErrorCode, AsyncLock)>;

  bool try_lock() {
    std::lock_guard lock(mutex_);
    if (locked_ || !waiters_.empty()) return false;
    locked_ = true;
    return true;
  }

  void start_lock(asio::any_io_executor ex, LockHandler handler) {
    // Read first, because the handler is moved into the queue before the slot is filled.
    auto slot = handler.get_cancellation_slot();
    Wakeups wake;
    std::lock_guard lock(mutex_);
    if (!locked_ && waiters_.empty()) {
      locked_ = true;
      wake.add(std::move(ex), std::move(handler), ErrorCode{}, AsyncLock(shared_from_this()));
      return;
    }
    auto id = next_id_++;
    waiters_.push_back({id, std::move(ex), std::move(handler)});
    if (slot.is_connected()) {
      // The weak pointer keeps a slot from prolonging the state's life; a cancellation after the
      // state is gone does nothing.
      slot.assign([weak = weak_from_this(), id](asio::cancellation_type_t) {
        if (auto self = weak.lock()) self->cancel_waiter(id);
      });
    }
  }

  // The owner lets go: the next waiter becomes the owner before anyone else can look.
  // If its completion is dropped unrun, the AsyncLock inside it releases again.
  void unlock() {
    // Declared before the guard, so it is destroyed after mutex_ is released. An AsyncLock dropped
    // along with it would call unlock() and need mutex_ again.
    Wakeups wake;
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    // locked_ stays true here. With waiters 1 and 2 queued, 1 becomes the owner and waiting()
    // falls from 2 to 1.
    wake.add(std::move(waiters_.front()), ErrorCode{}, AsyncLock(shared_from_this()));
    waiters_.pop_front();
  }

  bool is_locked() const {
    std::lock_guard lock(mutex_);
    return locked_;
  }
  std::size_t waiting() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
  }

 private:
  void cancel_waiter(std::uint64_t id) {
    Wakeups wake;
    std::lock_guard lock(mutex_);
    auto it = std::find_if(waiters_.begin(), waiters_.end(), [id](auto& w) { return w.id == id; });
    if (it == waiters_.end()) return;  // already handed the lock
    // This waiter never owned the mutex, so it gets an empty AsyncLock and locked_ is left alone.
    wake.add(std::move(*it), ErrorCode(asio::error::operation_aborted), AsyncLock());
    waiters_.erase(it);
  }

  mutable std::mutex mutex_;
  // Waiters are queued only while this is true.
  bool locked_ = false;                          // guarded by mutex_
  std::uint64_t next_id_ = 1;                    // guarded by mutex_
  std::list<BasicWaiter<LockHandler>> waiters_;  // guarded by mutex_
};

}  // namespace detail

AsyncLock::AsyncLock(std::shared_ptr<detail::MutexState> state) noexcept
    : state_(std::move(state)) {}

AsyncLock& AsyncLock::operator=(AsyncLock&& other) noexcept {
  if (this != &other) {
    unlock();
    state_ = std::move(other.state_);
  }
  return *this;
}

AsyncLock::~AsyncLock() { unlock(); }

void AsyncLock::unlock() {
  // The move empties state_, so a second unlock() or the later destructor releases nothing.
  if (auto s = std::move(state_)) s->unlock();
}

AsyncMutex::AsyncMutex() : state_(std::make_shared<detail::MutexState>()) {}

asio::awaitable<AsyncLock> AsyncMutex::lock() const {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(detail::ErrorCode, AsyncLock)>(
      [](auto handler, std::shared_ptr<detail::MutexState> state) {
        asio::any_io_executor ex = asio::get_associated_executor(handler);
        state->start_lock(std::move(ex), detail::MutexState::LockHandler(std::move(handler)));
      },
      asio::use_awaitable, state_);
}

std::optional<AsyncLock> AsyncMutex::try_lock() const {
  if (!state_->try_lock()) return std::nullopt;
  // Adopts the lock taken in the line above; the AsyncLock constructor itself locks nothing.
  return AsyncLock(state_);
}

bool AsyncMutex::is_locked() const { return state_->is_locked(); }

std::size_t AsyncMutex::waiting() const { return state_->waiting(); }

}  // namespace sonvex_core::runtime
