#pragma once
// The one error type of the plugin model and runtimes, and the numbered result
// codes that plugin messages carry. An error's only text form is its display.
#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace sonvex_plugin {

enum class PluginErrorKind {
  ArtifactNotFound,
  InvalidManifest,
  Validation,
  UnknownPlugin,
  NotLoaded,
  LoadFailed,
  ApiVersionMismatch,
  HostVersionMismatch,
  CapabilityNotGranted,
  AlreadyExists,
  Runtime,
  MessageDelivery,
  StateIo,
};

struct PluginError {
  PluginErrorKind kind = PluginErrorKind::Runtime;
  // The carried text; for HostVersionMismatch the required version.
  std::string text;
  // ApiVersionMismatch only.
  std::uint32_t required_api = 0;
  std::uint32_t provided_api = 0;
  // HostVersionMismatch only.
  std::string host_version;
  // A host function's refusal (Validation): shown as the text alone, which says what
  // was refused, not as a fault of the manifest.
  bool refusal = false;

  bool operator==(const PluginError&) const = default;

  [[nodiscard]] static PluginError make(PluginErrorKind kind, std::string text) {
    return PluginError{kind, std::move(text), 0, 0, {}, false};
  }
  [[nodiscard]] static PluginError api_version_mismatch(std::uint32_t required,
                                                        std::uint32_t provided) {
    return PluginError{PluginErrorKind::ApiVersionMismatch, {}, required, provided, {}, false};
  }
  [[nodiscard]] static PluginError host_version_mismatch(std::string required, std::string host) {
    return PluginError{
        PluginErrorKind::HostVersionMismatch, std::move(required), 0, 0, std::move(host), false};
  }
  // StateIo with the system's own message.
  [[nodiscard]] static PluginError from_io(const std::error_code& ec) {
    return make(PluginErrorKind::StateIo, ec.message());
  }

  // "plugin runtime error: {}" and the like.
  [[nodiscard]] std::string display() const;
  // The result code naming this error (both version mismatches are 7).
  [[nodiscard]] std::uint32_t result_code() const;
};

// Shorthands for the one-text variants.
[[nodiscard]] inline PluginError runtime_error(std::string text) {
  return PluginError::make(PluginErrorKind::Runtime, std::move(text));
}
[[nodiscard]] inline PluginError validation_error(std::string text) {
  return PluginError::make(PluginErrorKind::Validation, std::move(text));
}
// Validation, displayed as "{text}" ("fs_write refused: …").
[[nodiscard]] inline PluginError refusal_error(std::string text) {
  auto e = validation_error(std::move(text));
  e.refusal = true;
  return e;
}

// "ok", "not found", … "io error" for 0 to 12; "unknown error {code}" otherwise.
[[nodiscard]] std::string result_code_name(std::uint32_t code);

}  // namespace sonvex_plugin

template <>
struct fmt::formatter<sonvex_plugin::PluginError> : fmt::formatter<std::string_view> {
  auto format(const sonvex_plugin::PluginError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.display(), ctx);
  }
};
