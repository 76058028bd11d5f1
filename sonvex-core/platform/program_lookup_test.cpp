/*
 * Checks find_program against real files in a temporary folder tree: which entries it accepts, and
 * that the working directory plays no part.
 */
#include "sonvex-core/platform/program_lookup.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "sonvex-core/testing/scoped_config_dir.hpp"

namespace sonvex_core::platform {
namespace {

namespace fs = std::filesystem;

class FindProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto dir : {"a", "b", "c"}) fs::create_directories(root() / dir);
  }
  fs::path root() const { return tmp_.root(); }
  // Returns void because ASSERT_EQ leaves the function with a plain return.
  void make_file(const fs::path& path, mode_t mode) {
    std::ofstream(path) << "#!/bin/sh\n";
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
  testing::ScopedConfigDir tmp_;
};

TEST_F(FindProgram, TakesTheFirstExecutableRegularFile) {
  make_file(root() / "a/adb", 0644);         // not executable
  fs::create_directories(root() / "b/adb");  // a folder
  make_file(root() / "c/adb", 0755);
  auto search =
      (root() / "a").string() + ":" + (root() / "b").string() + ":" + (root() / "c").string();
  EXPECT_EQ(find_program("adb", search), root() / "c/adb");
  EXPECT_EQ(find_program("adb", (root() / "a").string()), std::nullopt);
}

TEST_F(FindProgram, NeverLooksInTheWorkingDirectory) {
  make_file(root() / "a/adb", 0755);
  auto old = fs::current_path();
  // From here on, a lookup that honoured empty or relative entries would find a/adb.
  fs::current_path(root() / "a");
  EXPECT_EQ(find_program("adb", ""), std::nullopt);
  EXPECT_EQ(find_program("adb", "::.:a"), std::nullopt);
  EXPECT_EQ(find_program("./adb", (root() / "a").string()), std::nullopt);
  // The empty entries at both ends are skipped and the absolute one between them still matches.
  EXPECT_EQ(find_program("adb", ":" + (root() / "a").string() + ":"), root() / "a/adb");
  // The working directory belongs to the whole process, so it is put back for later tests.
  fs::current_path(old);
}

}  // namespace
}  // namespace sonvex_core::platform
