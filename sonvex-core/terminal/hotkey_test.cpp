/*
 * Checks parse_hotkey alone, with no display needed: that different spellings agree on one id,
 * that names map to the right code and keysym, and that refusals carry the exact error text.
 */
#include "sonvex-core/terminal/hotkey.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace sonvex_core::terminal {
namespace {

TEST(ParseHotkey, SpellingsOfOneCombinationGiveOneId) {
  auto canonical = parse_hotkey("Ctrl+Shift+K");
  ASSERT_TRUE(canonical) << canonical.error();
  EXPECT_EQ(canonical->modifiers, modifier::kControl | modifier::kShift);
  EXPECT_EQ(canonical->key, "KeyK");
  EXPECT_EQ(canonical->x_keysym, "k");
  // Between them these vary letter case, modifier order, aliases and the white space around
  // tokens, including a leading tab.
  for (auto spelling : {"shift + control + k", "CONTROL+SHIFT+KEYK", "CmdOrCtrl+Shift+K",
                        "\tCommandOrControl +shift+ keyk "}) {
    auto got = parse_hotkey(spelling);
    ASSERT_TRUE(got) << spelling << ": " << got.error();
    EXPECT_EQ(got->id, canonical->id) << spelling;
  }
}

TEST(ParseHotkey, KnowsCodeNamesShortFormsAndPunctuation) {
  struct Case {
    const char* shortcut;
    const char* code;
    const char* keysym;
    std::uint8_t modifiers;
  };
  // The keysym column matters where X uses another name than W3C, such as "Next" for PageDown.
  // Pairs like Alt+Digit1 and Option+1 must give the same result.
  const Case cases[] = {
      {"F5", "F5", "F5", 0},
      {"Alt+Digit1", "Digit1", "1", modifier::kAlt},
      {"Option+1", "Digit1", "1", modifier::kAlt},
      {"Super+Space", "Space", "space", modifier::kSuper},
      {"Cmd+ArrowUp", "ArrowUp", "Up", modifier::kSuper},
      {"Ctrl+Up", "ArrowUp", "Up", modifier::kControl},
      {"Ctrl+PageDown", "PageDown", "Next", modifier::kControl},
      {"Ctrl+Num0", "Numpad0", "KP_0", modifier::kControl},
      {"Ctrl+/", "Slash", "slash", modifier::kControl},
      {"Ctrl+=", "Equal", "equal", modifier::kControl},
      {"Command+Esc", "Escape", "Escape", modifier::kSuper},
  };
  for (const auto& c : cases) {
    auto got = parse_hotkey(c.shortcut);
    ASSERT_TRUE(got) << c.shortcut << ": " << got.error();
    EXPECT_EQ(got->key, c.code) << c.shortcut;
    EXPECT_EQ(got->x_keysym, c.keysym) << c.shortcut;
    EXPECT_EQ(got->modifiers, c.modifiers) << c.shortcut;
  }
  // The first pair differs only in the modifier part (2 against 3 above bit 16), the second only
  // in the key part (11 against 12).
  EXPECT_NE(parse_hotkey("Ctrl+K")->id, parse_hotkey("Ctrl+Shift+K")->id);
  EXPECT_NE(parse_hotkey("Ctrl+K")->id, parse_hotkey("Ctrl+L")->id);
}

TEST(ParseHotkey, RefusesMalformedShortcutsQuotingThem) {
  struct Case {
    const char* shortcut;
    const char* why;
  };
  // The expected reason also fixes which check comes first: "" is one empty token, so it fails as
  // an empty name before the test for a missing key is reached.
  const Case cases[] = {
      {"K+Ctrl", "modifier \"Ctrl\" after the key \"K\""},
      {"Ctrl++K", "empty key name"},
      {"Ctrl+K+L", "more than one key (\"K\", \"L\")"},
      {"Ctrl+Shift", "no key, only modifiers"},
      {"", "empty key name"},
      {"Ctrl+Hyper", "unknown key \"Hyper\""},
      {"Ctrl+K+", "empty key name"},
  };
  for (const auto& c : cases) {
    auto got = parse_hotkey(c.shortcut);
    ASSERT_FALSE(got) << c.shortcut;
    EXPECT_EQ(got.error(), fmt::format("\"{}\": {}", c.shortcut, c.why));
  }
}

}  // namespace
}  // namespace sonvex_core::terminal
