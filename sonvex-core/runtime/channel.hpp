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
#include <cassert>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "sonvex-core/runtime/channel_result.hpp"
#include "sonvex-core/runtime/detail/awaitable.hpp"
#include "sonvex-core/runtime/detail/channel_state.hpp"

namespace sonvex_core::runtime {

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

  // A place if one is free now, else Full or Closed; never waits.
  [[nodiscard]] std::expected<Permit<T>, TrySend> try_reserve() const {
    if (!state_) return std::unexpected(TrySend::Closed);
    const auto status = state_->try_reserve();
    if (status != TrySend::Ok) return std::unexpected(status);
    return Permit<T>(state_);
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
