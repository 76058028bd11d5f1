/*
 * Stores two records of plain texts, UiPrefs in ui.json and ThemeColors in theme.json. A table per
 * record pairs each JSON key with a pointer to its member, and two templates walk that table to
 * encode or decode, so both directions share the same keys. The load functions fall back to empty
 * texts, and the save functions replace the record as a whole.
 */
#include "sonvex-core/config/ui_prefs.hpp"

#include <array>
#include <utility>

#include "sonvex-core/config/json_decode.hpp"
#include "sonvex-core/config/json_update.hpp"

namespace sonvex_core::config {
namespace {

// Both records are lists of text members; keys in file order.
template <class Record, std::size_t N>
using TextMembers = std::array<std::pair<const char*, std::string Record::*>, N>;

// A new member needs a row here and a larger count. Without the row it is neither saved nor
// loaded; a count above the number of rows leaves null pointers at the end.
constexpr TextMembers<UiPrefs, 2> kUiMembers = {{
    {"language", &UiPrefs::language},
    {"themeColor", &UiPrefs::theme_color},
}};

constexpr TextMembers<ThemeColors, 7> kThemeMembers = {{
    {"primary", &ThemeColors::primary},
    {"secondary", &ThemeColors::secondary},
    {"tertiary", &ThemeColors::tertiary},
    {"surface", &ThemeColors::surface},
    {"surfaceVariant", &ThemeColors::surface_variant},
    {"onSurface", &ThemeColors::on_surface},
    {"error", &ThemeColors::error},
}};

// Writes the keys in table order, so reordering a table reorders the file. Empty texts are written
// too.
template <class Record, std::size_t N>
Json texts_to_json(const Record& r, const TextMembers<Record, N>& members) {
  Json j = Json::object();
  for (const auto& [key, member] : members) j[key] = r.*member;
  return j;
}

template <class Record, std::size_t N>
std::expected<Record, std::string> texts_from_json(const Json& json,
                                                   const TextMembers<Record, N>& members) {
  if (auto ok = expect_object(json); !ok) return std::unexpected(ok.error());
  Record r;
  for (const auto& [key, member] : members) {
    // Stops at the first bad member and drops the record; sparing the other members is left to
    // load_json, which is given the defaults for that.
    if (auto ok = read_member(json, key, r.*member); !ok) return std::unexpected(ok.error());
  }
  return r;
}

}  // namespace

Json UiPrefs::to_json() const { return texts_to_json(*this, kUiMembers); }
std::expected<UiPrefs, std::string> UiPrefs::from_json(const Json& json) {
  return texts_from_json(json, kUiMembers);
}

Json ThemeColors::to_json() const { return texts_to_json(*this, kThemeMembers); }
std::expected<ThemeColors, std::string> ThemeColors::from_json(const Json& json) {
  return texts_from_json(json, kThemeMembers);
}

UiPrefs load_ui_prefs() {
  return load_json(kUiPrefsFile, UiPrefs::from_json, UiPrefs{}.to_json()).value_or(UiPrefs{});
}

// Whole records: the desktop program is their one writer. Through the update all
// the same, so an unreadable file is kept aside rather than replaced.
std::expected<void, std::string> save_ui_prefs(const UiPrefs& prefs) {
  // The callback ignores the current JSON, so unknown keys in the file do not survive a save.
  return update_json(
      kUiPrefsFile, [&](const Json&) { return std::expected<Json, std::string>(prefs.to_json()); });
}

ThemeColors load_theme_colors() {
  return load_json(kThemeColorsFile, ThemeColors::from_json, ThemeColors{}.to_json())
      .value_or(ThemeColors{});
}

// Last save wins: edits made to the file since the colours were loaded are overwritten.
std::expected<void, std::string> save_theme_colors(const ThemeColors& colors) {
  return update_json(kThemeColorsFile, [&](const Json&) {
    return std::expected<Json, std::string>(colors.to_json());
  });
}

}  // namespace sonvex_core::config
