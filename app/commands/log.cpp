/*
 * Each command works out the log location afresh from the app's log folder and returns a failure
 * there as its own error. Reading the content pulls the whole file into memory on the calling
 * thread. The export only asks for a save dialog and returns; the dialog's callback later starts a
 * thread that does the copy, so a failure at that stage has no answer left to travel in and goes
 * to the logger.
 */
#include "app/commands/log.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "app/commands/app_folders.hpp"
#include "sonvex-audio/thread/named_thread.hpp"
#include "sonvex-log/log.hpp"
#include "sonvex-protocol/utf8.hpp"

namespace sonvex::commands::log {
namespace {

namespace fs = std::filesystem;

const auto& logger() {
  static auto l = sonvex_log::get("sonvex::commands::about");
  return l;
}

std::expected<fs::path, std::string> log_file(CommandCall& call) {
  auto dir = app::resolved_folder(call.app->log_dir());
  if (!dir) return dir;
  return *dir / std::string(app::kLogFileName);
}

// Any stat failure counts as absent, a dangling link or an unsearchable folder included, because
// stat follows links and the error is dropped.
bool has_metadata(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string io_text(int err) { return std::generic_category().message(err); }

std::expected<std::string, std::string> read_all(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(io_text(errno));
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      // A signal can interrupt the read before a byte arrives; nothing is lost, so the read is
      // repeated.
      if (errno == EINTR) continue;
      // Kept before close, which may overwrite errno.
      const int err = errno;
      ::close(fd);
      return std::unexpected(io_text(err));
    }
    // Zero bytes means end of file. A short read just goes round again: 20000 bytes may come as
    // 16384, then 3616, then 0.
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

void copy_log(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    logger()->error("exporting the log to {} failed: {}", app::path_text(to), ec.message());
  }
}

}  // namespace

Answer get_log_path(CommandCall& call) {
  auto file = log_file(call);
  if (!file) return std::unexpected(file.error());
  return answer_text(app::path_text(*file));
}

Answer get_log_content(CommandCall& call) {
  auto file = log_file(call);
  if (!file) return std::unexpected(file.error());
  // A file that disappears after this check is reported as an open error, not as the empty text.
  if (!has_metadata(*file)) return answer_text("");
  auto text = read_all(*file);
  if (!text) return std::unexpected(text.error());
  // The page gets text: bytes that are not UTF-8 are an error, not mangled.
  if (sonvex_protocol::repair_utf8(*text) != *text) {
    return std::unexpected(std::string("stream did not contain valid UTF-8"));
  }
  return answer_text(*text);
}

Answer open_log_dir(CommandCall& call) {
  auto dir = app::resolved_folder(call.app->log_dir());
  if (!dir) return std::unexpected(dir.error());
  std::error_code ec;
  // An existing folder makes this return false without setting ec, so ec is tested and not the
  // result.
  fs::create_directories(*dir, ec);
  if (ec) return std::unexpected(ec.message());
  if (auto opened = call.app->open_path(*dir); !opened) {
    return std::unexpected(fmt::format("open log dir: {}", opened.error()));
  }
  return answer_text(app::path_text(*dir));
}

Answer export_log(CommandCall& call) {
  auto file = log_file(call);
  if (!file) return std::unexpected(file.error());
  if (!has_metadata(*file)) return std::unexpected(std::string("Log file not found"));
  // The callback can run after this function has returned, so it holds its own copy of the path
  // and nothing from call.
  call.app->save_dialog("", [from = *file](std::optional<fs::path> chosen) {
    if (!chosen) return;
    // The dialog's thread is the window's: the copy goes elsewhere.
    auto copier = sonvex_audio::thread::NamedThread::start(
        "sonvex-log-copy", [from, to = *chosen] { copy_log(from, to); });
    if (!copier) {
      logger()->error("exporting the log to {} failed: {}", app::path_text(*chosen),
                      copier.error());
    }
    // The handle lets the running copy go on by itself.
  });
  return answer_null();
}

}  // namespace sonvex::commands::log
