/*
 * Reads and writes the X11 clipboard by starting one xclip process per call. Both directions first
 * check that a display is named and xclip is found, then run it under the same time limit. A run
 * that fails goes through failure_text, which picks the error text the caller sees. Nothing is
 * kept between calls, so a changed DISPLAY counts from the next call on.
 */
#include "sonvex-core/platform/clipboard.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "sonvex-core/platform/child_process.hpp"
#include "sonvex-core/platform/program_lookup.hpp"

namespace sonvex_core::platform {

namespace {

constexpr std::chrono::seconds kXclipLimit{5};

std::optional<std::filesystem::path> usable_xclip() {
  const char* display = std::getenv("DISPLAY");
  // An empty DISPLAY counts as unset, so no xclip is started for it.
  if (display == nullptr || *display == '\0') return std::nullopt;
  return find_program("xclip");
}

// What a failed xclip run means for the caller.
std::string failure_text(const std::expected<ProgramResult, RunError>& ran, bool reading) {
  // Without a result there is no exit code or error output, so this test must precede each use of
  // ran->.
  if (!ran) return clipboard_unknown_error(fmt::format("{}", ran.error()));
  if (ran->err.find("Can't open display") != std::string::npos) {
    return std::string(kClipboardNotSupported);
  }
  // With the display reachable, a failed read is reported as empty whatever xclip printed: it also
  // fails when the selection has no owner or no UTF8_STRING form.
  if (reading) return std::string(kClipboardEmpty);
  // A write that exits with 1 and prints nothing gives the detail "xclip exit 1".
  return clipboard_unknown_error(ran->err.empty() ? fmt::format("xclip exit {}", ran->code)
                                                  : ran->err);
}

}  // namespace

std::string clipboard_unknown_error(std::string_view detail) {
  return fmt::format("Unknown error while interacting with the clipboard: {}", detail);
}

std::expected<std::string, std::string> XclipClipboard::read_text() {
  const auto xclip = usable_xclip();
  if (!xclip) return std::unexpected(std::string(kClipboardNotSupported));
  auto ran = run_program(*xclip, {"-o", "-selection", "clipboard", "-target", "UTF8_STRING"},
                         {.timeout = kXclipLimit});
  if (!ran || !ran->succeeded()) return std::unexpected(failure_text(ran, true));
  return std::move(ran->out);
}

std::expected<void, std::string> XclipClipboard::write_text(std::string_view text) {
  const auto xclip = usable_xclip();
  if (!xclip) return std::unexpected(std::string(kClipboardNotSupported));
  // xclip forks a child that serves the selection until another program takes it;
  // the call returns once the parent has handed the text over.
  auto ran = run_program(*xclip, {"-i", "-selection", "clipboard"},
                         {.timeout = kXclipLimit, .input = std::string(text)});
  if (!ran || !ran->succeeded()) return std::unexpected(failure_text(ran, false));
  return {};
}

std::shared_ptr<Clipboard> system_clipboard() { return std::make_shared<XclipClipboard>(); }

}  // namespace sonvex_core::platform
