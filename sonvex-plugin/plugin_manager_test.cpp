/*
 * Drives a real manager against a temporary folder and state file, with fake instances that write
 * their deinit and release to a shared log. The tests check the file's contents, the exact error
 * texts and the order of the logged calls. Poisoned locks are set through the testing hooks, to
 * show what each operation refuses and what it leaves alone.
 */
#include "sonvex-plugin/plugin_manager.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "sonvex-log/sink.hpp"
#include "sonvex-plugin/manifest_rules.hpp"
#include "sonvex-plugin/state_file_testing.hpp"

namespace sonvex_plugin {
namespace {

using testing::FakeInstance;
using testing::InstanceLog;
using testing::manifest_text;
using testing::read_file;
using testing::write_file;

// Member order matters: the manager's initialiser calls plugins() and state(), which read dir_, so
// dir_ must be built first. It is also destroyed last, after the manager.
class PluginManagerTest : public ::testing::Test {
 protected:
  std::filesystem::path plugins() const { return dir_.path() / "plugins"; }
  std::filesystem::path state() const { return dir_.path() / "plugin-state.json"; }
  // Folder name and id are separate, so a test can put one id in two folders.
  void add_plugin(const std::string& folder, const std::string& id) {
    write_file(plugins() / folder / "plugin.json", manifest_text(id));
  }
  // Built from manifest text and not from disk, which allows instances whose id the table does not
  // know. The text must be valid, as the parse result is used unchecked.
  std::unique_ptr<FakeInstance> instance(const std::string& id) {
    auto m = manifest::parse_and_validate(manifest_text(id));
    return std::make_unique<FakeInstance>(std::move(*m), log_);
  }
  std::vector<std::string> ids(const ScanReport& report) {
    std::vector<std::string> out;
    for (const auto& e : report.entries) out.push_back(e.manifest.id);
    // Directory listing order is unspecified, so ids are sorted before they are compared.
    std::sort(out.begin(), out.end());
    return out;
  }

  testing::TempDir dir_;
  std::shared_ptr<InstanceLog> log_ = std::make_shared<InstanceLog>();
  PluginManager manager_{plugins(), state(), testing::plain_saver()};
};

// A 200,000-level value once crashed the save; one the file's reader keeps is saved
// and read back, one past it is refused with the file left as it was.
TEST_F(PluginManagerTest, SavingRefusesAConfigurationTooDeepForTheFile) {
  auto nested = [](std::size_t depth) {
    return nlohmann::json::parse(std::string(depth, '[') + std::string(depth, ']'));
  };
  PluginState kept;
  // The configuration object is one level and the value adds 124, which makes exactly the
  // permitted 125.
  kept["a.b"].config["v"] = nested(124);
  ASSERT_TRUE(manager_.save_state(kept));
  EXPECT_EQ(PluginManager::load_state(state()).at("a.b").config["v"], nested(124));
  const std::string before = read_file(state());
  // 125 is the first refused depth, one past the limit; 200,000 shows that the check itself copes
  // with extreme nesting.
  for (std::size_t depth : {125u, 200'000u}) {
    SCOPED_TRACE(depth);
    PluginState deep;
    deep["a.b"].config["v"] = nested(depth);
    auto saved = manager_.save_state(std::move(deep));
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().display(),
              "plugin state I/O failed: configuration of a.b nests too deep");
    EXPECT_EQ(read_file(state()), before);
  }
}

// The first scan runs before the plugins folder exists and must succeed with nothing in it. The
// second shows that a folder with a leading dot counts, a plain file is skipped silently, and a
// folder without a manifest is reported as a failure.
TEST_F(PluginManagerTest, ScanReportsEntriesAndFailuresWithTheSavedFlags) {
  auto none = manager_.scan();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->entries.empty());

