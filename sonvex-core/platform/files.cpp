/*
 * Finds the configuration folder, reads whole files and replaces files so that a reader sees
 * either the old content or the new. A save writes and syncs a temporary file beside the target,
 * renames it over the target and then syncs the folder. Saves of one path within the process queue
 * on a mutex looked up by that path.
 */
#include "sonvex-core/platform/files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

namespace sonvex_core::platform {
namespace {

// One save at a time per file within this process; leaked so late savers stay safe.
std::mutex& save_mutex_for(const std::filesystem::path& path) {
  static auto* guard = new std::mutex;
  static auto* mutexes = new std::map<std::string, std::unique_ptr<std::mutex>>;
  // Guards only the map; the returned mutex is locked by the caller after this one is released.
  // Entries are never erased, so the reference stays valid.
  std::lock_guard lock(*guard);
  // Normalising is purely textual: "a/./b" and "a/b" share a mutex, while a symbolic link to the
  // same file gets its own.
  auto& m = (*mutexes)[path.lexically_normal().string()];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

std::expected<void, std::string> write_and_sync(const std::filesystem::path& path,
                                                std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(errno_text(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(errno_text(err));
    }
    // write may take fewer bytes than asked. If 4 of 10 bytes go out, the next round writes the
    // remaining 6 from offset 4.
    done += static_cast<std::size_t>(n);
  }
  // The data must be on disk before the caller renames the file, or a crash could leave the new
  // name with incomplete content.
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(errno_text(err));
  }
  if (::close(fd) != 0) return std::unexpected(errno_text(errno));
  return {};
}

// Makes a finished rename durable. Failures are ignored, because the new content is already in
// place by then.
void sync_directory(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    (void)::fsync(fd);
    ::close(fd);
  }
}

}  // namespace

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // Seconds are widened to 64 bits before multiplying: 2 s and 5 ns become 2000000005.
  auto ns = [](const timespec& t) { return std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
  return FileStamp{std::uint64_t(st.st_dev), std::uint64_t(st.st_ino), std::uint64_t(st.st_size),
                   ns(st.st_mtim), ns(st.st_ctim)};
}

std::filesystem::path home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  // Used when HOME is unset or empty; getpwuid returns null for a user without an account entry.
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
  return ".";
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
  // Not an ifstream: that opens without close-on-exec.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  char chunk[16384];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    bytes.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return bytes;
}

std::filesystem::path sonvex_config_dir() {
  if (const char* appdata = std::getenv("APPDATA"))
    return std::filesystem::path(appdata) / "sonvex";
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"))
    return std::filesystem::path(xdg) / "sonvex";
  return home_dir() / ".config" / "sonvex";
}

std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path,
                                                       std::string_view bytes, WriteErrors errors) {
  const bool bare = errors == WriteErrors::Bare;
  const std::string display = path.filename().string();
  std::filesystem::path parent = path.parent_path();
  // A bare file name such as "a.json" has no parent part, and an empty path could be neither
  // created nor opened for the sync.
  if (parent.empty()) parent = ".";
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) {
    return std::unexpected(bare ? ec.message()
                                : fmt::format("create config dir failed: {}", ec.message()));
  }
  auto failed = [&](std::string text) {
    return std::unexpected(bare ? std::move(text)
                                : fmt::format("write {} failed: {}", display, text));
  };

  std::filesystem::path tmp = path;
  // The temporary file stays in the target's folder, because rename cannot cross file systems.
  // With pid 42, "a.json" is written as "a.json.42.tmp".
  tmp += fmt::format(".{}.tmp", ::getpid());

  // Threads share the pid and therefore the temporary name, so the lock must cover everything from
  // the first write to the rename.
  std::lock_guard lock(save_mutex_for(path));
  if (auto written = write_and_sync(tmp, bytes); !written) {
    ::unlink(tmp.c_str());
    return failed(written.error());
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return failed(errno_text(err));
  }
  sync_directory(parent);
  return {};
}

}  // namespace sonvex_core::platform
