/*
 * Runs plugin_bump on a plugin.json placed in the fixture's project folder and checks the console
 * text, the rewritten file and the refusals. Tables of cases share one body, with the manifest as
 * trace text to tell which case failed. version_parts is also tested directly, without the
 * fixture.
 */
#include "sonvex-cli/commands/plugin_bump.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "sonvex-cli/testing/plugin_project.hpp"

namespace sonvex_cli::commands {
namespace {

class Bump : public testing::PluginProject {};

TEST_F(Bump, RaisesThePatchStep) {
  struct Case {
    const char* manifest;
    const char* old_version;
    const char* want;
  };
  // The later rows show lenient reading: "v1" is not a number, so v1.2.3 counts as 0, 2, 3 and
  // gives 0.2.4. An empty version is a single part of 0 and follows the one-part rule to 0.1.0.
  const Case cases[] = {
      {R"({"version":"1.2.3"})", "1.2.3", "1.2.4"},
      {R"({"version":"1.2"})", "1.2", "1.2.1"},
      {R"({"version":"7"})", "7", "7.1.0"},
      {R"({"name":"x"})", "0.0.0", "0.0.1"},
      {R"({"version":5})", "0.0.0", "0.0.1"},
      {"null", "0.0.0", "0.0.1"},
      {R"({"version":"1.2.3-beta.1"})", "1.2.3-beta.1", "1.2.1"},
      {R"({"version":"1.2.3.4"})", "1.2.3.4", "1.2.4"},
      {R"({"version":"v1.2.3"})", "v1.2.3", "0.2.4"},
      {R"({"version":"+1.+2.+3"})", "+1.+2.+3", "1.2.4"},
      {R"({"version":"01.02.03"})", "01.02.03", "1.2.4"},
      {R"({"version":""})", "", "0.1.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.manifest);
    put("plugin.json", c.manifest);
    // A new console for each case, since the output is compared in full and must hold only that
    // case's text.
    testing::CapturedConsole io;
    ASSERT_TRUE(plugin_bump(project_, std::nullopt, io.console()));
    EXPECT_EQ(io.out.text(), fmt::format("bumped {} -> {} in {}\n  tip: `sonvex-cli plugin package "
                                         "{}` to repackage\n",
                                         c.old_version, c.want, (project_ / "plugin.json").string(),
                                         project_.string()));
    // The blank after the colon comes from the indented dump, so this search depends on that
    // format.
    EXPECT_NE(read(project_ / "plugin.json").find(fmt::format("\"version\": \"{}\"", c.want)),
              std::string::npos);
  }
}

// The input has unsorted keys, a repeated name and 1.50. The output shows capitals sorted before
// small letters, the last duplicate winning and the number shortened to 1.5.
TEST_F(Bump, RewritesTheFileSortedAndIndented) {
  put("plugin.json",
      R"({"version":"1.0.0","name":"n","Zed":1.50,"a":[],"o":{"b":[1,"x"],"a":{}},"name":"last"})");
  ASSERT_TRUE(plugin_bump(project_, std::string("2.0.0-rc.1"), io_.console()));
  EXPECT_EQ(read(project_ / "plugin.json"),
            "{\n"
            "  \"Zed\": 1.5,\n"
            "  \"a\": [],\n"
            "  \"name\": \"last\",\n"
            "  \"o\": {\n"
            "    \"a\": {},\n"
            "    \"b\": [\n"
            "      1,\n"
            "      \"x\"\n"
            "    ]\n"
            "  },\n"
            "  \"version\": \"2.0.0-rc.1\"\n"
            "}\n");
}

// Each case stops at a different stage: the version check, the parser, the top-level type and the
// patch overflow.
TEST_F(Bump, RefusalsLeaveTheFileAsItWas) {
  struct Case {
    const char* manifest;
    std::optional<std::string> version;
    const char* error_start;
  };
  const Case cases[] = {
      {R"({"version":"1.0.0"})", "2.0", "invalid version 2.0: "},
      {R"({"version":"1.0.0",})", std::nullopt, "invalid plugin.json: "},
      {"[1]", std::nullopt, "invalid plugin.json: top level is not an object"},
      {R"({"version":"1.1.18446744073709551615"})", std::nullopt, "cannot bump "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.manifest);
    put("plugin.json", c.manifest);
    auto got = plugin_bump(project_, c.version, io_.console());
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().starts_with(c.error_start)) << got.error();
    EXPECT_EQ(read(project_ / "plugin.json"), c.manifest);
  }
  // The cases share io_, so one check after the loop shows that none of them printed anything.
  EXPECT_EQ(io_.out.text(), "");
}

TEST(VersionParts, ReadsOddSegmentsAsZero) {
  EXPECT_EQ(version_parts("1..x.-2.3-beta.99999999999999999999"),
            (std::vector<std::uint64_t>{1, 0, 0, 0, 0, 0}));
  EXPECT_EQ(version_parts("4."), (std::vector<std::uint64_t>{4, 0}));
}

}  // namespace
}  // namespace sonvex_cli::commands
