#pragma once
// The 31 operations through which a running plugin reaches the host, in their fixed
// order. The server's plugin host implements them with one object per plugin, bound
// to its id, folder and manifest; the two runtimes expose them to plugin code and
// check the capabilities (this interface checks none).
//
// Thread: any; a plugin may call from any of its threads at once.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sonvex-audio/json_instances.hpp"
#include "sonvex-plugin/message_target.hpp"
#include "sonvex-plugin/plugin_error.hpp"
#include "sonvex-plugin/plugin_records.hpp"
#include "sonvex-protocol/messages.hpp"

namespace sonvex_plugin {

class HostApi {
 public:
  template <class T>
  using Result = std::expected<T, PluginError>;
  using Bytes = sonvex_protocol::Bytes;

  virtual ~HostApi() = default;

  virtual void log(std::int32_t level, std::string_view message) = 0;  // 0
  [[nodiscard]] virtual std::optional<nlohmann::json> get_config(std::string_view key) = 0;
  virtual Result<void> set_config(std::string_view key, nlohmann::json value) = 0;
  virtual Result<void> emit_event(std::string_view topic, const nlohmann::json& payload) = 0;
  virtual Result<void> send_message(const MessageTarget& target, Bytes payload) = 0;
  [[nodiscard]] virtual std::string plugin_dir() = 0;  // 5
  virtual Result<std::uint64_t> register_hotkey(std::string_view shortcut) = 0;
  virtual Result<void> open_window(std::string_view panel_id) = 0;
  [[nodiscard]] virtual AudioState audio_state() = 0;
  virtual Result<void> play_sound(std::string_view path) = 0;
  virtual Result<Bytes> fs_read(std::string_view path) = 0;  // 10
  virtual Result<void> fs_write(std::string_view path, std::span<const std::uint8_t> contents) = 0;
  [[nodiscard]] virtual std::vector<ConnectedDevice> connected_devices() = 0;
  virtual Result<std::uint64_t> set_timeout(std::uint64_t delay_ms, std::string_view tag) = 0;
  virtual Result<void> clear_timeout(std::uint64_t id) = 0;
  virtual Result<std::uint64_t> http_request(std::string_view method, std::string_view url,
                                             std::string_view headers_json, Bytes body) = 0;  // 15
  virtual Result<std::uint64_t> set_interval(std::uint64_t period_ms, std::string_view tag) = 0;
  virtual Result<void> clear_interval(std::uint64_t id) = 0;
  virtual Result<void> open_url(std::string_view url) = 0;
  virtual Result<void> notify(std::string_view title, std::string_view body) = 0;
  [[nodiscard]] virtual std::string locale() = 0;  // 20
  [[nodiscard]] virtual std::string host_info() = 0;
  virtual Result<std::string> clipboard_read() = 0;
  virtual Result<void> clipboard_write(std::string_view text) = 0;
  virtual Result<void> set_panel_icon(std::string_view panel_id, std::string_view icon) = 0;
  virtual Result<bool> get_muted() = 0;  // 25
  virtual Result<void> set_muted(bool muted) = 0;
  virtual Result<bool> get_monitoring() = 0;
  virtual Result<void> set_monitoring(bool enabled) = 0;
  virtual Result<std::string> get_dsp_settings() = 0;
  virtual Result<void> set_dsp_settings(std::string_view settings_json) = 0;  // 30
};

}  // namespace sonvex_plugin
