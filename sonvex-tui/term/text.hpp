#pragma once
// Characters and their display columns. Texts are UTF-8; a byte that does not
// start a valid sequence reads as U+FFFD. Control characters are never drawn
// as themselves (a text must not reach the terminal as a sequence): they show
// as U+FFFD.
//
// Thread: any, after use_utf8_characters() has run once.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "sonvex-protocol/utf8.hpp"

namespace sonvex_tui::term {

inline constexpr char32_t kReplacement = U'\uFFFD';

// Makes the C library's character functions read UTF-8 whatever the locale
// variables name: the environment's locale when it is a UTF-8 one, else
// C.UTF-8 for the character class only. Call once at start.
void use_utf8_characters();

// The code points of a text.
[[nodiscard]] std::vector<char32_t> decode_utf8(std::string_view text);
// The code point at text[at], moving `at` past it; an invalid byte reads as
// U+FFFD and moves one byte. Does not allocate.
[[nodiscard]] char32_t next_code_point(std::string_view text, std::size_t& at) noexcept;
using sonvex_protocol::append_utf8;

// The character drawn for c: U+FFFD for control characters, c otherwise.
[[nodiscard]] char32_t drawable(char32_t c) noexcept;
// Columns the drawn character takes: 2 for wide and fullwidth characters, 0
// for combining marks, 1 otherwise. Widths of the Basic Multilingual Plane are
// remembered once looked up (use_utf8_characters() forgets them).
[[nodiscard]] int char_width(char32_t c) noexcept;
// Columns of a whole text as drawn.
[[nodiscard]] std::size_t display_width(std::string_view text);
// Code points of a text.
[[nodiscard]] std::size_t char_count(std::string_view text);

}  // namespace sonvex_tui::term
