#pragma once
// Text helpers shared by the console programs.
#include <string_view>

namespace sonvex_core::terminal {

// The text without Unicode white space (UTF-8 encoded: blanks, tabs, line
// ends, no-break and ideographic spaces, …) at either end. Bytes that are not
// white space, valid UTF-8 or not, are kept.
[[nodiscard]] std::string_view trim_white_space(std::string_view text) noexcept;

}  // namespace sonvex_core::terminal
