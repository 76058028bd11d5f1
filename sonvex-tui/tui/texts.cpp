/*
 * Finds a text by scanning the language's table and then the "zh" table from the start, and
 * returns it as a string of its own.
 */
#include "sonvex-tui/tui/texts.hpp"

#include <optional>

namespace sonvex_tui::tui {
namespace {

// A missing key is nullopt, so an entry with an empty text still counts as found.
std::optional<std::string_view> find(const TextTable& table, std::string_view key) {
  for (const auto& entry : table) {
    if (entry.key == key) return entry.text;
  }
  return std::nullopt;
}

}  // namespace

std::string tr(std::string_view lang, std::string_view key) {
  if (auto text = find(text_table(lang), key)) return std::string(*text);
  if (auto text = find(text_table("zh"), key)) return std::string(*text);
  return std::string(key);
}

}  // namespace sonvex_tui::tui
