#pragma once
// A value behind a std::mutex, reachable only inside with_lock(fn). fn is a plain
// callable, so no co_await can happen while the lock is held; plain threads use it too.
// The rank places the lock in the order of lock_rank.hpp, checked at every with_lock.
//
//   Locked<std::optional<ActiveClient>, LockRank::ActiveClient> slot;
//   slot.with_lock([&](std::optional<ActiveClient>& c) { c.reset(); });
//
// Thread: any. Keep fn short: no waiting, no logging, no calls into other locks unless
// they rank higher.
// Owns: the value.
#include <functional>
#include <mutex>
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

 private:
  mutable std::mutex mutex_;
  T value_;  // guarded by mutex_
};

}  // namespace sonvex_core::runtime
