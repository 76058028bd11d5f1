#pragma once
// Deadlines for awaitable operations.
//
//   auto got = co_await with_timeout(5s, rx.receive());
//   if (!got) ...;   // TimedOut
//
// The operation races a steady timer on the caller's executor. The loser is cancelled
// and awaited before the result comes back, so the operation must honour cancellation
// (every runtime primitive does), and it must report failures as values: an operation
// that throws counts as lost and the race then waits for the timer.
#include <fmt/format.h>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "sonvex-core/runtime/detail/awaitable.hpp"
#include "sonvex-core/runtime/detail/store_result.hpp"

namespace sonvex_core::runtime {

struct TimedOut {
  friend bool operator==(TimedOut, TimedOut) = default;
};

namespace detail {

// True when op finished first, false when the deadline passed first.
asio::awaitable<bool> race_deadline(asio::awaitable<void> op,
                                    std::chrono::steady_clock::time_point deadline);

}  // namespace detail

// (Separate overloads for void: g++ 12 miscompiles a coroutine whose co_return sits in
// a discarded `if constexpr` branch.)
template <class T>
requires(!std::is_void_v<T>)
    [[nodiscard]] asio::awaitable<std::expected<T, TimedOut>> with_deadline(
        std::chrono::steady_clock::time_point deadline, asio::awaitable<T> op) {
  auto out = std::make_shared<std::optional<T>>();
  bool done = co_await detail::race_deadline(detail::store_result(std::move(op), out), deadline);
  if (!done) co_return std::unexpected(TimedOut{});
  co_return std::move(**out);
}

[[nodiscard]] asio::awaitable<std::expected<void, TimedOut>> with_deadline(
    std::chrono::steady_clock::time_point deadline, asio::awaitable<void> op);

template <class T>
[[nodiscard]] asio::awaitable<std::expected<T, TimedOut>> with_timeout(
    std::chrono::steady_clock::duration limit, asio::awaitable<T> op) {
  auto result = co_await with_deadline(std::chrono::steady_clock::now() + limit, std::move(op));
  co_return result;
}

}  // namespace sonvex_core::runtime

template <>
struct fmt::formatter<sonvex_core::runtime::TimedOut> : fmt::formatter<std::string_view> {
  auto format(sonvex_core::runtime::TimedOut, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format("deadline has elapsed", ctx);
  }
};
