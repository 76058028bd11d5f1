#pragma once
// The race of an awaitable against one plain asynchronous operation (a timer's wait, a
// token's wait), for the runtime's own races; included by their .cpp files only.
//
// The awaitable runs as a coroutine of its own, the operation directly, and the
// operation reports its end as an error code. So the usual loser, a deadline or a token
// that did not fire, is cancelled and ends without an exception (cancelled every time in
// a loop, it is normal control flow), and a race starts one coroutine instead of two.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/cancellation_condition.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <array>
#include <cstddef>
#include <exception>
#include <utility>

#include "sonvex-core/runtime/detail/awaitable.hpp"
#include "sonvex-core/runtime/detail/waiter.hpp"

namespace sonvex_core::runtime::detail {

inline std::exception_ptr failure_of(const std::exception_ptr& failed) { return failed; }
inline std::exception_ptr failure_of(const ErrorCode& ec) {
  return std::make_exception_ptr(boost::system::system_error(ec));
}

// 0 or 1: the side that succeeded first (a and b are what each side completed with).
// When neither succeeded (both cancelled from outside, say) the race fails with the
// first one's failure wrapped, as the awaitable operators' `||` does.
template <class A, class B>
std::size_t first_success(const std::array<std::size_t, 2>& order, const A& a, const B& b) {
  const std::size_t first = order[0];
  const bool succeeded[2] = {!a, !b};
  if (succeeded[first]) return first;
  if (succeeded[1 - first]) return 1 - first;
  throw asio::multiple_exceptions(first == 0 ? failure_of(a) : failure_of(b));
}

// True when op ended first. `operation` is a deferred asynchronous operation that
// completes with void(error_code).
template <class Operation>
asio::awaitable<bool> awaitable_wins(asio::awaitable<void> op, Operation operation) {
  auto ex = co_await asio::this_coro::executor;
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(ex, std::move(op), asio::deferred), std::move(operation));
  auto [order, failed, ec] =
      co_await group.async_wait(asio::experimental::wait_for_one_success(), asio::use_awaitable);
  co_return first_success(order, failed, ec) == 0;
}

}  // namespace sonvex_core::runtime::detail
