#include "sonvex-core/mode_lock.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <limits>
#include <system_error>
#include <utility>

#include "sonvex-core/config/json_store.hpp"
#include "sonvex-log/log.hpp"

namespace sonvex_core::mode_lock {
namespace {

auto log = sonvex_log::get("sonvex_core::mode_lock");

constexpr std::string_view kLockFileName = "mode.lock";
// Retries when another process links its lock in between our read and our link.
constexpr int kInstallAttempts = 3;

std::string errno_text(int err) { return std::generic_category().message(err); }

std::uint32_t own_pid() { return static_cast<std::uint32_t>(::getpid()); }

std::uint64_t now_seconds() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const { return fd_; }
  // Closes now and reports the close's own failure.
  [[nodiscard]] int close() { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_;
};

// Serialises acquisitions between processes, so two of them cannot both replace
// the same stale file. Released when the descriptor closes or the process ends.
// Best effort: without it (no folder descriptor, no flock support) the exclusive
// link still keeps the no-file case safe.
Fd lock_folder(const std::filesystem::path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) {
    while (::flock(fd.get(), LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  return fd;
}

// Writes the whole text to a fresh temporary file and flushes it to disk.
std::expected<void, std::string> write_temp(const std::filesystem::path& tmp,
                                            std::string_view text) {
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0)
    return std::unexpected(fmt::format("cannot create lock: {}", errno_text(errno)));
  auto fail = [&](int err) {
    ::unlink(tmp.c_str());
    return std::unexpected(errno_text(err));
  };
  while (!text.empty()) {
    auto n = ::write(fd.get(), text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (fd.close() != 0) return fail(errno);
  return {};
}

enum class Install { Done, Raced };

// Moves the temporary file into place: an exclusive link when there was no lock
// file, so a lock that appeared since is never overwritten, else a rename over
// the stale or unreadable one that was read.
std::expected<Install, std::string> install(const std::filesystem::path& tmp,
                                            const std::filesystem::path& path, bool replace) {
  int rc = replace ? ::rename(tmp.c_str(), path.c_str()) : ::link(tmp.c_str(), path.c_str());
  int err = errno;
  if (!replace || rc != 0) ::unlink(tmp.c_str());
  if (rc == 0) return Install::Done;
  if (!replace && err == EEXIST) return Install::Raced;
  return std::unexpected(fmt::format("cannot create lock: {}", errno_text(err)));
}

std::string refusal(const ModeLock& holder) {
  return fmt::format(
      "{} is already running (pid {})\n"
      "Use the GUI or tray to switch modes, or stop the other process first",
      display_name(holder.mode), holder.pid);
}

// What lies at the lock path: nothing, or a file with its record when readable.
struct Found {
  bool present = false;
  std::optional<ModeLock> record;
};

Found look(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return {};
  auto text = config::read_text_file(path);
  return {true, text ? parse_lock_text(*text) : std::nullopt};
}

}  // namespace

std::string_view mode_name(FrontendMode mode) {
  switch (mode) {
    case FrontendMode::Gui:
      return "gui";
    case FrontendMode::Cli:
      return "cli";
    case FrontendMode::Tui:
      return "tui";
  }
  std::unreachable();
}

std::string_view display_name(FrontendMode mode) {
  switch (mode) {
    case FrontendMode::Gui:
      return "Sonvex GUI";
    case FrontendMode::Cli:
      return "Sonvex CLI";
    case FrontendMode::Tui:
      return "Sonvex TUI";
  }
  std::unreachable();
}

std::string_view short_name(FrontendMode mode) {
  switch (mode) {
    case FrontendMode::Gui:
      return "Gui";
    case FrontendMode::Cli:
      return "Cli";
    case FrontendMode::Tui:
      return "Tui";
  }
  std::unreachable();
}

std::optional<FrontendMode> parse_mode(std::string_view text) {
  for (auto mode : {FrontendMode::Gui, FrontendMode::Cli, FrontendMode::Tui}) {
    if (text == mode_name(mode)) return mode;
  }
  return std::nullopt;
}

std::filesystem::path data_dir() { return config::config_dir(); }

std::filesystem::path lock_path() { return data_dir() / kLockFileName; }

std::string lock_text(const ModeLock& lock) {
  config::Json json;
  json["mode"] = mode_name(lock.mode);
  json["pid"] = lock.pid;
  json["started_at"] = lock.started_at;
  return config::write_json_text(json);
}

std::optional<ModeLock> parse_lock_text(std::string_view text) {
  auto json = config::parse_json_text(text);  // rejects repeated members
  if (!json || !json->is_object()) return std::nullopt;
  auto mode = json->find("mode");
  auto pid = json->find("pid");
  auto started_at = json->find("started_at");
  if (mode == json->end() || pid == json->end() || started_at == json->end()) return std::nullopt;
  if (!mode->is_string() || !pid->is_number_unsigned() || !started_at->is_number_unsigned()) {
    return std::nullopt;
  }
  auto parsed_mode = parse_mode(mode->get_ref<const std::string&>());
  auto pid_value = pid->get<std::uint64_t>();
  if (!parsed_mode || pid_value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return ModeLock{*parsed_mode, static_cast<std::uint32_t>(pid_value),
                  started_at->get<std::uint64_t>()};
}

std::optional<ModeLock> read_lock() {
  auto text = config::read_text_file(lock_path());
  return text ? parse_lock_text(*text) : std::nullopt;
}

bool pid_alive(std::uint32_t pid) {
  // kill() reads a negative id as a process group and -1 as every process.
  if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) {
    return false;
  }
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

std::expected<void, std::string> acquire(FrontendMode mode) {
  const auto dir = data_dir();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec)
    return std::unexpected(
        fmt::format("cannot create data dir {}: {}", dir.string(), ec.message()));

  const Fd folder_lock = lock_folder(dir);
  const auto path = dir / kLockFileName;
  const auto tmp = dir / fmt::format("{}.{}.tmp", kLockFileName, own_pid());
  for (int attempt = 0; attempt < kInstallAttempts; ++attempt) {
    const auto found = look(path);
    if (const auto& held = found.record) {
      if (held->mode == mode && held->pid == own_pid()) return {};
      if (pid_alive(held->pid)) return std::unexpected(refusal(*held));
    }
    auto written = write_temp(tmp, lock_text({mode, own_pid(), now_seconds()}));
    if (!written) return std::unexpected(std::move(written.error()));
    auto installed = install(tmp, path, found.present);
    if (!installed) return std::unexpected(std::move(installed.error()));
    if (*installed == Install::Done) return {};
  }
  return std::unexpected(fmt::format("cannot create lock: {}", errno_text(EEXIST)));
}

void release() {
  auto held = read_lock();
  if (!held || held->pid != own_pid()) return;
  if (::unlink(lock_path().c_str()) != 0) {
    log->warn("[mode] failed to remove mode lock: {}", errno_text(errno));
  }
}

ModeStatus current_holder() {
  auto held = read_lock();
  if (!held) return {};
  return {std::string(mode_name(held->mode)), held->pid, pid_alive(held->pid)};
}

}  // namespace sonvex_core::mode_lock
