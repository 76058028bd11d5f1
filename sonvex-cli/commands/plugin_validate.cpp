/*
 * Checks a plugin project folder and copies it into the plugins folder. Both commands begin with
 * read_manifest, so nothing later runs on a manifest that did not validate. Validation then
 * resolves the entry, reports on it and, for WebAssembly, loads the module last; its helpers
 * return an error text in which empty means success. Installation stages a full copy, moves it
 * into place by rename and looks for the entry only after that.
 */
#include "sonvex-cli/commands/plugin_validate.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <system_error>

#include "sonvex-audio/json_instances.hpp"
#include "sonvex-cli/commands/plugin_files.hpp"
#include "sonvex-cli/commands/plugin_installed.hpp"
#include "sonvex-cli/commands/settings.hpp"
#include "sonvex-core/config/leftovers.hpp"
#include "sonvex-core/plugins/state_saver.hpp"
#include "sonvex-plugin/manifest_rules.hpp"
#include "sonvex-plugin/wasm/wasm_plugin.hpp"

namespace sonvex_cli::commands {
namespace {
namespace fs = std::filesystem;
using sonvex_plugin::PluginKind;
using sonvex_plugin::PluginManifest;
using sonvex_plugin::PluginRuntime;

// The capitalised spelling is for the text report; the JSON report uses to_string, which gives
// "wasm" where this gives "Wasm".
std::string_view runtime_name(PluginRuntime runtime) {
  return runtime == PluginRuntime::Native ? "Native" : "Wasm";
}

// There is no default label, so compilers that warn about unhandled enumerators point here when a
// kind is added; the last return covers values outside the enumeration.
std::string_view kind_name(PluginKind kind) {
  switch (kind) {
    case PluginKind::Utility:
      return "Utility";
    case PluginKind::Dsp:
      return "Dsp";
    case PluginKind::Ui:
      return "Ui";
    case PluginKind::Bridge:
      return "Bridge";
  }
  return "Utility";
}

// ["a", "b"] with quotes, backslashes and control characters escaped.
std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    // Read as unsigned, the bytes of a UTF-8 sequence (0x80 and up) compare above 0x20 and pass
    // through; as negative signed values they would be escaped as control characters.
    for (unsigned char c : items[i]) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\u{{{:x}}}", c);
          } else {
            out += static_cast<char>(c);
          }
      }
    }
    out += '"';
  }
  return out + "]";
}

// The flag changes read failures only: validate names the full path, install just plugin.json. A
// manifest that was read but is invalid gives the same text for both.
std::expected<PluginManifest, std::string> read_manifest(const fs::path& dir,
                                                         bool name_path_in_error) {
  const fs::path file = dir / sonvex_plugin::manifest::kManifestFileName;
  auto text = read_text_file(file);
  if (!text) {
    if (name_path_in_error) {
      return std::unexpected(fmt::format("read {}: {}", file.string(), text.error()));
    }
    return std::unexpected(fmt::format("read plugin.json: {}", text.error()));
  }
  auto manifest = sonvex_plugin::manifest::parse_and_validate(*text);
  if (!manifest) return std::unexpected(fmt::format("invalid plugin.json: {}", manifest.error()));
  // *manifest is an lvalue, so without the move the whole manifest would be copied into the
  // result.
  return std::move(*manifest);
}

// Empty when the artifact exists.
std::string missing_text(const fs::path& artifact_path, const EntryArtifact& artifact) {
  if (artifact.exists) return {};
  const std::string p = artifact.path.string();
  std::string expected;
  // The hint is for an entry written without an extension, where a library suffix may be added:
  // "mynative" lists three candidates, "main.wasm" none.
  if (!has_extension(artifact_path)) {
    expected = fmt::format(" (expected {0}.dll, {0}.so, or {0}.dylib)", p);
  }
  return fmt::format("entry artifact missing: {}{}", p, expected);
}

// The report for CI: one line of JSON.
std::string report_json(const PluginManifest* manifest, const EntryArtifact* artifact,
                        const std::string& error) {
  // ordered_json keeps insertion order, so the assignments below fix the member order of the line;
  // the plain json type would sort the names.
  nlohmann::ordered_json out;
  out["ok"] = error.empty();
  // A null pointer leaves its members out altogether: an unreadable manifest gives just ok and
  // error.
  if (manifest) {
    out["id"] = manifest->id;
    out["name"] = manifest->name;
    out["version"] = manifest->version;
    out["runtime"] = std::string(sonvex_plugin::to_string(manifest->runtime));
    out["kind"] = std::string(sonvex_plugin::to_string(manifest->kind));
    out["capabilities"] = manifest->capabilities;
    out["platforms"] = manifest->platforms;
    out["arches"] = manifest->arches;
  }
  if (artifact) {
    out["entry"] = artifact->path.string();
    out["entryExists"] = artifact->exists;
  }
  if (!error.empty()) out["error"] = error;
  // Indent -1 keeps the dump on one line. The replace handler turns invalid UTF-8, which a path
  // can hold, into U+FFFD; the default handler would throw.
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// A WebAssembly entry is loaded as the host loads it, so that a module the host
// would refuse (an export of another type among them) fails here; empty when it
// loads. A native library is not opened: that would run its code.
std::string load_failure(const PluginManifest& manifest, const fs::path& dir) {
  if (manifest.runtime != PluginRuntime::Wasm) return {};
  auto loaded = sonvex_plugin::wasm::WasmPlugin::from_entry(manifest, dir, nullptr);
  if (loaded) return {};
  return fmt::format("entry does not load: {}", loaded.error().display());
}

}  // namespace

