/*
 * Installs a plugin from a zip in two passes: the manifest is read first, because its id names
 * both the lock and the target folder, and the archive is then opened again and unpacked. The
 * order in extract_zip_or_existing matters: lock, check that the target is absent, check the
 * declared sizes, and only then create the folder. Unpacker streams the entries one by one and
 * stops at the first error, upon which the caller deletes the whole target. Errors travel as text
 * in std::expected, and extract_zip merely drops the flag that tells "already installed" from the
 * rest.
 */
#include "sonvex-core/plugins/install/archive_install.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "sonvex-core/plugins/install/entry_path.hpp"
#include "sonvex-core/plugins/install/install_lock.hpp"
#include "sonvex-core/plugins/install/zip_archive.hpp"
#include "sonvex-log/log.hpp"
#include "sonvex-plugin/manifest_rules.hpp"

namespace sonvex_core::plugins::install {
namespace fs = std::filesystem;

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static auto l = sonvex_log::get("sonvex_core::plugins::install");
  return l;
}

constexpr std::size_t kChunkBytes = 8192;

// Something must stand before the slash: "x/plugin.json" counts, while "/plugin.json" has just the
// tail's length and does not.
bool is_manifest_name(std::string_view name) {
  constexpr std::string_view kTail = "/plugin.json";
  return name == "plugin.json" || (name.size() > kTail.size() && name.ends_with(kTail));
}

// The path with the prefix's components taken off its front, or the whole path
// when it does not begin with them.
fs::path strip_prefix(const fs::path& path, const fs::path& prefix) {
  // Compares whole components, so the prefix "a" turns "a/b/c" into "b/c" but leaves "ab/c" alone.
  auto p = path.begin();
  for (auto q = prefix.begin(); q != prefix.end(); ++q, ++p) {
    if (p == path.end() || *p != *q) return path;
  }
  fs::path rest;
  for (; p != path.end(); ++p) rest /= *p;
  return rest;
}

std::string io_text(int err) { return std::generic_category().message(err); }

// Closes the descriptor on the early returns of an entry; -1 means there is nothing to close.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// The declared size of each entry (nothing where the reader cannot tell), or why
// the archive is refused by its own declarations, before a byte is written.
using Declared = std::vector<std::optional<std::uint64_t>>;
std::expected<Declared, std::string> check_declared(const ZipArchive& zip,
                                                    const ArchiveLimits& limits) {
  Declared declared(zip.size());
  std::uint64_t total = 0;
  for (std::uint64_t i = 0; i < zip.size(); ++i) {
    const auto sizes = zip.declared_sizes(i);
    // An entry without known sizes adds nothing to the total here, so only the count of written
    // bytes bounds it later.
    if (!sizes) continue;
    declared[i] = sizes->size;
    // The sum sticks at UINT64_MAX instead of wrapping round, since a wrapped total would look
    // small and pass the bound.
    total = sizes->size > UINT64_MAX - total ? UINT64_MAX : total + sizes->size;
    if (total > limits.max_total_bytes) {
      return std::unexpected(fmt::format("extract: archive declares {} bytes, more than {}", total,
                                         limits.max_total_bytes));
    }
    // The stored size counts as at least 1, which avoids a division by zero. The remainder is
    // dropped: 4194304 bytes stored in 20000 give 209.
    const std::uint64_t ratio = sizes->size / std::max<std::uint64_t>(sizes->compressed, 1);
    if (sizes->size > limits.ratio_floor && ratio >= limits.max_ratio) {
      return std::unexpected(fmt::format("extract: entry {} expands {} times, more than {}",
                                         zip.name(i), ratio, limits.max_ratio));
    }
  }
  return declared;
}

// Writes the entries of one archive below the target. The archive and the limits are held by
// reference and must outlive the object; cleaning up after a failure is left to the caller.
class Unpacker {
 public:
  Unpacker(const ZipArchive& zip, fs::path target, fs::path prefix, const ArchiveLimits& limits,
           Declared declared)
      : zip_(zip),
        target_(std::move(target)),
        prefix_(std::move(prefix)),
        limits_(limits),
        declared_(std::move(declared)) {}

