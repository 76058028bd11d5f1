/*
 * Races an operation against a steady timer and turns a lost race into TimedOut. with_deadline for
 * void adds only that translation to race_deadline.
 */
#include "sonvex-core/runtime/timeout.hpp"

#include <boost/asio/deferred.hpp>
#include <boost/asio/steady_timer.hpp>

#include "sonvex-core/runtime/detail/race_operation.hpp"

namespace sonvex_core::runtime::detail {

asio::awaitable<bool> race_deadline(asio::awaitable<void> op,
                                    std::chrono::steady_clock::time_point deadline) {
  // The deadline is absolute, so one that has already passed expires at once. The timer lives in
  // this coroutine's frame until the race has returned.
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_return co_await awaitable_wins(std::move(op), timer.async_wait(asio::deferred));
}

}  // namespace sonvex_core::runtime::detail

namespace sonvex_core::runtime {

asio::awaitable<std::expected<void, TimedOut>> with_deadline(
    std::chrono::steady_clock::time_point deadline, asio::awaitable<void> op) {
  bool done = co_await detail::race_deadline(std::move(op), deadline);
  if (!done) co_return std::unexpected(TimedOut{});
  co_return std::expected<void, TimedOut>{};
}

}  // namespace sonvex_core::runtime
