#include "sonvex-core/plugins/api.hpp"

#include <fmt/format.h>

#include <system_error>
#include <thread>

#include "sonvex-audio/thread/named_thread.hpp"
#include "sonvex-core/config/ui_prefs.hpp"
#include "sonvex-core/plugins/timer.hpp"
#include "sonvex-log/log.hpp"
#include "sonvex-plugin/manifest_rules.hpp"

namespace sonvex_core::plugins {

namespace {

using sonvex_plugin::BusMessage;
using sonvex_plugin::MessageTarget;

const std::shared_ptr<spdlog::logger>& plugin_logger() {
  static auto l = sonvex_log::get("plugin");
  return l;
}

PluginError host_gone() { return sonvex_plugin::runtime_error("plugin host is gone"); }

// The host functions that later work brings; until then they refuse plainly.
PluginError not_available(std::string_view operation) {
  return sonvex_plugin::runtime_error(fmt::format("{} is not available in this host", operation));
}

}  // namespace

std::string host_info_text() {
  return fmt::format(R"({{"apiVersion":2,"name":"sonvex","version":"{}"}})",
                     sonvex_plugin::manifest::kHostVersion);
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

HostApiImpl::Result<void> HostApiImpl::play_sound(std::string_view) {
  return std::unexpected(not_available("play_sound"));
}
HostApiImpl::Result<HostApiImpl::Bytes> HostApiImpl::fs_read(std::string_view) {
  return std::unexpected(not_available("fs_read"));
}
HostApiImpl::Result<void> HostApiImpl::fs_write(std::string_view, std::span<const std::uint8_t>) {
  return std::unexpected(not_available("fs_write"));
}
HostApiImpl::Result<std::uint64_t> HostApiImpl::http_request(std::string_view, std::string_view,
                                                             std::string_view, Bytes) {
  return std::unexpected(not_available("http_request"));
}
HostApiImpl::Result<void> HostApiImpl::open_url(std::string_view) {
  return std::unexpected(not_available("open_url"));
}
HostApiImpl::Result<void> HostApiImpl::notify(std::string_view, std::string_view) {
  return std::unexpected(not_available("notify"));
}
HostApiImpl::Result<std::string> HostApiImpl::clipboard_read() {
  return std::unexpected(not_available("clipboard_read"));
}
HostApiImpl::Result<void> HostApiImpl::clipboard_write(std::string_view) {
  return std::unexpected(not_available("clipboard_write"));
}
HostApiImpl::Result<bool> HostApiImpl::get_muted() {
  return std::unexpected(not_available("get_muted"));
}
HostApiImpl::Result<void> HostApiImpl::set_muted(bool) {
  return std::unexpected(not_available("set_muted"));
}
HostApiImpl::Result<bool> HostApiImpl::get_monitoring() {
  return std::unexpected(not_available("get_monitoring"));
}
HostApiImpl::Result<void> HostApiImpl::set_monitoring(bool) {
  return std::unexpected(not_available("set_monitoring"));
}
HostApiImpl::Result<std::string> HostApiImpl::get_dsp_settings() {
  return std::unexpected(not_available("get_dsp_settings"));
}
HostApiImpl::Result<void> HostApiImpl::set_dsp_settings(std::string_view) {
  return std::unexpected(not_available("set_dsp_settings"));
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
