
#include "sonvex-tui/term/text.hpp"

#include <langinfo.h>

#include <array>
#include <atomic>
#include <clocale>
#include <cstdint>
#include <cstring>
#include <cwchar>

namespace sonvex_tui::term {

namespace {

// Width + 1 of each character of the Basic Multilingual Plane, 0 while not
// looked up; relaxed atomics, as any thread may fill in the same value.
std::array<std::atomic<std::int8_t>, 0x10000>& width_cache() {
  static std::array<std::atomic<std::int8_t>, 0x10000> cache{};
  return cache;
}

int looked_up_width(char32_t c) noexcept {
  int w = ::wcwidth(static_cast<wchar_t>(c));
  if (w < 0) return 1;  // unassigned: one column, as terminals draw them
  return w > 2 ? 2 : w;
}

}  // namespace

void use_utf8_characters() {
  const char* chosen = std::setlocale(LC_ALL, "");
  const char* codeset = chosen ? nl_langinfo(CODESET) : nullptr;
  // Widths looked up under another locale would be wrong now.
  for (auto& slot : width_cache()) slot.store(0, std::memory_order_relaxed);
  if (codeset && std::strcmp(codeset, "UTF-8") == 0) return;
  // The language is chosen from the variables as text, so only the character
  // class needs a locale that exists here.
  if (!chosen) std::setlocale(LC_ALL, "C");
  std::setlocale(LC_CTYPE, "C.UTF-8");
}

char32_t next_code_point(std::string_view text, std::size_t& i) noexcept {
  auto b = static_cast<unsigned char>(text[i]);
  int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len == 1) {
    ++i;
    return b;
  }
  if (len == 0 || i + len > text.size()) {
    ++i;
    return kReplacement;
  }
  char32_t c = len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k < len; ++k) {
    auto cb = static_cast<unsigned char>(text[i + k]);
    if ((cb & 0xC0) != 0x80) {
      ++i;
      return kReplacement;
    }
    c = (c << 6) | (cb & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < kMin[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++i;
    return kReplacement;
  }
  i += static_cast<std::size_t>(len);
  return c;
}

std::vector<char32_t> decode_utf8(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) out.push_back(next_code_point(text, i));
  return out;
}

char32_t drawable(char32_t c) noexcept {
  if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return kReplacement;
  return c;
}

int char_width(char32_t c) noexcept {
  c = drawable(c);
  if (c < 0x7F) return 1;
  if (c >= 0x10000) return looked_up_width(c);
  auto& slot = width_cache()[c];
  const int known = slot.load(std::memory_order_relaxed);
  if (known > 0) return known - 1;
  const int w = looked_up_width(c);
  slot.store(static_cast<std::int8_t>(w + 1), std::memory_order_relaxed);
  return w;
}

std::size_t display_width(std::string_view text) {
  std::size_t total = 0;
  for (std::size_t i = 0; i < text.size();) {
    total += static_cast<std::size_t>(char_width(next_code_point(text, i)));
  }
  return total;
}

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) (void)next_code_point(text, i);
  return count;
}

}  // namespace sonvex_tui::term
