#pragma once
// A one-shot channel: one value, sent once, seen by every receiver.
//
//   auto [ready_tx, ready_rx] = Oneshot<std::expected<void, std::string>>::make();
//   start_thread([tx = std::move(ready_tx)]() mutable { ...; tx.send({}); });
//   auto ready = co_await with_timeout(10s, ready_rx.wait());
//
// A sender destroyed without sending closes it: waits then yield nullopt (Closed). The
// value stays in place, so waiting again yields it again and a wait that loses a race
// loses nothing.
//
// Thread: any. wait() in coroutines, wait_for() on plain threads only.
// Owns: the value, in a state shared by the sender and every receiver.

#include <atomic>
#include <chrono>
#include <concepts>
#include <memory>
#include <optional>
#include <utility>

#include "sonvex-core/runtime/channel.hpp"
#include "sonvex-core/runtime/detail/awaitable.hpp"
#include "sonvex-core/runtime/detail/event.hpp"

namespace sonvex_core::runtime {

namespace detail {

template <class T>
class OneshotState final : public Event {
 public:
  std::optional<T> value;  // written by the sender before set(), read-only afterwards
  std::atomic<int> receivers{0};
};

}  // namespace detail

template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state)
      : state_(std::move(state)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotSender() { close(); }

  // Uses up the sender. False when no receiver is left to see the value.
  bool send(T value) {
    auto s = std::move(state_);
    if (!s) return false;
    s->value.emplace(std::move(value));
    s->set();
    return s->receivers.load(std::memory_order_acquire) > 0;
  }

  [[nodiscard]] explicit operator bool() const noexcept { return state_ != nullptr; }

 private:
  void close() {
    if (auto s = std::move(state_)) s->set();
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
  static_assert(std::copy_constructible<T>, "every receiver gets a copy of the value");

 public:
  OneshotReceiver() = default;
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state)
      : state_(std::move(state)) {
    if (state_) state_->receivers.fetch_add(1, std::memory_order_acq_rel);
  }
  OneshotReceiver(const OneshotReceiver& other) : OneshotReceiver(other.state_) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~OneshotReceiver() {
    if (state_) state_->receivers.fetch_sub(1, std::memory_order_acq_rel);
  }

  // The value, or nullopt when the sender went without sending. Cancellable.
  [[nodiscard]] asio::awaitable<std::optional<T>> wait() const { return wait_on(state_); }

  // Blocking wait for plain threads: the value, Timeout or Closed.
  [[nodiscard]] RecvResult<T> wait_for(std::chrono::steady_clock::duration limit) const {
    if (!state_) return std::unexpected(RecvError::Closed);
    if (!state_->wait_for(limit)) return std::unexpected(RecvError::Timeout);
    if (!state_->value) return std::unexpected(RecvError::Closed);
    return *state_->value;
  }

  // Sent or closed (an empty receiver counts as closed).
  [[nodiscard]] bool is_ready() const noexcept { return !state_ || state_->is_set(); }
  // The value if it has been sent.
  [[nodiscard]] std::optional<T> try_get() const {
    if (!state_ || !state_->is_set()) return std::nullopt;
    return state_->value;
  }

 private:
  static asio::awaitable<std::optional<T>> wait_on(std::shared_ptr<detail::OneshotState<T>> s) {
    if (!s) co_return std::nullopt;
    if (!s->is_set()) co_await s->wait();
    co_return s->value;
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
struct Oneshot {
  [[nodiscard]] static std::pair<OneshotSender<T>, OneshotReceiver<T>> make() {
    auto state = std::make_shared<detail::OneshotState<T>>();
    return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
  }
};

}  // namespace sonvex_core::runtime
