/*
 * Turns a plugin project into the binary that its manifest names. project_build picks the kind of
 * build from the manifest and the files present, and build_project hands that kind to one of three
 * builders. The two Rust builders look up cargo, run it in the project folder, find the artifact
 * under target and copy it into the project. The text-format builder assembles main.wat inside
 * this process and writes the module itself. Failures travel up as BuildFailure, whose flag tells
 * a missing tool chain from a tool that failed.
 */
#include "sonvex-cli/commands/plugin_build.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <system_error>
#include <vector>

#include "sonvex-cli/commands/plugin_files.hpp"
#include "sonvex-core/platform/child_process.hpp"
#include "sonvex-core/platform/program_lookup.hpp"
#include "sonvex-plugin/wasm/assemble_wat.hpp"

namespace sonvex_cli::commands {
namespace {
namespace fs = std::filesystem;
namespace platform = sonvex_core::platform;

constexpr const char* kWasmTarget = "wasm32-unknown-unknown";
// Cap on quoted tool output: a long cargo log adds at most twelve lines to a failure text.
constexpr std::size_t kToolLines = 12;

BuildFailure missing(std::string text) { return BuildFailure{true, std::move(text)}; }
BuildFailure failed(std::string text) { return BuildFailure{false, std::move(text)}; }

// Puts four blanks before each line and a line break after it, also after a last line that had
// none: "a\nb" becomes "    a\n    b\n". Empty input stays empty.
std::string indented(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    out += "    ";
    out.append(text.substr(start, end - start));
    out += '\n';
    start = end + 1;
  }
  return out;
}

// Writes through a temporary name and a rename: a library that some program has
// mapped keeps its old pages.
std::expected<void, std::string> put_file(const fs::path& to, std::string_view bytes) {
  // The temporary file sits in the target's own folder because a rename cannot cross file systems,
  // and the process id keeps two processes from sharing it. For main.wasm and process 41 the name
  // is .main.wasm.41.build-tmp.
  const fs::path temporary =
      to.parent_path() / fmt::format(".{}.{}.build-tmp", to.filename().string(), ::getpid());
  std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
  if (out) out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Pushes the buffer out before the stream is tested, since a full disk may show only when the
  // bytes leave the buffer.
  if (out) out.flush();
  std::error_code ec;
  if (!out) {
    out.close();
    fs::remove(temporary, ec);
    return std::unexpected(fmt::format("write {}", to.string()));
  }
  out.close();
  fs::rename(temporary, to, ec);
  if (ec) {
    // A separate code, because remove would overwrite ec, whose message is still needed for the
    // return.
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return std::unexpected(fmt::format("write {}: {}", to.string(), ec.message()));
  }
  return {};
}

// The newest regular file in `folder` whose name matches.
std::optional<fs::path> newest(const fs::path& folder, std::string_view prefix,
                               std::string_view suffix) {
  std::optional<fs::path> best;
  fs::file_time_type best_time{};
  std::error_code ec;
  // The error_code overloads end the loop instead of throwing. A folder that does not exist
  // therefore gives no path, and an error part way gives the best file found until then.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // An empty prefix matches every name, which is how build_rust_wasm asks for all .wasm files.
    if (!name.starts_with(prefix) || !name.ends_with(suffix)) continue;
    std::error_code file_ec;
    if (!it->is_regular_file(file_ec)) continue;
    const auto time = it->last_write_time(file_ec);
    // A file can vanish between the listing and this query; it is skipped rather than compared
    // with a meaningless time.
    if (file_ec) continue;
    if (!best || time > best_time) {
      best = it->path();
      best_time = time;
    }
  }
  return best;
}

// What the tool's own words say is missing, as the package that brings it.
std::string hint_for(std::string_view output, bool wasm) {
  // The phrases are matched against the English messages of cargo and rustc, and the first match
  // decides. An empty result means no known cause, which run_cargo reports as a failed tool rather
  // than a missing one.
  if (output.find("target may not be installed") != std::string_view::npos ||
      output.find("can't find crate for `core`") != std::string_view::npos) {
    return fmt::format(
        "  the {} target is missing: install libstd-rust-dev-wasm32 (Debian's Rust) or run "
        "`rustup target add {}`\n",
        kWasmTarget, kWasmTarget);
  }
  // "No such file" alone could concern any path, so it counts only together with the linker's
  // name.
  if (output.find("linker `rust-lld` not found") != std::string_view::npos ||
      (output.find("`rust-lld`") != std::string_view::npos &&
       output.find("No such file") != std::string_view::npos)) {
    return "  the WebAssembly linker is missing: install lld (it brings rust-lld's wasm-ld)\n";
  }
  if (output.find("linker `cc` not found") != std::string_view::npos) {
    return "  the C linker is missing: install gcc\n";
  }
  if (output.find("requires rustc") != std::string_view::npos ||
      output.find("is not stable") != std::string_view::npos) {
    return wasm ? "  this Rust is too old for the project: the templates need Rust 1.63 or later\n"
                : "  this Rust is too old for the project: the template needs Rust 1.63 or later\n";
  }
  return {};
}

