#include "sonvex-tui/term/terminfo.hpp"

// Kept to this file: term.h defines many short macros.
#include <curses.h>
#include <term.h>

namespace sonvex_tui::term {

std::vector<KeyString> terminfo_keys(const char* terminal_type) {
  std::vector<KeyString> out;
  int error = 0;
  // Writes nothing; -1 keeps it from looking at any terminal for its size.
  if (setupterm(terminal_type, -1, &error) != OK) return out;
  struct Capability {
    const char* name;
    KeyCode code;
  };
  static constexpr Capability kKeys[] = {{"kcuu1", KeyCode::Up},     {"kcud1", KeyCode::Down},
                                         {"kcub1", KeyCode::Left},   {"kcuf1", KeyCode::Right},
                                         {"kcbt", KeyCode::BackTab}, {"kpp", KeyCode::PageUp},
                                         {"knp", KeyCode::PageDown}};
  for (const auto& key : kKeys) {
    const char* value = tigetstr(key.name);
    if (value == nullptr || value == reinterpret_cast<char*>(-1)) continue;
    std::string bytes(value);
    // Only sequences: a single byte would shadow a typed character.
    if (bytes.size() >= 2 && bytes[0] == '\x1b') out.push_back({std::move(bytes), key.code});
  }
  del_curterm(cur_term);
  cur_term = nullptr;
  return out;
}

}  // namespace sonvex_tui::term
