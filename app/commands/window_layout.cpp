/*
 * Turns the front end's layout word into the enum; both known words return before the logger is
 * fetched, so neither of them logs.
 */
#include "app/commands/window_layout.hpp"

#include "sonvex-log/log.hpp"

namespace sonvex::macos_window {

WindowLayout parse_window_layout(std::string_view word) {
  if (word == "pocket") return WindowLayout::Pocket;
  if (word == "full") return WindowLayout::Full;
  static auto log = sonvex_log::get("sonvex::macos_window");
  log->warn("unknown window layout \"{}\", using the full one", word);
  return WindowLayout::Full;
}

}  // namespace sonvex::macos_window
