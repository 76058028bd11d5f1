/*
 * Checks the exact text of one log line and the moment the sink swaps its files. The second test
 * drives a real logger against a folder named after the process id, and works out with log_line
 * itself when the next line would no longer fit. It then writes one more line and compares both
 * files.
 */
#include "app/shell/log_file.hpp"

#include <gtest/gtest.h>
#include <spdlog/logger.h>

#include <fstream>
#include <sstream>

namespace sonvex::shell {
namespace {

TEST(LogLine, UtcStampTargetAndUpperCaseLevel) {
  using namespace std::chrono;
  auto when = sys_days{2026y / 3 / 4} + 5h + 6min + 7s + 900ms;
  EXPECT_EQ(log_line(when, "sonvex::app", sonvex_log::Level::Warn, "hello"),
            "[2026-03-04][05:06:07][sonvex::app][WARN] hello\n");
  EXPECT_EQ(level_word(sonvex_log::Level::Info), "INFO");
  EXPECT_EQ(level_word(sonvex_log::Level::Error), "ERROR");
}

std::string read(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(LogFile, MovesTheFullFileAsideBeforeALineWouldPassTheLimit) {
  auto dir = std::filesystem::temp_directory_path() / ("sonvex-log-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  auto sink = make_log_sink(dir / "sonvex.log", false);
  spdlog::logger logger("tray", sink);
  const std::string text(1000, 'x');
  std::size_t written = 0;
  // Lines until the next one would pass the limit: they all stay in the file.
  for (;;) {
    auto next = log_line(std::chrono::system_clock::now(), "tray", sonvex_log::Level::Info, text);
    // Each line is 1036 bytes (36 around the 1000 of text), so 38 lines make 39368 bytes and a
    // 39th would reach 40404.
    if (written + next.size() > kLogFileLimit) break;
    logger.info(text);
    written += next.size();
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "sonvex.log.1"));
  EXPECT_EQ(std::filesystem::file_size(dir / "sonvex.log"), written);
  logger.warn(text);
  EXPECT_EQ(std::filesystem::file_size(dir / "sonvex.log.1"), written);
  auto fresh = read(dir / "sonvex.log");
  EXPECT_NE(fresh.find("[tray][WARN] " + text + "\n"), std::string::npos);
  // The new file starts empty, so no earlier line may appear in it.
  EXPECT_EQ(fresh.find("[INFO]"), std::string::npos);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace sonvex::shell
