/*
 * Writes host state as JSON text and joins a plugin's relative path to its folder. Both
 * serializers append to the caller's string without clearing it, and build objects from member
 * calls, each followed by its value. The path join works on the text alone.
 */
#include "sonvex-plugin/plugin_records.hpp"

#include <fmt/format.h>

#include "sonvex-plugin/json_text.hpp"

namespace sonvex_plugin {
namespace {

// Writes the comma, the quoted key and the colon, so the value must be appended next. Pass first
// as true right after an opening brace, or the object would begin with a comma.
void member(std::string& out, std::string_view key, bool first = false) {
  if (!first) out.push_back(',');
  json::append_string(out, key);
  out.push_back(':');
}

}  // namespace

void serialize(const AudioState& s, std::string& out) {
  out.push_back('{');
  member(out, "streaming", true);
  out += s.streaming ? "true" : "false";
  member(out, "sampleRate");
  out += std::to_string(s.sample_rate);
  member(out, "channels");
  out += std::to_string(s.channels);
  member(out, "inputLevel");
  json::append_number(out, s.input_level);
  member(out, "processedLevel");
  json::append_number(out, s.processed_level);
  member(out, "queuedMs");
  json::append_number(out, s.queued_ms);
  member(out, "muted");
  out += s.muted ? "true" : "false";
  out.push_back('}');
}

void serialize(std::span<const ConnectedDevice> devices, std::string& out) {
  out.push_back('[');
  bool first = true;
  for (const auto& d : devices) {
    if (!first) out.push_back(',');
    first = false;
    out.push_back('{');
    member(out, "mode", true);
    json::append_string(out, d.mode);
    member(out, "label");
    json::append_string(out, d.label);
    member(out, "audioActive");
    out += d.audio_active ? "true" : "false";
    out.push_back('}');
  }
  out.push_back(']');
}

std::expected<std::filesystem::path, PluginError> resolve_plugin_path(
    const std::filesystem::path& dir, std::string_view relative) {
  // Only "/" separates on this platform, so after the absolute test no root or
  // drive component can follow.
  if (relative.starts_with('/')) {
    return std::unexpected(
        validation_error(fmt::format("absolute path not allowed: {}", relative)));
  }
  std::filesystem::path out = dir;
  std::size_t start = 0;
  // For "a/./b" the names are "a", "." and "b", and "a/b" is appended to dir. An empty text gives
  // one empty name and so returns dir itself.
  while (start <= relative.size()) {
    const std::size_t slash = relative.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? relative.size() : slash;
    const std::string_view name = relative.substr(start, end - start);
    // Only a whole name of two dots is refused; "a..b" is an ordinary file name.
    if (name == "..") {
      return std::unexpected(
          validation_error(fmt::format("path traversal not allowed: {}", relative)));
    }
    if (!name.empty() && name != ".") out /= std::string(name);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

}  // namespace sonvex_plugin
