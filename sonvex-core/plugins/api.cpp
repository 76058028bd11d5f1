#include "sonvex-core/plugins/api.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <cerrno>
#include <fstream>
#include <system_error>
#include <thread>

#include "sonvex-audio/thread/named_thread.hpp"
#include "sonvex-core/config/ui_prefs.hpp"
#include "sonvex-core/plugins/http_request.hpp"
#include "sonvex-core/plugins/sound_player.hpp"
#include "sonvex-core/plugins/timer.hpp"
#include "sonvex-log/log.hpp"
#include "sonvex-plugin/manifest_rules.hpp"
#include "sonvex-plugin/plugin_records.hpp"
#include "sonvex-protocol/version.hpp"

namespace sonvex_core::plugins {

namespace {

using sonvex_plugin::BusMessage;
using sonvex_plugin::MessageTarget;

const std::shared_ptr<spdlog::logger>& plugin_logger() {
  static auto l = sonvex_log::get("plugin");
  return l;
}

using sonvex_plugin::runtime_error;

PluginError host_gone() { return runtime_error("plugin host is gone"); }

// errno of the stream operation that just failed, as the system's error.
std::error_code last_io_error() {
  return std::error_code(errno != 0 ? errno : EIO, std::generic_category());
}

// A phone reached through adb or usbmux comes from a loopback address.
bool is_loopback(const session::PeerAddress& peer) {
  const auto b = peer.bytes();
  if (peer.family() == session::PeerAddress::Family::V4) return b[0] == 127;
  for (std::size_t i = 0; i < 15; ++i) {
    if (b[i] != 0) return false;
  }
  return b[15] == 1;
}

// "127.0.0.1:50123", "[fe80::1]:50123".
std::string peer_label(const session::PeerAddress& peer, std::uint16_t port) {
  char text[INET6_ADDRSTRLEN] = {};
  const bool v4 = peer.family() == session::PeerAddress::Family::V4;
  ::inet_ntop(v4 ? AF_INET : AF_INET6, peer.bytes().data(), text, sizeof text);
  return v4 ? fmt::format("{}:{}", text, port) : fmt::format("[{}]:{}", text, port);
}

}  // namespace

std::string host_info_text() {
  return fmt::format(R"({{"apiVersion":2,"name":"sonvex","version":"{}"}})",
                     sonvex_protocol::program_version());
}

void HostApiImpl::log(std::int32_t level, std::string_view message) {
  if (auto host = host_.lock()) host->logs().push(plugin_id_, plugin_log_level(level), message);
  plugin_logger()->info("[{}] {}", plugin_id_, message);
}

std::optional<nlohmann::json> HostApiImpl::get_config(std::string_view key) {
  auto host = host_.lock();
  if (!host) return std::nullopt;
  nlohmann::json config;
  {
    auto manager = host->manager().lock();
    if (!manager) return std::nullopt;
    auto got = (**manager)->config(plugin_id_);
    if (!got) return std::nullopt;
    config = std::move(*got);
  }
  if (!config.is_object()) return std::nullopt;
  auto it = config.find(std::string(key));
  if (it == config.end()) return std::nullopt;
  return *it;
}

HostApiImpl::Result<void> HostApiImpl::set_config(std::string_view key, nlohmann::json value) {
  auto host = host_.lock();
  if (!host) return std::unexpected(host_gone());
  auto manager = host->manager().lock();
  if (!manager) return std::unexpected(host_lock_poisoned());
  return (**manager)->set_config_value(plugin_id_, key, std::move(value));
}

HostApiImpl::Result<void> HostApiImpl::emit_event(std::string_view topic,
                                                  const nlohmann::json& payload) {
  auto host = host_.lock();
  if (!host) return std::unexpected(host_gone());
  std::string text;
  try {
    text = payload.dump();
  } catch (const std::exception& e) {
    return std::unexpected(
        sonvex_plugin::runtime_error(fmt::format("event serialization: {}", e.what())));
  }
  return host->bus()->emit_host_event(topic, Bytes(text.begin(), text.end()));
}

HostApiImpl::Result<void> HostApiImpl::send_message(const MessageTarget& target, Bytes payload) {
  auto host = host_.lock();
  if (!host) return std::unexpected(host_gone());
  switch (target.kind) {
    case MessageTarget::Kind::Local:
      host->bus()->publish(
          BusMessage::make(plugin_id_, target.plugin_id, target.plugin_id, std::move(payload)));
      return {};
    case MessageTarget::Kind::Remote:
      return host->phone_link().send(
          BusMessage::make(plugin_id_, target.plugin_id, target.plugin_id, std::move(payload)));
    case MessageTarget::Kind::Broadcast: {
      const auto message = BusMessage::make(plugin_id_, "", "broadcast", std::move(payload));
      host->bus()->publish(message);
      if (host->phone_link().is_connected()) return host->phone_link().send(message);
      return {};
    }
  }
  return {};
}

std::string HostApiImpl::plugin_dir() { return plugin_dir_.string(); }

HostApiImpl::Result<std::uint64_t> HostApiImpl::register_hotkey(std::string_view shortcut) {
  auto host = host_.lock();
  if (!host) return std::unexpected(host_gone());
  return hotkeys::register_hotkey(host->hotkeys(), plugin_id_, shortcut);
}

HostApiImpl::Result<void> HostApiImpl::open_window(std::string_view panel_id) {
  auto host = host_.lock();
  if (!host) return std::unexpected(host_gone());
  std::string title;
  {
    auto manager = host->manager().lock();
    if (!manager) return std::unexpected(host_lock_poisoned());
    auto entry = (**manager)->entry(plugin_id_);
    if (!entry) return std::unexpected(std::move(entry.error()));
    if (!*entry) {
      return std::unexpected(
          PluginError::make(sonvex_plugin::PluginErrorKind::UnknownPlugin, plugin_id_));
    }
    const auto& manifest = (*entry)->manifest;
    const sonvex_plugin::UiPanel* panel = nullptr;
    if (manifest.ui) {
      for (const auto& p : manifest.ui->panels) {
        if (p.id == panel_id) {
          panel = &p;
          break;
        }
      }
    }
    if (panel == nullptr) {
      return std::unexpected(
          sonvex_plugin::validation_error(fmt::format("unknown panel {}", panel_id)));
    }
    title = fmt::format("{} \u00b7 {}", manifest.name, panel->label);
  }
  if (auto opened = host->services()->open_window(plugin_id_, panel_id, title); !opened) {
    return std::unexpected(sonvex_plugin::runtime_error(opened.error()));
  }
  return {};
}

HostApiImpl::~HostApiImpl() {
  // A disabled or removed plugin's timers must neither keep threads nor publish.
  std::lock_guard lock(timers_mutex_);
  for (auto& [id, cancelled] : timers_) cancelled->store(true, std::memory_order_release);
  timers_.clear();
}

sonvex_plugin::AudioState HostApiImpl::audio_state() {
  sonvex_plugin::AudioState state;
  auto host = host_.lock();
  if (!host) return state;
  const ServerHandles& server = host->server();
  if (server.lifecycle && server.lifecycle->running_now()) {
    const bool phone = server.active_client &&
                       server.active_client
                           ->try_with_lock([](const std::optional<session::ActiveClient>& c) {
                             return c.has_value();
                           })
                           .value_or(false);
    const bool reserved = server.reservation && !server.reservation->is_free();
    state.streaming =
        phone || reserved || (server.web_clients && server.web_clients->web_clients_now() > 0);
  }
  if (server.audio) {
    state.sample_rate = server.audio->sample_rate_hz.load();
    state.channels = server.audio->channel_count.load();
    state.input_level = server.audio->input_level.load();
    state.processed_level = server.audio->output_level.load();
    state.muted = server.audio->is_muted();
  }
  if (server.output) state.queued_ms = server.output->queued_ms();
  return state;
}

std::vector<sonvex_plugin::ConnectedDevice> HostApiImpl::connected_devices() {
  std::vector<sonvex_plugin::ConnectedDevice> devices;
  auto host = host_.lock();
  if (!host) return devices;
  const ServerHandles& server = host->server();
  if (host->phone_link().is_connected()) {
    const auto state =
        server.reservation ? server.reservation->state() : session::AudioReservation::State{};
    auto entry = [&](const session::PeerAddress& peer, std::uint16_t port) {
      devices.push_back({is_loopback(peer) ? "usb" : "wifi", peer_label(peer, port), true});
    };
    if (const auto* r = std::get_if<session::AudioReservation::Reserved>(&state)) {
      entry(r->peer, r->port);
    } else if (const auto* a = std::get_if<session::AudioReservation::Active>(&state)) {
      entry(a->peer, a->port);
    } else {
      devices.push_back({"wifi", "pending...", false});
    }
  }
  const std::uint64_t browsers = server.web_clients ? server.web_clients->web_clients_now() : 0;
  for (std::uint64_t i = 0; i < browsers; ++i) devices.push_back({"web", "web client", true});
  return devices;
}

HostApiImpl::Result<void> HostApiImpl::play_sound(std::string_view path) {
  auto host = host_.lock();
  if (!host) return std::unexpected(host_gone());
  const std::filesystem::path given(path);
  // Unlike the file operations, a sound may lie anywhere the process can read.
  const std::filesystem::path file = given.is_absolute() ? given : plugin_dir_ / given;
  if (!host->server().output) return std::unexpected(runtime_error("no audio output"));
  return sound_player::play_wav(*host->server().output, file.string());
}

HostApiImpl::Result<HostApiImpl::Bytes> HostApiImpl::fs_read(std::string_view path) {
  auto file = sonvex_plugin::resolve_plugin_path(plugin_dir_, path);
  if (!file) return std::unexpected(std::move(file.error()));
  errno = 0;
  std::ifstream in(*file, std::ios::binary);
  if (!in) return std::unexpected(PluginError::from_io(last_io_error()));
  Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(PluginError::from_io(last_io_error()));
  return bytes;
}

HostApiImpl::Result<void> HostApiImpl::fs_write(std::string_view path,
                                                std::span<const std::uint8_t> contents) {
  auto file = sonvex_plugin::resolve_plugin_path(plugin_dir_, path);
  if (!file) return std::unexpected(std::move(file.error()));
  std::error_code ec;
  std::filesystem::create_directories(file->parent_path(), ec);
  if (ec) return std::unexpected(runtime_error(fmt::format("fs_write mkdir: {}", ec.message())));
  errno = 0;
  std::ofstream out(*file, std::ios::binary | std::ios::trunc);
  if (!out) return std::unexpected(PluginError::from_io(last_io_error()));
  out.write(reinterpret_cast<const char*>(contents.data()),
            static_cast<std::streamsize>(contents.size()));
  out.close();
  if (!out) return std::unexpected(PluginError::from_io(last_io_error()));
  return {};
}

HostApiImpl::Result<std::uint64_t> HostApiImpl::http_request(std::string_view method,
                                                             std::string_view url,
                                                             std::string_view headers_json,
                                                             Bytes body) {
  const std::uint64_t id = next_id_.fetch_add(1, std::memory_order_relaxed);
  auto host = host_.lock();
  if (!host) return std::unexpected(host_gone());
  PluginHttpWork work{plugin_id_,
                      id,
                      std::string(method),
                      std::string(url),
                      std::string(headers_json),
                      std::move(body),
                      host->bus(),
                      http_};
  auto thread = sonvex_audio::thread::NamedThread::start(
      "sonvex-http", [work = std::move(work)]() mutable { PluginHttpWork::run(std::move(work)); });
  // Without its thread the reply would never come: the plugin is told now instead.
  if (!thread) return std::unexpected(runtime_error("failed to spawn thread"));
  thread->detach();
  return id;
}

HostApiImpl::Result<void> HostApiImpl::open_url(std::string_view url) {
  auto host = host_.lock();
  if (!host) return std::unexpected(host_gone());
  if (auto opened = host->services()->open_url(url); !opened) {
    return std::unexpected(runtime_error(opened.error()));
  }
  return {};
}

HostApiImpl::Result<void> HostApiImpl::notify(std::string_view title, std::string_view body) {
  auto host = host_.lock();
  if (!host) return std::unexpected(host_gone());
  if (auto shown = host->services()->notify(title, body); !shown) {
    return std::unexpected(runtime_error(shown.error()));
  }
  return {};
}

HostApiImpl::Result<std::string> HostApiImpl::clipboard_read() {
  auto text = clipboard_->read_text();
  if (!text) return std::unexpected(runtime_error(fmt::format("clipboard read: {}", text.error())));
  return std::move(*text);
}

HostApiImpl::Result<void> HostApiImpl::clipboard_write(std::string_view text) {
  auto written = clipboard_->write_text(text);
  if (!written) {
    return std::unexpected(runtime_error(fmt::format("clipboard write: {}", written.error())));
  }
  return {};
}

HostApiImpl::Result<HostApiImpl::AttachedControls> HostApiImpl::attached_controls() const {
  auto host = host_.lock();
  if (!host) return std::unexpected(host_gone());
  auto attached = host->controls_with_operations();
  if (!attached) return std::unexpected(runtime_error("server controls are not attached"));
  return std::move(*attached);
}

HostApiImpl::Result<bool> HostApiImpl::get_muted() {
  auto c = attached_controls();
  if (!c) return std::unexpected(std::move(c.error()));
  return c->first.live_audio->is_muted();
}

HostApiImpl::Result<void> HostApiImpl::set_muted(bool muted) {
  auto c = attached_controls();
  if (!c) return std::unexpected(std::move(c.error()));
  c->second.set_muted(c->first, muted);
  return {};
}

HostApiImpl::Result<bool> HostApiImpl::get_monitoring() {
  auto c = attached_controls();
  if (!c) return std::unexpected(std::move(c.error()));
  return c->first.monitoring->load(std::memory_order_relaxed);
}

HostApiImpl::Result<void> HostApiImpl::set_monitoring(bool enabled) {
  auto c = attached_controls();
  if (!c) return std::unexpected(std::move(c.error()));
  c->second.set_monitoring(c->first, enabled);
  return {};
}

HostApiImpl::Result<std::string> HostApiImpl::get_dsp_settings() {
  auto c = attached_controls();
  if (!c) return std::unexpected(std::move(c.error()));
  auto text = c->second.dsp_settings_json(c->first);
  if (!text) {
    return std::unexpected(runtime_error(fmt::format("dsp serialize error: {}", text.error())));
  }
  return std::move(*text);
}

HostApiImpl::Result<void> HostApiImpl::set_dsp_settings(std::string_view settings_json) {
  auto c = attached_controls();
  if (!c) return std::unexpected(std::move(c.error()));
  auto applied = c->second.apply_dsp_json(c->first, settings_json);
  if (!applied) return std::unexpected(sonvex_plugin::validation_error(applied.error()));
  return {};
}

std::string HostApiImpl::locale() { return config::load_ui_prefs().language; }

HostApiImpl::Result<void> HostApiImpl::set_panel_icon(std::string_view panel_id,
                                                      std::string_view icon) {
  auto host = host_.lock();
  if (!host) return std::unexpected(host_gone());
  host->set_panel_icon(plugin_id_, panel_id, icon);
  return {};
}

HostApiImpl::Result<std::uint64_t> HostApiImpl::set_timeout(std::uint64_t delay_ms,
                                                            std::string_view text) {
  return timer_thread(*this, delay_ms, text, false);
}

HostApiImpl::Result<std::uint64_t> HostApiImpl::set_interval(std::uint64_t period_ms,
                                                             std::string_view text) {
  return timer_thread(*this, period_ms, text, true);
}

HostApiImpl::Result<void> HostApiImpl::clear_timeout(std::uint64_t id) {
  std::lock_guard lock(timers_mutex_);
  if (auto it = timers_.find(id); it != timers_.end()) {
    it->second->store(true, std::memory_order_release);
    timers_.erase(it);
  }
  return {};
}

std::size_t HostApiImpl::timer_count() const {
  std::lock_guard lock(timers_mutex_);
  return timers_.size();
}

std::expected<std::uint64_t, PluginError> timer_thread(HostApiImpl& api, std::uint64_t interval_ms,
                                                       std::string_view text, bool repeat) {
  const std::uint64_t id = api.next_id_.fetch_add(1, std::memory_order_relaxed);
  auto host = api.host();
  if (!host) return std::unexpected(host_gone());
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(api.timers_mutex_);
    api.timers_[id] = cancelled;
  }

  PluginTimer timer{api.plugin_id(),
                    timer_payload(id, text, repeat),
                    cancelled,
                    host->bus(),
                    std::string(repeat ? kIntervalTickTopic : kTimerExpiredTopic),
                    interval_ms,
                    repeat};
  auto thread = sonvex_audio::thread::NamedThread::start(
      "sonvex-timer", [timer = std::move(timer)]() mutable { PluginTimer::run(std::move(timer)); });
  if (!thread) {
    // A plugin must not be able to end the host by asking for timers: refuse this one.
    std::lock_guard lock(api.timers_mutex_);
    if (auto it = api.timers_.find(id); it != api.timers_.end() && it->second == cancelled) {
      api.timers_.erase(it);
    }
    return std::unexpected(sonvex_plugin::runtime_error(
        fmt::format("failed to spawn timer thread: {}", thread.error())));
  }
  // The timer holds its own shares of what it uses and ends on its cancel flag.
  thread->detach();
  return id;
}

}  // namespace sonvex_core::plugins
