/*
 * Creates the folder and files of a new plugin project and then tries to build it once.
 * plugin_create picks one of three templates, gathers the file texts in a list headed by the
 * manifest from scaffold_manifest, and writes them in order. The manifest is made by replacing
 * marker texts in a template with values already escaped for JSON. The finished folder goes to
 * build_project: a failed Rust build is only reported, while a failed text-format build ends the
 * command with an error.
 */
#include "sonvex-cli/commands/plugin_create.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cerrno>
#include <fstream>
#include <system_error>

#include "sonvex-audio/json_instances.hpp"
#include "sonvex-cli/commands/plugin_build.hpp"
#include "sonvex-cli/commands/plugin_files.hpp"
#include "sonvex-cli/commands/plugin_templates.hpp"

namespace sonvex_cli::commands {
namespace {
namespace fs = std::filesystem;
namespace t = templates;

enum class Template { Rust, Wat, Native };

// "com.example.gain" gives "gain", and an id without a dot is returned whole. The result serves as
// default folder, default display name and native entry name.
std::string last_segment(const std::string& id) {
  auto dot = id.rfind('.');
  return dot == std::string::npos ? id : id.substr(dot + 1);
}

// The text as it stands between the quotes of a JSON string.
std::string json_escaped(std::string_view text) {
  // The replace handler puts a substitute character in place of invalid UTF-8, where the strict
  // one would throw. The dump of a string always has its two quotes, so cutting one character from
  // each end is within range.
  auto quoted = nlohmann::json(std::string(text))
                    .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return quoted.substr(1, quoted.size() - 2);
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text. A replacement may thus contain its own marker, as
  // the ui member in scaffold_manifest does, without being replaced again endlessly.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

std::string trimmed(std::string_view text) {
  constexpr std::string_view kBlank = " \t\n\r\f\v";
  auto first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(kBlank);
  return std::string(text.substr(first, last - first + 1));
}

// Parent folders are made as needed, and an existing folder is no error, so a project can be
// created in a folder that is already there. The label only names the folder in the message.
std::expected<void, std::string> make_folder(const fs::path& folder, std::string_view label) {
  if (folder.empty()) return {};  // the working folder
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(fmt::format("mkdir {}: {}", label, ec.message()));
  return {};
}

}  // namespace

std::vector<std::string> quote_capabilities(const std::vector<std::string>& caps) {
  std::vector<std::string> out;
  out.reserve(caps.size());
  // Trimming comes before escaping, because escaping turns a tab into a backslash and a letter,
  // which trimming would no longer remove.
  for (const auto& cap : caps) out.push_back('"' + json_escaped(trimmed(cap)) + '"');
  return out;
}

std::string scaffold_manifest(const PluginCreate& create) {
  const bool native = create.runtime == "native";
  const std::string segment = last_segment(create.id);
  const std::string display = create.name ? *create.name : segment;
  // Any kind other than ui or dsp is written as utility rather than refused.
  const std::string kind = create.kind == "ui" ? "ui" : create.kind == "dsp" ? "dsp" : "utility";
  std::string text(native ? t::kNativeManifest : t::kWasmManifest);
  replace_all(text, native ? t::kNativeId : t::kWasmId, json_escaped(create.id));
  replace_all(text, native ? t::kNativeName : t::kWasmName, json_escaped(display));
  if (native) {
    // The native entry is the bare last segment without an extension. plugin_create hands the same
    // name to the build, which adds .so to the file it writes.
    replace_all(text, t::kNativeEntryMember,
                fmt::format(R"("entry": "{}")", json_escaped(segment)));
  }
  replace_all(text, t::kKindValue, '"' + kind + '"');
  if (kind == "ui") {
    // A ui plugin must describe its page: the scaffold's panel.html in the sidebar.
    const std::string label = json_escaped(display);
    // The replacement ends with the config marker itself, so the ui member is inserted in front of
    // config and config stays. Doubled braces are fmt's escape for single ones.
    replace_all(text, t::kConfigMember,
                fmt::format(R"("ui": {{"route": "{}", "label": "{}", "panels": [)"
                            R"({{"id": "control", "label": "{}", "entry": "panel.html", )"
                            R"("sidebar": true}}]}},)"
                            "\n  {}",
                            json_escaped(segment), label, label, t::kConfigMember));
  }
  // Without capabilities, the template's own value is left as it stands.
  if (!create.capabilities.empty()) {
    replace_all(text, t::kCapabilitiesValue,
                fmt::format("[{}]", fmt::join(quote_capabilities(create.capabilities), ", ")));
  }
  return text;
}

// Truncates a file of the same name, so running create again over a project replaces its scaffold
// files.
std::expected<void, std::string> write_scaffold_file(const fs::path& folder, std::string_view name,
                                                     std::string_view text) {
  const fs::path path = folder / name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (out) out.flush();
  if (!out) {
    return std::unexpected(fmt::format("write {}: {}", path.string(),
                                       std::error_code(errno, std::generic_category()).message()));
  }
  return {};
}

std::expected<void, std::string> plugin_create(const PluginCreate& create, const Console& console) {
  const std::string segment = last_segment(create.id);
  // Without an output folder, the project goes into one named after the last segment, relative to
  // the working folder.
  const fs::path dir = create.out ? *create.out : fs::path(segment);
  // The runtime is tested first, so lang has no effect on a native plugin. Any lang other than wat
  // selects Rust.
  const Template which = create.runtime == "native" ? Template::Native
                         : create.lang == "wat"     ? Template::Wat
                                                    : Template::Rust;
  if (auto made = make_folder(dir, dir.string()); !made) return made;

  struct File {
    const char* folder;  // below the project, made just before its first file
    const char* name;
    std::string text;
  };
  // The manifest heads the list, so it is the first file written. A later failure leaves the files
  // before it on disk.
  std::vector<File> files{{"", "plugin.json", scaffold_manifest(create)}};
  switch (which) {
    case Template::Rust:
      files.push_back({"", "README.md", std::string(t::kRustReadme)});
      files.push_back({"", "Cargo.toml", std::string(t::kRustCargoToml)});
      files.push_back({"", "panel.html", std::string(t::kPanelHtml)});
      files.push_back({"src", "lib.rs", std::string(t::kRustLib)});
      files.push_back({".cargo", "config.toml", std::string(t::kRustCargoConfig)});
      break;
    case Template::Wat:
      files.push_back({"", "README.md", std::string(t::kWatReadme)});
      files.push_back({"", "main.wat", std::string(t::kMainWat)});
      files.push_back({"", "panel.html", std::string(t::kPanelHtml)});
      break;
    case Template::Native: {
      std::string lib(t::kNativeLib);
      replace_all(lib, t::kNativeId, create.id);
      files.push_back({"", "README.md", std::string(t::kNativeReadme)});
      files.push_back({"", "Cargo.toml", std::string(t::kNativeCargoToml)});
      files.push_back({"src", "lib.rs", std::move(lib)});
      // scaffold_manifest points a ui plugin at panel.html, so the file has to come with it. The
      // other two templates include it for every kind.
      if (create.kind == "ui") files.push_back({"", "panel.html", std::string(t::kPanelHtml)});
      break;
    }
  }
  for (const auto& file : files) {
    fs::path folder = dir;
    if (*file.folder) {
      folder /= file.folder;
      // The folder is made here because opening a stream for writing does not create missing
      // folders.
      if (auto made = make_folder(folder, file.folder); !made) return made;
    }
    if (auto written = write_scaffold_file(folder, file.name, file.text); !written) return written;
  }

  const ProjectBuild build = which == Template::Rust  ? ProjectBuild::RustWasm
                             : which == Template::Wat ? ProjectBuild::Wat
                                                      : ProjectBuild::RustNative;
  // For a native plugin this must match the entry in the manifest written above, or the host would
  // look for a different file.
  const std::string entry = which == Template::Native ? segment : std::string("main.wasm");
  if (auto built = build_project(dir, build, entry)) {
    write(console.out, *built);
  } else if (which == Template::Wat) {
    // The error ends the command before the closing messages, but the scaffold files already
    // written stay.
    return std::unexpected(std::move(built.error().text));
  } else {
    // A project that does not build yet is still created.
    write(console.out, built.error().text);
    write(console.out, which == Template::Rust
                           ? "  (not compiled: after the fix, `cargo build --release` and copy "
                             "target/wasm32-unknown-unknown/release/myplugin.wasm to main.wasm, "
                             "or run `sonvex-cli plugin dev`)\n"
                           : "  (not compiled: after the fix, run `sonvex-cli plugin dev`, which "
                             "builds and installs)\n");
  }

  const std::string where = dir.string();
  // Also reached after a Rust build that failed, since the skeleton itself is complete by then.
  write(
      console.out,
      fmt::format("created {} plugin skeleton in {}/  \n"
                  "  next: `sonvex-cli plugin dev {}` (watch) or `sonvex-cli plugin install {}`\n",
                  create.runtime, where, where, where));
  if (which == Template::Native) {
    write(console.out,
          fmt::format("\n"
                      "⚠️  [Cross-Platform Notice]\n"
                      "For native plugins, the host auto-appends platform extensions "
                      "(.dll/.so/.dylib).\n"
                      "Ensure your build/packaging script removes the 'lib' prefix from "
                      "Linux/macOS outputs:\n"
                      "- Expected: {0}.so / {0}.dylib / {0}.dll\n"
                      "- NOT: lib{0}.so\n",
                      segment));
  }
  return {};
}

}  // namespace sonvex_cli::commands
