/*
 * Checks the version parser, the two orderings and requirement matching from semver.hpp against
 * tables of literal inputs. The failure tables pair an input with its exact message, so a reworded
 * parser message must be changed here too. The ordering and matching tests dereference
 * parse_version without looking at its error, so their version strings must be valid.
 */
#include "sonvex-plugin/semver.hpp"

#include <gtest/gtest.h>

namespace sonvex_plugin::semver {
namespace {

TEST(Semver, ParsesVersionsOrNamesTheFault) {
  auto v = parse_version("1.0.0-beta.1+build.5");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, (Version{1, 0, 0, {"beta", "1"}, {"build", "5"}}));
  EXPECT_EQ(v->to_string(), "1.0.0-beta.1+build.5");
  const std::pair<const char*, const char*> bad[] = {
      {"", "empty string, expected a semver version"},
      {"1.0", "unexpected end of input while parsing minor version number"},
      {"v1.0.0", "unexpected character 'v' while parsing major version number"},
      {"01.0.0", "invalid leading zero in major version number"},
      {"1.0.0-01", "invalid leading zero in pre-release identifier"},
      {"1.0.0-a..b", "empty identifier segment in pre-release identifier"},
      {"1.0.0+", "empty identifier segment in build metadata"},
      {"1.0.0 ", "unexpected character ' ' after patch version number"},
      {"1.2.3-a!", "unexpected character '!' after pre-release identifier"},
      {"1.0.99999999999999999999", "value of patch version number exceeds u64::MAX"},
  };
  for (auto [text, message] : bad) {
    auto got = parse_version(text);
    // error() may be read only when no value is held, so ASSERT_FALSE ends the test at the first
    // input that parses after all.
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error(), message) << text;
  }
}

TEST(Semver, OrdersByPrecedenceThenBuild) {
  auto v = [](const char* s) { return *parse_version(s); };
  // Each entry must rank above the one before it. alpha.1 beats alpha because it has one more
  // identifier, alpha.beta beats alpha.1 because a number ranks below a word, and beta.11 beats
  // beta.2 because 11 and 2 compare as numbers.
  const char* ascending[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                             "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                             "1.0.0-rc.1",  "1.0.0",         "1.0.1",
                             "1.2.0",       "10.0.0"};
  for (std::size_t i = 1; i < std::size(ascending); ++i) {
    EXPECT_TRUE(precedence(v(ascending[i - 1]), v(ascending[i])) < 0) << ascending[i];
  }
  EXPECT_TRUE(precedence(v("2.2.3+b1"), v("2.2.3")) == 0);
  EXPECT_TRUE(total_order(v("2.2.3+b1"), v("2.2.3")) > 0);
  EXPECT_TRUE(total_order(v("2.2.3-rc.1"), v("2.2.3")) < 0);
  // Numeric build parts compare as numbers: 2 is below 10, while as text "10" would come first.
  EXPECT_TRUE(total_order(v("1.0.0+2"), v("1.0.0+10")) < 0);
}

TEST(Semver, RequirementsMatchByOperator) {
  struct Case {
    const char* req;
    const char* version;
    bool matches;
  };
  // A part left out stands for its whole range: >1.2 starts at 1.3.0 and so refuses 1.2.9, while
  // <=1.2 accepts it. 1.1.0-rc.1 ranks above 1.0.0, yet >=1.0.0 refuses it because no comparator
  // there names 1.1.0 with a pre-release.
  const Case cases[] = {
      {"1.2.3", "1.9.0", true},
      {"1.2.3", "2.0.0", false},
      {"1.2.3", "1.2.2", false},
      {"^0.2.3", "0.2.9", true},
      {"^0.2.3", "0.3.0", false},
      {"^0.0.3", "0.0.4", false},
      {"=1.2", "1.2.7", true},
      {"=1.2", "1.3.0", false},
      {">1.2.3", "1.2.4", true},
      {">1.2", "1.2.9", false},
      {">=1.2.3", "1.2.3", true},
      {"<2", "1.99.0", true},
      {"<2", "2.0.0", false},
      {"<=1.2", "1.2.9", true},
      {"~1.2.3", "1.2.9", true},
      {"~1.2.3", "1.3.0", false},
      {"~1", "1.9.0", true},
      {"*", "0.0.1", true},
      {"1.x", "1.5.0", true},
      {"1.2.X", "1.3.0", false},
      {">=1, <2", "1.5.0", true},
      {">=1, <2", "2.0.0", false},
      {">=1.0.0", "1.1.0-rc.1", false},
      {">=1.1.0-rc.0", "1.1.0-rc.1", true},
  };
  for (const auto& c : cases) {
    auto req = parse_requirement(c.req);
    // The streamed req.error() is evaluated only when the assertion fails, the one case in which
    // an error exists.
    ASSERT_TRUE(req) << c.req << ": " << req.error();
    EXPECT_EQ(req->matches(*parse_version(c.version)), c.matches) << c.req << " " << c.version;
  }
  const std::pair<const char*, const char*> bad[] = {
      {">=a", "unexpected character 'a' while parsing major version number"},
      {"*, 1", "wildcard req (*) must be the only comparator in the version req"},
      {"* x", "unexpected character after wildcard in version req"},
      {"1.2 3", "expected comma after minor version number, found '3'"},
      {"1.02", "invalid leading zero in minor version number"},
  };
  for (auto [text, message] : bad) {
    auto got = parse_requirement(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error(), message) << text;
  }
  std::string many = "1";
  // One plus 32 more makes 33 comparators, a count that must be refused.
  for (int i = 0; i < 32; ++i) many += ", 1";
  EXPECT_EQ(parse_requirement(many).error(), "excessive number of version comparators");
}

}  // namespace
}  // namespace sonvex_plugin::semver
