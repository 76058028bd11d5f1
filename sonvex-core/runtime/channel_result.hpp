#pragma once
// Result types of the channels: what a send or receive reports instead of its value.
#include <fmt/format.h>

#include <expected>
#include <optional>
#include <string_view>

namespace sonvex_core::runtime {

// The receiving side is gone or closed.
struct Closed {
  friend bool operator==(Closed, Closed) = default;
};

enum class TrySend { Ok, Full, Closed };
// "no available capacity" or "channel closed" ("" for Ok).
[[nodiscard]] std::string_view error_text(TrySend status);

template <class T>
struct TrySendResult {
  TrySend status = TrySend::Ok;
  std::optional<T> rejected;  // the value handed back unless status is Ok
  [[nodiscard]] bool ok() const noexcept { return status == TrySend::Ok; }
};

enum class RecvError { Timeout, Closed };
template <class T>
using RecvResult = std::expected<T, RecvError>;

}  // namespace sonvex_core::runtime

template <>
struct fmt::formatter<sonvex_core::runtime::TrySend> : fmt::formatter<std::string_view> {
  auto format(sonvex_core::runtime::TrySend s, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(sonvex_core::runtime::error_text(s), ctx);
  }
};
template <>
struct fmt::formatter<sonvex_core::runtime::Closed> : fmt::formatter<std::string_view> {
  auto format(sonvex_core::runtime::Closed, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format("channel closed", ctx);
  }
};
