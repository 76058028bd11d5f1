#include "sonvex-core/config/text.hpp"

#include <gtest/gtest.h>

namespace sonvex_core::config {
namespace {

TEST(TrimWhiteSpace, DropsUnicodeSpaceAtBothEndsOnly) {
  struct Case {
    const char* name;
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"ascii", " \t\r\n AEC \v\f", "AEC"},
      {"inner blanks kept", "  a b  ", "a b"},
      {"no-break and ideographic", "\u00A0\u3000debug\u2003\u202F", "debug"},
      {"line separators", "\u2028x\u2029", "x"},
      {"only space", " \u3000 ", ""},
      {"empty", "", ""},
      // U+200B (zero width space) is not White_Space; a stray byte is kept.
      {"not white space", "\u200Bx\xC2", "\u200Bx\xC2"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.in), c.want) << c.name;
}

}  // namespace
}  // namespace sonvex_core::config
