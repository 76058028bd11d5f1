#pragma once
// The error a phone connection ends with: a kind the callers branch on and the
// message that is logged ("Client {} error: {}"), which is also its display text.
#include <fmt/format.h>

#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace sonvex_core::transport {

enum class IoErrorKind {
  InvalidData,    // the peer sent something the protocol refuses
  UnexpectedEof,  // the stream ended inside a greeting or frame
  TimedOut,       // a deadline of the protocol passed
  Os,             // a socket operation failed
};

struct IoError {
  IoErrorKind kind = IoErrorKind::Os;
  std::string message;
  std::error_code code{};  // set for Os

  [[nodiscard]] static IoError invalid_data(std::string message) {
    return {IoErrorKind::InvalidData, std::move(message)};
  }
  [[nodiscard]] static IoError early_eof() { return {IoErrorKind::UnexpectedEof, "early eof"}; }
  [[nodiscard]] static IoError timed_out(std::string message) {
    return {IoErrorKind::TimedOut, std::move(message)};
  }
  [[nodiscard]] static IoError os(std::error_code code) {
    return {IoErrorKind::Os, code.message(), code};
  }

  bool operator==(const IoError&) const = default;
};

}  // namespace sonvex_core::transport

template <>
struct fmt::formatter<sonvex_core::transport::IoError> : fmt::formatter<std::string_view> {
  auto format(const sonvex_core::transport::IoError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message, ctx);
  }
};