  add_plugin("one", "a.b");
  add_plugin(".hidden", "c.d");
  std::filesystem::create_directories(plugins() / "empty");
  write_file(plugins() / "file.txt", "not a plugin");
  write_file(state(), R"({"a.b": {"enabled": true}})");
  auto report = manager_.scan();
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(ids(*report), (std::vector<std::string>{"a.b", "c.d"}));
  ASSERT_EQ(report->failures.size(), 1u);
  EXPECT_EQ(report->failures[0].dir, plugins() / "empty");
  EXPECT_EQ(report->failures[0].text,
            "invalid plugin manifest: " + (plugins() / "empty" / "plugin.json").string() +
                ": No such file or directory");
  EXPECT_EQ(manager_.is_enabled("a.b"), true);
  // No saved record for c.d, so its flag is false.
  EXPECT_EQ(manager_.is_enabled("c.d"), false);
  EXPECT_EQ(manager_.is_enabled("x.y").error().display(), "unknown plugin: x.y");
}

// A plain file at the path passes the existence check, so the table is already cleared when
// opening it as a directory fails.
TEST_F(PluginManagerTest, APluginsPathThatIsAFileFailsTheScanAndEmptiesTheTable) {
  add_plugin("one", "a.b");
  ASSERT_TRUE(manager_.scan());
  std::filesystem::remove_all(plugins());
  write_file(plugins(), "");
  auto report = manager_.scan();
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().display(), "plugin state I/O failed: read plugins dir: Not a directory");
  EXPECT_TRUE(manager_.entries().empty());
}

TEST_F(PluginManagerTest, SetEnabledSynchronisesTheFileWithTheTable) {
  add_plugin("one", "a.b");
  add_plugin("two", "c.d");
  // gone.id has no folder and must vanish at the next save. c.d has a configuration but no flag,
  // and the configuration must survive a change made to a.b.
  write_file(state(), R"({"gone.id": {"enabled": true}, "c.d": {"config": {"k": 1}}})");
  ASSERT_TRUE(manager_.scan());
  ASSERT_TRUE(manager_.set_enabled("a.b", true));
  auto saved = PluginManager::load_state(state());
  EXPECT_EQ(saved.size(), 2u);
  EXPECT_TRUE(saved.at("a.b").enabled);
  EXPECT_EQ(saved.at("c.d").config, (nlohmann::json{{"k", 1}}));
  EXPECT_EQ(manager_.set_enabled("x.y", true).error().display(), "unknown plugin: x.y");

  // The new value must be visible at once through config(), which reads by way of the cache.
  ASSERT_TRUE(manager_.set_config_value("c.d", "k", 2));
  EXPECT_EQ(manager_.config("c.d"), nlohmann::json({{"k", 2}}));
  EXPECT_EQ(manager_.config("a.b"), nlohmann::json::object());
  EXPECT_EQ(manager_.set_config_value("x.y", "k", 1).error().display(), "unknown plugin: x.y");
}

TEST_F(PluginManagerTest, AnUnreadableFileIsKeptAsideAtTheNextSave) {
  sonvex_log::ScopedCapture capture;
  add_plugin("one", "a.b");
  // The flag is a string where a boolean belongs, which makes the whole file count as unreadable;
  // a.b therefore scans as disabled.
  const std::string old_text = "{\"a.b\": {\"enabled\": \"true\", \"config\": {\"key\": 1}}}";
  write_file(state(), old_text);
  ASSERT_TRUE(manager_.scan());
  EXPECT_EQ(manager_.is_enabled("a.b"), false);
  // This save moves the old text aside first and then writes a fresh file from the table.
  ASSERT_TRUE(manager_.set_enabled("a.b", true));
  auto kept = state();
  kept += ".unreadable";
  EXPECT_EQ(read_file(kept), old_text);
  EXPECT_TRUE(PluginManager::load_state(state()).at("a.b").enabled);
  EXPECT_EQ(
      capture.matching("[plugins] unreadable plugin-state.json kept as " + kept.string()).size(),
      1u);
}

// No scan has run and no file exists, so the written object comes from the empty table alone.
TEST_F(PluginManagerTest, AnEmptyTableWritesAnEmptyObject) {
  ASSERT_TRUE(manager_.persist_state());
  EXPECT_EQ(read_file(state()), "{}");
}

