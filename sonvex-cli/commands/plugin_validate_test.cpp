/*
 * Runs validate and install on small project folders and compares the console text, the returned
 * errors and the files left on disk. The three fixtures share a base that supplies project_, io_
 * and put; tests that need fresh output for a second call or a table row make their own
 * CapturedConsole, so earlier text does not mix in. Installation is tried as a first install, as
 * an update and with a failure part way. The last tests go directly to the folder walks and the
 * suffix search that the commands rely on.
 */
#include "sonvex-cli/commands/plugin_validate.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include "sonvex-cli/commands/plugin_files.hpp"
#include "sonvex-cli/testing/plugin_project.hpp"

namespace sonvex_cli::commands {
namespace {
namespace fs = std::filesystem;
using testing::wasm_manifest;

class Validate : public testing::PluginProject {};

TEST_F(Validate, ReportsTheManifestAndTheEntry) {
  // The platform decodes to li"n, so the report must escape its quote again. Kind and arches are
  // left out of the manifest and show up as Utility and an empty list.
  put("plugin.json",
      wasm_manifest("dev.test.hello", R"(,"capabilities":["config.read"],"platforms":["li\"n"])"));
  put("main.wasm", testing::kLeastModule);
  ASSERT_TRUE(plugin_validate(project_, io_.console()));
  EXPECT_EQ(io_.out.text(),
            "OK  id=dev.test.hello name=Hello version=1.0.0 runtime=Wasm\n"
            "    capabilities=[\"config.read\"]\n"
            "    kind=Utility platforms=[\"li\\\"n\"] arches=[]\n"
            "    entry=" +
                (project_ / "main.wasm").string() + " (exists)\n");
}

// The module is loaded as the host loads it: an export the host would call with
// another type is named, in the report and in the JSON one.
TEST_F(Validate, NamesAnExportOfAnotherType) {
  put("plugin.json", wasm_manifest());
  std::string module(testing::kLeastModule);
  // One place before the end is just inside the module's closing parenthesis, so the function
  // becomes part of the module.
  module.insert(module.size() - 1,
                R"((func (export "process") (param i32 i32 i32 f32) (result i32) (i32.const 0)))");
  put("main.wasm", module);
  // The two signatures differ only in the fourth parameter, f32 against f64.
  const std::string want =
      "entry does not load: plugin load failed: export `process` is (i32, i32, i32, f32) -> i32, "
      "the host calls it as (i32, i32, i32, f64) -> i32";
  auto got = plugin_validate(project_, io_.console());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), want);
  testing::CapturedConsole io;
  auto json = plugin_validate(project_, io.console(), true);
  ASSERT_FALSE(json);
  // The text has no quote or backslash, so it stands in the JSON unchanged and can be searched for
  // as it is.
  EXPECT_NE(io.out.text().find(R"("error":")" + want + "\""), std::string::npos) << io.out.text();
}

TEST_F(Validate, FailsOnAMissingEntryAfterTheReport) {
  struct Case {
    const char* name;
    const char* entry;
    const char* runtime;
    const char* present;  // file beside the manifest, or empty
    std::string want;     // error, with {p} for the artifact path
  };
  // The third row expects a hint with three suffixes because "mynative" has no extension; the dot
  // that ends "lib." counts as one, so the last row expects none.
  const Case cases[] = {
      {"wasm_missing", "main.wasm", "wasm", "", "entry artifact missing: {p}/main.wasm"},
      {"native_so_found", "mynative", "native", "mynative.so", ""},
      {"native_missing", "mynative", "native", "",
       "entry artifact missing: {p}/mynative (expected {p}/mynative.dll, {p}/mynative.so, or "
       "{p}/mynative.dylib)"},
      {"trailing_dot_is_an_extension", "lib.", "native", "", "entry artifact missing: {p}/lib."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the mynative.so of the second row would still be there for the third, which
    // expects it missing.
    fs::remove_all(project_);
    put("plugin.json",
        std::string(R"({"id":"dev.test.n","name":"N","version":"1.0.0","runtime":")") + c.runtime +
            R"(","entry":")" + c.entry + "\"}");
    if (*c.present) put(c.present);
    testing::CapturedConsole io;
    auto got = plugin_validate(project_, io.console());
    // Expected in every row, failing ones too, because the text report is written before the entry
    // is judged.
    EXPECT_NE(io.out.text().find("OK  id=dev.test.n"), std::string::npos);
    if (c.want.empty()) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_NE(io.out.text().find("mynative.so (exists)\n"), std::string::npos) << io.out.text();
      continue;
    }
    std::string want = c.want;
    // Each search starts from the front again, which ends as long as the project path itself holds
    // no {p}. The third row has four to replace.
    for (auto at = want.find("{p}"); at != std::string::npos; at = want.find("{p}")) {
      want.replace(at, 3, project_.string());
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), want);
  }
}

