/*
 * Compares column counts and decoded code points with fixed expectations, after the suite set-up
 * has switched the C library to UTF-8.
 */
#include "sonvex-tui/term/text.hpp"

#include <gtest/gtest.h>

namespace sonvex_tui::term {
namespace {

class TextTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { use_utf8_characters(); }
};

TEST_F(TextTest, DisplayColumns) {
  struct Case {
    const char* text;
    std::size_t width;
  };
  // Tab and ESC each count one column, as U+FFFD.
  for (auto [text, width] :
       {Case{"abc", 3}, Case{"中文", 4}, Case{"ＡＢ", 4}, Case{"🎤", 2}, Case{"●○│█░…·↑↓", 9},
        Case{"e\u0301", 1}, Case{"a\tb", 3}, Case{"\x1b[31m", 5}}) {
    EXPECT_EQ(display_width(text), width) << text;
  }
}

TEST_F(TextTest, ControlsAndBrokenBytesAreDrawnAsReplacement) {
  EXPECT_EQ(drawable(U'\x1b'), kReplacement);
  EXPECT_EQ(drawable(U'\x7f'), kReplacement);
  EXPECT_EQ(drawable(U'\x9b'), kReplacement);
  EXPECT_EQ(drawable(U'a'), U'a');
  // E4 announces three bytes but two remain, so both read as invalid.
  EXPECT_EQ(decode_utf8("a\xff\xe4\xb8"),
            (std::vector<char32_t>{U'a', kReplacement, kReplacement, kReplacement}));
  // C0 AF is an overlong form of '/'.
  EXPECT_EQ(decode_utf8("\xc0\xaf"), (std::vector<char32_t>{kReplacement, kReplacement}));
}

}  // namespace
}  // namespace sonvex_tui::term
