#pragma once
// Global hotkeys: the shortcut syntax plugins use ("Ctrl+Shift+K") and the
// interface of the system facility that grabs them.
//
// A shortcut is modifier names, then exactly one key name, joined by "+";
// tokens are trimmed and compared without regard to letter case. Modifiers:
// Shift; Control or Ctrl; Alt or Option; Super, Cmd or Command; CmdOrCtrl,
// CmdOrControl, CommandOrCtrl or CommandOrControl (Control here). Keys: the
// W3C key code names (KeyA, Digit1, F5, Space, ArrowUp, PageDown, …), the
// short forms Up, Down, Left, Right, Esc, Num0…Num9, and single letters,
// digits and punctuation.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace sonvex_core::terminal {

namespace modifier {
inline constexpr std::uint8_t kShift = 1;
inline constexpr std::uint8_t kControl = 2;
inline constexpr std::uint8_t kAlt = 4;
inline constexpr std::uint8_t kSuper = 8;
}  // namespace modifier

struct Hotkey {
  std::uint8_t modifiers = 0;  // modifier::k… bits
  std::string key;             // W3C code name, e.g. "KeyK"
  std::string x_keysym;        // the X keysym name of the key, e.g. "k"
  std::uint32_t id = 0;        // equal for equal modifier sets and keys
  bool operator==(const Hotkey&) const = default;
};

// Errors quote the shortcut, e.g. "\"K+Ctrl\": modifier \"Ctrl\" after the key".
[[nodiscard]] std::expected<Hotkey, std::string> parse_hotkey(std::string_view shortcut);

struct HotkeyEvent {
  std::uint32_t id = 0;
  bool pressed = false;  // false: released
  bool operator==(const HotkeyEvent&) const = default;
};

// The system's hotkey facility. Created, used and destroyed on one thread (the
// hotkey thread); its registrations last until it is destroyed.
class HotkeyManager {
 public:
  virtual ~HotkeyManager() = default;
  // Grabs the combination system-wide. Fails when this manager or another
  // program already holds it, or when the keyboard has no such key.
  [[nodiscard]] virtual std::expected<void, std::string> register_hotkey(const Hotkey& hotkey) = 0;
  // Handles the pending system messages without waiting and appends the
  // hotkey events they carried: one press per physical press (key repeat does
  // not count), then its release.
  virtual void poll(std::vector<HotkeyEvent>& events) = 0;
  // A descriptor that turns readable when poll() may have events, for a caller
  // that waits in its own event loop; -1 when there is none (poll on a timer).
  [[nodiscard]] virtual int event_fd() const { return -1; }
};

// Creates the real facility (X11 on this platform); fails without a display.
[[nodiscard]] std::expected<std::unique_ptr<HotkeyManager>, std::string>
make_system_hotkey_manager();

}  // namespace sonvex_core::terminal
