#pragma once
// A bounded channel with many senders and one receiver.
//
//   auto [tx, rx] = Channel<Packet>::make(128);
//   auto place = co_await (tx.reserve() || token.cancelled());   // losing the race loses nothing
//   ...
//   while (auto item = co_await rx.receive()) handle(*item);     // nullopt: closed and drained
//
// Room is counted in places: queued items plus reserved places never exceed the
// capacity. A Permit is one reserved place; sending through it never waits, and a
// Permit destroyed unsent gives its place back. The channel closes for the receiver when
// the last Sender and the last Permit are gone and the queue is drained; it closes for
// senders when the Receiver calls close() or is destroyed.
//
// Thread: any. Senders may live on any thread or strand; the one receiver either awaits
// receive() in a coroutine or calls receive_for() on a plain thread (never on a runtime
// worker). Completions are posted to the waiter's executor, never run under the lock.
// Owns: the queued items, in one state shared by every handle.
#include <fmt/format.h>

#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "sonvex-core/runtime/detail/awaitable.hpp"
#include "sonvex-core/runtime/detail/waiter.hpp"

namespace sonvex_core::runtime {

// The receiving side is gone or closed.
struct Closed {
  friend bool operator==(Closed, Closed) = default;
};

enum class TrySend { Ok, Full, Closed };
// "no available capacity" or "channel closed" ("" for Ok).
[[nodiscard]] std::string_view error_text(TrySend status);

template <class T>
struct TrySendResult {
  TrySend status = TrySend::Ok;
  std::optional<T> rejected;  // the value handed back unless status is Ok
  [[nodiscard]] bool ok() const noexcept { return status == TrySend::Ok; }
};

enum class RecvError { Timeout, Closed };
template <class T>
using RecvResult = std::expected<T, RecvError>;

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
        got = pop_locked(wake);
        if (got.item) return std::move(*got.item);
        return std::unexpected(got.finished ? RecvError::Closed : RecvError::Timeout);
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

// One reserved place in a channel. Move-only; destroyed unsent, it gives the place back.
template <class T>
class Permit {
 public:
  Permit() = default;
  explicit Permit(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Permit(Permit&&) noexcept = default;
  Permit& operator=(Permit&& other) noexcept {
    if (this != &other) {
      reset();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Permit() { reset(); }

  [[nodiscard]] explicit operator bool() const noexcept { return state_ != nullptr; }

  // Never waits. Uses up the permit; the value is dropped if the receiver is gone.
  void send(T value) noexcept {
    assert(state_ && "Permit::send on an empty permit");
    if (auto s = std::move(state_)) s->push_reserved(std::move(value));
  }
  // Gives the place back now.
  void reset() noexcept {
    if (auto s = std::move(state_)) s->release();
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Sender {
 public:
  // An empty sender: every send reports Closed.
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {
    if (state_) state_->add_sender();
  }
  Sender(const Sender& other) : Sender(other.state_) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() {
    if (state_) state_->remove_sender();
  }

  // Waits for room. Cancellable; a cancelled send drops its value.
  [[nodiscard]] asio::awaitable<std::expected<void, Closed>> send(T value) const {
    return send_on(state_, std::move(value));
  }

  // Never waits; hands the value back when the channel is full or closed.
  [[nodiscard]] TrySendResult<T> try_send(T value) const {
    if (!state_) return {TrySend::Closed, std::move(value)};
    return state_->try_push(std::move(value));
  }

  // Waits for a place. Cancellable without loss: a place granted to a waiter that was
  // cancelled meanwhile goes back, so reserve() may race anything.
  [[nodiscard]] asio::awaitable<std::expected<Permit<T>, Closed>> reserve() const {
    return reserve_on(state_);
  }

  [[nodiscard]] bool is_closed() const { return !state_ || state_->is_closed_for_senders(); }
  [[nodiscard]] std::size_t capacity() const { return state_ ? state_->capacity() : 0; }

 private:
  using State = detail::ChannelState<T>;

  // Coroutines hold the state, not the handle, so a handle may go while they wait.
  static asio::awaitable<std::expected<Permit<T>, Closed>> reserve_on(
      std::shared_ptr<State> state) {
    if (!state) co_return std::unexpected(Closed{});
    switch (state->try_reserve()) {
      case TrySend::Ok:
        co_return Permit<T>(std::move(state));
      case TrySend::Closed:
        co_return std::unexpected(Closed{});
      case TrySend::Full:
        break;
    }
    auto grant = co_await state->reserve();
    if (!grant) co_return std::unexpected(Closed{});
    (void)std::move(grant).take();  // the Permit owns the place from here
    co_return Permit<T>(std::move(state));
  }

  static asio::awaitable<std::expected<void, Closed>> send_on(std::shared_ptr<State> state,
                                                              T value) {
    auto place = co_await reserve_on(std::move(state));
    if (!place) co_return std::unexpected(Closed{});
    place->send(std::move(value));
    co_return std::expected<void, Closed>{};
  }

  std::shared_ptr<State> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      if (state_) state_->drop_receiver();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  // Closes the channel for senders and drops what is still queued.
  ~Receiver() {
    if (state_) state_->drop_receiver();
  }

  // The next item, or nullopt once the channel is closed and drained. Cancellable; a
  // receive cancelled before it resumed leaves the item queued. (When both sides of a
  // race finish at the same moment the item can still be lost: race reserve() on the
  // sending side instead where that matters.)
  [[nodiscard]] asio::awaitable<std::optional<T>> receive() { return receive_on(state_); }

  // Blocking receive for plain threads; a zero limit polls.
  [[nodiscard]] RecvResult<T> receive_for(std::chrono::steady_clock::duration limit) {
    return state_->pop_for(limit);
  }

  void close() { state_->close(); }

 private:
  using State = detail::ChannelState<T>;

  static asio::awaitable<std::optional<T>> receive_on(std::shared_ptr<State> state) {
    for (;;) {
      auto got = state->try_pop();
      if (got.item) co_return std::move(got.item);
      if (got.finished) co_return std::nullopt;
      co_await state->wait_readable();
    }
  }

  std::shared_ptr<State> state_;
};

template <class T>
struct Channel {
  // capacity >= 1.
  [[nodiscard]] static std::pair<Sender<T>, Receiver<T>> make(std::size_t capacity) {
    auto state = std::make_shared<detail::ChannelState<T>>(capacity);
    return {Sender<T>(state), Receiver<T>(state)};
  }
};

}  // namespace sonvex_core::runtime

template <>
struct fmt::formatter<sonvex_core::runtime::TrySend> : fmt::formatter<std::string_view> {
  auto format(sonvex_core::runtime::TrySend s, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(sonvex_core::runtime::error_text(s), ctx);
  }
};
template <>
struct fmt::formatter<sonvex_core::runtime::Closed> : fmt::formatter<std::string_view> {
  auto format(sonvex_core::runtime::Closed, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format("channel closed", ctx);
  }
};
