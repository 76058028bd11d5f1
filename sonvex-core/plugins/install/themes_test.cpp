/*
 * Checks the theme functions against a real temporary folder. One test feeds install_theme a table
 * of bad inputs and expects nothing on disk, one takes several themes from installation to
 * removal, and one starts without a themes folder. The middle test builds on its own earlier
 * steps: it damages installed themes by writing to their files directly, so the listing and the
 * good reads have to come before that.
 */
#include "sonvex-core/plugins/install/themes.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "sonvex-core/testing/scoped_config_dir.hpp"

namespace sonvex_core::plugins::install {
namespace {

namespace fs = std::filesystem;

class Themes : public ::testing::Test {
 protected:
  // Not created by the fixture, so its mere existence shows that a call reached the disk.
  fs::path dir() const { return root_.root() / "themes"; }
  // `extra` goes in behind the id and brings its own leading comma: "beta" with
  // ,"controlsThemeColor":false gives {"id":"beta","controlsThemeColor":false}.
  static std::string manifest(const std::string& id, const std::string& extra = "") {
    return R"({"id":")" + id + "\"" + extra + "}";
  }
  sonvex_core::testing::ScopedConfigDir root_;
};

TEST_F(Themes, InstallRefusesBadInputBeforeTouchingTheDisk) {
  struct Case {
    const char* name;
    std::string id;
    std::string manifest;
    std::string css;
    const char* error;  // a prefix of the answer
  };
  const std::string ok_css = "body{}";
  // Each case is wrong in one respect; bad ids even get a manifest that names them, so only the id
  // check can refuse them. The NUL case passes its length, 6, because a string built from the bare
  // literal would end at the NUL.
  const Case cases[] = {
      {"EmptyId", "", manifest(""), ok_css, "invalid theme id"},
      {"Id97", std::string(97, 'a'), manifest(std::string(97, 'a')), ok_css, "invalid theme id"},
      {"Dot", "a.b", manifest("a.b"), ok_css, "invalid theme id"},
      {"Slash", "a/b", manifest("a/b"), ok_css, "invalid theme id"},
      {"Blank", "a b", manifest("a b"), ok_css, "invalid theme id"},
      {"NotJson", "t", "{nope", ok_css, "invalid theme manifest: "},
      {"NulThenGarbage", "t", manifest("t") + std::string("\0{nope", 6), ok_css,
       "invalid theme manifest: NUL byte"},
      {"SecondValue", "t", manifest("t") + " {}", ok_css, "invalid theme manifest: "},
      {"EmptyObject", "t", "{}", ok_css, "theme manifest id does not match theme id"},
      {"Array", "t", R"(["t"])", ok_css, "theme manifest id does not match theme id"},
      {"NumberId", "t", R"({"id":1})", ok_css, "theme manifest id does not match theme id"},
      {"OtherId", "t", manifest("u"), ok_css, "theme manifest id does not match theme id"},
      {"EmptyCss", "t", manifest("t"), "", "theme css is empty"},
      {"CssOneTooMany", "t", manifest("t"), std::string(kMaxThemeCssBytes + 1, 'x'),
       "theme css is too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto done = install_theme(dir(), c.id, c.manifest, c.css);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().rfind(c.error, 0), 0u) << done.error();
    // Holds for each case because no earlier one may have created the folder either.
    EXPECT_FALSE(fs::exists(dir()));
  }
}

TEST_F(Themes, InstallsReadsBackListsAndRemoves) {
  // Exactly the longest id allowed; the table above refuses 97.
  const std::string long_id(96, 'z');
  // A style sheet of exactly the greatest size passes, and is read back in full below.
  ASSERT_TRUE(install_theme(dir(), "beta", manifest("beta", R"(,"controlsThemeColor":false)"),
                            std::string(kMaxThemeCssBytes, 'b')));
  ASSERT_TRUE(install_theme(dir(), "Alpha", manifest("Alpha"), "a{}"));
  // A string where a boolean belongs: the theme installs, and reading it back gives the default of
  // true.
  ASSERT_TRUE(
      install_theme(dir(), "alpha2", manifest("alpha2", R"(,"controlsThemeColor":"no")"), "c{}"));
  ASSERT_TRUE(install_theme(dir(), long_id, manifest(long_id), "d{}"));
  // Kept as sent, not reformatted; a second install overwrites.
  ASSERT_TRUE(install_theme(dir(), "Alpha", R"({ "id" : "Alpha" })", "a2{}"));
  std::ifstream kept(dir() / "Alpha" / "manifest.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), R"({ "id" : "Alpha" })");

  // Not listed: a linked folder, a folder without theme.css, a name that is no id.
  fs::create_directory_symlink(dir() / "Alpha", dir() / "linked");
  fs::create_directories(dir() / "nocss");
  std::ofstream(dir() / "nocss" / "manifest.json") << manifest("nocss");
  // Has both files, so its name alone keeps it out of the list.
  fs::create_directories(dir() / "bad.name");
  std::ofstream(dir() / "bad.name" / "manifest.json") << manifest("x");
  std::ofstream(dir() / "bad.name" / "theme.css") << "x";
  // Byte order, not alphabetical: 'A' sorts before 'a', and the id of 96 'z' comes last.
  EXPECT_EQ(*list_installed_themes(dir()),
            (std::vector<std::string>{"Alpha", "alpha2", "beta", long_id}));

  EXPECT_EQ(*installed_theme(dir(), "Alpha"), (InstalledTheme{"a2{}", true}));
  EXPECT_EQ(*installed_theme(dir(), "alpha2"), (InstalledTheme{"c{}", true}));
  auto beta = installed_theme(dir(), "beta");
  ASSERT_TRUE(beta);
  EXPECT_FALSE(beta->controls_theme_color);
  EXPECT_EQ(beta->css.size(), kMaxThemeCssBytes);
  EXPECT_EQ(to_json(InstalledTheme{"a\"b", false}), R"({"css":"a\"b","controlsThemeColor":false})");

  // Not listed, yet it can be asked for by id: its manifest passes and the missing style sheet is
  // what fails.
  EXPECT_EQ(installed_theme(dir(), "nocss").error().rfind("read installed theme css failed: ", 0),
            0u);
  // A listed theme whose manifest names another id.
  std::ofstream(dir() / "beta" / "manifest.json", std::ios::trunc) << manifest("gamma");
  EXPECT_EQ(installed_theme(dir(), "beta").error(),
            "installed theme manifest id does not match theme id");
  EXPECT_EQ(installed_theme(dir(), "a.b").error(), "invalid theme id");
  // One that a NUL byte ends early, with a second manifest behind it.
  std::ofstream(dir() / "alpha2" / "manifest.json", std::ios::trunc)
      << manifest("alpha2") << std::string("\0", 1) << manifest("other");
  // The text before the NUL is a complete manifest with the right id, so a parser that stopped
  // there would accept it.
  EXPECT_EQ(
      installed_theme(dir(), "alpha2").error().rfind("invalid installed theme manifest: NUL", 0),
      0u);

  ASSERT_TRUE(remove_installed_theme(dir(), "beta"));
  EXPECT_FALSE(fs::exists(dir() / "beta"));
  // Removing it again succeeds, since the wanted state is already reached.
  EXPECT_TRUE(remove_installed_theme(dir(), "beta"));
  EXPECT_EQ(remove_installed_theme(dir(), "..").error(), "invalid theme id");
}

TEST_F(Themes, MissingFolderListsNothingAndRemovesNothing) {
  EXPECT_EQ(*list_installed_themes(dir()), std::vector<std::string>{});
  EXPECT_TRUE(remove_installed_theme(dir(), "any"));
  // Neither listing nor removing creates the folder as a side effect.
  EXPECT_FALSE(fs::exists(dir()));
}

}  // namespace
}  // namespace sonvex_core::plugins::install
