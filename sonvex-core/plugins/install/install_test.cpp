/*
 * Runs installations from folders and archives against a real PluginHost in a temporary
 * configuration folder, then checks the files on disk, the log and the host's state. Most cases go
 * through import, so that choosing the installer, copying or unpacking, registering and enabling
 * are tested together; the failed copy calls the folder installer directly.
 */
#include "sonvex-core/plugins/install/install.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "sonvex-core/plugins/host_testing.hpp"
#include "sonvex-core/plugins/install/folder_install.hpp"
#include "sonvex-core/plugins/install/zip_testing.hpp"
#include "sonvex-core/plugins/state_saver.hpp"
#include "sonvex-core/testing/scoped_config_dir.hpp"
#include "sonvex-log/sink.hpp"

namespace sonvex_core::plugins::install {
namespace {

namespace fs = std::filesystem;
using plugins::testing::write_file;
using testing::manifest_json;
using testing::write_zip;

// Sorted, because directory iteration has no fixed order; folders are left out, so an empty one
// goes unnoticed in a comparison.
std::vector<std::string> files_below(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_directory()) out.push_back(fs::relative(e.path(), dir).generic_string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

class Import : public ::testing::Test {
 protected:
  fs::path src(const std::string& name) const { return config_.root() / "src" / name; }
  void make_plugin_dir(const fs::path& dir, const std::string& id, const std::string& extra = "") {
    write_file(dir / "plugin.json", manifest_json(id, "1.0.0", extra));
    write_file(dir / "main.wat", testing::kMinimalWat);
  }
  std::size_t logged(const std::string& text) { return capture_.matching(text).size(); }

  // The order of these members counts: the configuration folder and the log capture are set up
  // before the host is created, and outlive it.
  sonvex_core::testing::ScopedConfigDir config_;
  sonvex_log::ScopedCapture capture_;
  std::shared_ptr<PluginHost> host_ =
      PluginHost::create({}, std::make_shared<plugins::testing::RecordingServices>());
};

// The entries mix harmless names with ones that climb out of the target, in both slash styles, and
// absolute ones. The folder "myplugin" around the manifest is dropped from the names, while
// README.md beside it is kept.
TEST_F(Import, HostileArchiveInstallsInsideTheFolderAndEnables) {
  write_zip(src("p.zip"), {{"myplugin/plugin.json", manifest_json("dev.test.zs")},
                           {"myplugin/main.wat", testing::kMinimalWat},
                           {"../evil.so", "e"},
                           {"myplugin/../../evil2.so", "e"},
                           {"a\\..\\..\\w.txt", "e"},
                           {"/abs/x", "x"},
                           {"C:\\win\\y.txt", "y"},
                           {"README.md", "r"}});
  auto id = import(*host_, src("p.zip"));
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(*id, "dev.test.zs");
  // Absolute names lose their root or drive and land inside: "/abs/x" becomes "abs/x" and
  // "C:\win\y.txt" becomes "win/y.txt".
  EXPECT_EQ(
      files_below(plugins_dir() / "dev.test.zs"),
      (std::vector<std::string>{"README.md", "abs/x", "main.wat", "plugin.json", "win/y.txt"}));
  // The three are "../evil.so", "myplugin/../../evil2.so" and the backslash form ending in
  // "w.txt".
  EXPECT_EQ(logged("[plugins] skipping unsafe zip entry "), 3u);
  EXPECT_EQ(files_below(config_.root() / "src"), std::vector<std::string>{"p.zip"});
  EXPECT_TRUE(plugins::testing::saved_enabled("dev.test.zs"));
  EXPECT_TRUE(host_->manager().lock().value()->get()->is_loaded("dev.test.zs"));

  // A second import of the same archive must be refused and leave the installed files as they
  // were.
  const auto before = files_below(plugins_dir());
  EXPECT_EQ(import(*host_, src("p.zip")).error(), "plugin dev.test.zs already installed");
  EXPECT_EQ(files_below(plugins_dir()), before);
}

// The refused sources hold valid archives too, so their names alone decide; the folder named like
// an archive shows that the kind of source goes before the name.
TEST_F(Import, ChoosesTheInstallerBySourceKind) {
  struct Case {
    const char* name;
    const char* source;
    bool folder;  // else an archive (or a plain file when not .zip)
    const char* error;
  };
  const Case cases[] = {
      {"UpperCaseZip", "Plugin.ZIP", false, nullptr},
      {"FolderNamedZip", "x.zip", true, nullptr},
      {"OnlyDotZip", ".zip", false, "unsupported source: expected a directory or a .zip file"},
      {"Tar", "plugin.tar", false, "unsupported source: expected a directory or a .zip file"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own id, k0 to k3, so that none fails merely because an earlier one is
    // installed.
    const std::string id = "dev.test.k" + std::to_string(n++);
    if (c.folder) {
      make_plugin_dir(src(c.source), id);
    } else {
      write_zip(src(c.source),
                {{"plugin.json", manifest_json(id)}, {"main.wat", testing::kMinimalWat}});
    }
    auto got = import(*host_, src(c.source));
    if (c.error != nullptr) {
      EXPECT_EQ(got.error(), c.error);
      EXPECT_FALSE(fs::exists(plugins_dir() / id));
    } else {
      EXPECT_EQ(got.value_or(got.error()), id);
    }
  }
  EXPECT_EQ(import(*host_, src("missing")).error(), "source not found: " + src("missing").string());
}

TEST_F(Import, FolderIsCopiedWholeButLinksOutsideAreSkipped) {
  const auto dir = src("dev");
  make_plugin_dir(dir, "dev.test.dir");
  write_file(dir / ".hidden", "h");
  write_file(dir / ".git" / "HEAD", "ref");
  write_file(config_.root() / "secret.txt", "secret");
  fs::create_symlink(config_.root() / "secret.txt", dir / "outside");
  fs::create_symlink(dir / "main.wat", dir / "inside");
  ASSERT_EQ(*import(*host_, dir), "dev.test.dir");
  const auto to = plugins_dir() / "dev.test.dir";
  EXPECT_EQ(files_below(to), (std::vector<std::string>{".git/HEAD", ".hidden", "inside", "main.wat",
                                                       "plugin.json"}));
  EXPECT_FALSE(fs::is_symlink(to / "inside"));
  EXPECT_EQ(
      logged("[plugins] skipping link outside the plugin folder " + (dir / "outside").string()),
      1u);
}

// The dependency named in the manifest is not installed, so enabling fails. import must still
// answer the id, leave the files and keep the plugin in the manager, with one warning as the only
// sign.
TEST_F(Import, APluginThatCannotBeEnabledStaysInstalled) {
  write_zip(src("needy.zip"),
            {{"plugin.json", manifest_json("dev.test.needy", "1.0.0",
                                           R"(,"dependencies":[{"id":"dev.test.gone"}])")},
             {"main.wat", testing::kMinimalWat}});
  ASSERT_EQ(*import(*host_, src("needy.zip")), "dev.test.needy");
  EXPECT_TRUE(fs::exists(plugins_dir() / "dev.test.needy" / "plugin.json"));
  EXPECT_EQ(logged("[plugins] auto-enable after install failed for dev.test.needy: "), 1u);
  EXPECT_TRUE(host_->manager().lock().value()->get()->entry("dev.test.needy").value().has_value());
}

TEST_F(Import, AFailedCopyLeavesNoTarget) {
  const auto dir = src("fifo");
  make_plugin_dir(dir, "dev.test.cp");
  // copy_file refuses a pipe, which makes the copy fail midway. The target folder exists by then,
  // perhaps with some files in it depending on the listing order, so its absence below proves the
  // cleanup.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);  // not a file to copy
  auto got = install_from_dir(dir, plugins_dir());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().rfind("copy failed: ", 0), 0u) << got.error();
  EXPECT_FALSE(fs::exists(plugins_dir() / "dev.test.cp"));
}

}  // namespace
}  // namespace sonvex_core::plugins::install