  std::expected<void, std::string> run() {
    if (zip_.size() > limits_.max_entries) {
      return std::unexpected(
          fmt::format("extract: archive holds more than {} entries", limits_.max_entries));
    }
    for (std::uint64_t i = 0; i < zip_.size(); ++i) {
      if (auto done = entry(i); !done) return done;
    }
    return {};
  }

 private:
  std::expected<void, std::string> entry(std::uint64_t index) {
    // Opened before the name is judged, so an entry that cannot be opened fails the install even
    // if its name would have been skipped.
    auto reader = zip_.open_entry(index);
    if (!reader) return std::unexpected(fmt::format("zip entry: {}", reader.error()));
    const std::string& name = zip_.name(index);
    auto safe = safe_entry_path(name);
    if (!safe) {
      logger()->warn("[plugins] skipping unsafe zip entry {}", name);
      return {};
    }
    // The name is made relative before the prefix comes off: with the prefix "myplugin",
    // "/myplugin/abs" becomes "myplugin/abs" and then "abs". Stripping first would miss it because
    // of the leading slash.
    const fs::path dest = target_ / strip_prefix(*safe, prefix_);
    std::error_code ec;
    // Asked of the raw name, because the cleaned path no longer has the trailing separator that
    // marks a folder.
    if (name.ends_with('/') || name.ends_with('\\')) {
      fs::create_directories(dest, ec);
      if (ec) return std::unexpected(fmt::format("mkdir: {}", ec.message()));
      return {};
    }
    // An archive may list a file without an entry for its folder, so the parents are made here.
    fs::create_directories(dest.parent_path(), ec);
    if (ec) return std::unexpected(fmt::format("mkdir: {}", ec.message()));
    // Nothing unpacked is ever a link, so a link found here was planted: not followed.
    FdCloser out{::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644)};
    if (out.fd < 0) return std::unexpected(fmt::format("create file: {}", io_text(errno)));
    std::array<char, kChunkBytes> buffer;
    std::uint64_t entry_bytes = 0;
    for (;;) {
      auto n = reader->read(buffer);
      if (!n) return std::unexpected(fmt::format("extract: {}", n.error()));
      if (*n == 0) break;
      // Both counts are raised and checked before the chunk is written, so bytes beyond a bound
      // reach memory but not the disk.
      entry_bytes += *n;
      if (declared_[index] && entry_bytes > *declared_[index]) {
        return std::unexpected(fmt::format("extract: entry {} is larger than it declares", name));
      }
      written_ += *n;
      if (written_ > limits_.max_total_bytes) {
        return std::unexpected(
            fmt::format("extract: archive expands beyond {} bytes", limits_.max_total_bytes));
      }
      // A write may take only part of the chunk; the loop goes on from where it ended and repeats
      // a call broken off by a signal.
      for (std::size_t at = 0; at < *n;) {
        const ssize_t w = ::write(out.fd, buffer.data() + at, *n - at);
        if (w < 0) {
          if (errno == EINTR) continue;
          return std::unexpected(fmt::format("extract: {}", io_text(errno)));
        }
        at += static_cast<std::size_t>(w);
      }
    }
    // Closed by hand because close can report a late write error, which the destructor would lose.
    // The field becomes -1 first, so the number is not closed a second time.
    if (::close(std::exchange(out.fd, -1)) != 0) {
      return std::unexpected(fmt::format("extract: {}", io_text(errno)));
    }
    return {};
  }

  const ZipArchive& zip_;
  const fs::path target_;
  const fs::path prefix_;
  const ArchiveLimits& limits_;
  // Runs on across all entries, unlike entry_bytes, which starts at 0 for each.
  std::uint64_t written_ = 0;
  // Indexed like the archive's entries, so it must come from the same archive.
  const Declared declared_;
};

// A failed removal is only logged, so the caller still returns the error that stopped the
// unpacking.
void remove_partial(const fs::path& target) {
  std::error_code ec;
  fs::remove_all(target, ec);
  if (ec) {
    logger()->warn("[plugins] failed to remove partial install {}: {}", target.string(),
                   ec.message());
  }
}

}  // namespace

