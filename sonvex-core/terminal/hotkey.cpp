/*
 * Turns a shortcut text into modifier bits, two key names and a numeric id. parse_hotkey cuts the
 * text at each "+", trims the piece and tries it as a modifier, then as a key; both lookups ignore
 * the case of ASCII letters. The key's position in one constant table becomes part of the id, so
 * the order of that table decides the ids.
 */
#include "sonvex-core/terminal/hotkey.hpp"

#include <fmt/format.h>

#include <array>
#include <optional>

#include "sonvex-core/config/text.hpp"

namespace sonvex_core::terminal {
namespace {

struct KeyName {
  std::string code;    // W3C code name
  std::string keysym;  // X keysym name
  // Further spellings key_of accepts. The keysym is not searched: "PageUp" is found, its keysym
  // "Prior" is an unknown key.
  std::vector<std::string> aliases;
};

// Every key a shortcut can name. The index (plus one) is the key's part of the id.
const std::vector<KeyName>& key_table() {
  // Built on the first call and constant afterwards, so indexes and references into it stay valid.
  // A row inserted in the middle shifts the ids of the keys after it.
  static const std::vector<KeyName> table = [] {
    std::vector<KeyName> t;
    for (char c = 'A'; c <= 'Z'; ++c) {
      // The keysym is the lower-case letter: 'K' gives "KeyK", "k" and the alias "K".
      t.push_back({fmt::format("Key{}", c),
                   std::string(1, static_cast<char>(c - 'A' + 'a')),
                   {std::string(1, c)}});
    }
    for (char c = '0'; c <= '9'; ++c) {
      t.push_back({fmt::format("Digit{}", c), std::string(1, c), {std::string(1, c)}});
    }
    for (int i = 1; i <= 24; ++i) t.push_back({fmt::format("F{}", i), fmt::format("F{}", i), {}});
    for (char c = '0'; c <= '9'; ++c) {
      t.push_back({fmt::format("Numpad{}", c), fmt::format("KP_{}", c), {fmt::format("Num{}", c)}});
    }
    // "+" cannot be an alias here, because parse_hotkey splits at it before any lookup.
    const KeyName named[] = {
        {"Space", "space", {}},
        {"Enter", "Return", {"Return"}},
        {"Tab", "Tab", {}},
        {"Escape", "Escape", {"Esc"}},
        {"Backspace", "BackSpace", {}},
        {"Delete", "Delete", {"Del"}},
        {"Insert", "Insert", {}},
        {"Home", "Home", {}},
        {"End", "End", {}},
        {"PageUp", "Prior", {}},
        {"PageDown", "Next", {}},
        {"ArrowUp", "Up", {"Up"}},
        {"ArrowDown", "Down", {"Down"}},
        {"ArrowLeft", "Left", {"Left"}},
        {"ArrowRight", "Right", {"Right"}},
        {"Minus", "minus", {"-"}},
        {"Equal", "equal", {"="}},
        {"BracketLeft", "bracketleft", {"["}},
        {"BracketRight", "bracketright", {"]"}},
        {"Backslash", "backslash", {"\\"}},
        {"Semicolon", "semicolon", {";"}},
        {"Quote", "apostrophe", {"'"}},
        {"Backquote", "grave", {"`"}},
        {"Comma", "comma", {","}},
        {"Period", "period", {"."}},
        {"Slash", "slash", {"/"}},
        {"NumpadAdd", "KP_Add", {}},
        {"NumpadSubtract", "KP_Subtract", {}},
        {"NumpadMultiply", "KP_Multiply", {}},
        {"NumpadDivide", "KP_Divide", {}},
        {"NumpadDecimal", "KP_Decimal", {}},
        {"NumpadEnter", "KP_Enter", {}},
        {"NumpadEqual", "KP_Equal", {}},
        {"CapsLock", "Caps_Lock", {}},
        {"NumLock", "Num_Lock", {}},
        {"ScrollLock", "Scroll_Lock", {}},
        {"PrintScreen", "Print", {}},
        {"Pause", "Pause", {}},
        {"AudioVolumeUp", "XF86AudioRaiseVolume", {"VolumeUp"}},
        {"AudioVolumeDown", "XF86AudioLowerVolume", {"VolumeDown"}},
        {"AudioVolumeMute", "XF86AudioMute", {"VolumeMute"}},
        {"MediaPlayPause", "XF86AudioPlay", {}},
        {"MediaStop", "XF86AudioStop", {}},
        {"MediaTrackNext", "XF86AudioNext", {}},
        {"MediaTrackPrevious", "XF86AudioPrev", {}},
    };
    t.insert(t.end(), std::begin(named), std::end(named));
    return t;
  }();
  return table;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Equal length is required first, which keeps b[i] in range and stops "cmd" from matching
// "cmdorctrl".
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::optional<std::uint8_t> modifier_of(std::string_view token) {
  struct Name {
    std::string_view name;
    std::uint8_t bit;
  };
  static constexpr std::array<Name, 12> kNames = {{
      {"shift", modifier::kShift},
      {"control", modifier::kControl},
      {"ctrl", modifier::kControl},
      {"alt", modifier::kAlt},
      {"option", modifier::kAlt},
      {"super", modifier::kSuper},
      {"cmd", modifier::kSuper},
      {"command", modifier::kSuper},
      {"cmdorctrl", modifier::kControl},
      {"cmdorcontrol", modifier::kControl},
      {"commandorctrl", modifier::kControl},
      {"commandorcontrol", modifier::kControl},
  }};
  for (const auto& n : kNames)
    if (same_name(token, n.name)) return n.bit;
  return std::nullopt;
}

// The first match wins. Index 0 (KeyA) is a valid result, so callers must test the optional, not
// the number.
std::optional<std::size_t> key_of(std::string_view token) {
  const auto& table = key_table();
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (same_name(token, table[i].code)) return i;
    for (const auto& alias : table[i].aliases)
      if (same_name(token, alias)) return i;
  }
  return std::nullopt;
}

}  // namespace

std::expected<Hotkey, std::string> parse_hotkey(std::string_view shortcut) {
  auto fail = [&](std::string why) {
    return std::unexpected(fmt::format("\"{}\": {}", shortcut, why));
  };
  std::uint8_t modifiers = 0;
  std::optional<std::size_t> key;
  std::string_view key_token;
  std::string_view rest = shortcut;
  while (true) {
    auto plus = rest.find('+');
    // Without a "+", plus is npos and substr takes all that is left.
    auto token = config::trim_white_space(rest.substr(0, plus));
    // Catches "", "Ctrl++K" and a trailing "+": "Ctrl+K+" leaves an empty rest, which goes round
    // the loop once more.
    if (token.empty()) return fail("empty key name");
    if (auto bit = modifier_of(token)) {
      if (key) return fail(fmt::format("modifier \"{}\" after the key \"{}\"", token, key_token));
      // Naming a modifier twice, as in "Ctrl+Control+K", sets the same bit again and is accepted.
      modifiers |= *bit;
    } else if (auto k = key_of(token)) {
      if (key) return fail(fmt::format("more than one key (\"{}\", \"{}\")", key_token, token));
      key = k;
      key_token = token;
    } else {
      return fail(fmt::format("unknown key \"{}\"", token));
    }
    // Must come before the removal: npos + 1 wraps to 0, so nothing would be removed and the last
    // token would be read again.
    if (plus == std::string_view::npos) break;
    rest.remove_prefix(plus + 1);
  }
  if (!key) return fail("no key, only modifiers");
  const auto& name = key_table()[*key];
  // Modifiers sit from bit 16 up, the key below. Ctrl+Shift+K has modifiers 3 and index 10, so its
  // id is 3 * 65536 + 11 = 196619. The plus one keeps the id from being 0, the default of an unset
  // Hotkey.
  return Hotkey{
      modifiers, name.code, name.keysym,
      (static_cast<std::uint32_t>(modifiers) << 16) | static_cast<std::uint32_t>(*key + 1)};
}

}  // namespace sonvex_core::terminal