std::expected<void, std::string> plugin_validate(const fs::path& dir, const Console& console,
                                                 bool json) {
  auto manifest = read_manifest(dir, true);
  if (!manifest) {
    // This must come before the next line, which moves the error text away.
    if (json) write(console.out, report_json(nullptr, nullptr, manifest.error()));
    return std::unexpected(std::move(manifest.error()));
  }
  const fs::path artifact_path = dir / manifest->entry;
  // The resolved path can differ from the one asked for: "mynative" may come back as mynative.so.
  auto artifact = resolve_entry_artifact(artifact_path);
  if (json) {
    auto missing = missing_text(artifact_path, artifact);
    // Loading is tried only once the artifact is known to exist, so an absent file is reported as
    // missing and not as a load failure. The outcome is needed before printing, because ok leads
    // the line.
    if (missing.empty()) missing = load_failure(*manifest, dir);
    write(console.out, report_json(&*manifest, &artifact, missing));
    if (!missing.empty()) return std::unexpected(missing);
    return {};
  }
  write(console.out, fmt::format("OK  id={} name={} version={} runtime={}\n"
                                 "    capabilities={}\n"
                                 "    kind={} platforms={} arches={}\n",
                                 manifest->id, manifest->name, manifest->version,
                                 runtime_name(manifest->runtime),
                                 quoted_list(manifest->capabilities), kind_name(manifest->kind),
                                 quoted_list(manifest->platforms), quoted_list(manifest->arches)));
  if (artifact.exists) {
    write(console.out, fmt::format("    entry={} (exists)\n", artifact.path.string()));
    // The report is already out by now, so a module that is present but does not load still shows
    // its fields and path before the error.
    if (auto failure = load_failure(*manifest, dir); !failure.empty()) {
      return std::unexpected(std::move(failure));
    }
    return {};
  }
  return std::unexpected(missing_text(artifact_path, artifact));
}

std::expected<void, std::string> plugin_install(const fs::path& dir, const Console& console) {
  auto manifest = read_manifest(dir, false);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  const fs::path plugins = sonvex_core::plugins::plugins_dir();
  const fs::path installed = plugins / manifest->id;
  std::error_code ec;
  fs::create_directories(plugins, ec);
  if (ec) return std::unexpected(fmt::format("mkdir {}: {}", plugins.string(), ec.message()));

  // Everything is copied aside first (beside the plugins folder, where no scan finds
  // it), so that a full disk or a read error leaves the installed plugin as it was
  // and no half-copied folder; the files then move in by rename, which needs no room.
  const fs::path stage =
      plugins.parent_path() / sonvex_core::config::install_staging_name(manifest->id, ::getpid());
  // Clears the staging folder and wraps the text as the error, so that a step can return it
  // directly. A failed cleanup is ignored: the caller needs the first error.
  const auto abandon = [&stage](std::string text) -> std::expected<void, std::string> {
    std::error_code ignored;
    fs::remove_all(stage, ignored);
    return std::unexpected(std::move(text));
  };
  // Process ids are reused, so an interrupted install may have left a folder of this name; its
  // stale files would move in with a first install.
  fs::remove_all(stage, ec);
  const auto files = collect_plugin_files(dir);
  for (const auto& file : files) {
    const fs::path to = stage / file.relative;
    fs::create_directories(to.parent_path(), ec);
    if (ec) return abandon(fmt::format("copy {}: {}", file.full.string(), ec.message()));
    fs::copy_file(file.full, to, fs::copy_options::overwrite_existing, ec);
    if (ec) return abandon(fmt::format("copy {}: {}", file.full.string(), ec.message()));
  }
  // A first install is one rename of the whole folder, so the plugin appears complete or not at
  // all. An update goes file by file, since rename cannot replace a folder that has content.
  if (!fs::exists(installed, ec)) {
    fs::rename(stage, installed, ec);
    if (ec) return abandon(fmt::format("move into {}: {}", installed.string(), ec.message()));
  } else {
    // An update keeps what the installed folder holds beyond the project's files.
    for (const auto& file : files) {
      const fs::path to = installed / file.relative;
      fs::create_directories(to.parent_path(), ec);
      // The check keeps an error from create_directories from being overwritten by the result of
      // the rename.
      if (!ec) fs::rename(stage / file.relative, to, ec);
      if (ec) return abandon(fmt::format("move into {}: {}", to.string(), ec.message()));
    }
    // Only emptied folders remain here; in the other branch the rename took the staging folder
    // itself.
    fs::remove_all(stage, ec);
  }
  // This check undoes nothing: a project not built yet has its other files installed, and the call
  // still fails.
  if (!resolve_entry_artifact(installed / manifest->entry).exists) {
    return std::unexpected(
        fmt::format("entry artifact missing in {} (build it first)", installed.string()));
  }
  write(console.out, fmt::format("installed {} v{} -> {} ({} files)\n", manifest->id,
                                 manifest->version, installed.string(), files.size()));
  // Installing does not enable a plugin, so the hint names the command; updating an enabled one
  // prints no hint.
  if (!plugin_saved_enabled(manifest->id)) {
    write(console.out,
          fmt::format("  installed disabled: enable it with `sonvex-cli plugin enable {}`\n",
                      manifest->id));
  }
  note_running_server(console, kKeepsPlugins);
  return {};
}

}  // namespace sonvex_cli::commands
