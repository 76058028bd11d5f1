#pragma once
// Whole reads and writes on a TCP socket with errors as values, so they can sit on
// either side of an `||` race or inside with_timeout without throwing.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include "sonvex-core/transport/io_error.hpp"

namespace sonvex_core::transport::detail {

namespace asio = boost::asio;

// Fills buffer; "early eof" when the stream ends first. The socket and the buffer
// must outlive the operation.
[[nodiscard]] boost::asio::awaitable<std::expected<void, IoError>> read_exact(
    std::shared_ptr<boost::asio::ip::tcp::socket> socket, std::span<std::uint8_t> buffer);

// Writes all of bytes; a write that accepts nothing is a failure.
[[nodiscard]] boost::asio::awaitable<std::expected<void, IoError>> write_all(
    std::shared_ptr<boost::asio::ip::tcp::socket> socket, std::span<const std::uint8_t> bytes);

}  // namespace sonvex_core::transport::detail
