/*
 * Creates plugin projects in a scratch folder and checks the files on disk, the printed text and
 * the parsed manifest, then hands some of them to the validator, the packager, the WebAssembly
 * host or cargo. The fixture makes the scratch root the working folder, because a project without
 * an explicit folder lands relative to it, and points PATH at nothing so that the default case has
 * no cargo. Tests that need real tools put their own PATH over that one. Expected folder and
 * plugin names follow from the part of the id after its last dot.
 */
#include "sonvex-cli/commands/plugin_create.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "sonvex-audio/json_instances.hpp"
#include "sonvex-cli/commands/plugin_package.hpp"
#include "sonvex-cli/commands/plugin_templates.hpp"
#include "sonvex-cli/commands/plugin_validate.hpp"
#include "sonvex-cli/testing/plugin_project.hpp"
#include "sonvex-core/platform/child_process.hpp"
#include "sonvex-core/platform/program_lookup.hpp"
#include "sonvex-core/testing/scoped_config_dir.hpp"
#include "sonvex-plugin/host_api_fake.hpp"
#include "sonvex-plugin/manifest_rules.hpp"
#include "sonvex-plugin/wasm/wasm_plugin.hpp"

namespace sonvex_cli::commands {
namespace {
namespace fs = std::filesystem;

// Lists one level: a subfolder appears by its own name and its contents do not. A directory
// iterator gives no fixed order, so the names are sorted before they are compared with a literal
// list.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class Create : public testing::PluginProject {
 protected:
  // The working folder is where the project lands by default; no cargo is found.
  void SetUp() override {
    old_cwd_ = fs::current_path();
    fs::current_path(config_.root());
  }
  // The working folder belongs to the whole process. Without this step the next test would start
  // in this scratch folder and save it as its own old_cwd_.
  void TearDown() override { fs::current_path(old_cwd_); }

  // Sets the id and leaves the other fields at their defaults, so a test shows just the options it
  // depends on. Without a lang the Rust template is what comes out.
  PluginCreate create(std::string id) {
    PluginCreate c;
    c.id = std::move(id);
    return c;
  }
  // Takes a folder relative to the scratch root; "." reads the manifest in the root itself.
  // Malformed JSON throws here and so fails the test.
  nlohmann::json manifest(const fs::path& dir) {
    return nlohmann::json::parse(read(config_.root() / dir / "plugin.json"));
  }

