/*
 * Changes the live processing settings, monitoring and mute state, and passes each change on to
 * the parties concerned. A settings change is sanitised, merged into the file and swapped into the
 * live record, all writers of the file here sharing one update mutex; apply_dsp_json only builds a
 * full record and hands it to that same path. Monitoring and mute set their local state first and
 * then notify the output, front end, plugins or phone. The last two functions keep the phone's
 * control channel registered for plugins.
 */
#include "sonvex-core/settings/live_settings.hpp"

#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "sonvex-audio/dsp/settings_json.hpp"
#include "sonvex-core/config/dsp_settings.hpp"
#include "sonvex-core/config/json_store.hpp"
#include "sonvex-core/config/server_prefs.hpp"
#include "sonvex-core/runtime/quiet_coroutine_frame_warning.hpp"
#include "sonvex-core/runtime/runtime.hpp"
#include "sonvex-core/runtime/task.hpp"
#include "sonvex-core/settings/detail/live_update.hpp"
#include "sonvex-core/settings/settings_path.hpp"
#include "sonvex-core/voice/output.hpp"
#include "sonvex-log/log.hpp"
#include "sonvex-plugin/host_event.hpp"

namespace sonvex_core::settings {

// A function-local static is created on first use, safely even when several threads arrive
// together.
std::mutex& detail::update_mutex() {
  static std::mutex mutex;
  return mutex;
}

// After the swap the parameter holds the old record, and it is destroyed once the inner block has
// released the lock. Readers therefore wait for a swap, not for memory being freed.
void detail::replace_live(SharedDspSettings& live, AudioDspSettings settings) {
  {
    std::unique_lock lock(live.mutex);
    std::swap(live.value, settings);
  }
}

namespace {

const auto& log() {
  static const auto logger = sonvex_log::get("sonvex_core::settings");
  return logger;
}

using detail::replace_live;
using detail::update_mutex;

// Used for values that are not objects, so the default case stands for the numeric types.
const char* json_type_name(const config::Json& j) {
  switch (j.type()) {
    case config::Json::value_t::array:
      return "sequence";
    case config::Json::value_t::string:
      return "string";
    case config::Json::value_t::boolean:
      return "boolean";
    case config::Json::value_t::null:
      return "null";
    default:
      return "number";
  }
}

}  // namespace

AudioDspSettings current_dsp_settings(const session::RuntimeControls& controls) {
  std::shared_lock lock(controls.dsp_settings->mutex);
  return controls.dsp_settings->value;
}

AudioDspSettings stored_or_live_dsp_settings(const session::RuntimeControls& controls) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as present. A failed query
  // yields a type other than not_found and also leads to loading the file, which then falls back
  // to defaults if it can't be read.
  if (std::filesystem::symlink_status(settings_path(), ec).type() !=
      std::filesystem::file_type::not_found) {
    return config::load_dsp_settings();
  }
  return current_dsp_settings(controls);
}

std::expected<void, std::string> update_dsp_settings(const session::RuntimeControls& controls,
                                                     AudioDspSettings settings) {
  settings.sanitize();
  controls.plugin_host->apply_dsp_nodes(settings);
  {
    std::lock_guard update(update_mutex());
    // Read under the update mutex, so no other update, save or reload can replace the record
    // between this comparison and the swap below.
    const AudioDspSettings live = current_dsp_settings(controls);
    // Only the step from off to on is checked. A record whose canceller is already on passes, so
    // its other members can still be changed.
    if (settings.aec_enabled && !live.aec_enabled) {
      if (const auto reason = sonvex_audio::dsp::aec_support().reason) {
        return std::unexpected(std::string(sonvex_audio::dsp::aec_reason_name(*reason)));
      }
    }
    // Only what the caller changed on the live copy goes on top of the file, so a
    // change another program saved meanwhile is kept, and becomes live here too.
    // Without a readable file the live record is what there is to build on.
    auto stored = config::update_dsp_settings_file(
        [&](AudioDspSettings& current) {
          // If live holds 3 and 10 for two members, the caller sends 5 and 10, and the file has 3
          // and 20, the result is 5 and 20. The mix is a record nobody has checked yet, hence
          // sanitising and naming the nodes again.
          config::apply_changed_members(current, live, settings);
          current.sanitize();
          controls.plugin_host->apply_dsp_nodes(current);
          return std::expected<void, std::string>();
        },
        live);
    // Leaving before the swap keeps the live record as it was when the write fails.
    if (!stored) return std::unexpected("Failed to persist settings: " + stored.error());
    replace_live(*controls.dsp_settings, std::move(*stored));
  }
  // Sent after the update mutex is released, so a plugin reacting with another update does not
  // find it held by this call.
  controls.plugin_host->dispatch_event(sonvex_plugin::events::DspSettingsChanged{});
  return {};
}

