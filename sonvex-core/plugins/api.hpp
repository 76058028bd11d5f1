#pragma once
// The host functions one loaded plugin instance calls back into: the server's side
// of the plugin interface, bound to the plugin's id and folder. It reaches the host
// through a weak reference (the host owns the instance that owns this object); once
// the host is gone the failing operations answer Runtime "plugin host is gone" and
// the others their empty answer. Capabilities are checked by the runtimes, not here.
//
// Thread: any; the plugin may call from several threads at once. Locks taken: the
// host lock around the manager call of get_config, set_config and open_window
// (released before the front end is called), the panel-icon lock, the timer table's
// lock and the log ring's lock; never two at once. audio_state and
// connected_devices wait for none of the server's locks (they try them once), so
// plugins may call them from the audio thread.
//
// Timers are entries of the host's one timer thread (timer.hpp) and HTTP requests
// run on threads of their own that hold a share of the bus, not of this object; when
// it goes (the plugin is disabled or removed) every timer is cancelled, so no timer
// of the old instance publishes again. What a plugin may pass and start is bounded
// (host_limits.hpp); a call over a limit fails with a Validation error naming it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "sonvex-core/net/http_client.hpp"
#include "sonvex-core/platform/clipboard.hpp"
#include "sonvex-core/plugins/plugin_host.hpp"
#include "sonvex-core/runtime/lock_rank.hpp"
#include "sonvex-plugin/host_api.hpp"
#include "sonvex-plugin/plugin_error.hpp"

namespace sonvex_core::plugins {

using sonvex_plugin::PluginError;

// "{"apiVersion":2,"name":"sonvex","version":"2.2.3"}"
[[nodiscard]] std::string host_info_text();

// What the host functions use of the system; tests replace the parts they fake.
struct HostApiOptions {
  // Plugin requests: 10 s in all, no redirects followed, the system's CA store.
  net::HttpClientOptions http = {};
  std::shared_ptr<platform::Clipboard> clipboard = platform::system_clipboard();
};

class HostApiImpl final : public sonvex_plugin::HostApi {
 public:
  HostApiImpl(std::weak_ptr<PluginHost> host, std::string plugin_id,
              std::filesystem::path plugin_dir)
      : plugin_id_(std::move(plugin_id)),
        plugin_dir_(std::move(plugin_dir)),
        host_(std::move(host)) {}
  // Tests: the HTTP client's limit and CA file, a clipboard of their own.
  HostApiImpl(std::weak_ptr<PluginHost> host, std::string plugin_id,
              std::filesystem::path plugin_dir, HostApiOptions options)
      : plugin_id_(std::move(plugin_id)),
        plugin_dir_(std::move(plugin_dir)),
        host_(std::move(host)),
        http_(std::move(options.http)),
        clipboard_(std::move(options.clipboard)) {}
  // The host's loader: `host_files` are what it reads from the folder as the plugin's
  // code (its entry), which fs_write refuses like plugin.json.
  HostApiImpl(std::weak_ptr<PluginHost> host, std::string plugin_id,
              std::filesystem::path plugin_dir, std::vector<std::filesystem::path> host_files)
      : plugin_id_(std::move(plugin_id)),
        plugin_dir_(std::move(plugin_dir)),
        host_(std::move(host)),
        host_files_(std::move(host_files)) {}
  // Cancels every timer still in the table.
  ~HostApiImpl() override;
  HostApiImpl(const HostApiImpl&) = delete;
  HostApiImpl& operator=(const HostApiImpl&) = delete;

