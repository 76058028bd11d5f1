#pragma once
// A cancellation token shared by a family of tasks: cancelling it wakes everyone who
// waits on it and cancels its children; cancelling a child leaves the parent alone.
//
//   co_await (read_frame() || token.cancelled());
//   if (token.is_cancelled()) co_return;   // where the token takes precedence
//
// Thread: any; cancel() may come from a plain thread. Waiters resume on their own
// executor, never inside cancel().
// Owns: nothing beyond the shared state; copies are cheap and refer to one token.
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>

#include "sonvex-core/runtime/detail/waiter.hpp"

namespace sonvex_core::runtime {

namespace detail {
class TokenState;
void start_token_wait(const std::shared_ptr<TokenState>& state, asio::any_io_executor ex,
                      WaitHandler handler);
}  // namespace detail

class CancellationToken {
 public:
  // A fresh token, not cancelled.
  CancellationToken();

  // Idempotent. Completes the waiters (posted), then cancels the children.
  void cancel() const;
  [[nodiscard]] bool is_cancelled() const noexcept;
  // Cancelled with this token, or on its own; already cancelled when this one is.
  [[nodiscard]] CancellationToken child() const;

  // Completes when the token is cancelled, at once when it already is. Cancellable
  // (operation_aborted), so it can sit on either side of an `||` race.
  template <class Token = asio::use_awaitable_t<>>
  auto cancelled(Token&& token = {}) const {
    return asio::async_initiate<Token, void(detail::ErrorCode)>(
        [](auto handler, std::shared_ptr<detail::TokenState> state) {
          asio::any_io_executor ex = asio::get_associated_executor(handler);
          detail::start_token_wait(state, std::move(ex), detail::WaitHandler(std::move(handler)));
        },
        token, state_);
  }

 private:
  explicit CancellationToken(std::shared_ptr<detail::TokenState> state);

  std::shared_ptr<detail::TokenState> state_;
};

}  // namespace sonvex_core::runtime
