#pragma once
// How a plugin names the receiver of a message: JSON tagged by "type".
//
//   {"type":"local","pluginId":"a.b"}   {"type":"remote","pluginId":"a.b"}
//   {"type":"broadcast"}                ["local","a.b"] (the same, as an array)
#include <expected>
#include <string>
#include <string_view>

namespace sonvex_plugin {

struct MessageTarget {
  enum class Kind { Local, Remote, Broadcast };
  Kind kind = Kind::Broadcast;
  std::string plugin_id;  // empty for Broadcast
  bool operator==(const MessageTarget&) const = default;
};

// The whole text must be one target; only whitespace may follow. Keys other than
// "type" and "pluginId" are skipped. The error ends with the position.
[[nodiscard]] std::expected<MessageTarget, std::string> parse_message_target(std::string_view text);

}  // namespace sonvex_plugin
