/*
 * Races two asynchronous operations and reduces the outcome to an index or a bool. Both token
 * races keep the token's wait on the caller's executor.
 */
#include "sonvex-core/runtime/race.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "sonvex-core/runtime/detail/race_operation.hpp"

namespace sonvex_core::runtime {

asio::awaitable<std::size_t> first_of(asio::awaitable<void> a, asio::awaitable<void> b) {
  using namespace asio::experimental::awaitable_operators;
  // The operator yields a variant whose index follows operand order: 0 when a won, 1 when b won.
  auto winner = co_await (std::move(a) || std::move(b));
  co_return winner.index();
}

asio::awaitable<bool> unless_cancelled(CancellationToken token, asio::awaitable<void> op) {
  // The token's wait completes on the caller's executor, where the race goes on; left
  // alone it would complete on the system executor, off the caller's strand.
  auto ex = co_await asio::this_coro::executor;
  co_return co_await detail::awaitable_wins(
      std::move(op), token.cancelled(asio::bind_executor(ex, asio::deferred)));
}

asio::awaitable<bool> cancelled_within(CancellationToken token,
                                       std::chrono::steady_clock::duration limit) {
  // Settles an already cancelled token before a timer exists, so the answer is true even with a
  // limit of zero.
  if (token.is_cancelled()) co_return true;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, limit);
  auto group = asio::experimental::make_parallel_group(
      token.cancelled(asio::bind_executor(ex, asio::deferred)), timer.async_wait(asio::deferred));
  auto [order, cancelled, expired] =
      co_await group.async_wait(asio::experimental::wait_for_one_success(), asio::use_awaitable);
  // The token's wait went into the group first, so index 0 means it succeeded before the timer.
  co_return detail::first_success(order, cancelled, expired) == 0;
}

}  // namespace sonvex_core::runtime
