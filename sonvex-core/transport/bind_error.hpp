#pragma once
// The error of a failed socket bind, apart from the binding itself so that the
// servers' interfaces need no socket types.
#include <fmt/format.h>

#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace sonvex_core::transport::net_bind {

// A failed bind: the system's code (or an invalid-input code for our own checks)
// and the text shown to the user.
struct BindError {
  std::error_code code;
  std::string message;

  [[nodiscard]] static BindError from(std::error_code code) { return {code, code.message()}; }
  [[nodiscard]] static BindError invalid_input(std::string message) {
    return {std::make_error_code(std::errc::invalid_argument), std::move(message)};
  }
};

}  // namespace sonvex_core::transport::net_bind

template <>
struct fmt::formatter<sonvex_core::transport::net_bind::BindError>
    : fmt::formatter<std::string_view> {
  auto format(const sonvex_core::transport::net_bind::BindError& e,
              fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message, ctx);
  }
};
