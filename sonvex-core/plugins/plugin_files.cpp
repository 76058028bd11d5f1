/*
 * Writes a plugin's file on disk while holding it to the plugin's folder and quota.
 * write_plugin_file() judges size, path, host files and quota before it changes anything, then
 * walks down by open directory descriptors and checks the opened file itself before emptying it.
 * The helpers for system errors read errno, so they must directly follow the failing call.
 */
#include "sonvex-core/plugins/plugin_files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "sonvex-plugin/host_limits.hpp"
#include "sonvex-plugin/plugin_paths.hpp"
#include "sonvex-plugin/plugin_records.hpp"

namespace sonvex_core::plugins {

namespace {

namespace fs = std::filesystem;
namespace limits = sonvex_plugin::limits;
using sonvex_plugin::PluginError;

// Closes on every path out.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// An errno of 0 becomes EIO, because a zero code would read as success.
PluginError io_error() {
  return PluginError::from_io(std::error_code(errno != 0 ? errno : EIO, std::generic_category()));
}

PluginError refusal(std::string_view what, std::string_view path) {
  return sonvex_plugin::refusal_error(fmt::format("fs_write refused: {}: {}", what, path));
}

// Why `name` under `dir` was not opened: a link in the way is refused, anything
// else is the system's error.
PluginError open_failure(int dir, const std::string& name, std::string_view path) {
  // fstatat() below may overwrite errno, so the open's own error is kept and put back for
  // io_error().
  const int error = errno;
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    return refusal("a link is in the way", path);
  }
  errno = error;
  return io_error();
}

}  // namespace

PluginError refused(std::string_view operation, PluginError error) {
  if (error.kind != sonvex_plugin::PluginErrorKind::Validation || error.refusal) return error;
  return sonvex_plugin::refusal_error(fmt::format("{} refused: {}", operation, error.text));
}

std::uint64_t plugin_folder_usage(const fs::path& dir, const fs::path& except) {
  std::uint64_t used = 0;
  std::error_code ec;
  // A folder that does not exist sets ec here, so the loop is skipped and the usage is 0.
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const auto status = it->symlink_status(ec);
    if (ec) break;
    std::uint64_t size = 0;
    if (fs::is_regular_file(status) && it->path() != except) size = it->file_size(ec);
    if (ec) ec.clear();
    // Folders, links and empty files count as the minimum, so a great many empty files still use
    // up the quota.
    used += std::max(size, limits::kFolderEntryBytes);
  }
  return used;
}

std::expected<void, PluginError> write_plugin_file(const fs::path& dir,
                                                   std::span<const fs::path> host_files,
                                                   std::string_view path,
                                                   std::span<const std::uint8_t> contents) {
  if (contents.size() > limits::kMaxFileBytes) {
    return std::unexpected(
        refusal(fmt::format("file is larger than {} bytes", limits::kMaxFileBytes), path));
  }
  // The lexical rule, and links resolved for the host's own files: plugin.json under
  // a name that leads to it is still plugin.json.
  auto resolved = sonvex_plugin::resolve_plugin_file(dir, path);
  if (!resolved) return std::unexpected(refused("fs_write", std::move(resolved.error())));
  if (sonvex_plugin::is_host_file(dir, host_files, *resolved)) {
    return std::unexpected(refusal("file belongs to the host", path));
  }
  // The lexical path is the one opened: in the resolved one a link would already be followed, and
  // O_NOFOLLOW could not see it.
  auto lexical = sonvex_plugin::resolve_plugin_path(dir, path);
  if (!lexical) return std::unexpected(refused("fs_write", std::move(lexical.error())));
  std::vector<std::string> names;
  // For "a/b/c.txt" this gives a, b, c.txt: the loop further down opens a, then b, and c.txt is
  // opened from b.
  for (const auto& part : lexical->lexically_relative(dir)) {
    if (!part.empty() && part != ".") names.push_back(part.string());
  }
  if (names.empty()) return std::unexpected(refusal("not a file", path));

  // The file's old size is left out because the write replaces it: an overwrite counts the new
  // contents, not old and new together.
  const std::uint64_t used = plugin_folder_usage(dir, *lexical) +
                             std::max<std::uint64_t>(contents.size(), limits::kFolderEntryBytes);
  if (used > limits::kMaxPluginFolderBytes) {
    return std::unexpected(
        refusal(fmt::format("the plugin's files would take {} bytes, over its quota of {} bytes",
                            used, limits::kMaxPluginFolderBytes),
                path));
  }

  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(sonvex_plugin::runtime_error("fs_write mkdir: " + ec.message()));
  errno = 0;
  Fd at(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (at.fd < 0) return std::unexpected(io_error());
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    // EEXIST is accepted whatever the name is: the openat() that follows insists on a real folder
    // and does not follow a link.
    if (::mkdirat(at.fd, names[i].c_str(), 0755) != 0 && errno != EEXIST) {
      return std::unexpected(sonvex_plugin::runtime_error(
          "fs_write mkdir: " + std::error_code(errno, std::generic_category()).message()));
    }
    const int next =
        ::openat(at.fd, names[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return std::unexpected(open_failure(at.fd, names[i], path));
    ::close(at.fd);
    at.fd = next;
  }
  // Not truncated before the checks: a refused file keeps its contents.
  Fd out(::openat(at.fd, names.back().c_str(),
                  O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644));
  // O_NONBLOCK keeps the open from waiting on a named pipe with no reader; it fails instead.
  if (out.fd < 0) return std::unexpected(open_failure(at.fd, names.back(), path));
  // Asked of the descriptor, not the name, so the checks hold for the very file written to, even
  // if the name changes meanwhile.
  struct stat st {};
  if (::fstat(out.fd, &st) != 0) return std::unexpected(io_error());
  if (!S_ISREG(st.st_mode)) return std::unexpected(refusal("not a regular file", path));
  if (st.st_nlink != 1)
    return std::unexpected(refusal("the file has another name (a hard link)", path));
  if (::ftruncate(out.fd, 0) != 0) return std::unexpected(io_error());
  std::size_t done = 0;
  // write() may take fewer bytes than offered: if 4 of 10 are taken, done is 4 and the next round
  // offers the other 6.
  while (done < contents.size()) {
    const ssize_t n = ::write(out.fd, contents.data() + done, contents.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(io_error());
    done += static_cast<std::size_t>(n);
  }
  // Taken out of its owner first, so a failed close() can be reported and the descriptor is not
  // closed a second time.
  const int fd = out.fd;
  out.fd = -1;
  if (::close(fd) != 0) return std::unexpected(io_error());
  return {};
}

}  // namespace sonvex_core::plugins
