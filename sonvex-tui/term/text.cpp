#include "sonvex-tui/term/text.hpp"

#include <langinfo.h>

#include <clocale>
#include <cstring>
#include <cwchar>

namespace sonvex_tui::term {

void use_utf8_characters() {
  const char* chosen = std::setlocale(LC_ALL, "");
  const char* codeset = chosen ? nl_langinfo(CODESET) : nullptr;
  if (codeset && std::strcmp(codeset, "UTF-8") == 0) return;
  // The language is chosen from the variables as text, so only the character
  // class needs a locale that exists here.
  if (!chosen) std::setlocale(LC_ALL, "C");
  std::setlocale(LC_CTYPE, "C.UTF-8");
}

std::vector<char32_t> decode_utf8(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    auto b = static_cast<unsigned char>(text[i]);
    int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > text.size()) {
      out.push_back(kReplacement);
      ++i;
      continue;
    }
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    bool ok = true;
    for (int k = 1; k < len; ++k) {
      auto cb = static_cast<unsigned char>(text[i + k]);
      if ((cb & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      c = (c << 6) | (cb & 0x3F);
    }
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (!ok || c < kMin[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      out.push_back(kReplacement);
      ++i;
      continue;
    }
    out.push_back(c);
    i += len;
  }
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

char32_t drawable(char32_t c) noexcept {
  if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return kReplacement;
  return c;
}

int char_width(char32_t c) noexcept {
  c = drawable(c);
  int w = ::wcwidth(static_cast<wchar_t>(c));
  if (w < 0) return 1;  // unassigned: one column, as terminals draw them
  return w > 2 ? 2 : w;
}

std::size_t display_width(std::string_view text) {
  std::size_t total = 0;
  for (char32_t c : decode_utf8(text)) total += static_cast<std::size_t>(char_width(c));
  return total;
}

std::size_t char_count(std::string_view text) { return decode_utf8(text).size(); }

}  // namespace sonvex_tui::term
