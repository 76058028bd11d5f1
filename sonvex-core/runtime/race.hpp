#pragma once
// Races of awaitable operations, written once here so that callers do not instantiate
// Asio's awaitable operators for every result type.
//
//   auto frame = co_await unless_cancelled(session, read_frame(socket));
//   if (!frame) co_return;   // the session ended first
//
// The loser of a race is cancelled and awaited before the result comes back, so each
// operation must honour cancellation (every runtime primitive does). An operation that
// throws counts as lost: the race then waits for the other side.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "sonvex-core/runtime/cancellation_token.hpp"
#include "sonvex-core/runtime/detail/awaitable.hpp"
#include "sonvex-core/runtime/detail/store_result.hpp"

namespace sonvex_core::runtime {

// Runs both; 0 or 1: the one that ended first.
[[nodiscard]] asio::awaitable<std::size_t> first_of(asio::awaitable<void> a,
                                                    asio::awaitable<void> b);

// Runs op until it ends or the token is cancelled; true when op ended first.
[[nodiscard]] asio::awaitable<bool> unless_cancelled(CancellationToken token,
                                                     asio::awaitable<void> op);

// Waits until the token is cancelled or the limit has passed; true when cancelled. No
// coroutine of its own and no exception for the side that loses, so a loop may poll
// with it every few milliseconds.
[[nodiscard]] asio::awaitable<bool> cancelled_within(CancellationToken token,
                                                     std::chrono::steady_clock::duration limit);

// The value of op, or none when the token was cancelled first. (A separate overload
// for void: g++ 12 miscompiles a coroutine whose co_return sits in a discarded
// `if constexpr` branch.)
template <class T>
requires(!std::is_void_v<T>)
    [[nodiscard]] asio::awaitable<std::optional<T>> unless_cancelled(CancellationToken token,
                                                                     asio::awaitable<T> op) {
  auto out = std::make_shared<std::optional<T>>();
  bool done = co_await unless_cancelled(std::move(token), detail::store_result(std::move(op), out));
  if (!done) co_return std::nullopt;
  co_return std::move(*out);
}

}  // namespace sonvex_core::runtime
