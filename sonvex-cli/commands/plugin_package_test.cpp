/*
 * Packs small projects and reads the archives back with libzip, or installs them through the
 * program's own import, to check names, contents and fixed metadata. The fixture moves the working
 * folder to the test's root, because an archive without a given path is created there. Other cases
 * cover what is left out and the errors for a faulty manifest, a missing project and an output
 * path that can't be created.
 */
#include "sonvex-cli/commands/plugin_package.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>

#include "sonvex-cli/testing/plugin_project.hpp"
#include "sonvex-core/plugins/install/archive_install.hpp"

namespace sonvex_cli::commands {
namespace {
namespace fs = std::filesystem;
using testing::wasm_manifest;

struct Entry {
  std::string name;
  std::string data;
  zip_uint16_t method = 0;
  std::time_t mtime = 0;
  zip_uint32_t attributes = 0;
};

// Reads the whole archive into memory so that it is closed before the test compares anything. A
// file that can't be opened records a failure and yields no entries.
std::vector<Entry> read_archive(const fs::path& path) {
  int error = 0;
  // CHECKCONS adds stricter consistency checks to the opening, so a damaged structure fails here.
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
  EXPECT_NE(archive, nullptr) << "zip error " << error;
  if (!archive) return {};
  std::vector<Entry> entries;
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    const auto at = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_index(archive, at, 0, &st);
    // The data string is given its full uncompressed size first, because zip_fread fills an
    // existing buffer.
    Entry e{st.name, std::string(st.size, '\0'), st.comp_method, st.mtime, 0};
    zip_uint8_t opsys = 0;
    zip_file_get_external_attributes(archive, at, 0, &opsys, &e.attributes);
    zip_file_t* file = zip_fopen_index(archive, at, 0);
    zip_fread(file, e.data.data(), e.data.size());
    zip_fclose(file);
    entries.push_back(std::move(e));
  }
  zip_close(archive);
  return entries;
}

// Sorted, so the tests do not depend on the order in which the folder walk finds the files.
std::vector<std::string> names(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  std::sort(out.begin(), out.end());
  return out;
}

class Package : public testing::PluginProject {
 protected:
  // The working folder is where the default archive lands.
  void SetUp() override {
    fs::create_directories(project_);
    // Saved before the change and restored in TearDown: the working folder belongs to the whole
    // process and would otherwise carry over into later tests.
    old_cwd_ = fs::current_path();
    fs::current_path(config_.root());
  }
  void TearDown() override { fs::current_path(old_cwd_); }
  fs::path old_cwd_;
};

TEST_F(Package, PacksTheFilesAtTheTopLevelAlike) {
  put("plugin.json", wasm_manifest());
  put("main.wasm", std::string(5000, 'w'));
  put("panel.html", "<p>");
  ASSERT_TRUE(plugin_package(project_, std::nullopt, io_.console()));
  EXPECT_EQ(io_.out.text(), "packed 3 entries -> dev.test.hello.zip\n");
  auto entries = read_archive(config_.root() / "dev.test.hello.zip");
  EXPECT_EQ(names(entries), (std::vector<std::string>{"main.wasm", "panel.html", "plugin.json"}));
  // The zeroed month is January, and year 80 counts from 1900. With tm_isdst at -1 mktime works
  // out daylight saving itself. Local time is right here, as libzip converts DOS dates as local
  // time too.
  std::tm dos_epoch{};
  dos_epoch.tm_year = 80;
  dos_epoch.tm_mday = 1;
  dos_epoch.tm_isdst = -1;
  for (const auto& e : entries) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(e.method, ZIP_CM_DEFLATE);
    EXPECT_EQ(e.mtime, std::mktime(&dos_epoch));
    // The Unix mode lies in the upper 16 bits, so the shift drops the DOS attributes below.
    EXPECT_EQ(e.attributes >> 16, S_IFREG | 0644u);
    EXPECT_EQ(e.data, read(project_ / e.name));
  }
}

// What the package command writes is what the program's import unpacks.
TEST_F(Package, TheArchiveInstallsThroughTheProgramsImport) {
  put("plugin.json", wasm_manifest());
  put("main.wasm", std::string(5000, 'w'));
  // A file in a subfolder shows that the import recreates the path and not just top-level files.
  put("panels/main.html", "<p>");
  ASSERT_TRUE(plugin_package(project_, std::nullopt, io_.console()));
  const auto archive = config_.root() / "dev.test.hello.zip";

  auto preview = sonvex_core::plugins::install::preview_zip(archive);
  ASSERT_TRUE(preview) << preview.error();
  const auto plugins = config_.root() / "installed";
  auto id = sonvex_core::plugins::install::extract_zip(archive, plugins);
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(*id, "dev.test.hello");
  for (const char* name : {"plugin.json", "main.wasm", "panels/main.html"}) {
    EXPECT_EQ(read(plugins / *id / name), read(project_ / name)) << name;
  }
}

TEST_F(Package, LeavesOutBuildOutputHiddenNamesAndItself) {
  put("plugin.json", wasm_manifest());
  put("ui/x", "ui");
  put("target/debug/a");
  // Here "target" is a file, not a folder, and it must stay out as well.
  put("src/target");
  put(".cargo/config.toml");
  put("src/.hidden");
  // Folders get no entries of their own, so an empty tree leaves no trace in the archive.
  fs::create_directories(project_ / "empty/deeper");
  const fs::path out = project_ / "inside.zip";
  ASSERT_TRUE(plugin_package(project_, out, io_.console()));
  EXPECT_EQ(names(read_archive(out)), (std::vector<std::string>{"plugin.json", "ui/x"}));
  // Packing again meets the finished archive, and still leaves it out.
  ASSERT_TRUE(plugin_package(project_, out, io_.console()));
  EXPECT_EQ(names(read_archive(out)), (std::vector<std::string>{"plugin.json", "ui/x"}));
}

TEST_F(Package, FaultyManifestCreatesNoArchive) {
  // Valid JSON with an id but without the other fields: the archive's name could be formed, yet
  // validation must stop the command before the file is created.
  put("plugin.json", R"({"id":"dev.test.x"})");
  auto got = plugin_package(project_, std::nullopt, io_.console());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("invalid plugin.json: ")) << got.error();
  EXPECT_FALSE(fs::exists(config_.root() / "dev.test.x.zip"));
  auto missing = plugin_package(project_ / "none", std::nullopt, io_.console());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "read plugin.json: No such file or directory");
}

TEST_F(Package, UncreatableOutputNamesThePath) {
  put("plugin.json", wasm_manifest());
  auto got = plugin_package(project_, config_.root() / "no/such/dir.zip", io_.console());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "create " + (config_.root() / "no/such/dir.zip").string() +
                             ": No such file or directory");
}

}  // namespace
}  // namespace sonvex_cli::commands