// Saving, setting a flag and removing an entry each stop at the poisoned table lock before any
// write, so the file must match its earlier text byte for byte.
TEST_F(PluginManagerTest, APoisonedTableNeverEmptiesTheStateFile) {
  add_plugin("one", "a.b");
  ASSERT_TRUE(manager_.scan());
  ASSERT_TRUE(manager_.set_enabled("a.b", true));
  const std::string before = read_file(state());
  manager_.poison_table_for_testing();
  EXPECT_EQ(manager_.persist_state().error().display(),
            "plugin runtime error: plugin manager lock poisoned");
  EXPECT_EQ(manager_.set_enabled("a.b", false).error().display(),
            "plugin runtime error: plugin manager lock poisoned");
  EXPECT_EQ(manager_.remove_entry("a.b").error().display(),
            "plugin runtime error: plugin manager lock poisoned");
  EXPECT_TRUE(manager_.entries().empty());
  EXPECT_EQ(read_file(state()), before);
}

TEST_F(PluginManagerTest, InsertInstanceRefusesAndReleasesAtOnce) {
  add_plugin("one", "a.b");
  add_plugin("two", "c.d");
  ASSERT_TRUE(manager_.scan());
  ASSERT_TRUE(manager_.set_enabled("a.b", true));

  EXPECT_EQ(manager_.insert_instance(instance("x.y")).error().display(), "unknown plugin: x.y");
  EXPECT_EQ(manager_.insert_instance(instance("c.d")).error().display(),
            "plugin is not loaded: c.d is disabled; enable it before loading");
  // Both refused instances are released without a deinit, since they were never stored.
  EXPECT_EQ(log_->calls, (std::vector<std::string>{"released", "released"}));

  ASSERT_TRUE(manager_.insert_instance(instance("a.b")));
  EXPECT_EQ(manager_.insert_instance(instance("a.b")).error().display(),
            "plugin already exists: instance for a.b already loaded");
  // The third release belongs to the duplicate; the a.b stored first stays loaded.
  EXPECT_EQ(log_->calls.size(), 3u);
  EXPECT_TRUE(manager_.is_loaded("a.b"));
  EXPECT_EQ(manager_.instances().size(), 1u);

  // Disabling leaves it loaded; unloading runs deinit, then releases.
  ASSERT_TRUE(manager_.set_enabled("a.b", false));
  EXPECT_TRUE(manager_.is_loaded("a.b"));
  ASSERT_TRUE(manager_.unload("a.b"));
  EXPECT_EQ(log_->calls,
            (std::vector<std::string>{"released", "released", "released", "deinit", "released"}));
  EXPECT_TRUE(manager_.unload("a.b"));  // nothing loaded: succeeds, calls nothing
  EXPECT_EQ(log_->calls.size(), 5u);
}

// The callback takes the map lock from inside deinit. If unload still held that lock, this test
// would hang instead of failing.
TEST_F(PluginManagerTest, DeinitMayReachTheManagerWithoutWaitingForever) {
  add_plugin("one", "a.b");
  ASSERT_TRUE(manager_.scan());
  ASSERT_TRUE(manager_.set_enabled("a.b", true));
  ASSERT_TRUE(manager_.insert_instance(instance("a.b")));
  // As a deinit that sends a message would: look up instances.
  bool looked_up = false;
  // The lookup succeeds with a null pointer, because the instance has already left the map;
  // has_value() tells only that there was no error.
  log_->on_deinit = [&] { looked_up = manager_.instance("a.b").has_value(); };
  ASSERT_TRUE(manager_.unload("a.b"));
  EXPECT_TRUE(looked_up);
}

