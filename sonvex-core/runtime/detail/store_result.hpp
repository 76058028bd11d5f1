#pragma once
// Turns an awaitable<T> into an awaitable<void> that leaves its value in shared storage,
// so the code that races or spawns it can be written once, without templates.

#include <memory>
#include <optional>

#include "sonvex-core/runtime/detail/awaitable.hpp"

namespace sonvex_core::runtime::detail {

template <class T>
asio::awaitable<void> store_result(asio::awaitable<T> op, std::shared_ptr<std::optional<T>> out) {
  out->emplace(co_await std::move(op));
}

}  // namespace sonvex_core::runtime::detail