// The flag changes only the advice in the failure text; the lookup is the same for both kinds of
// project.
std::expected<fs::path, BuildFailure> find_cargo(bool wasm) {
  auto cargo = platform::find_program("cargo");
  if (cargo) return *cargo;
  return std::unexpected(missing(
      wasm ? "  cargo not found: install cargo and libstd-rust-dev-wasm32 (Debian, Rust 1.63 or "
             "later), or Rust with rustup and `rustup target add wasm32-unknown-unknown`\n"
           : "  cargo not found: install cargo (Debian, Rust 1.63 or later), or Rust with "
             "rustup\n"));
}

// The rustc cargo runs: $RUSTC, else the first on the PATH.
std::optional<fs::path> find_rustc() {
  // An empty RUSTC counts as unset. A value with a folder part, such as /opt/rust/bin/rustc, is
  // returned without checking that it exists, while a bare name goes through the program lookup.
  if (const char* named = std::getenv("RUSTC"); named != nullptr && *named != '\0') {
    const fs::path path(named);
    if (path.has_parent_path()) return path;
    return platform::find_program(named);
  }
  return platform::find_program("rustc");
}

// Whether that rustc has the standard library for the WebAssembly target.
std::expected<void, BuildFailure> check_wasm_target() {
  auto rustc = find_rustc();
  if (!rustc) {
    return std::unexpected(
        missing("  rustc not found: install rustc and libstd-rust-dev-wasm32 (Debian), or Rust "
                "with rustup\n"));
  }
  // rustc prints this folder for any target it knows, installed or not, so a good exit code proves
  // nothing by itself. The folder is therefore searched for libcore-*.rlib further down.
  auto ran = platform::run_program(*rustc, {"--print", "target-libdir", "--target", kWasmTarget});
  std::string libdir;
  if (ran && ran->succeeded()) {
    // The printed path ends in a line break, which would otherwise become part of the folder name.
    libdir = ran->out;
    while (!libdir.empty() && (libdir.back() == '\n' || libdir.back() == '\r')) libdir.pop_back();
  }
  if (!libdir.empty() && newest(libdir, "libcore-", ".rlib")) return {};
  std::string text = fmt::format(
      "  the {} target of {} is not installed: install libstd-rust-dev-wasm32 (Debian's Rust) "
      "or run `rustup target add {}`\n",
      kWasmTarget, rustc->string(), kWasmTarget);
  // rustc's own words are added only if it ran and refused. If it could not be started, or the
  // library is just absent, the install advice stands alone.
  if (ran && !ran->succeeded()) text += indented(last_lines(ran->err, kToolLines));
  return std::unexpected(missing(std::move(text)));
}

std::expected<void, BuildFailure> run_cargo(const fs::path& cargo, const fs::path& dir, bool wasm) {
  platform::RunLimits limits;
  limits.timeout = std::chrono::minutes(30);
  // cargo finds Cargo.toml through the working folder. No --target is passed, so for a WebAssembly
  // project the target must come from cargo's configuration, or the artifact will not land where
  // build_rust_wasm looks.
  auto ran = platform::run_program(cargo, {"build", "--release"}, limits, dir);
  if (!ran) {
    return std::unexpected(
        failed(fmt::format("  `cargo build --release` could not run: {}\n", ran.error())));
  }
  if (ran->succeeded()) return {};
  const std::string output = ran->err + ran->out;
  // The code field holds a signal number or an exit status, depending on how the process ended.
  const std::string how = ran->end == platform::ProgramResult::End::Signalled
                              ? fmt::format("signal {}", ran->code)
                              : fmt::format("exit {}", ran->code);
  std::string text = fmt::format("  `cargo build --release` failed ({}); its last lines:\n", how);
  text += indented(last_lines(output, kToolLines));
  // The hint is sought in the whole output, not just in the quoted tail, because the telling
  // message may stand far above the last lines.
  const std::string hint = hint_for(output, wasm);
  text += hint;
  // A recognised cause marks the failure as a missing tool chain, even though cargo itself was
  // found and ran.
  return std::unexpected(BuildFailure{!hint.empty(), std::move(text)});
}

std::expected<std::string, BuildFailure> copy_artifact(const fs::path& dir, const fs::path& from,
                                                       const std::string& to_name) {
  auto bytes = read_text_file(from);
  if (!bytes)
    return std::unexpected(failed(fmt::format("  read {}: {}\n", from.string(), bytes.error())));
  // put_file's message is bare, so the indentation and line break that BuildFailure's text
  // requires are added here.
  if (auto put = put_file(dir / to_name, *bytes); !put) {
    return std::unexpected(failed("  " + put.error() + "\n"));
  }
  return fmt::format("  compiled src/lib.rs -> {} ({} bytes)\n", to_name, bytes->size());
}

