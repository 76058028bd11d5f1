/*
 * Builds a token from an event that wakes its waiters and a list of links to child states.
 * Cancelling sets the event first and then passes down the tree, one level per call; nothing
 * passes upwards.
 */
#include "sonvex-core/runtime/cancellation_token.hpp"

#include <mutex>
#include <vector>

#include "sonvex-core/runtime/detail/event.hpp"

namespace sonvex_core::runtime {
namespace detail {

class TokenState final : public Event {
 public:
  void cancel() {
    // Only the call that sets the event goes on to the children; a repeated cancel() ends here.
    if (!set()) return;
    std::vector<std::weak_ptr<TokenState>> children;
    {
      std::lock_guard lock(children_mutex_);
      // Taking the list out lets the children be cancelled without this mutex held.
      children.swap(children_);
    }
    for (auto& weak : children) {
      if (auto c = weak.lock()) c->cancel();
    }
  }

  std::shared_ptr<TokenState> make_child() {
    auto c = std::make_shared<TokenState>();
    std::lock_guard lock(children_mutex_);
    // cancel() sets the event before it takes the children under this mutex, so a
    // child added after that point is cancelled here instead.
    if (is_set()) {
      c->cancel();
      return c;
    }
    // Drops links to children that are gone, so a long-lived token that hands out many short-lived
    // children does not collect dead entries.
    std::erase_if(children_, [](auto& w) { return w.expired(); });
    children_.push_back(c);
    return c;
  }

 private:
  std::mutex children_mutex_;
  // Weak, so a parent does not keep its children alive.
  std::vector<std::weak_ptr<TokenState>> children_;  // guarded by children_mutex_
};

void start_token_wait(const std::shared_ptr<TokenState>& state, asio::any_io_executor ex,
                      WaitHandler handler) {
  state->async_wait(std::move(ex), std::move(handler));
}

}  // namespace detail

CancellationToken::CancellationToken() : state_(std::make_shared<detail::TokenState>()) {}

CancellationToken::CancellationToken(std::shared_ptr<detail::TokenState> state)
    : state_(std::move(state)) {}

void CancellationToken::cancel() const { state_->cancel(); }

bool CancellationToken::is_cancelled() const noexcept { return state_->is_set(); }

CancellationToken CancellationToken::child() const {
  return CancellationToken(state_->make_child());
}

}  // namespace sonvex_core::runtime