// With its own lock poisoned, the instance is still taken out and freed, but its deinit is not
// called. A poisoned map lock is different: unload fails, and is_loaded answers false.
TEST_F(PluginManagerTest, APoisonedInstanceLockSkipsDeinitButReleases) {
  add_plugin("one", "a.b");
  ASSERT_TRUE(manager_.scan());
  ASSERT_TRUE(manager_.set_enabled("a.b", true));
  ASSERT_TRUE(manager_.insert_instance(instance("a.b")));
  (*manager_.instance("a.b"))->poison_for_testing();
  ASSERT_TRUE(manager_.unload("a.b"));
  EXPECT_EQ(log_->calls, std::vector<std::string>{"released"});

  manager_.poison_instances_for_testing();
  EXPECT_FALSE(manager_.is_loaded("a.b"));
  EXPECT_EQ(manager_.unload("a.b").error().display(),
            "plugin runtime error: plugin manager lock poisoned");
}

// The callback records whether the folder still exists while deinit runs, which proves the order:
// deinit first, deletion after.
TEST_F(PluginManagerTest, UninstallDeinitsBeforeTheFolderGoes) {
  add_plugin("one", "a.b");
  ASSERT_TRUE(manager_.scan());
  ASSERT_TRUE(manager_.set_enabled("a.b", true));
  ASSERT_TRUE(manager_.insert_instance(instance("a.b")));
  bool folder_there = false;
  log_->on_deinit = [&] { folder_there = std::filesystem::exists(plugins() / "one"); };
  ASSERT_TRUE(manager_.uninstall("a.b"));
  EXPECT_TRUE(folder_there);
  EXPECT_FALSE(std::filesystem::exists(plugins() / "one"));
  // The saved record goes with the entry, so a later registration of the same id finds no old flag
  // or configuration.
  EXPECT_EQ(read_file(state()), "{}");
  EXPECT_EQ(manager_.uninstall("a.b").error().display(), "unknown plugin: a.b");

  // The id registers again once it is gone; a second registration replaces the entry.
  add_plugin("again", "a.b");
  EXPECT_EQ(manager_.register_dir(plugins() / "again"), "a.b");
  EXPECT_EQ(manager_.register_dir(plugins() / "again"), "a.b");
  EXPECT_EQ(manager_.entries().size(), 1u);
}

// A scan rebuilds the table but leaves the instance map alone, so a plugin whose folder has gone
// is unknown and still loaded. Unloading works without an entry because it consults just the map.
TEST_F(PluginManagerTest, RescanningKeepsLoadedInstancesAndAGoneFolderKeepsTheTable) {
  add_plugin("one", "a.b");
  ASSERT_TRUE(manager_.scan());
  ASSERT_TRUE(manager_.set_enabled("a.b", true));
  ASSERT_TRUE(manager_.insert_instance(instance("a.b")));
  std::filesystem::remove_all(plugins() / "one");
  ASSERT_TRUE(manager_.scan());
  EXPECT_TRUE(manager_.is_loaded("a.b"));
  EXPECT_EQ(manager_.is_enabled("a.b").error().display(), "unknown plugin: a.b");
  ASSERT_TRUE(manager_.unload("a.b"));
  EXPECT_EQ(log_->calls, (std::vector<std::string>{"deinit", "released"}));

  add_plugin("two", "c.d");
  ASSERT_TRUE(manager_.scan());
  std::filesystem::remove_all(plugins());
  auto report = manager_.scan();  // no plugins folder: nothing reported, the table stays
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->entries.empty());
  EXPECT_EQ(manager_.entries().size(), 1u);
}

// The report keeps listing order, so its second entry is the one that overwrote the first in the
// table, whichever folder that was.
TEST_F(PluginManagerTest, TwoFoldersOfOneIdBothReportAndTheLastListedStays) {
  add_plugin("one", "a.b");
  add_plugin("two", "a.b");
  auto report = manager_.scan();
  ASSERT_TRUE(report);
  ASSERT_EQ(report->entries.size(), 2u);
  EXPECT_EQ(manager_.entry("a.b").value()->dir, report->entries[1].dir);
}

}  // namespace
}  // namespace sonvex_plugin
