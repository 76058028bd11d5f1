/*
 * Builds small folder trees under a temporary root and checks which candidate the lookup picks.
 * The candidates are passed in explicitly, so the results do not depend on where the test runs;
 * the last test alone uses the real process paths.
 */
#include "sonvex-audio/resources/resource_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

namespace sonvex_audio::resources {
namespace {

namespace fs = std::filesystem;

class ResourceDirTest : public ::testing::Test {
 protected:
  ResourceDirTest() {
    // A random suffix keeps runs at the same time out of each other's folders.
    root_ =
        fs::temp_directory_path() / ("sonvex-resources-" + std::to_string(std::random_device{}()));
    fs::create_directories(root_);
  }
  ~ResourceDirTest() override { fs::remove_all(root_); }

  // Creates the parent folders too; the content is irrelevant, since markers are tested for
  // existence alone.
  void touch(const fs::path& relative) {
    fs::create_directories((root_ / relative).parent_path());
    std::ofstream(root_ / relative) << "x";
  }

  fs::path root_;
};

// The two folders hold different markers. The base wins although its marker comes later in
// kMarkers, because every marker is tried in one candidate before the next candidate.
TEST_F(ResourceDirTest, ABaseWithAMarkerWinsOverItsResourcesFolder) {
  touch("base/silvane6.onnx");
  touch("base/resources/alsa/sonvex-pipewire.conf");
  EXPECT_EQ(first_resource_dir(resource_candidates(root_ / "base", std::nullopt, std::nullopt)),
            root_ / "base");
}

TEST_F(ResourceDirTest, InstalledLayoutsAreFoundBesideTheBinFolder) {
  for (const std::string dir : {"usr/lib/sonvex/resources", "usr/share/sonvex"}) {
    SCOPED_TRACE(dir);
    // Otherwise the lib folder from the first pass would still win in the second, as it comes
    // before share.
    fs::remove_all(root_ / "usr");
    touch(dir + "/alsa/sonvex-pipewire.conf");
    touch("usr/bin/sonvex-cli");
    EXPECT_EQ(first_resource_dir(
                  resource_candidates(std::nullopt, root_ / "usr/bin/sonvex-cli", std::nullopt)),
              root_ / dir);
  }
}

// The base itself holds no marker, so the search moves on to its resources folder.
TEST_F(ResourceDirTest, AMarkerFolderCounts) {
  fs::create_directories(root_ / "pkg/resources/silvane6.onnx");
  EXPECT_EQ(first_resource_dir(resource_candidates(root_ / "pkg", std::nullopt, std::nullopt)),
            root_ / "pkg/resources");
}

// Some of these candidates do not exist at all; they count as having no marker and raise no error.
TEST_F(ResourceDirTest, NoMarkersAnywhereGivesNothing) {
  touch("empty/readme.txt");
  EXPECT_FALSE(first_resource_dir(
      resource_candidates(root_ / "empty", root_ / "empty/bin/x", root_ / "missing")));
}

// Pure path arithmetic: none of these folders needs to exist.
TEST_F(ResourceDirTest, CandidatesComeInOrder) {
  const auto c =
      resource_candidates(fs::path("/b"), fs::path("/opt/s/bin/prog"), fs::path("/src/r"));
  const std::vector<fs::path> want{"/b",
                                   "/b/resources",
                                   "/opt/s/bin/resources",
                                   "/opt/s/lib/sonvex/resources",
                                   "/opt/s/share/sonvex",
                                   "/opt/s/bin",
                                   "/src/r"};
  EXPECT_EQ(c, want);
}

// Accepts whichever candidate is found, as long as it holds the configuration file.
TEST(ResourceDir, TheSourceTreeIsTheFallback) {
  const auto dir = resource_dir(std::nullopt);
  ASSERT_TRUE(dir);
  EXPECT_TRUE(fs::exists(*dir / "alsa/sonvex-pipewire.conf"));
}

}  // namespace
}  // namespace sonvex_audio::resources
