#pragma once
// Every word the screen shows, from seven built-in tables (one per language),
// looked up by key. Unknown language codes read the simplified-Chinese table;
// a key no table holds reads as itself.
//
// Thread: any; the tables are constant.
#include <array>
#include <string>
#include <string_view>

namespace sonvex_tui::tui {

struct TextEntry {
  std::string_view key;
  std::string_view text;
};
inline constexpr std::size_t kTextCount = 79;
using TextTable = std::array<TextEntry, kTextCount>;

// The seven codes, as ui.json names them.
inline constexpr std::array<std::string_view, 7> kLanguageCodes = {"zh",    "en",    "cat",  "lzh",
                                                                   "zh-hk", "zh-ss", "zh-tw"};

// The table of a code, compared exactly: "zh-hk", "zh-ss", "zh-tw", "lzh",
// "cat" and "en" have their own; any other code gives "zh".
[[nodiscard]] const TextTable& text_table(std::string_view code);

// The text of the key in the language's table, else in "zh", else the key.
[[nodiscard]] std::string tr(std::string_view lang, std::string_view key);

}  // namespace sonvex_tui::tui
