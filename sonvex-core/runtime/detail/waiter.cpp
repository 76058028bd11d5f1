/*
 * Posts each gathered completion to its executor, emptying the list first so none repeats.
 */
#include "sonvex-core/runtime/detail/waiter.hpp"

#include <boost/asio/post.hpp>

namespace sonvex_core::runtime::detail {

void Wakeups::post_all() {
  auto pending = std::move(pending_);
  pending_.clear();
  for (auto& p : pending) asio::post(p.ex, std::move(p.fn));
}

}  // namespace sonvex_core::runtime::detail