// cargo and the target library are checked before the build starts, so a missing tool chain is
// reported without compiling anything. The first failure is passed on unchanged.
std::expected<std::string, BuildFailure> build_rust_wasm(const fs::path& dir,
                                                         const std::string& entry) {
  auto cargo = find_cargo(true);
  if (!cargo) return std::unexpected(cargo.error());
  if (auto target = check_wasm_target(); !target) return std::unexpected(target.error());
  if (auto ran = run_cargo(*cargo, dir, true); !ran) return std::unexpected(ran.error());
  const fs::path release = dir / "target" / kWasmTarget / "release";
  // myplugin.wasm is the name the scaffolded crate produces. A crate with another name is served
  // by the newest .wasm in the folder.
  auto artifact = fs::exists(release / "myplugin.wasm") ? std::optional(release / "myplugin.wasm")
                                                        : newest(release, "", ".wasm");
  if (!artifact) {
    return std::unexpected(failed(fmt::format("  cargo built no .wasm in {}\n", release.string())));
  }
  return copy_artifact(dir, *artifact, entry);
}

std::expected<std::string, BuildFailure> build_rust_native(const fs::path& dir,
                                                           const std::string& entry) {
  auto cargo = find_cargo(false);
  if (!cargo) return std::unexpected(cargo.error());
  if (auto ran = run_cargo(*cargo, dir, false); !ran) return std::unexpected(ran.error());
  const fs::path release = dir / "target" / "release";
  // cargo names the library after the crate, so it is matched by pattern, and the newest wins if
  // an earlier name left a file behind. Subfolders such as deps are not searched.
  auto artifact = newest(release, "lib", ".so");
  if (!artifact) {
    return std::unexpected(
        failed(fmt::format("  cargo built no lib*.so in {}\n", release.string())));
  }
  // The loader adds ".so" to an entry without extension; cargo adds "lib".
  const std::string name = has_extension(entry) ? entry : entry + ".so";
  return copy_artifact(dir, *artifact, name);
}

// Assembles without an outside program, so no tool chain can be missing and every failure here is
// of the failed kind.
std::expected<std::string, BuildFailure> build_wat(const fs::path& dir, const std::string& entry) {
  auto source = read_text_file(dir / "main.wat");
  if (!source) return std::unexpected(failed(fmt::format("compile main.wat: {}", source.error())));
  auto module = sonvex_plugin::wasm::assemble_wat(*source);
  if (!module) return std::unexpected(failed(fmt::format("compile main.wat: {}", module.error())));
  const std::string_view bytes(reinterpret_cast<const char*>(module->data()), module->size());
  std::ofstream out(dir / entry, std::ios::binary | std::ios::trunc);
  if (out) out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (out) out.flush();
  if (!out) {
    return std::unexpected(failed(fmt::format(
        "write {}: {}", entry, std::error_code(errno, std::generic_category()).message())));
  }
  return fmt::format("  compiled main.wat -> {} ({} bytes)\n", entry, module->size());
}

}  // namespace

// Walks backwards from the end, so only the tail is examined however long the output is. Blank
// lines are skipped without counting towards the limit: with a limit of 2, "a\n\nb \n" gives
// "a\nb".
std::string last_lines(std::string_view output, std::size_t lines) {
  std::vector<std::string_view> kept;
  std::size_t end = output.size();
  // Testing end first keeps end - 1 from wrapping round when the text begins with a line break and
  // end has come down to 0.
  while (end > 0 && kept.size() < lines) {
    const auto start = output.rfind('\n', end - 1);
    const std::size_t from = start == std::string_view::npos ? 0 : start + 1;
    auto line = output.substr(from, end - from);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (!line.empty()) kept.push_back(line);
    if (start == std::string_view::npos) break;
    end = start;
  }
  std::string out;
  // kept holds the last line first, so it is read in reverse. The result has no closing line
  // break; indented adds one.
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
    if (!out.empty()) out += '\n';
    out.append(*it);
  }
  return out;
}

// Cargo.toml takes precedence over main.wat, and a native project never falls back to main.wat.
// Because of the error_code overloads, a file that cannot be queried counts as absent instead of
// throwing.
ProjectBuild project_build(const fs::path& dir, const sonvex_plugin::PluginManifest& manifest) {
  std::error_code ec;
  const bool cargo = fs::is_regular_file(dir / "Cargo.toml", ec);
  if (manifest.runtime == sonvex_plugin::PluginRuntime::Native) {
    return cargo ? ProjectBuild::RustNative : ProjectBuild::None;
  }
  if (cargo) return ProjectBuild::RustWasm;
  if (fs::is_regular_file(dir / "main.wat", ec) && manifest.entry.ends_with(".wasm")) {
    return ProjectBuild::Wat;
  }
  return ProjectBuild::None;
}

std::expected<std::string, BuildFailure> build_project(const fs::path& dir, ProjectBuild kind,
                                                       const std::string& entry) {
  switch (kind) {
    case ProjectBuild::RustWasm:
      return build_rust_wasm(dir, entry);
    case ProjectBuild::RustNative:
      return build_rust_native(dir, entry);
    case ProjectBuild::Wat:
      return build_wat(dir, entry);
    case ProjectBuild::None:
      break;
  }
  return std::string();
}

}  // namespace sonvex_cli::commands
