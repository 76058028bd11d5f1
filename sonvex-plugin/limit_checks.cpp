/*
 * Measures values and text against limits, turning a breach into a refusal error that names the
 * offending item, or shortening the text.
 */
#include "sonvex-plugin/limit_checks.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "sonvex-plugin/host_limits.hpp"

namespace sonvex_plugin {

std::size_t json_depth(const nlohmann::json& value, std::size_t stop_after) {
  std::size_t deepest = 0;
  // Each entry pairs a node with the depth of its parent. For [[1]] the outer array gets 1, the
  // inner 2, and the scalar is passed over.
  std::vector<std::pair<const nlohmann::json*, std::size_t>> pending{{&value, 0}};
  while (!pending.empty()) {
    // Copied, not referenced, because pop_back destroys the entry.
    const auto [node, above] = pending.back();
    pending.pop_back();
    if (!node->is_structured()) continue;
    const std::size_t depth = above + 1;
    if (depth > deepest) deepest = depth;
    if (deepest > stop_after) return deepest;
    for (const auto& child : *node) pending.emplace_back(&child, depth);
  }
  return deepest;
}

std::expected<std::string, PluginError> checked_json_text(const nlohmann::json& value,
                                                          std::string_view what) {
  if (json_depth(value, limits::kMaxJsonDepth) > limits::kMaxJsonDepth) {
    return std::unexpected(
        refusal_error(fmt::format("{} nests deeper than {} levels", what, limits::kMaxJsonDepth)));
  }
  // Invalid UTF-8 in a string is replaced instead of making dump throw; the size check then counts
  // the replaced text.
  std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (text.size() > limits::kMaxValueBytes) {
    return std::unexpected(
        refusal_error(fmt::format("{} is larger than {} bytes", what, limits::kMaxValueBytes)));
  }
  return text;
}

std::expected<void, PluginError> check_length(std::string_view text, std::size_t limit,
                                              std::string_view what) {
  if (text.size() > limit) {
    return std::unexpected(refusal_error(fmt::format("{} is longer than {} bytes", what, limit)));
  }
  return {};
}

std::string cut_text(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // Here text[limit] exists, as the text is longer. With bytes 61 C3 A9 and limit 2, A9 is a
  // continuation byte, so end drops to 1. The ellipsis comes on top of `limit`.
  std::size_t end = limit;
  // Back to the start of the character that the cut would split.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  std::string out(text.substr(0, end));
  out += "\u2026";
  return out;
}

}  // namespace sonvex_plugin