// Whole lines are compared, so the member order and the lower-case runtime and kind names are
// fixed by this test.
TEST_F(Validate, JsonReportsOneLineAlsoOnFailure) {
  struct Case {
    const char* name;
    const char* manifest;  // nullptr: none
    bool entry;
    std::string want;  // {p} for the project folder
  };
  const Case cases[] = {
      {"Valid",
       R"({"id":"dev.test.j","name":"J","version":"1.0.0","runtime":"wasm","entry":"main.wasm","kind":"dsp"})",
       true,
       R"({"ok":true,"id":"dev.test.j","name":"J","version":"1.0.0","runtime":"wasm","kind":"dsp",)"
       R"("capabilities":[],"platforms":[],"arches":[],"entry":"{p}/main.wasm","entryExists":true})"},
      {"MissingEntry",
       R"({"id":"dev.test.j","name":"J","version":"1.0.0","runtime":"wasm","entry":"main.wasm"})",
       false,
       R"({"ok":false,"id":"dev.test.j","name":"J","version":"1.0.0","runtime":"wasm","kind":"utility",)"
       R"("capabilities":[],"platforms":[],"arches":[],"entry":"{p}/main.wasm","entryExists":false,)"
       R"("error":"entry artifact missing: {p}/main.wasm"})"},
      {"NoManifest", nullptr, false,
       R"({"ok":false,"error":"read {p}/plugin.json: No such file or directory"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(project_);
    // The NoManifest row puts no file, so the folder has to be made here.
    fs::create_directories(project_);
    if (c.manifest) put("plugin.json", c.manifest);
    if (c.entry) put("main.wasm", testing::kLeastModule);
    testing::CapturedConsole io;
    auto got = plugin_validate(project_, io.console(), true);
    // The expected line also decides the return value: a row with "ok":true must succeed, any
    // other must fail.
    EXPECT_EQ(bool(got), c.want.find(R"("ok":true)") != std::string::npos);
    std::string want = c.want;
    for (auto at = want.find("{p}"); at != std::string::npos; at = want.find("{p}")) {
      want.replace(at, 3, project_.string());
    }
    EXPECT_EQ(io.out.text(), want + "\n");
  }
}

TEST_F(Validate, FaultyManifestNamesTheRule) {
  put("plugin.json", R"({"id":"Bad","name":"x","version":"1.0.0","runtime":"wasm","entry":"m"})");
  auto got = plugin_validate(project_, io_.console());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("invalid plugin.json: plugin manifest validation failed: "))
      << got.error();
  auto missing = plugin_validate(project_ / "none", io_.console());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "read " + (project_ / "none/plugin.json").string() + ": No such file or directory");
  // In text mode nothing is printed until a manifest has validated; both errors above are only
  // returned.
  EXPECT_EQ(io_.out.text(), "");
}

class Install : public testing::PluginProject {};

