#pragma once
// A value behind a std::mutex, reachable only inside with_lock(fn). fn is a plain
// callable, so no co_await can happen while the lock is held; plain threads use it too.
// The rank places the lock in the order of lock_rank.hpp, checked at every with_lock.
//
//   Locked<std::optional<ActiveClient>, LockRank::ActiveClient> slot;
//   slot.with_lock([&](std::optional<ActiveClient>& c) { c.reset(); });
//   bool held = slot.try_with_lock([](const auto& c) { return c.has_value(); }).value_or(false);
//
// Thread: any. Keep fn short: no waiting, no logging, no calls into other locks unless
// they rank higher.
// Owns: the value.
#include <functional>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "sonvex-core/runtime/lock_rank.hpp"

namespace boost::asio {
template <typename T, typename Executor>
class awaitable;
}  // namespace boost::asio

namespace sonvex_core::runtime {

namespace detail {
template <class R>
inline constexpr bool is_awaitable_v = false;
template <class T, class E>
inline constexpr bool is_awaitable_v<boost::asio::awaitable<T, E>> = true;
}  // namespace detail

template <class T, LockRank Rank>
class Locked {
 public:
  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  template <class F>
  decltype(auto) with_lock(F&& fn) {
    static_assert(!detail::is_awaitable_v<std::invoke_result_t<F, T&>>,
                  "with_lock takes a plain callable; a coroutine would run outside the lock");
    RankGuard ranked(Rank);
    std::lock_guard lock(mutex_);
    return std::invoke(std::forward<F>(fn), value_);
  }
  template <class F>
  decltype(auto) with_lock(F&& fn) const {
    static_assert(!detail::is_awaitable_v<std::invoke_result_t<F, const T&>>,
                  "with_lock takes a plain callable; a coroutine would run outside the lock");
    RankGuard ranked(Rank);
    std::lock_guard lock(mutex_);
    return std::invoke(std::forward<F>(fn), value_);
  }

  // fn's result when the lock is free now, else nothing; never waits, so it may be
  // called from the audio thread. A void fn gives whether it ran. A try cannot
  // deadlock, so it is not held to the rank order.
  template <class F>
  auto try_with_lock(F&& fn) const {
    using R = std::invoke_result_t<F, const T&>;
    static_assert(!detail::is_awaitable_v<R>,
                  "try_with_lock takes a plain callable; a coroutine would run outside the lock");
    std::unique_lock lock(mutex_, std::try_to_lock);
    if constexpr (std::is_void_v<R>) {
      if (!lock.owns_lock()) return false;
      std::invoke(std::forward<F>(fn), value_);
      return true;
    } else {
      if (!lock.owns_lock()) return std::optional<R>();
      return std::optional<R>(std::invoke(std::forward<F>(fn), value_));
    }
  }

 private:
  mutable std::mutex mutex_;
  T value_;  // guarded by mutex_
};

}  // namespace sonvex_core::runtime
