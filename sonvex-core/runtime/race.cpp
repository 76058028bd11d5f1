#include "sonvex-core/runtime/race.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace sonvex_core::runtime {

asio::awaitable<std::size_t> first_of(asio::awaitable<void> a, asio::awaitable<void> b) {
  using namespace asio::experimental::awaitable_operators;
  auto winner = co_await (std::move(a) || std::move(b));
  co_return winner.index();
}

asio::awaitable<bool> unless_cancelled(CancellationToken token, asio::awaitable<void> op) {
  auto winner = co_await first_of(std::move(op), token.cancelled());
  co_return winner == 0;
}

}  // namespace sonvex_core::runtime