TEST_F(Install, CopiesAllButHiddenNamesAndCountsEveryFile) {
  put("plugin.json", wasm_manifest());
  // Plain text serves as the entry because install checks only that the artifact exists and does
  // not load it.
  put("main.wasm", "one");
  put("ui/panel.html");
  put("target/release/big.bin");
  put(".git/config");
  put(".gitignore");
  ASSERT_TRUE(plugin_install(project_, io_.console()));
  const fs::path installed = plugins_dir() / "dev.test.hello";
  // The four are plugin.json, main.wasm, ui/panel.html and target/release/big.bin; build output is
  // copied like the rest, and only names with a leading dot stay out.
  EXPECT_EQ(io_.out.text(),
            "installed dev.test.hello v1.0.0 -> " + installed.string() +
                " (4 files)\n"
                "  installed disabled: enable it with `sonvex-cli plugin enable dev.test.hello`\n");
  EXPECT_TRUE(fs::exists(installed / "target/release/big.bin"));
  EXPECT_TRUE(fs::exists(installed / "ui/panel.html"));
  EXPECT_FALSE(fs::exists(installed / ".git"));
  EXPECT_FALSE(fs::exists(installed / ".gitignore"));
  EXPECT_FALSE(fs::exists(state_path()));

  // A file gone from the project stays; every file is counted again.
  fs::remove(project_ / "ui/panel.html");
  put("main.wasm", "two");
  testing::CapturedConsole again;
  ASSERT_TRUE(plugin_install(project_, again.console()));
  // The count is of the project's files, now three, although the installed folder still holds
  // four.
  EXPECT_NE(again.out.text().find("(3 files)"), std::string::npos) << again.out.text();
  EXPECT_TRUE(fs::exists(installed / "ui/panel.html"));
  EXPECT_EQ(read(installed / "main.wasm"), "two");
}

// A write limit stands in for a full disk: the copy fails part way.
class WriteLimit {
 public:
  explicit WriteLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    // Writing past the limit raises SIGXFSZ, which ends the process by default. Ignored, it lets
    // the write fail with an error that the copy can report.
    previous_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved_;
    // Only the soft limit is lowered; with the hard limit untouched, an unprivileged process may
    // raise it again in the destructor.
    limited.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  // Runs also when a failed ASSERT leaves the test early, so later tests are not held to the
  // lowered limit.
  ~WriteLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previous_);
  }
  // The destructor of a copy would lift the limit while the first object still relies on it.
  WriteLimit(const WriteLimit&) = delete;
  WriteLimit& operator=(const WriteLimit&) = delete;

 private:
  rlimit saved_{};
  void (*previous_)(int) = nullptr;
};

