#pragma once
// The tray menu's seven entries, from the front end's texts and the two state
// flags; rebuilt in full at every refresh.
//
// Thread: any.
#include <string>
#include <vector>

#include "app/commands/shell_records.hpp"

namespace sonvex::shell {

inline constexpr const char* kTrayId = "sonvex-main-tray";

struct TrayEntry {
  std::string id;  // empty for a separator
  std::string text;
  bool operator==(const TrayEntry&) const = default;
};

[[nodiscard]] std::vector<TrayEntry> tray_entries(const app::TrayMenuStrings& strings,
                                                  const app::TrayState& state);
// Whether a menu id is one the front end acts on.
[[nodiscard]] bool is_tray_action(std::string_view id);

}  // namespace sonvex::shell
