#pragma once
// The shared state behind Channel<T>: counting, waiting and closing in ChannelCore (not
// a template, compiled once), the items in ChannelState<T>.
//
// Thread: any; everything below runs under mutex_, and completions are posted after it
// is released.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "sonvex-core/runtime/channel_result.hpp"
#include "sonvex-core/runtime/detail/awaitable.hpp"
#include "sonvex-core/runtime/detail/waiter.hpp"

namespace sonvex_core::runtime {
namespace detail {

class ChannelCore;

// One reserved place, on its way to becoming a Permit. Gives the place back when
// destroyed unused (for instance when the completion carrying it is dropped).
class SlotGrant {
 public:
  SlotGrant() = default;
  explicit SlotGrant(std::shared_ptr<ChannelCore> core) : core_(std::move(core)) {}
  SlotGrant(SlotGrant&&) noexcept = default;
  SlotGrant& operator=(SlotGrant&& other) noexcept;
  ~SlotGrant();

  [[nodiscard]] explicit operator bool() const noexcept { return core_ != nullptr; }
  [[nodiscard]] std::shared_ptr<ChannelCore> take() && noexcept { return std::move(core_); }

 private:
  std::shared_ptr<ChannelCore> core_;
};

// Counting, waiting and closing; the items themselves live in ChannelState<T>.
class ChannelCore : public std::enable_shared_from_this<ChannelCore> {
 public:
  explicit ChannelCore(std::size_t capacity);
  ChannelCore(const ChannelCore&) = delete;
  ChannelCore& operator=(const ChannelCore&) = delete;

  [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }
  void add_sender();
  void remove_sender();
  // No sends from now on; queued items and outstanding Permits stay receivable.
  void close();
  [[nodiscard]] bool is_closed_for_senders() const;

  [[nodiscard]] TrySend try_reserve();
  // Waits for a place, first come first served. An empty grant means closed. Throws
  // operation_aborted when cancelled; a place granted meanwhile goes back.
  [[nodiscard]] asio::awaitable<SlotGrant> reserve();
  // Gives one reserved place back.
  void release();

  // Completes once an item is queued or the channel is finished. Throws
  // operation_aborted when cancelled, also when the wake-up came first, so that a
  // receive that lost a race leaves its item queued.
  [[nodiscard]] asio::awaitable<void> wait_readable();

 protected:
  // Under mutex_, for ChannelState<T>.
  [[nodiscard]] TrySend try_reserve_locked();
  void committed_locked(Wakeups& wake);  // a reserved place became a queued item
  void released_locked(Wakeups& wake);   // a reserved place went back unused
  void popped_locked(Wakeups& wake);     // the receiver took an item
  void receiver_gone_locked(Wakeups& wake);
  [[nodiscard]] bool finished_locked() const;
  [[nodiscard]] bool accepts_items_locked() const { return receiver_alive_; }

  mutable std::mutex mutex_;
  std::condition_variable readable_;  // blocking receivers

 private:
  using GrantHandler = asio::any_completion_handler<void(ErrorCode, SlotGrant)>;
  using GrantWaiter = BasicWaiter<GrantHandler>;

  void update_locked(Wakeups& wake);
  void start_reserve(asio::any_io_executor ex, GrantHandler handler);
  void start_wait_readable(asio::any_io_executor ex, WaitHandler handler);
  void cancel_sender(std::uint64_t id);
  void cancel_receiver(std::uint64_t id);

  const std::size_t capacity_;
  // guarded by mutex_:
  std::size_t queued_ = 0;
  std::size_t reserved_ = 0;
  std::size_t senders_ = 0;
  bool closed_ = false;  // by the receiver
  bool receiver_alive_ = true;
  std::uint64_t next_id_ = 1;
  std::list<GrantWaiter> waiting_senders_;
  std::optional<Waiter> waiting_receiver_;
};

template <class T>
class ChannelState final : public ChannelCore {
 public:
  using ChannelCore::ChannelCore;

  void push_reserved(T&& value) noexcept {
    Wakeups wake;
    std::lock_guard lock(mutex_);
    if (!accepts_items_locked()) {
      released_locked(wake);  // the receiver is gone; the value is dropped by the caller
      return;
    }
    items_.push_back(std::move(value));
    committed_locked(wake);
  }

  TrySendResult<T> try_push(T&& value) {
    Wakeups wake;
    std::lock_guard lock(mutex_);
    auto status = try_reserve_locked();
    if (status != TrySend::Ok) return {status, std::move(value)};
    items_.push_back(std::move(value));
    committed_locked(wake);
    return {};
  }

  struct Pop {
    std::optional<T> item;
    bool finished = false;
  };
  Pop try_pop() {
    Wakeups wake;
    std::lock_guard lock(mutex_);
    return pop_locked(wake);
  }

  RecvResult<T> pop_for(std::chrono::steady_clock::duration limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    Wakeups wake;
    std::unique_lock lock(mutex_);
    for (;;) {
      auto got = pop_locked(wake);
      if (got.item) return std::move(*got.item);
      if (got.finished) return std::unexpected(RecvError::Closed);
      if (readable_.wait_until(lock, deadline) == std::cv_status::timeout) {
        auto last = pop_locked(wake);
        if (last.item) return std::move(*last.item);
        return std::unexpected(last.finished ? RecvError::Closed : RecvError::Timeout);
      }
    }
  }

  // The Receiver is destroyed: refuse further items and drop the queued ones (outside
  // the lock, since their destructors may do anything).
  void drop_receiver() {
    std::deque<T> dropped;
    Wakeups wake;
    std::lock_guard lock(mutex_);
    dropped.swap(items_);
    receiver_gone_locked(wake);
  }

 private:
  Pop pop_locked(Wakeups& wake) {
    if (!items_.empty()) {
      Pop got{std::move(items_.front()), false};
      items_.pop_front();
      popped_locked(wake);
      return got;
    }
    return {std::nullopt, finished_locked()};
  }

  std::deque<T> items_;  // guarded by mutex_
};

}  // namespace detail

}  // namespace sonvex_core::runtime
