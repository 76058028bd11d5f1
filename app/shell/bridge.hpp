#pragma once
// The bridge between a page and the program. A user script in each window's top
// frame, run before the page's own scripts, defines `window.__sonvex` (label,
// invoke, shell, emit, listen) and keeps the run's token in its closure; sub-frames
// (plugin panels) share the message channel but not the token, so the program
// refuses what they send. Every message is one JSON text
//   {"token":…, "kind":"invoke"|"shell"|"emit", "name":…, "args":…, "label":…}
// and every reply one JSON text {"ok":true,"value":…} or {"ok":false,"error":"…"},
// which the script turns into a resolved value or a rejection with the text.
//
// Thread: any; nothing here keeps state.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sonvex::shell {

inline constexpr std::size_t kMaxBridgeMessage = 16u << 20;  // bytes
inline constexpr const char* kBridgeHandler = "sonvex";

enum class BridgeKind { Invoke, Shell, Emit };

struct BridgeMessage {
  BridgeKind kind = BridgeKind::Invoke;
  std::string name;
  std::string args;                  // compact JSON text; "{}" when absent
  std::optional<std::string> label;  // emit: the one receiving window
};

enum class BridgeRefusal { TooLarge, Malformed, NoToken };

[[nodiscard]] std::expected<BridgeMessage, BridgeRefusal> parse_bridge_message(
    std::string_view text, std::string_view token);
[[nodiscard]] std::string_view refusal_text(BridgeRefusal refusal);

// value_json is a JSON text already.
[[nodiscard]] std::string bridge_reply_value(std::string_view value_json);
[[nodiscard]] std::string bridge_reply_error(std::string_view text);

// 32 random hex digits.
[[nodiscard]] std::string new_bridge_token();

// The user script of one window. endpoints, a JSON text, becomes
// window.__SONVEX_ENDPOINTS__ when given; composited tells the page whether the
// screen can show its transparent corners (else it draws a square, opaque window).
[[nodiscard]] std::string bridge_script(std::string_view label, std::string_view token,
                                        const std::optional<std::string>& endpoints,
                                        bool composited = true);

// Hands events (name, JSON payload text) to the page's listeners, in order.
[[nodiscard]] std::string delivery_script(
    const std::vector<std::pair<std::string, std::string>>& events);

}  // namespace sonvex::shell
