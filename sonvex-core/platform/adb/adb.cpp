/*
 * Finds the adb program, lists the attached devices and sets up a reverse port forward to one of
 * them. Every adb command goes through run_adb, which reports only a failure to run it and leaves
 * the exit status to its caller. enable_usb_mode ties the steps together: it finds adb, takes the
 * given serial or the only listed device, and forwards the port. With several devices it forwards
 * nothing and returns the list for a choice.
 */
#include "sonvex-core/platform/adb/adb.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>

#include "sonvex-core/platform/child_process.hpp"
#include "sonvex-core/platform/program_lookup.hpp"
#include "sonvex-core/platform/utf8.hpp"

namespace sonvex_core::platform::adb {
namespace {

using namespace std::chrono_literals;

// Starting adb's server on first use takes a few seconds.
constexpr auto kAdbDeadline = 20s;
constexpr std::string_view kNotFound = "ADB not found in PATH or common locations";
constexpr std::string_view kBlanks = " \t\r\n\v\f";

std::string_view trim(std::string_view text) {
  auto start = text.find_first_not_of(kBlanks);
  // Text of blanks alone gives an empty view. Otherwise both ends are inclusive positions, hence
  // the +1: " ab " has start 1 and end 2, so the length is 2.
  if (start == std::string_view::npos) return {};
  auto end = text.find_last_not_of(kBlanks);
  return text.substr(start, end - start + 1);
}

// Splits at runs of blanks, so "a   b" gives two fields and no empty ones. The views point into
// the line's text, which must outlive them.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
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

// adb's own message for the user: its error output without the final line
// breaks.
std::string adb_message(const ProgramResult& ran) {
  std::string_view text = ran.err;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  return repair_utf8(text);
}

std::expected<ProgramResult, std::string> run_adb(const std::filesystem::path& adb,
                                                  const std::vector<std::string>& args) {
  auto ran = run_program(adb, args, {.timeout = kAdbDeadline});
  if (!ran) return std::unexpected(fmt::format("Failed to execute adb command: {}", ran.error()));
  return std::move(*ran);
}

std::optional<std::filesystem::path> sdk_adb(const char* sdk_root) {
  // A relative folder would mean the working directory.
  if (!sdk_root || *sdk_root != '/') return std::nullopt;
  auto candidate = std::filesystem::path(sdk_root) / "platform-tools" / "adb";
  if (is_executable_file(candidate)) return candidate;
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> find_adb() {
  // PATH wins over the SDK folders, and ANDROID_HOME over ANDROID_SDK_ROOT. A variable that leads
  // to no executable adb does not end the search.
  if (auto found = find_program("adb")) return found;
  if (auto found = sdk_adb(std::getenv("ANDROID_HOME"))) return found;
  if (auto found = sdk_adb(std::getenv("ANDROID_SDK_ROOT"))) return found;
  const char* home = std::getenv("HOME");
  if (!home || *home != '/') return std::nullopt;
  // The temporary path lives until the call returns, so its C string stays valid inside.
  return sdk_adb((std::filesystem::path(home) / "Android" / "Sdk").c_str());
}

std::vector<AdbDevice> parse_device_list(std::string_view output) {
  std::vector<AdbDevice> devices;
  // A named copy, because the views below point into it; the devices get strings of their own and
  // may outlive it.
  const auto text = repair_utf8(output);
  std::string_view rest = text;
  while (!rest.empty()) {
    auto newline = rest.find('\n');
    auto line = trim(rest.substr(0, newline));
    // The last line may lack a line break; the rest is then emptied, which ends the loop.
    rest.remove_prefix(newline == std::string_view::npos ? rest.size() : newline + 1);
    // Passes over the heading and adb's notices about starting its server, which begin with an
    // asterisk.
    if (line.empty() || line.starts_with("List of") || line.starts_with('*')) continue;
    auto parts = fields(line);
    // A device needs a serial and a state. Only "offline" is dropped; other states are kept, so
    // such a device still counts when the caller chooses.
    if (parts.size() < 2 || parts[1] == "offline") continue;
    // The serial doubles as the description until a model is found: "S1 device usb:1-1
    // model:Pixel_7" gives "Pixel_7", the text after the six characters of "model:".
    AdbDevice device{std::string(parts[0]), std::string(parts[1]), std::string(parts[0])};
    for (std::size_t i = 2; i < parts.size(); ++i) {
      if (parts[i].starts_with("model:")) {
        device.description = std::string(parts[i].substr(6));
        break;
      }
    }
    devices.push_back(std::move(device));
  }
  return devices;
}

std::expected<std::vector<AdbDevice>, std::string> list_devices() {
  auto adb = find_adb();
  if (!adb) return std::unexpected(std::string(kNotFound));
  auto ran = run_adb(*adb, {"devices", "-l"});
  if (!ran) return std::unexpected(std::move(ran.error()));
  // A non-zero status is an error only when nothing was printed; with output present, the device
  // lines are still used.
  if (!ran->succeeded() && trim(ran->out).empty()) {
    return std::unexpected(fmt::format("ADB devices command failed: {}", adb_message(*ran)));
  }
  return parse_device_list(ran->out);
}

std::expected<void, std::string> reverse(const std::filesystem::path& adb, std::string_view serial,
                                         std::uint16_t port) {
  // The same port number is used on the device and on this computer.
  const auto forward = fmt::format("tcp:{}", port);
  // An argument vector: the serial reaches adb as one argument, whatever it holds.
  auto ran = run_adb(adb, {"-s", std::string(serial), "reverse", forward, forward});
  if (!ran) return std::unexpected(std::move(ran.error()));
  if (!ran->succeeded()) {
    return std::unexpected(fmt::format("ADB reverse failed: {}", adb_message(*ran)));
  }
  return {};
}

bool no_iphone_attached() { return false; }

std::expected<UsbModeResult, std::string> enable_usb_mode(std::uint16_t port,
                                                          const std::optional<std::string>& serial,
                                                          const IphoneAttached& iphone_attached) {
  using Type = UsbModeResult::Type;
  auto adb = find_adb();
  if (!adb) {
    // iphone_attached is asked only when adb is missing or lists no device; with an adb device or
    // a given serial it is never called.
    if (iphone_attached()) return UsbModeResult{};
    return std::unexpected(std::string(kNotFound));
  }
  // adb is known to be found from here on, so the dereference is valid. A failed forward is passed
  // on with its message.
  auto reversed = [&](std::string_view chosen) -> std::expected<UsbModeResult, std::string> {
    if (auto done = reverse(*adb, chosen, port); !done) return std::unexpected(done.error());
    return UsbModeResult{};
  };
  // A given serial skips the listing; if no such device is attached, the reverse command itself
  // has to report it.
  if (serial) return reversed(*serial);

  // The exit status does not matter here: only the device lines do.
  auto ran = run_adb(*adb, {"devices", "-l"});
  if (!ran) return std::unexpected(std::move(ran.error()));
  auto devices = parse_device_list(ran->out);
  if (devices.empty()) {
    return UsbModeResult{iphone_attached() ? Type::Success : Type::NoDevices, {}};
  }
  if (devices.size() == 1) return reversed(devices.front().serial);
  return UsbModeResult{Type::MultipleDevices, std::move(devices)};
}

}  // namespace sonvex_core::platform::adb