std::expected<void, std::string> apply_dsp_json(const session::RuntimeControls& controls,
                                                std::string_view json) {
  auto merged = sonvex_audio::dsp::settings_to_json(current_dsp_settings(controls));
  if (!merged.is_object()) {
    return std::unexpected(
        "serialize current dsp settings: AudioDspSettings serializes to a JSON object");
  }
  auto given = config::parse_json_text(json);
  if (!given) return std::unexpected("invalid dsp json: " + given.error());
  if (!given->is_object()) {
    return std::unexpected(fmt::format("invalid dsp json: invalid type: {}, expected a JSON object",
                                       json_type_name(*given)));
  }
  // A nested object or array is replaced whole, not merged: members missing inside it do not keep
  // their live values. Top-level members not given do.
  for (auto& [key, value] : given->items()) merged[key] = value;
  auto settings = sonvex_audio::dsp::settings_from_json(merged);
  if (!settings) return std::unexpected("invalid dsp settings: " + settings.error());
  return update_dsp_settings(controls, std::move(*settings));
}

void reload_dsp_settings(SharedDspSettings& live) {
  // Taken before the file is read. Otherwise an update could store and swap in a newer record
  // between the load and the swap, and the older one would then overwrite it.
  std::lock_guard update(update_mutex());
  replace_live(live, config::load_dsp_settings());
}

std::uint64_t output_buffer_ms(const SharedDspSettings& live) {
  std::uint64_t value = 0;
  {
    std::shared_lock lock(live.mutex);
    value = live.value.output_buffer_ms;
  }
  // Clamped on the way out, leaving the live record untouched: 50 gives 100 and 5000 gives 1200.
  return voice::clamp_output_buffer_ms(value);
}

void set_monitoring(const session::RuntimeControls& controls, bool enabled) {
  // Relaxed order is enough for a lone flag that publishes no other data.
  controls.monitoring->store(enabled, std::memory_order_relaxed);
  (void)controls.output->send(voice::output_command::SetMonitoring{enabled});
  controls.events->monitoring_enabled_changed(enabled);
  controls.plugin_host->dispatch_event(sonvex_plugin::events::MonitoringChanged{enabled});
}

// Both parameters are taken by value because the spawned coroutine can outlive its caller; the
// frame keeps them alive.
boost::asio::awaitable<void> send_mute_async(
    std::shared_ptr<session::ActiveClientSlot> active_client,
    sonvex_protocol::MessageWrapper message) {
  // The sender is copied out so that the slot is free again before the co_await, which may suspend
  // for as long as the channel is full.
  auto sender = active_client->with_lock([](const std::optional<session::ActiveClient>& client)
                                             -> std::optional<session::ControlSender> {
    if (!client) return std::nullopt;
    return client->control;
  });
  if (!sender) co_return;
  if (auto sent = co_await sender->send(std::move(message)); !sent) {
    log()->warn("[Mute] failed to send mute state to the phone: {}", sent.error());
  }
}

void send_mute_to_phone(const session::RuntimeControls& controls, bool muted) {
  controls.live_audio->set_muted(muted);
  controls.events->mute_state_changed(muted);
  controls.plugin_host->dispatch_event(sonvex_plugin::events::MuteChanged{muted});
  // The local state and its listeners are already up to date here, so turning the mirroring off
  // affects the phone alone.
  if (!config::load_server_prefs().mute_sync) return;

  sonvex_protocol::MessageWrapper message;
  message.mute.emplace().is_muted = muted;
  if (auto* rt = runtime::Runtime::current(); rt && runtime::in_runtime()) {
    // Runs on its own; nobody waits for it.
    (void)rt->spawn(send_mute_async(controls.active_client, std::move(message)));
    return;
  }
  // A plain thread cannot await, so the message is tried once inside the slot's lock, which is
  // fine because try_send does not wait. No connected phone counts as Ok and gives no warning.
  const auto status =
      controls.active_client->with_lock([&](const std::optional<session::ActiveClient>& client) {
        if (!client) return runtime::TrySend::Ok;
        return client->control.try_send(std::move(message)).status;
      });
  if (status != runtime::TrySend::Ok) {
    log()->warn("[Mute] failed to send mute state to the phone: {}", status);
  }
}

void set_phone_control_sender(plugins::PhoneSenderSlot& slot, session::ControlSender sender) {
  // Declared outside the lambda so that the replaced sender is destroyed after the slot's lock is
  // released.
  std::optional<session::ControlSender> previous;
  slot.with_lock([&](std::optional<session::ControlSender>& held) {
    previous = std::exchange(held, std::move(sender));
  });
}

void clear_phone_control_sender(plugins::PhoneSenderSlot& slot, const session::ControlSender& own) {
  if (!own.is_closed()) return;
  std::optional<session::ControlSender> removed;
  slot.with_lock([&](std::optional<session::ControlSender>& held) {
    // Example: connection A registers, B replaces it, then A closes and ends. The slot holds B's
    // open channel, so nothing is removed; had B not come, A's closed one would be taken out.
    if (held && held->is_closed()) removed = std::exchange(held, std::nullopt);
  });
}

}  // namespace sonvex_core::settings
