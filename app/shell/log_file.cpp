/*
 * Turns spdlog records into single text lines and writes them to a size-limited file, and to
 * standard output when asked. A record enters the sink with the base class's mutex held, has its
 * level mapped and its text built by log_line, and is then written and flushed straight away. The
 * sink keeps a running byte count beside the open file and swaps files before a write that would
 * pass the limit. Installing the program log replaces the sinks set before.
 */
#include "app/shell/log_file.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <spdlog/sinks/base_sink.h>

#include <cstdio>
#include <mutex>
#include <system_error>

#include "sonvex-log/log.hpp"

namespace sonvex::shell {
namespace {

class LogFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  LogFileSink(std::filesystem::path file, bool to_stdout)
      : path_(std::move(file)), to_stdout_(to_stdout) {
    std::error_code ec;
    std::filesystem::create_directories(path_.parent_path(), ec);
    open();
  }
  ~LogFileSink() override {
    if (file_) std::fclose(file_);
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    auto level = sonvex_log::from_spdlog(msg.level).value_or(sonvex_log::Level::Info);
    std::string line =
        log_line(msg.time, std::string_view(msg.logger_name.data(), msg.logger_name.size()), level,
                 std::string_view(msg.payload.data(), msg.payload.size()));
    if (to_stdout_) {
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
    }
    // Checked before the write, so one line is not split across two files: at 39980 bytes a
    // 20-byte line still fits exactly, at 39981 it rotates first.
    if (file_ && size_ + line.size() > kLogFileLimit) rotate();
    if (!file_) return;
    if (std::fwrite(line.data(), 1, line.size(), file_) == line.size()) size_ += line.size();
    std::fflush(file_);
  }
  void flush_() override {
    std::fflush(stdout);
    if (file_) std::fflush(file_);
  }

 private:
  void open() {
    file_ = std::fopen(path_.c_str(), "abe");  // "e": close-on-exec, kept from children
    std::error_code ec;
    // Append mode keeps the lines of earlier runs, so the count starts from the size on disk, or
    // from 0 when that cannot be read.
    auto size = std::filesystem::file_size(path_, ec);
    size_ = ec ? 0 : size;
  }
  void rotate() {
    std::fclose(file_);
    std::error_code ec;
    auto old = path_;
    old += ".1";
    // A failed rename is ignored: open() then appends to the same file and counts its real size.
    std::filesystem::rename(path_, old, ec);
    open();
  }

  const std::filesystem::path path_;
  const bool to_stdout_;
  std::FILE* file_ = nullptr;  // guarded by mutex_
  std::size_t size_ = 0;       // guarded by mutex_
};

}  // namespace

std::string_view level_word(sonvex_log::Level level) {
  switch (level) {
    case sonvex_log::Level::Error:
      return "ERROR";
    case sonvex_log::Level::Warn:
      return "WARN";
    case sonvex_log::Level::Info:
      return "INFO";
    case sonvex_log::Level::Debug:
      return "DEBUG";
    case sonvex_log::Level::Trace:
      return "TRACE";
  }
  return "INFO";
}

std::string log_line(std::chrono::system_clock::time_point when, std::string_view target,
                     sonvex_log::Level level, std::string_view message) {
  // Dropping the fraction here keeps %S to two digits: 07.900 prints as 07.
  auto seconds = std::chrono::floor<std::chrono::seconds>(when);
  return fmt::format("[{:%Y-%m-%d}][{:%H:%M:%S}][{}][{}] {}\n", seconds, seconds, target,
                     level_word(level), message);
}

std::shared_ptr<spdlog::sinks::sink> make_log_sink(std::filesystem::path file, bool to_stdout) {
  return std::make_shared<LogFileSink>(std::move(file), to_stdout);
}

std::filesystem::path install_program_log(const std::filesystem::path& folder) {
  auto file = folder / "sonvex.log";
  sonvex_log::clear_sinks();
  sonvex_log::add_sink(make_log_sink(file, true));
  sonvex_log::reset_thresholds();
  sonvex_log::set_default_threshold(sonvex_log::Level::Info);
  return file;
}

}  // namespace sonvex::shell
