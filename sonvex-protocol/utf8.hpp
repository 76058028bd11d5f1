#pragma once
// Text the system or a tool hands over (interface names, a program's output) is
// bytes; what we show and store is UTF-8.
#include <cstddef>
#include <string>
#include <string_view>

namespace sonvex_protocol {

// The text with each maximal invalid UTF-8 sequence replaced by one U+FFFD, as
// the Unicode standard recommends, so one stray byte costs one replacement.
[[nodiscard]] std::string repair_utf8(std::string_view in);

// Appends the UTF-8 bytes of code point c.
void append_utf8(std::string& out, char32_t c);

}  // namespace sonvex_protocol
