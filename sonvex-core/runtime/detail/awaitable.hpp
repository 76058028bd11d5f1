#pragma once
// The one Asio header every runtime interface needs, and the namespace alias they use.
#include <boost/asio/awaitable.hpp>

namespace sonvex_core::runtime {
namespace asio = boost::asio;
}  // namespace sonvex_core::runtime