  fs::path old_cwd_;
  // Constructed before SetUp runs, so it covers the whole test body. A test that needs tools adds
  // a local ScopedEnv, which ends before this member does, so the two unwind in reverse order.
  sonvex_core::testing::ScopedEnv no_cargo_{"PATH", "/nonexistent"};
};

TEST_F(Create, TextTemplateAssemblesAValidProject) {
  auto c = create("dev.test.gain");
  c.lang = "wat";
  ASSERT_TRUE(plugin_create(c, io_.console()));
  // The id "dev.test.gain" gives the folder "gain", the text after its last dot.
  const fs::path dir = config_.root() / "gain";
  // Read before the output is compared, because the expected message contains the size of the
  // assembled module.
  const auto wasm = read(dir / "main.wasm");
  EXPECT_EQ(io_.out.text(),
            fmt::format("  compiled main.wat -> main.wasm ({} bytes)\n"
                        "created wasm plugin skeleton in gain/  \n"
                        "  next: `sonvex-cli plugin dev gain` (watch) or `sonvex-cli plugin "
                        "install gain`\n",
                        wasm.size()));
  // The length 4 is needed: built from the literal alone, the string would stop at its leading NUL
  // and be empty, and every text starts with an empty string.
  EXPECT_TRUE(wasm.starts_with(std::string("\0asm", 4)));
  EXPECT_EQ(listing(dir), (std::vector<std::string>{"README.md", "main.wasm", "main.wat",
                                                    "panel.html", "plugin.json"}));
  auto parsed = sonvex_plugin::manifest::parse_and_validate(read(dir / "plugin.json"));
  ASSERT_TRUE(parsed) << parsed.error().display();
  EXPECT_EQ(parsed->id, "dev.test.gain");
  // Neither a name nor capabilities were given, so these two checks pin the defaults: the last
  // part of the id, and read and write access to the configuration.
  EXPECT_EQ(parsed->name, "gain");
  EXPECT_EQ(parsed->capabilities, (std::vector<std::string>{"config.read", "config.write"}));
}

TEST_F(Create, RustTemplateWithoutCargoNamesWhatToInstall) {
  // A missing cargo is no failure of the command. The sources are written, the build is skipped
  // with instructions, and the listing below therefore has no main.wasm.
  ASSERT_TRUE(plugin_create(create("dev.test.gain"), io_.console()));
  EXPECT_TRUE(io_.out.text().starts_with(
      "  cargo not found: install cargo and libstd-rust-dev-wasm32 (Debian, Rust 1.63 or later), "
      "or Rust with rustup and `rustup target add wasm32-unknown-unknown`\n"
      "  (not compiled: after the fix, `cargo build --release` and copy "
      "target/wasm32-unknown-unknown/release/myplugin.wasm to main.wasm, or run `sonvex-cli "
      "plugin dev`)\n"
      "created wasm plugin skeleton in gain/  \n"))
      << io_.out.text();
  const fs::path dir = config_.root() / "gain";
  // Byte order puts "." before capitals and capitals before small letters. The listing stays at
  // the top level, so the files inside .cargo and src are checked one by one afterwards.
  EXPECT_EQ(listing(dir), (std::vector<std::string>{".cargo", "Cargo.toml", "README.md",
                                                    "panel.html", "plugin.json", "src"}));
  EXPECT_TRUE(fs::exists(dir / ".cargo/config.toml"));
  EXPECT_TRUE(fs::exists(dir / "src/lib.rs"));
}

TEST_F(Create, NativeTemplateNamesTheLibraryAndPrintsTheNotice) {
  auto c = create("dev.test.gain");
  c.runtime = "native";
  c.lang = "wat";  // ignored for native
  ASSERT_TRUE(plugin_create(c, io_.console()));
  EXPECT_TRUE(io_.out.text().ends_with(
      "\n⚠️  [Cross-Platform Notice]\n"
      "For native plugins, the host auto-appends platform extensions (.dll/.so/.dylib).\n"
      "Ensure your build/packaging script removes the 'lib' prefix from Linux/macOS outputs:\n"
      "- Expected: gain.so / gain.dylib / gain.dll\n"
      "- NOT: libgain.so\n"))
      << io_.out.text();
  const fs::path dir = config_.root() / "gain";
  EXPECT_EQ(listing(dir),
            (std::vector<std::string>{"Cargo.toml", "README.md", "plugin.json", "src"}));
  auto m = manifest("gain");
  // The entry carries no extension, in line with the notice above: "gain" stands for gain.so,
  // gain.dylib or gain.dll, and a "lib" prefix would not match.
  EXPECT_EQ(m["entry"], "gain");
  EXPECT_EQ(m["runtime"], "native");
  EXPECT_EQ(m["id"], "dev.test.gain");
  // The id is also written into the Rust source as a quoted string, so the manifest and the
  // library name the same plugin.
  EXPECT_NE(read(dir / "src/lib.rs").find("\"dev.test.gain\""), std::string::npos);
}

// Checks the manifest text alone, through scaffold_manifest, so no case writes a project. The
// cases change one field on top of a common command.
TEST_F(Create, ManifestTakesTheOptions) {
  struct Case {
    const char* name;
    std::function<void(PluginCreate&)> set;
    std::function<void(const nlohmann::json&)> check;
  };
  const Case cases[] = {
      {"capabilities_trimmed",
       [](PluginCreate& c) {
         c.capabilities = {" a ", "b"};
       },
       [](const nlohmann::json& m) {
         EXPECT_EQ(m["capabilities"], nlohmann::json({"a", "b"}));
         // The key has to be present even when empty, because reading a missing key from a const
         // JSON object is not allowed.
         EXPECT_EQ(m["arches"], nlohmann::json::array());
       }},
      {"kind_ui", [](PluginCreate& c) { c.kind = "ui"; },
       [](const nlohmann::json& m) { EXPECT_EQ(m["kind"], "ui"); }},
      {"kind_dsp", [](PluginCreate& c) { c.kind = "dsp"; },
       [](const nlohmann::json& m) { EXPECT_EQ(m["kind"], "dsp"); }},
      {"quoted_name_still_parses", [](PluginCreate& c) { c.name = "My \"big\" gain\\"; },
       [](const nlohmann::json& m) { EXPECT_EQ(m["name"], "My \"big\" gain\\"); }},
      {"id_without_dot", [](PluginCreate& c) { c.id = "solo"; },
       [](const nlohmann::json& m) {
         // Without a dot there is nothing to cut off, so the whole id serves as the name.
         EXPECT_EQ(m["name"], "solo");
         EXPECT_EQ(m["id"], "solo");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto command = create("dev.test.gain");
    command.lang = "wat";
    // Runs after the common values are set, so that a case can replace them, as "id_without_dot"
    // does with the id.
    c.set(command);
    auto text = scaffold_manifest(command);
    // With exceptions turned off, broken JSON comes back as a discarded value, and the assertion
    // can then print the text that did not parse.
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << text;
    c.check(parsed);
  }
}

TEST_F(Create, IntoTheWorkingFolderOrAnExistingOne) {
  // Nothing follows the last dot, so the derived name is empty and the project folder is the
  // working folder itself. The file already there must survive.
  auto c = create("dev.test.");
  c.lang = "wat";
  put_at(config_.root() / "keep.txt", "mine");
  ASSERT_TRUE(plugin_create(c, io_.console()));
  EXPECT_TRUE(fs::exists(config_.root() / "main.wasm"));
  EXPECT_EQ(manifest(".")["name"], "");
  EXPECT_EQ(read(config_.root() / "keep.txt"), "mine");

  auto out = create("dev.test.gain");
  out.lang = "wat";
  // An explicit folder wins over the one derived from the id, and both missing levels, "deep" and
  // "er", are created.
  out.out = config_.root() / "deep/er";
  ASSERT_TRUE(plugin_create(out, io_.console()));
  EXPECT_TRUE(fs::exists(config_.root() / "deep/er/main.wasm"));
}

TEST_F(Create, UnwritableFolderNamesIt) {
  // A regular file as the parent makes the creation fail for any user, whereas a permission bit
  // would not stop root. The system's own wording after the path is left open.
  put_at(config_.root() / "file", "x");
  auto c = create("dev.test.gain");
  c.out = config_.root() / "file/sub";
  auto got = plugin_create(c, io_.console());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("mkdir " + (config_.root() / "file/sub").string() + ": "))
      << got.error();
}

// Each kind of the text template passes validate and package as created, and the
// plugin built from it (with wat2wasm where installed) answers 10,000 messages of
// 20 KB: its allocator reuses what the host frees.
TEST_F(Create, EveryKindOfTheTextTemplateValidatesPackagesAndKeepsAnswering) {
  // Makes wat2wasm findable in the usual system folders, which the fixture's PATH hides.
  sonvex_core::testing::ScopedEnv path("PATH", "/usr/local/bin:/usr/bin:/bin");
  const auto wat2wasm = sonvex_core::platform::find_program("wat2wasm");
  // 10,000 messages of 20,480 bytes come to 204,800,000 bytes, or 3,125 WebAssembly pages of 64
  // KiB. A guest that never reused a block would have to grow its memory by about that much.
  const std::vector<std::uint8_t> message(20 * 1024, 'm');
  // The kind doubles as the last part of the id, so the three projects land in separate folders
  // named after it.
  for (const std::string kind : {"utility", "dsp", "ui"}) {
    SCOPED_TRACE(kind);
    auto c = create("dev.test." + kind);
    c.lang = "wat";
    c.kind = kind;
    ASSERT_TRUE(plugin_create(c, io_.console()));
    const fs::path dir = config_.root() / kind;
    auto valid = plugin_validate(dir, io_.console());
    ASSERT_TRUE(valid) << valid.error();
    auto packed = plugin_package(dir, config_.root() / (kind + ".zip"), io_.console());
    ASSERT_TRUE(packed) << packed.error();
    // Replaces the module that plugin_create assembled in this process. Where the tool is absent,
    // that first module is the one loaded below, so the message loop runs either way.
    if (wat2wasm) {
      auto built = sonvex_core::platform::run_program(
          *wat2wasm, {(dir / "main.wat").string(), "-o", (dir / "main.wasm").string()});
      ASSERT_TRUE(built && built->succeeded());
    }

    auto manifest = sonvex_plugin::manifest::parse_and_validate(read(dir / "plugin.json"));
    ASSERT_TRUE(manifest);
    auto host = std::make_shared<sonvex_plugin::testing::RecordingHostApi>();
    auto plugin = sonvex_plugin::wasm::WasmPlugin::from_entry(*manifest, dir, host);
    ASSERT_TRUE(plugin) << plugin.error().display();
    ASSERT_TRUE((*plugin)->init(*host));
    for (int i = 0; i < 10000; ++i) {
      auto handled = (*plugin)->handle_message("host", "t", message);
      ASSERT_TRUE(handled) << "message " << i << ": " << handled.error().display();
    }
    (*plugin)->deinit();
  }
}

// Without the wasm32 target the Rust template cannot be built here: its allocator
// must free (the host frees each message's block), and the source must compile.
TEST_F(Create, RustTemplateFreesWhatItAllocatesAndCompiles) {
  // The text checks come before the search for cargo, so they still count on a machine where the
  // rest of the test is skipped.
  const std::string_view lib = templates::kRustLib;
  EXPECT_NE(lib.find("std::alloc::dealloc(ptr, l)"), std::string_view::npos);
  EXPECT_EQ(lib.find("global_allocator"), std::string_view::npos);
  const char* home = std::getenv("HOME");
  sonvex_core::testing::ScopedEnv path(
      "PATH", std::string(home ? home : "/root") + "/.cargo/bin:/usr/local/bin:/usr/bin:/bin");
  const auto cargo = sonvex_core::platform::find_program("cargo");
  if (!cargo) GTEST_SKIP() << "cargo not installed";
  auto c = create("dev.test.rusty");
  ASSERT_TRUE(plugin_create(c, io_.console()));
  // The host's own target: the imports stay unresolved, which a check never links.
  sonvex_core::platform::RunLimits limits;
  // A check starts with an empty target folder and has to compile from nothing, so it gets a
  // generous limit.
  limits.timeout = std::chrono::minutes(10);
  // The explicit target takes precedence over one set in the project's cargo configuration. With
  // --offline the check cannot download anything, so the template must resolve from what is on the
  // machine.
  auto checked = sonvex_core::platform::run_program(
      *cargo, {"check", "--offline", "--quiet", "--target", "x86_64-unknown-linux-gnu"}, limits,
      config_.root() / "rusty");
  // Separates two failures: here the program could not be run to its end, below it ran and
  // reported errors, which are then printed.
  ASSERT_TRUE(checked);
  EXPECT_TRUE(checked->succeeded()) << checked->err;
}

// The native template's exports take the parameters the C header declares.
TEST_F(Create, NativeProcessTakesTheHeadersParameters) {
  // Counts the commas between the first "(" after the marker and the next ")", plus one. "(a: i32,
  // b: f32,)" loses its last comma and gives 1 + 1 = 2. The parameter types must hold no
  // parentheses or commas of their own, and an empty list would count as one.
  auto count_parameters = [](std::string_view text, std::string_view after) {
    // The search starts behind the marker because the header's marker has a "(" of its own, which
    // would otherwise be taken for the start of the list.
    const auto open = text.find('(', text.find(after) + after.size());
    const auto close = text.find(')', open);
    auto list = text.substr(open, close - open);
    while (!list.empty() &&
           (std::isspace(static_cast<unsigned char>(list.back())) != 0 || list.back() == ',')) {
      list.remove_suffix(1);  // Rust's trailing comma
    }
    return std::count(list.begin(), list.end(), ',') + 1;
  };
  // Reads the header from the source tree, so a parameter added there makes the comparison fail
  // until the template follows.
  const std::string header =
      read(fs::path(SONVEX_SOURCE_DIR) / "sonvex-plugin/include/sonvex_plugin_abi.h");
  EXPECT_EQ(count_parameters(templates::kNativeLib, "fn sonvex_plugin_process"),
            count_parameters(header, "(*svp_plugin_process_fn)"));
}

TEST_F(Create, UiKindDescribesItsPanel) {
  for (const std::string runtime : {"wasm", "native"}) {
    SCOPED_TRACE(runtime);
    // Gives the folders "padwasm" and "padnative", so the second round does not write into the
    // first one's project.
    auto c = create("dev.test.pad" + runtime);
    c.runtime = runtime;
    c.lang = "wat";
    c.kind = "ui";
    // The quotes must be escaped in the manifest and come back unchanged in the panel's label.
    c.name = "Pad \"1\"";
    ASSERT_TRUE(plugin_create(c, io_.console()));
    const fs::path dir = config_.root() / ("pad" + runtime);
    auto parsed = sonvex_plugin::manifest::parse_and_validate(read(dir / "plugin.json"));
    ASSERT_TRUE(parsed) << parsed.error().display();
    ASSERT_TRUE(parsed->ui);
    EXPECT_EQ(parsed->ui->label, "Pad \"1\"");
    ASSERT_EQ(parsed->ui->panels.size(), 1u);
    // The panel's entry is a path relative to the project folder, and the template must have
    // written that file.
    EXPECT_TRUE(fs::exists(dir / parsed->ui->panels[0].entry));
  }
}

}  // namespace
}  // namespace sonvex_cli::commands
