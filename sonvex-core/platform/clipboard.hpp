#pragma once
// The system clipboard's text, for plugins. On X11 it goes through xclip (found on
// PATH, run with an argument vector): the clipboard selection, as UTF-8 text.
//
// Thread: any; each call runs its own xclip.
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace sonvex_core::platform {

// The error texts of a clipboard facility.
inline constexpr std::string_view kClipboardEmpty =
    "The clipboard contents were not available in the requested format or the clipboard is "
    "empty.";
inline constexpr std::string_view kClipboardNotSupported =
    "The selected clipboard is not supported with the current system configuration.";
// "Unknown error while interacting with the clipboard: {}".
[[nodiscard]] std::string clipboard_unknown_error(std::string_view detail);

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  [[nodiscard]] virtual std::expected<std::string, std::string> read_text() = 0;
  [[nodiscard]] virtual std::expected<void, std::string> write_text(std::string_view text) = 0;

 protected:
  Clipboard() = default;
  Clipboard(const Clipboard&) = default;
  Clipboard& operator=(const Clipboard&) = default;
};

// xclip on the display DISPLAY names when the call is made: without DISPLAY or
// without xclip every call answers kClipboardNotSupported.
class XclipClipboard final : public Clipboard {
 public:
  std::expected<std::string, std::string> read_text() override;
  std::expected<void, std::string> write_text(std::string_view text) override;
};

// The platform's clipboard.
[[nodiscard]] std::shared_ptr<Clipboard> system_clipboard();

}  // namespace sonvex_core::platform
