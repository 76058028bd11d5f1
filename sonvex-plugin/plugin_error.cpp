/*
 * Turns a plugin error into the text shown for it and into a numeric result code, and turns such a
 * code back into a short name. The text and the code both derive from the error's kind, while the
 * name is looked up by position in a table. The order of the kinds, the arithmetic on them and the
 * table therefore have to change together.
 */
#include "sonvex-plugin/plugin_error.hpp"

#include <array>

namespace sonvex_plugin {

std::string PluginError::display() const {
  // A refusal's text is already complete, so it is returned without a prefix, whatever the kind.
  if (refusal) return text;
  switch (kind) {
    case PluginErrorKind::ArtifactNotFound:
      return fmt::format("plugin artifact not found: {}", text);
    case PluginErrorKind::InvalidManifest:
      return fmt::format("invalid plugin manifest: {}", text);
    case PluginErrorKind::Validation:
      return fmt::format("plugin manifest validation failed: {}", text);
    case PluginErrorKind::UnknownPlugin:
      return fmt::format("unknown plugin: {}", text);
    case PluginErrorKind::NotLoaded:
      return fmt::format("plugin is not loaded: {}", text);
    case PluginErrorKind::LoadFailed:
      return fmt::format("plugin load failed: {}", text);
    // Built from the two version numbers alone; text is not used. The host version case below
    // takes the required version from text.
    case PluginErrorKind::ApiVersionMismatch:
      return fmt::format("plugin requires Host API v{}, host provides v{}", required_api,
                         provided_api);
    case PluginErrorKind::HostVersionMismatch:
      return fmt::format("plugin requires Sonvex >= {}, host is {}", text, host_version);
    case PluginErrorKind::CapabilityNotGranted:
      return fmt::format("capability not granted: {}", text);
    case PluginErrorKind::AlreadyExists:
      return fmt::format("plugin already exists: {}", text);
    case PluginErrorKind::Runtime:
      return fmt::format("plugin runtime error: {}", text);
    case PluginErrorKind::MessageDelivery:
      return fmt::format("plugin message delivery failed: {}", text);
    case PluginErrorKind::StateIo:
      return fmt::format("plugin state I/O failed: {}", text);
  }
  // Reached only when kind holds a value that matches no case; the bare text is still returned.
  return text;
}

std::uint32_t PluginError::result_code() const {
  // Adding 1 to the earlier kinds keeps 0 free for "ok". ApiVersionMismatch at 6 becomes 7, and
  // HostVersionMismatch, already at 7, stays there.
  const auto index = static_cast<std::uint32_t>(kind);
  // Codes follow the kinds, with both version mismatches under 7.
  return index < static_cast<std::uint32_t>(PluginErrorKind::HostVersionMismatch) ? index + 1
                                                                                  : index;
}

std::string result_code_name(std::uint32_t code) {
  // The position is the code, so entry 7 covers both version mismatches.
  static constexpr std::array<std::string_view, 13> kNames = {"ok",
                                                              "not found",
                                                              "invalid manifest",
                                                              "validation failed",
                                                              "unknown plugin",
                                                              "not loaded",
                                                              "load failed",
                                                              "api or host version mismatch",
                                                              "permission denied",
                                                              "already exists",
                                                              "runtime error",
                                                              "message delivery failed",
                                                              "io error"};
  // The 13 names cover codes 0 to 12; 13 gives "unknown error 13" and does not read past the
  // table.
  if (code < kNames.size()) return std::string(kNames[code]);
  return fmt::format("unknown error {}", code);
}

}  // namespace sonvex_plugin
