/*
 * Finds a key's value by scanning the lines of a properties text and, when no line answers, by
 * asking the environment. The file's value is trimmed while the environment's is only checked for
 * valid UTF-8, so the two sources can differ in surrounding blanks.
 */
#include "sonvex-core/about.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "sonvex-core/config/json_store.hpp"

namespace sonvex_core::about {
namespace {

constexpr std::string_view kWhiteSpace = " \t\n\r\f\v";

std::string_view trim(std::string_view s) {
  auto first = s.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kWhiteSpace) - first + 1);
}

// Decodes each sequence to its code point so that wrong ranges are caught too: E2 82 AC gives 2,
// then 130, then 0x20AC and passes.
bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      // Reached by a stray continuation byte (80 to BF) or a lead byte from F8 up.
      return false;
    }
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = cp << 6 | (cc & 0x3F);
    }
    // A value must use its shortest form: C0 80 decodes to 0 in two bytes and is refused.
    const bool overlong =
        (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
    if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

}  // namespace

std::filesystem::path local_properties_path() { return "../../local.properties"; }

std::optional<std::string> find_property(std::string_view text, std::string_view key) {
  // Every line starts with an empty key, so "=x" would otherwise answer "x".
  if (key.empty()) return std::nullopt;
  while (!text.empty()) {
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);

    if (!line.starts_with(key)) continue;
    auto rest = line.substr(key.size());
    // With only blanks left the search gives npos; the minimum turns that into the whole length,
    // as remove_prefix must not exceed the size.
    rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
    // Refuses longer names: for key API_KEY, "API_KEY_SECRET=x" leaves "_SECRET=x".
    if (!rest.starts_with('=')) continue;
    return std::string(trim(rest.substr(1)));
  }
  return std::nullopt;
}

std::string read_local_property(std::string_view key) {
  if (auto text = config::read_text_file(local_properties_path())) {
    // A line "K=" counts as an answer: the empty value is returned and the environment is not
    // asked.
    if (auto value = find_property(*text, key)) return std::move(*value);
  }
  // A name holding "=" or NUL is no variable name; getenv would answer another one.
  if (key.empty() || key.find_first_of(std::string_view("=\0", 2)) != std::string_view::npos) {
    return {};
  }
  // The view need not end in NUL, so getenv gets a copy that does.
  const char* value = std::getenv(std::string(key).c_str());
  if (value == nullptr || !is_valid_utf8(value)) return {};
  return value;
}

}  // namespace sonvex_core::about
