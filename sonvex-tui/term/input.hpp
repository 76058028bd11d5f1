#pragma once
// Turning the bytes a terminal sends into keys and mouse events, whatever its
// terminal type says: Tab, BackTab (ESC[Z), Enter (CR or LF), control keys
// (Ctrl+C is 0x03), arrows as ESC[A-D, ESC O A-D or ESC[1;NA-D, Page Up and
// Page Down as ESC[5~ and ESC[6~ (ESC[5;N~ with modifiers), printable
// UTF-8, Alt as an ESC prefix, and SGR mouse reports ESC[<b;x;yM/m. Focus
// reports and bracketed paste are read and dropped; any other sequence is
// consumed whole and gives nothing.
//
// Thread: one at a time.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace sonvex_tui::term {

enum class KeyCode : std::uint8_t {
  Char,
  Tab,
  BackTab,
  Enter,
  Esc,
  Up,
  Down,
  Left,
  Right,
  Backspace,
  PageUp,
  PageDown
};

struct Key {
  KeyCode code = KeyCode::Char;
  char32_t ch = 0;  // Char only
  bool ctrl = false;
  bool alt = false;
  bool shift = false;
  bool operator==(const Key&) const = default;
};

struct Mouse {
  enum class Kind : std::uint8_t { LeftPress, LeftRelease, WheelUp, WheelDown };
  Kind kind = Kind::LeftPress;
  std::uint16_t column = 0;  // from 0
  std::uint16_t row = 0;     // from 0
  bool operator==(const Mouse&) const = default;
};

using InputEvent = std::variant<Key, Mouse>;

// A key's sequence as a terminal type declares it.
struct KeyString {
  std::string bytes;
  KeyCode code = KeyCode::Up;
};

class InputDecoder {
 public:
  InputDecoder() = default;
  // Also knows the given sequences, which take precedence over the built-in
  // forms.
  explicit InputDecoder(std::vector<KeyString> declared) : declared_(std::move(declared)) {}

  // Adds bytes and returns the events they complete. An ESC or a sequence cut
  // short stays pending until more bytes come or finish_pending() is called.
  std::vector<InputEvent> feed(std::string_view bytes);
  // Whether bytes wait for the rest of a sequence.
  [[nodiscard]] bool pending() const { return !buffer_.empty(); }
  // No more bytes came in time: a lone ESC is the Esc key, a cut sequence is
  // dropped.
  std::vector<InputEvent> finish_pending();

 private:
  enum class Parse { Done, Incomplete };
  Parse parse_one(std::vector<InputEvent>& out, std::size_t& used, bool final);
  std::vector<InputEvent> drain(bool final);

  std::vector<KeyString> declared_;
  std::string buffer_;
  bool in_paste_ = false;
};

}  // namespace sonvex_tui::term
