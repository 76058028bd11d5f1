/*
 * Runs written shortcuts through the real parser and checks the canonical spelling and the exact
 * event text, so a change in either the parser or the formatter shows up here.
 */
#include "app/shell/hotkey_event.hpp"

#include <gtest/gtest.h>

namespace sonvex::shell {
namespace {

TEST(HotkeyEvent, CanonicalModifierOrderAndKeyCode) {
  struct Case {
    const char* written;
    const char* canonical;
  };
  // Covers modifiers given out of order, all four together, an alias, and keys with and without a
  // prefixed code.
  const Case cases[] = {
      {"Ctrl+Shift+K", "shift+control+KeyK"},
      {"super+alt+control+shift+1", "shift+control+alt+super+Digit1"},
      {"CmdOrCtrl+F5", "control+F5"},
      {"Alt+Space", "alt+Space"},
  };
  for (const auto& c : cases) {
    auto hotkey = sonvex_core::terminal::parse_hotkey(c.written);
    ASSERT_TRUE(hotkey) << c.written << ": " << hotkey.error();
    EXPECT_EQ(canonical_shortcut(*hotkey), c.canonical) << c.written;
  }
}

TEST(HotkeyEvent, PressAndReleaseTexts) {
  auto hotkey = sonvex_core::terminal::parse_hotkey("Ctrl+K");
  ASSERT_TRUE(hotkey);
  // Taken from the parsed hotkey, so the test does not fix how ids are made.
  auto id = std::to_string(hotkey->id);
  EXPECT_EQ(hotkey_event_text(*hotkey, true),
            R"({"shortcut":"control+KeyK","id":)" + id + R"(,"state":"Pressed"})");
  EXPECT_EQ(hotkey_event_text(*hotkey, false),
            R"({"shortcut":"control+KeyK","id":)" + id + R"(,"state":"Released"})");
}

}  // namespace
}  // namespace sonvex::shell
