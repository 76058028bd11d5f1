/*
 * Runs open_url against a small shell script named xdg-open, so the real process start, argument
 * passing and exit codes are covered without opening a browser. The script leaves its traces in a
 * file that the tests read back.
 */
#include "sonvex-core/platform/url_opener.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "sonvex-core/testing/scoped_config_dir.hpp"

namespace sonvex_core::platform {
namespace {

namespace fs = std::filesystem;

// Puts a stand-in xdg-open, written as a shell script, alone on PATH.
class OpenUrl : public ::testing::Test {
 protected:
  void install_opener(const std::string& body) {
    auto path = tmp_.root() / "xdg-open";
    // The temporary stream closes at the end of this statement; a file still open for writing
    // could not be executed.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  }
  std::string read(const fs::path& path) {
    std::ostringstream text;
    text << std::ifstream(path).rdbuf();
    return text.str();
  }
  fs::path args_file() const { return tmp_.root() / "args"; }

  testing::ScopedConfigDir tmp_;
  // Reads tmp_, so it must stay declared below it. The script's folder comes first and hides any
  // installed xdg-open.
  testing::ScopedEnv path_{"PATH", tmp_.root().string() + ":/usr/bin:/bin"};
};

TEST_F(OpenUrl, HandsTheLinkToXdgOpenAsOneArgument) {
  install_opener("printf '%s\\n' \"$#\" \"$1\" > '" + args_file().string() + "'");
  // A shell would split at the space and expand $(id); the recorded count of 1 shows neither
  // happened.
  ASSERT_TRUE(open_url("https://example.com/a b?x=1&y=$(id)"));
  EXPECT_EQ(read(args_file()), "1\nhttps://example.com/a b?x=1&y=$(id)\n");
}

TEST_F(OpenUrl, ReportsTheOpenersFailure) {
  install_opener("echo 'xdg-open: no method available' >&2; exit 3");
  auto got = open_url("https://example.com");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "xdg-open failed with exit code 3: xdg-open: no method available");
}

TEST_F(OpenUrl, RefusesOptionLikeTextAndAMissingOpener) {
  install_opener("touch '" + args_file().string() + "'");
  EXPECT_EQ(open_url("--version").error(), "not a URL: '--version'");
  EXPECT_EQ(open_url("").error(), "not a URL: ''");
  // The script would have created this file, so its absence proves nothing was started.
  EXPECT_FALSE(fs::exists(args_file()));

  testing::ScopedEnv no_opener("PATH", (tmp_.root() / "empty").string());
  EXPECT_EQ(open_url("https://example.com").error(), "xdg-open not found");
}

}  // namespace
}  // namespace sonvex_core::platform