std::expected<ZipManifest, std::string> read_zip_manifest(const fs::path& archive,
                                                          const ArchiveLimits& limits) {
  auto zip = ZipArchive::open(archive);
  if (!zip) return std::unexpected(zip.error());
  std::optional<std::uint64_t> index;
  for (std::uint64_t i = 0; i < zip->size() && !index; ++i) {
    if (is_manifest_name(zip->name(i))) index = i;
  }
  if (!index) return std::unexpected(std::string("zip contains no plugin.json"));
  const std::string& name = zip->name(*index);
  auto reader = zip->open_entry(*index);
  if (!reader) return std::unexpected(fmt::format("read manifest: {}", reader.error()));
  std::string text;
  std::array<char, kChunkBytes> buffer;
  for (;;) {
    auto n = reader->read(buffer);
    if (!n) return std::unexpected(fmt::format("read manifest: {}", n.error()));
    if (*n == 0) break;
    // Checked before appending, so the text in memory stays within the limit even if the entry
    // unpacks to far more.
    if (text.size() + *n > limits.max_manifest_bytes) {
      return std::unexpected(fmt::format("read manifest: plugin.json is larger than {} bytes",
                                         limits.max_manifest_bytes));
    }
    text.append(buffer.data(), *n);
  }
  auto manifest = sonvex_plugin::manifest::parse_and_validate(text);
  if (!manifest) return std::unexpected(fmt::format("invalid plugin: {}", manifest.error()));
  // "a/b/plugin.json" gives the prefix "a/b"; a name without a slash gives an empty one.
  const auto slash = name.rfind('/');
  return ZipManifest{std::move(*manifest), slash == std::string::npos ? "" : name.substr(0, slash)};
}

std::expected<PluginPreview, std::string> preview_zip(const fs::path& archive,
                                                      const ArchiveLimits& limits) {
  auto read = read_zip_manifest(archive, limits);
  if (!read) return std::unexpected(read.error());
  return make_preview(read->manifest);
}

std::expected<std::string, std::string> extract_zip(const fs::path& archive,
                                                    const fs::path& plugins_dir,
                                                    const ArchiveLimits& limits) {
  auto id = extract_zip_or_existing(archive, plugins_dir, limits);
  if (!id) return std::unexpected(std::move(id.error().text));
  return std::move(*id);
}

std::expected<std::string, ExtractFailure> extract_zip_or_existing(const fs::path& archive,
                                                                   const fs::path& plugins_dir,
                                                                   const ArchiveLimits& limits) {
  auto fail = [](std::string text) {
    return std::unexpected(ExtractFailure{false, std::move(text)});
  };
  auto read = read_zip_manifest(archive, limits);
  if (!read) return fail(read.error());
  const std::string& id = read->manifest.id;
  // Taken before the look at the target and kept until the function returns; otherwise two
  // installs of one id could both find the folder missing.
  const auto held = lock_plugin_id(id);
  const fs::path target = plugins_dir / id;
  std::error_code ec;
  // The link itself is examined, so even a dangling link counts as present. Only a definite
  // not_found lets the install go on.
  if (fs::symlink_status(target, ec).type() != fs::file_type::not_found) {
    return std::unexpected(ExtractFailure{true, fmt::format("plugin {} already installed", id)});
  }
  auto zip = ZipArchive::open(archive);
  if (!zip) return fail(zip.error());
  // Done before the folder is made, so a refusal here has nothing to remove.
  auto declared = check_declared(*zip, limits);
  if (!declared) return fail(declared.error());
  fs::create_directories(target, ec);
  if (ec) return fail(fmt::format("create dir: {}", ec.message()));
  // Goes through the same cleaning as the entry names, or the components would not match:
  // "/myplugin" becomes "myplugin". A prefix that is refused becomes empty and strips nothing.
  const fs::path prefix = safe_entry_path(read->prefix).value_or(fs::path());
  if (auto done = Unpacker(*zip, target, prefix, limits, std::move(*declared)).run(); !done) {
    remove_partial(target);
    return fail(done.error());
  }
  return id;
}

}  // namespace sonvex_core::plugins::install