  // Into the plugin's log ring (levels outside 0..4 as TRACE) and, always at info,
  // into the program log under the target "plugin" as "[{id}] {message}". Past
  // limits::kMaxLogLinesPerSecond lines in a second the rest of that second is
  // dropped, then counted in one WARN line.
  void log(std::int32_t level, std::string_view message) override;
  // The saved value under exactly that key; no value for any failure.
  std::optional<nlohmann::json> get_config(std::string_view key) override;
  // Saves the value; the plugin is not told "config:changed".
  Result<void> set_config(std::string_view key, nlohmann::json value) override;
  // From "host" to the topic's subscribers and, when one is connected, the phone.
  Result<void> emit_event(std::string_view topic, const nlohmann::json& payload) override;
  // Local: published (topic = the target id), always success. Remote: straight to
  // the phone. Broadcast: published with the topic "broadcast", then to the phone
  // when one is connected.
  Result<void> send_message(const sonvex_plugin::MessageTarget& target, Bytes payload) override;
  std::string plugin_dir() override;
  Result<std::uint64_t> register_hotkey(std::string_view shortcut) override;
  // The title is "{name} · {panel label}". Errors: UnknownPlugin, Validation
  // "unknown panel {}", Runtime with the front end's text.
  Result<void> open_window(std::string_view panel_id) override;
  // streaming: the life cycle runs and a TCP phone is active, the reservation is
  // taken or a browser is connected; each lock only tried (held: that part is false).
  sonvex_plugin::AudioState audio_state() override;
  // An absolute path as it is, a relative one joined onto the plugin folder; then
  // the sound player (regular files only).
  Result<void> play_sound(std::string_view path) override;
  // Inside the plugin folder only (resolve_plugin_file: links resolved); refusals are
  // "fs_read refused: {why}: {path}", I/O failures StateIo.
  Result<Bytes> fs_read(std::string_view path) override;
  // write_plugin_file (plugin_files.hpp): the folders above the file, then the file,
  // never through a link, never plugin.json or the entry, within the folder's quota.
  Result<void> fs_write(std::string_view path, std::span<const std::uint8_t> contents) override;
  // The phone with its control channel up ("usb" from a loopback address, else
  // "wifi"; "pending..." until its audio is reserved), then one entry per browser.
  std::vector<sonvex_plugin::ConnectedDevice> connected_devices() override;
  // The timer id, counting from 1 per instance, one counter with http_request. At
  // most limits::kMaxTimers pending per instance: Runtime "too many timers (limit {})".
  Result<std::uint64_t> set_timeout(std::uint64_t delay_ms, std::string_view text) override;
  Result<void> clear_timeout(std::uint64_t id) override;
  // The request id (from the timers' counter); the reply comes as "http:response".
  // Runtime "failed to spawn thread" when the system refuses the request's thread,
  // "too many HTTP requests in flight (limit {})" past limits::kMaxHttpInFlight.
  Result<std::uint64_t> http_request(std::string_view method, std::string_view url,
                                     std::string_view headers_json, Bytes body) override;
  Result<std::uint64_t> set_interval(std::uint64_t period_ms, std::string_view text) override;
  // One operation for both kinds; an unknown id changes nothing and succeeds.
  Result<void> clear_interval(std::uint64_t id) override { return clear_timeout(id); }
  // The front end's services; their error text becomes a Runtime error.
  Result<void> open_url(std::string_view url) override;
  Result<void> notify(std::string_view title, std::string_view body) override;
  // ui.json's language, read afresh; empty by default.
  std::string locale() override;
  std::string host_info() override { return host_info_text(); }
  // Runtime "clipboard read: {}" / "clipboard write: {}" with the clipboard's text.
  Result<std::string> clipboard_read() override;
  Result<void> clipboard_write(std::string_view text) override;
  Result<void> set_panel_icon(std::string_view panel_id, std::string_view icon) override;
  // The six controls fail with Runtime "server controls are not attached" until the
  // server has attached its controls to the host.
  Result<bool> get_muted() override;
  Result<void> set_muted(bool muted) override;
  Result<bool> get_monitoring() override;
  Result<void> set_monitoring(bool enabled) override;
  Result<std::string> get_dsp_settings() override;
  Result<void> set_dsp_settings(std::string_view settings_json) override;

  [[nodiscard]] const std::string& plugin_id() const { return plugin_id_; }
  [[nodiscard]] std::shared_ptr<PluginHost> host() const { return host_.lock(); }
  // Timers whose entry is still in the table.
  [[nodiscard]] std::size_t timer_count() const;

 private:
  using AttachedControls = std::pair<session::RuntimeControls, ControlOperations>;
  [[nodiscard]] Result<AttachedControls> attached_controls() const;

  friend std::expected<std::uint64_t, PluginError> start_timer(HostApiImpl& api,
                                                               std::uint64_t interval_ms,
                                                               std::string_view text, bool repeat);
  // False when the line is over this second's allowance; `dropped` then counts it.
  // `report` gets the count of the lines dropped in the second before, once.
  [[nodiscard]] bool admit_log_line(std::size_t& report);

  const std::string plugin_id_;
  const std::filesystem::path plugin_dir_;
  const std::weak_ptr<PluginHost> host_;
  // Built in place: a defaulted options record as a temporary trips a false
  // maybe-uninitialized warning of GCC 12 on its optional member.
  const net::HttpClientOptions http_{};
  const std::shared_ptr<platform::Clipboard> clipboard_ = platform::system_clipboard();
  const std::vector<std::filesystem::path> host_files_;
  std::atomic<std::uint64_t> next_id_{1};  // timers and HTTP requests, from 1
  mutable runtime::RankedMutex<runtime::LockRank::PluginTimers> timers_mutex_;
  std::map<std::uint64_t, std::uint64_t> timers_;  // id -> TimerService key; guarded
  // Requests whose reply is not yet published; shared with their threads.
  const std::shared_ptr<std::atomic<std::size_t>> http_in_flight_ =
      std::make_shared<std::atomic<std::size_t>>(0);
  runtime::RankedMutex<runtime::LockRank::Leaf> log_mutex_;
  std::chrono::steady_clock::time_point log_second_{};  // guarded by log_mutex_
  std::size_t log_lines_ = 0;                           // guarded by log_mutex_
  std::size_t log_dropped_ = 0;                         // guarded by log_mutex_
};

// Registers a timer with the host's timer thread. When the system refuses that thread
// the plugin gets "failed to spawn timer thread: {}" (the host never ends the process
// for a plugin); the id stays used.
std::expected<std::uint64_t, PluginError> start_timer(HostApiImpl& api, std::uint64_t interval_ms,
                                                      std::string_view text, bool repeat);

}  // namespace sonvex_core::plugins