TEST_F(Install, AFailedCopyLeavesTheInstalledPluginAsItWas) {
  put("plugin.json", wasm_manifest());
  put("main.wasm", "old");
  const fs::path installed = plugins_dir() / "dev.test.hello";
  // At 256 KiB this is over the 64 KiB limit set below, while the manifest and the entry fit, so
  // big.bin is the file that fails.
  const std::string big(256 * 1024, 'x');
  struct Case {
    const char* name;
    bool installed_before;
  };
  for (const Case c : {Case{"fresh", false}, Case{"update", true}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(installed);
    if (c.installed_before) {
      ASSERT_TRUE(plugin_install(project_, io_.console()));
    }
    // The changed entry would show a partial update: after the failure the installed file must
    // still read "old".
    put("main.wasm", "new");
    put("assets/big.bin", big);
    {
      // Set only after big.bin is in the project, since the limit would stop that write as well.
      const WriteLimit limit(64 * 1024);
      const auto done = plugin_install(project_, io_.console());
      ASSERT_FALSE(done);
      EXPECT_NE(done.error().find("big.bin"), std::string::npos) << done.error();
    }
    EXPECT_EQ(fs::exists(installed), c.installed_before);
    if (c.installed_before) {
      EXPECT_EQ(read(installed / "main.wasm"), "old");
      EXPECT_FALSE(fs::exists(installed / "assets"));
    }
    // Nothing copied aside is left either.
    for (const auto& entry : fs::directory_iterator(plugins_dir().parent_path())) {
      // Staging happens in this parent folder, so a leftover would appear here. The plugins folder
      // itself is made before the copying starts and exists in both rows.
      EXPECT_EQ(entry.path().filename(), "plugins");
    }
    // The next row starts with an install that must succeed and put "old" in place, so the project
    // goes back to its first state.
    fs::remove_all(project_ / "assets");
    put("main.wasm", "old");
  }
}

// A loaded library keeps its file: the new one takes a new inode instead of
// rewriting the mapped one. No temporary file is left behind.
TEST_F(Install, ReplacesFilesByRenameNotInPlace) {
  put("plugin.json", wasm_manifest());
  put("main.wasm", "old");
  ASSERT_TRUE(plugin_install(project_, io_.console()));
  const fs::path installed = plugins_dir() / "dev.test.hello" / "main.wasm";
  struct stat before {};
  ASSERT_EQ(::stat(installed.c_str(), &before), 0);
  // The open stream keeps the old inode alive, so its text stays readable after the name has moved
  // to the new file.
  std::ifstream held(installed);  // the open file a running program would map
  put("main.wasm", "new content");
  ASSERT_TRUE(plugin_install(project_, io_.console()));
  struct stat after {};
  ASSERT_EQ(::stat(installed.c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_EQ(read(installed), "new content");
  std::string old_text;
  // This is the first read from the stream, so a file rewritten in place would give "new" here.
  held >> old_text;
  EXPECT_EQ(old_text, "old");
  // The two are plugin.json and main.wasm; a leftover temporary file would make three.
  EXPECT_EQ(std::distance(fs::directory_iterator(installed.parent_path()), {}), 2);
}

TEST_F(Install, WithoutTheEntryCopiesTheRestAndAsksForABuild) {
  put("plugin.json", wasm_manifest());
  put("panel.html");
  auto got = plugin_install(project_, io_.console());
  const fs::path installed = plugins_dir() / "dev.test.hello";
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "entry artifact missing in " + installed.string() + " (build it first)");
  EXPECT_TRUE(fs::exists(installed / "panel.html"));
  // The failed run left the folder installed, so this one takes the update path and adds the
  // entry.
  put("main.wasm");
  EXPECT_TRUE(plugin_install(project_, io_.console()));
}

TEST_F(Install, RefusesAFaultyManifest) {
  // Broken JSON gets another prefix than a manifest that parses but breaks a rule, as in
  // FaultyManifestNamesTheRule.
  put("plugin.json", "{");
  auto got = plugin_install(project_, io_.console());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("invalid plugin.json: invalid plugin manifest: "))
      << got.error();
  // The manifest is read before any folder is made, so a refusal leaves no plugins folder behind.
  EXPECT_FALSE(fs::exists(plugins_dir()));
}

class Walk : public testing::PluginProject {};

TEST_F(Walk, EndsOnALinkCycleAndFollowsLinkedFolders) {
  put("a/file");
  put_at(config_.root() / "outside/linked", "y");
  // A relative target counts from the folder that holds the link, so a/up is the project folder
  // itself and a/up/a/up could go on without end.
  fs::create_directory_symlink("..", project_ / "a/up");
  // The folder lies outside the project, and its file is expected under the link's name,
  // shared/linked.
  fs::create_directory_symlink(config_.root() / "outside", project_ / "shared");
  auto files = collect_plugin_files(project_);
  std::vector<std::string> names;
  for (const auto& f : files) names.push_back(path_text(f.relative));
  // Directory iteration has no fixed order, so the names are sorted before comparing.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a/file", "shared/linked"}));

  PackageWalk walk{project_, {}, std::nullopt, {}};
  // The packaging walk is a separate function and must find the same two files despite the cycle.
  ASSERT_TRUE(collect_package_files(walk, project_));
  EXPECT_EQ(walk.files.size(), 2u);
}

// The files are added from the least to the most preferred suffix, so each new one must win over
// those already there: .dylib, then .so, then .dll.
TEST(EntryArtifact, TriesTheLibrarySuffixesInOrder) {
  sonvex_core::testing::ScopedConfigDir dir;
  const fs::path base = dir.root() / "lib";
  // The suffix is appended to a temporary copy, so base stays without one for the next step.
  std::ofstream(fs::path(base) += ".dylib") << "x";
  EXPECT_EQ(resolve_entry_artifact(base).path, fs::path(base) += ".dylib");
  std::ofstream(fs::path(base) += ".so") << "x";
  EXPECT_EQ(resolve_entry_artifact(base).path, fs::path(base) += ".so");
  std::ofstream(fs::path(base) += ".dll") << "x";
  auto found = resolve_entry_artifact(base);
  EXPECT_EQ(found.path, fs::path(base) += ".dll");
  EXPECT_TRUE(found.exists);
  // A leading dot starts the name and is no extension. With no suffixed file beside it, the path
  // comes back as it was asked for, marked as not existing.
  auto hidden = resolve_entry_artifact(dir.root() / ".lib");  // no extension: tries suffixes
  EXPECT_FALSE(hidden.exists);
  EXPECT_EQ(hidden.path, dir.root() / ".lib");
}

}  // namespace
}  // namespace sonvex_cli::commands
