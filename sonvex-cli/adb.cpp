/*
 * Runs the adb program to list Android devices and to set up a reverse port forward for USB use.
 * find_adb picks the executable, list_devices runs it under a deadline and hands its output to
 * parse_devices, and enable_usb_mode builds on both. No state is kept between calls, so adb is
 * looked up afresh each time. Failures come back as texts in std::expected.
 */
#include "sonvex-cli/adb.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "sonvex-core/platform/child_process.hpp"
#include "sonvex-core/platform/program_lookup.hpp"

namespace sonvex_cli::adb {
namespace {

using namespace std::chrono_literals;
namespace platform = sonvex_core::platform;

// Starting adb's server on first use takes a few seconds.
constexpr auto kAdbDeadline = 20s;

// Splits at runs of blanks, so no field is empty and a blank line gives none. Counting \r as a
// blank also removes the end of a CRLF line. The views point into the caller's text and must not
// outlive it.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  constexpr std::string_view kBlanks = " \t\r";
  while (true) {
    auto start = line.find_first_not_of(kBlanks);
    if (start == std::string_view::npos) return out;
    line.remove_prefix(start);
    auto end = line.find_first_of(kBlanks);
    out.push_back(line.substr(0, end));
    if (end == std::string_view::npos) return out;
    line.remove_prefix(end);
  }
}

}  // namespace

std::optional<std::filesystem::path> find_adb() {
  if (auto found = platform::find_program("adb")) return found;
  const char* home = std::getenv("HOME");
  // An unset, empty or relative HOME is refused, so the result never depends on the working
  // directory.
  if (!home || *home != '/') return std::nullopt;
  auto sdk = std::filesystem::path(home) / "Android" / "Sdk" / "platform-tools" / "adb";
  struct stat st {};
  // A directory can pass the X_OK test too, so the path must also be a regular file. stat follows
  // symbolic links, so a link to an executable is accepted.
  if (::stat(sdk.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(sdk.c_str(), X_OK) == 0) {
    return sdk;
  }
  return std::nullopt;
}

std::vector<AdbDevice> parse_devices(std::string_view output) {
  std::vector<AdbDevice> devices;
  while (!output.empty()) {
    auto newline = output.find('\n');
    auto line = output.substr(0, newline);
    // The last line may lack a newline; then everything left is dropped, since npos + 1 would wrap
    // to 0 and the loop would not end.
    output.remove_prefix(newline == std::string_view::npos ? output.size() : newline + 1);
    if (line.starts_with("List of") || line.starts_with("*")) continue;
    auto parts = fields(line);
    if (parts.size() < 2 || parts[1] == "offline") continue;
    AdbDevice device{std::string(parts[0]), std::string(parts[1]), std::string(parts[0])};
    for (auto part : parts) {
      if (part.starts_with("model:")) {
        // Skips the six characters of "model:", so "model:Pixel_7" gives "Pixel_7".
        device.description = std::string(part.substr(6));
        break;
      }
    }
    devices.push_back(std::move(device));
  }
  return devices;
}

std::expected<std::vector<AdbDevice>, std::string> list_devices() {
  auto adb = find_adb();
  if (!adb) return std::unexpected(std::string("ADB not found in PATH or common locations"));
  auto ran = platform::run_program(*adb, {"devices", "-l"}, {.timeout = kAdbDeadline});
  if (!ran) return std::unexpected(fmt::format("Failed to execute adb command: {}", ran.error()));
  // A failing exit code alone is no error: if adb printed something to its standard output, that
  // is still parsed.
  if (!ran->succeeded() && ran->out.empty()) {
    return std::unexpected(fmt::format("ADB devices command failed: {}", ran->err));
  }
  return parse_devices(ran->out);
}

}  // namespace sonvex_cli::adb

namespace sonvex_cli::adb {

std::expected<void, std::string> enable_usb_mode(std::uint16_t port) {
  auto devices = list_devices();
  if (!devices) return std::unexpected(std::move(devices.error()));
  // An unauthorized device counts here as well, because parse_devices drops offline ones but keeps
  // that state.
  if (devices->size() != 1) return {};
  auto adb = find_adb();
  if (!adb) return std::unexpected(std::string("ADB not found in PATH or common locations"));
  const auto forward = fmt::format("tcp:{}", port);
  auto ran =
      platform::run_program(*adb, {"-s", devices->front().serial, "reverse", forward, forward},
                            {.timeout = kAdbDeadline});
  if (!ran) return std::unexpected(fmt::format("Failed to execute adb command: {}", ran.error()));
  if (!ran->succeeded()) {
    // adb's error output is preferred, with standard output as the fallback. Line ends are cut so
    // that the message fits on one line with its prefix.
    auto message = ran->err.empty() ? ran->out : ran->err;
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r'))
      message.pop_back();
    return std::unexpected(fmt::format("ADB reverse failed: {}", message));
  }
  return {};
}

}  // namespace sonvex_cli::adb
