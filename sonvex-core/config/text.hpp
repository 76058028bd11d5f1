#pragma once
// Text helpers for settings and command operands.
#include <string_view>

namespace sonvex_core::config {

// The text without Unicode white space (UTF-8 encoded: blanks, tabs, line
// ends, no-break and ideographic spaces, …) at either end. Bytes that are not
// white space, valid UTF-8 or not, are kept.
[[nodiscard]] std::string_view trim_white_space(std::string_view text) noexcept;

}  // namespace sonvex_core::config
