/*
 * Installs, lists, loads and removes themes, each kept as a folder holding a manifest and a style
 * sheet. Installing checks all its input before the first disk access, then writes the manifest
 * and the style sheet in turn. Loading repeats the id, manifest and size checks on what it reads,
 * since the files may have changed in between. Listing looks only at names and file types, so a
 * listed theme can still be refused when it is loaded. No state is held between calls; the folder
 * on disk is all they share.
 */
#include "sonvex-core/plugins/install/themes.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "sonvex-audio/json_instances.hpp"
#include "sonvex-core/config/json_store.hpp"
#include "sonvex-plugin/json_text.hpp"

namespace sonvex_core::plugins::install {
namespace fs = std::filesystem;

namespace {

constexpr const char* kManifestFile = "manifest.json";
constexpr const char* kCssFile = "theme.css";

std::string io_text(int err) { return std::generic_category().message(err); }

// Replaces the contents through an existing file's own path. Empty text skips the loop and leaves
// an empty file.
std::expected<void, std::string> write_text(const fs::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(io_text(errno));
  for (std::size_t at = 0; at < text.size();) {
    // write may take fewer bytes than offered: if 4 of 10 go out, the next round offers the 6 from
    // offset 4. An EINTR moved nothing, so the same range is offered again.
    const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return std::unexpected(io_text(err));
    }
    at += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result decides success too.
  if (::close(fd) != 0) return std::unexpected(io_text(errno));
  return {};
}

// At most `limit` + 1 bytes, enough to tell that a file is too large.
std::expected<std::string, std::string> read_text(const fs::path& path, std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(io_text(errno));
  std::string text;
  char buffer[8192];
  // A text exactly at the limit still gets another read, which is how a longer file becomes
  // noticeable. That read can add up to 8192 bytes, so callers compare the size with the limit
  // rather than expect an exact length.
  while (text.size() <= limit) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(io_text(err));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// Ids match byte for byte. The type checks must precede get_ref, which needs a string: {"id":1}
// and ["t"] give false here instead of failing there.
bool names_id(const config::Json& manifest, std::string_view id) {
  if (!manifest.is_object()) return false;
  const auto it = manifest.find("id");
  return it != manifest.end() && it->is_string() && it->get_ref<const std::string&>() == id;
}

}  // namespace

std::string to_json(const InstalledTheme& theme) {
  std::string out = "{\"css\":";
  sonvex_plugin::json::append_string(out, theme.css);
  out += ",\"controlsThemeColor\":";
  out += theme.controls_theme_color ? "true" : "false";
  out += '}';
  return out;
}

std::expected<void, std::string> theme_id_valid(std::string_view id) {
  const bool ok = !id.empty() && id.size() <= kMaxThemeIdLength &&
                  std::all_of(id.begin(), id.end(), [](char c) {
                    // Explicit ranges rather than isalnum keep the locale out of it; bytes of
                    // non-ASCII characters fall in none of them.
                    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '_';
                  });
  if (!ok) return std::unexpected(std::string("invalid theme id"));
  return {};
}

std::expected<void, std::string> install_theme(const fs::path& themes_dir, std::string_view id,
                                               std::string_view manifest_json,
                                               std::string_view css) {
  if (auto valid = theme_id_valid(id); !valid) return valid;
  auto manifest = config::parse_json_text(manifest_json);
  if (!manifest)
    return std::unexpected(fmt::format("invalid theme manifest: {}", manifest.error()));
  // Ties the manifest to its folder; installed_theme repeats this test and would refuse a mismatch
  // later.
  if (!names_id(*manifest, id)) {
    return std::unexpected(std::string("theme manifest id does not match theme id"));
  }
  if (css.empty()) return std::unexpected(std::string("theme css is empty"));
  if (css.size() > kMaxThemeCssBytes) return std::unexpected(std::string("theme css is too large"));
  const fs::path dir = themes_dir / std::string(id);
  std::error_code ec;
  // Creates the themes folder as well if needed; a theme folder that already exists is no error,
  // which lets a theme be installed over itself.
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(fmt::format("create theme directory failed: {}", ec.message()));
  if (auto done = write_text(dir / kManifestFile, manifest_json); !done) {
    return std::unexpected(fmt::format("write theme manifest failed: {}", done.error()));
  }
  // On a first installation, a failure before this file exists leaves a folder that
  // list_installed_themes skips, since it asks for both files.
  if (auto done = write_text(dir / kCssFile, css); !done) {
    return std::unexpected(fmt::format("write theme css failed: {}", done.error()));
  }
  return {};
}

std::expected<std::vector<std::string>, std::string> list_installed_themes(
    const fs::path& themes_dir) {
  std::vector<std::string> ids;
  std::error_code ec;
  if (!fs::exists(themes_dir, ec)) return ids;
  fs::directory_iterator it(themes_dir, ec);
  if (ec) return std::unexpected(fmt::format("read installed themes failed: {}", ec.message()));
  // A failed increment leaves `ec` set, whether the loop then ends by the break or by its
  // condition; the check after the loop turns it into an error instead of a short list.
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    // Kept apart from `ec`, so one unreadable entry is skipped without failing the whole listing.
    std::error_code entry_ec;
    // symlink_status doesn't follow links, so a link to a theme folder counts as a link and is
    // passed over.
    if (it->symlink_status(entry_ec).type() != fs::file_type::directory) continue;
    const std::string name = it->path().filename().string();
    if (!theme_id_valid(name)) continue;
    if (fs::is_regular_file(it->path() / kManifestFile, entry_ec) &&
        fs::is_regular_file(it->path() / kCssFile, entry_ec)) {
      ids.push_back(name);
    }
  }
  if (ec)
    return std::unexpected(fmt::format("read installed theme entry failed: {}", ec.message()));
  // Directory order is unspecified. Sorting by bytes puts capitals first: "Alpha", "alpha2",
  // "beta".
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::expected<InstalledTheme, std::string> installed_theme(const fs::path& themes_dir,
                                                           std::string_view id) {
  if (auto valid = theme_id_valid(id); !valid) return std::unexpected(valid.error());
  const fs::path dir = themes_dir / std::string(id);
  // A manifest is small; the style sheet's own limit bounds it too.
  auto text = read_text(dir / kManifestFile, kMaxThemeCssBytes);
  if (!text) {
    return std::unexpected(fmt::format("read installed theme manifest failed: {}", text.error()));
  }
  auto manifest = config::parse_json_text(*text);
  if (!manifest) {
    return std::unexpected(fmt::format("invalid installed theme manifest: {}", manifest.error()));
  }
  if (!names_id(*manifest, id)) {
    return std::unexpected(std::string("installed theme manifest id does not match theme id"));
  }
  auto css = read_text(dir / kCssFile, kMaxThemeCssBytes);
  if (!css) return std::unexpected(fmt::format("read installed theme css failed: {}", css.error()));
  // The same bounds as at installation, 1 to 2097152 bytes, applied to what is on disk now.
  if (css->empty()) return std::unexpected(std::string("installed theme css is empty"));
  if (css->size() > kMaxThemeCssBytes) {
    return std::unexpected(std::string("installed theme css is too large"));
  }
  InstalledTheme theme{std::move(*css), true};
  // names_id has shown that the manifest is an object. Only a boolean replaces the default of
  // true: a missing member or a string such as "no" leaves it.
  if (const auto it = manifest->find("controlsThemeColor");
      it != manifest->end() && it->is_boolean()) {
    theme.controls_theme_color = it->get<bool>();
  }
  return theme;
}

std::expected<void, std::string> remove_installed_theme(const fs::path& themes_dir,
                                                        std::string_view id) {
  // Matters most here: an empty id would join to the themes folder itself and ".." to its parent,
  // and remove_all would delete either with its contents.
  if (auto valid = theme_id_valid(id); !valid) return valid;
  const fs::path dir = themes_dir / std::string(id);
  std::error_code ec;
  // Looks at the entry itself, so a dangling link still counts as present; remove_all then deletes
  // the link, not its target.
  if (fs::symlink_status(dir, ec).type() == fs::file_type::not_found) return {};
  fs::remove_all(dir, ec);
  if (ec) return std::unexpected(fmt::format("remove installed theme failed: {}", ec.message()));
  return {};
}

}  // namespace sonvex_core::plugins::install
