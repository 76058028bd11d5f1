#pragma once
// An unbounded first-in first-out channel between plain threads: any number of
// senders, one receiver. Sending never waits and fails only once the receiver
// is gone; the receiver learns that every sender is gone once the queue is
// drained.
//
//   auto [tx, rx] = make_unbounded_channel<Message>();
//   tx.send(message);            // std::unexpected(message) when rx is gone
//   rx.try_receive();            // a message, Timeout (none now) or Closed
//   rx.receive_for(500ms);       // waits on a condition variable; not on a worker
//
// Shared is state both ends reach under the channel's lock (the output thread
// keeps its spare sample blocks there).
//
// Thread: senders on any thread; the receiver on one thread at a time.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "sonvex-core/runtime/channel_result.hpp"

namespace sonvex_core::runtime {

namespace detail {

// A queue over one growing array: in steady use (as many taken as put) it never
// allocates, unlike a deque, which frees and takes a node every few items.
template <class T>
class GrowingRing {
 public:
  GrowingRing() : slots_(256) {}

  void push(T value) {
    if (size_ == slots_.size()) {
      std::vector<std::optional<T>> grown(slots_.size() * 2);
      for (std::size_t i = 0; i < size_; ++i) {
        grown[i] = std::move(slots_[(head_ + i) % slots_.size()]);
      }
      slots_ = std::move(grown);
      head_ = 0;
    }
    slots_[(head_ + size_) % slots_.size()] = std::move(value);
    ++size_;
  }

  [[nodiscard]] std::optional<T> pop() {
    if (size_ == 0) return std::nullopt;
    auto& slot = slots_[head_];
    std::optional<T> out = std::move(slot);
    slot.reset();
    head_ = (head_ + 1) % slots_.size();
    --size_;
    return out;
  }

  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }

  void clear() {
    for (auto& slot : slots_) slot.reset();
    head_ = 0;
    size_ = 0;
  }

 private:
  std::vector<std::optional<T>> slots_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

template <class T, class Shared>
struct UnboundedState {
  std::mutex mutex;
  std::condition_variable ready;
  GrowingRing<T> queue;        // guarded by mutex
  Shared shared{};             // guarded by mutex
  std::size_t senders = 0;     // guarded by mutex
  bool receiver_alive = true;  // guarded by mutex
};

}  // namespace detail

struct NoSharedState {};

template <class T, class Shared = NoSharedState>
class UnboundedSender {
 public:
  using State = detail::UnboundedState<T, Shared>;

  UnboundedSender() = default;
  explicit UnboundedSender(std::shared_ptr<State> state) : state_(std::move(state)) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  UnboundedSender(const UnboundedSender& other) : UnboundedSender(other.state_) {}
  UnboundedSender& operator=(const UnboundedSender& other) {
    if (this != &other) *this = UnboundedSender(other);
    return *this;
  }
  UnboundedSender(UnboundedSender&& other) noexcept = default;
  UnboundedSender& operator=(UnboundedSender&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~UnboundedSender() { drop(); }

  // Queues the value; hands it back when the receiver is gone (or this sender
  // is empty).
  std::expected<void, T> send(T value) {
    if (!state_) return std::unexpected(std::move(value));
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return std::unexpected(std::move(value));
      state_->queue.push(std::move(value));
    }
    state_->ready.notify_one();
    return {};
  }

  // Runs fn(Shared&) under the channel's lock; false (fn not run) when the
  // receiver is gone.
  template <class F>
  bool with_shared(F&& fn) {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_alive) return false;
    std::forward<F>(fn)(state_->shared);
    return true;
  }

 private:
  void drop() {
    if (!state_) return;
    bool last = false;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
    }
    if (last) state_->ready.notify_all();
    state_.reset();
  }

  std::shared_ptr<State> state_;
};

// Dropping the receiver makes sends fail and drops what is still queued.
template <class T, class Shared = NoSharedState>
class UnboundedReceiver {
 public:
  using State = detail::UnboundedState<T, Shared>;

  explicit UnboundedReceiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
  UnboundedReceiver(UnboundedReceiver&&) noexcept = default;
  UnboundedReceiver& operator=(UnboundedReceiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~UnboundedReceiver() { close(); }

  // The next value without waiting: Timeout when none is queued, Closed once
  // every sender is gone and the queue is drained.
  [[nodiscard]] RecvResult<T> try_receive() { return receive_for(std::chrono::milliseconds(0)); }

  // The next value, waiting at most `timeout`.
  [[nodiscard]] RecvResult<T> receive_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_->mutex);
    if (timeout.count() > 0) {
      state_->ready.wait_for(lock, timeout,
                             [&] { return !state_->queue.empty() || state_->senders == 0; });
    }
    if (auto value = state_->queue.pop()) return std::move(*value);
    if (state_->senders == 0) return std::unexpected(RecvError::Closed);
    return std::unexpected(RecvError::Timeout);
  }

  // Runs fn(Shared&) under the channel's lock.
  template <class F>
  void with_shared(F&& fn) {
    std::lock_guard lock(state_->mutex);
    std::forward<F>(fn)(state_->shared);
  }

 private:
  void close() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    state_->queue.clear();
  }

  std::shared_ptr<State> state_;
};

template <class T, class Shared = NoSharedState>
[[nodiscard]] std::pair<UnboundedSender<T, Shared>, UnboundedReceiver<T, Shared>>
make_unbounded_channel() {
  auto state = std::make_shared<detail::UnboundedState<T, Shared>>();
  return {UnboundedSender<T, Shared>(state), UnboundedReceiver<T, Shared>(state)};
}

}  // namespace sonvex_core::runtime
