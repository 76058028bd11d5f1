#pragma once
// The server's control operations that the host functions call: they live with the
// live settings, above the plugin host, so the server hands them over together with
// its controls (PluginHost::attach_controls). An operation left empty counts as not
// attached.
#include <expected>
#include <string>
#include <string_view>

#include "sonvex-core/session/runtime_controls.hpp"

namespace sonvex_core::plugins {

struct ControlOperations {
  // Sets the mute flag and tells the front end, the plugins and (muteSync) the phone.
  void (*set_muted)(const session::RuntimeControls&, bool) = nullptr;
  // The server's monitoring switch: output thread, front end, plugins; not saved.
  void (*set_monitoring)(const session::RuntimeControls&, bool) = nullptr;
  // The live processing settings as compact JSON in field order, or the writer's text.
  std::expected<std::string, std::string> (*dsp_settings_json)(const session::RuntimeControls&) =
      nullptr;
  // Merges the object's members over the live settings, applies and saves them.
  std::expected<void, std::string> (*apply_dsp_json)(const session::RuntimeControls&,
                                                     std::string_view) = nullptr;

  [[nodiscard]] bool complete() const {
    return set_muted && set_monitoring && dsp_settings_json && apply_dsp_json;
  }
};

}  // namespace sonvex_core::plugins
