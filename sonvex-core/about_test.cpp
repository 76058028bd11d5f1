/*
 * Checks the line parser with a table of texts, then the lookup order with a real file and a real
 * environment variable. The second group changes the working directory and the environment, which
 * belong to the whole process, so its tests must not run in parallel threads.
 */
#include "sonvex-core/about.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "sonvex-core/testing/scoped_config_dir.hpp"

namespace sonvex_core::about {
namespace {

namespace fs = std::filesystem;

struct Case {
  const char* name;
  const char* text;
  const char* key;
  // nullopt means that no line answers, which differs from "", a line with an empty value.
  std::optional<std::string> want;
};

// GoogleTest finds this by argument lookup and prints the case name in failure messages.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const Case kCases[] = {
    {"Exact", "API_KEY=abc", "API_KEY", "abc"},
    {"BlanksAroundTrimmed", "API_KEY = abc \t", "API_KEY", "abc"},
    {"TabBeforeEquals", "API_KEY\t=abc", "API_KEY", "abc"},
    {"BlankBeforeKeyDoesNotMatch", " API_KEY = abc", "API_KEY", std::nullopt},
    {"LongerNameDoesNotAnswer", "API_KEY_SECRET=s3cret\nAPI_KEY=abc", "API_KEY", "abc"},
    {"ShortKeyOfLongerName", "API_KEY_SECRET=s3cret", "API_", std::nullopt},
    {"FirstLineWins", "K=1\nK=2", "K", "1"},
    {"EqualsInsideValueKept", "K= a=b== ", "K", "a=b=="},
    {"CrLfLines", "A=1\r\nK=v\r\nB=2\r\n", "K", "v"},
    {"LastLineWithoutLineFeed", "A=1\nK=v", "K", "v"},
    {"LineWithoutEqualsSkipped", "K\nK v\nK=v", "K", "v"},
    {"EmptyValue", "K=  ", "K", ""},
    {"NoCommentSyntax", "#K=1\nK=2", "K", "2"},
    {"LetterCaseMatters", "k=1", "K", std::nullopt},
    {"EmptyKeyNeverMatches", "=x\n =y", "", std::nullopt},
    {"EmptyText", "", "K", std::nullopt},
};

class FindProperty : public ::testing::TestWithParam<Case> {};

TEST_P(FindProperty, Answers) {
  EXPECT_EQ(find_property(GetParam().text, GetParam().key), GetParam().want);
}

// Case names become part of the test names, so they must be unique and hold no blanks or
// punctuation.
INSTANTIATE_TEST_SUITE_P(All, FindProperty, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Runs in <tmp>/a/b so that "../../local.properties" is <tmp>/local.properties;
// restores the working directory and the test variable afterwards.
class LocalProperty : public ::testing::Test {
 protected:
  static constexpr const char* kVar = "SONVEX_TEST_LOCAL_PROPERTY";

  // The old directory is saved first, because TearDown goes back to it even if a later step here
  // fails.
  void SetUp() override {
    old_cwd_ = fs::current_path();
    char tmpl[] = "/tmp/sonvex-about-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "a" / "b");
    fs::current_path(root_ / "a" / "b");
  }
  void TearDown() override {
    // Leaves the temporary tree before it is deleted, so the process is not left in a removed
    // directory.
    fs::current_path(old_cwd_);
    fs::remove_all(root_);
  }
  void write_file(std::string_view text) {
    std::ofstream(root_ / "local.properties", std::ios::binary) << text;
  }

  fs::path old_cwd_, root_;
  sonvex_core::testing::ScopedEnv var_{kVar, std::nullopt};
};

TEST_F(LocalProperty, FileThenEnvironmentThenEmpty) {
  EXPECT_EQ(read_local_property(kVar), "");

  ::setenv(kVar, " from env ", 1);
  EXPECT_EQ(read_local_property(kVar), " from env ");  // unchanged, not trimmed

  // A file that exists but has only a longer name must still fall through to the environment.
  write_file(std::string("OTHER=1\n") + kVar + "_LONGER=wrong\n");
  EXPECT_EQ(read_local_property(kVar), " from env ");

  write_file(std::string(kVar) + " = from file\n");
  EXPECT_EQ(read_local_property(kVar), "from file");
}

TEST_F(LocalProperty, InvalidUtf8FileFallsBackAndInvalidEnvironmentIsEmpty) {
  write_file(std::string(kVar) + "=\xff\xfe\n");
  ::setenv(kVar, "env", 1);
  // find_property does not check the encoding, so this result shows that the file's text was
  // refused as a whole.
  EXPECT_EQ(read_local_property(kVar), "env");
  ::setenv(kVar, "bad \xc3\x28", 1);
  EXPECT_EQ(read_local_property(kVar), "");
}

TEST_F(LocalProperty, NameWithEqualsReadsNoOtherVariable) {
  // getenv("NAME=x") would match the entry NAME=x=secret and answer "secret".
  ::setenv(kVar, "x=secret", 1);
  EXPECT_EQ(read_local_property(std::string(kVar) + "=x"), "");
}

}  // namespace
}  // namespace sonvex_core::about
