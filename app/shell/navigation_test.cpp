/*
 * Runs the navigation checks over accepted and refused input: addresses to load or hand to the
 * opener, a list of dropped URIs, and percent coding in both directions. Near misses stand beside
 * the valid forms, because a check by prefix alone would accept them.
 */
#include "app/shell/navigation.hpp"

#include <gtest/gtest.h>

namespace sonvex::shell {
namespace {

TEST(Navigation, OnlyTheProgramsOwnPagesLoadAndOnlyFourSchemesLeave) {
  struct Case {
    const char* url;
    bool loads;
    bool opener;
  };
  // The last three rows are false in both columns: they neither load nor leave the program.
  const Case cases[] = {
      {"sonvex://app/index.html#/settings", true, false},
      {"sonvex://app", true, false},
      {"sonvex://application/index.html", false, false},
      {"sonvex://app.evil/x", false, false},
      {"https://example.org/", false, true},
      {"HTTP://example.org/", false, true},
      {"mailto:someone@example.org", false, true},
      {"tel:+100", false, true},
      {"file:///etc/passwd", false, false},
      {"javascript:alert(1)", false, false},
      {"ftp://example.org/", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_app_url(c.url), c.loads) << c.url;
    EXPECT_EQ(goes_to_opener(c.url), c.opener) << c.url;
  }
}

TEST(Navigation, DropsGiveLocalPathsOnly) {
  // Two of the six URIs survive; the others fail on host, scheme, a cut-off escape and a decoded
  // NUL, in that order.
  EXPECT_EQ(dropped_paths("file:///home/u/My%20Plugin.zip\r\n"
                          "# a comment\r\n"
                          "file://localhost/tmp/a.zip\r\n"
                          "file://otherhost/tmp/b.zip\r\n"
                          "https://example.org/c.zip\r\n"
                          "file:///bad%2\r\n"
                          "file:///nul%00byte\r\n"),
            (std::vector<std::string>{"/home/u/My Plugin.zip", "/tmp/a.zip"}));
}

TEST(Navigation, PercentEncodingKeepsOnlyUnreservedBytes) {
  EXPECT_EQ(percent_encode("a.b-c_d~e/f%g h"), "a.b-c_d~e%2Ff%25g%20h");
  EXPECT_EQ(percent_decode("a%2Fb%25"), "a/b%");
  EXPECT_FALSE(percent_decode("%zz"));
}

}  // namespace
}  // namespace sonvex::shell
