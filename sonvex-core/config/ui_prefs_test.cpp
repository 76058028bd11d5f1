/*
 * Tests storage of the interface preferences and the theme palette in a scoped config folder.
 * Files are written by hand, loaded and compared with an expected record, while a log capture
 * shows whether the load warned. Missing files, missing members and unknown keys are silent; a
 * value of the wrong type is not.
 */
#include "sonvex-core/config/ui_prefs.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "sonvex-core/testing/scoped_config_dir.hpp"
#include "sonvex-log/sink.hpp"

namespace sonvex_core::config {
namespace {

using testing::ScopedConfigDir;

// Truncates an existing file, so a test can write the same name repeatedly.
void write_config(const ScopedConfigDir& dir, std::string_view name, std::string_view text) {
  std::filesystem::create_directories(dir.dir());
  std::ofstream(dir.dir() / name, std::ios::binary) << text;
}

TEST(UiPrefs, DefaultsAreWrittenExactly) {
  ScopedConfigDir dir;
  ASSERT_TRUE(save_ui_prefs(UiPrefs{}));
  ASSERT_TRUE(save_theme_colors(ThemeColors{}));
  EXPECT_EQ(*read_text_file(dir.dir() / "ui.json"),
            "{\n  \"language\": \"\",\n  \"themeColor\": \"\"\n}");
  EXPECT_EQ(*read_text_file(dir.dir() / "theme.json"),
            "{\n"
            "  \"primary\": \"\",\n"
            "  \"secondary\": \"\",\n"
            "  \"tertiary\": \"\",\n"
            "  \"surface\": \"\",\n"
            "  \"surfaceVariant\": \"\",\n"
            "  \"onSurface\": \"\",\n"
            "  \"error\": \"\"\n"
            "}");
}

TEST(UiPrefs, LoadsPartialFilesAndKeepsTextsAsGiven) {
  ScopedConfigDir dir;
  sonvex_log::ScopedCapture capture;
  EXPECT_EQ(load_ui_prefs(), UiPrefs{});
  write_config(dir, "ui.json", R"({"language": "zh-CN"})");
  EXPECT_EQ(load_ui_prefs(), (UiPrefs{"zh-CN", ""}));
  // Neither colour is a valid form, and the second has blanks around it; both must come back
  // unchanged.
  write_config(dir, "theme.json",
               R"({"primary": "not a colour", "eighth": "x", "error": " #f00 "})");
  ThemeColors want;
  want.primary = "not a colour";
  want.error = " #f00 ";
  EXPECT_EQ(load_theme_colors(), want);
  EXPECT_TRUE(capture.records().empty());

  ASSERT_TRUE(save_theme_colors(load_theme_colors()));  // the unknown key is dropped
  EXPECT_EQ(read_text_file(dir.dir() / "theme.json")->find("eighth"), std::string::npos);
}

TEST(UiPrefs, ANonStringRoleCostsOnlyThatRoleWithAWarning) {
  ScopedConfigDir dir;
  ThemeColors want;
  want.primary = "#fff";
  // One value of each JSON type other than string.
  for (const char* role : {"null", "3", "true", "[]", "{}"}) {
    write_config(dir, "theme.json", std::string(R"({"primary": "#fff", "surface": )") + role + "}");
    // Made anew in each round, so the counts below cover this load alone.
    sonvex_log::ScopedCapture capture;
    EXPECT_EQ(load_theme_colors(), want) << role;
    EXPECT_EQ(capture.matching("ignoring `surface`").size(), 1u) << role;
    // Together with the line above, this shows that the warning about surface is the only one.
    EXPECT_EQ(capture.records().size(), 1u) << role;
  }
}

}  // namespace
}  // namespace sonvex_core::config
