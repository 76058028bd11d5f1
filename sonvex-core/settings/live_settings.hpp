#pragma once
// The settings a user or a plugin changes while the program runs: the live
// processing settings (read by the audio thread for every block), the monitor output
// and the mute state, which can be mirrored to the connected phone; and the
// registration of that phone's control channel with the plugin host.
//
// Every operation works whether or not the server runs.
//
// Thread: any. Updates of the processing settings are serialised by one update
// mutex (check, save, replace); the settings' write lock is held only to swap the
// new record in, never across the disk write, so the audio thread never waits on
// the disk. Order: update mutex, then the settings lock.
//
// Log target: sonvex_core::settings.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "sonvex-audio/dsp/settings.hpp"
#include "sonvex-audio/dsp/shared_settings.hpp"
#include "sonvex-core/plugins/plugin_host.hpp"
#include "sonvex-core/session/active_client.hpp"
#include "sonvex-core/session/runtime_controls.hpp"
#include "sonvex-protocol/messages.hpp"

namespace sonvex_core::settings {

using sonvex_audio::dsp::AudioDspSettings;
using sonvex_audio::dsp::SharedDspSettings;

// A copy taken under the read lock.
[[nodiscard]] AudioDspSettings current_dsp_settings(const session::RuntimeControls& controls);

// settings.json's record (as loaded: sanitised, defaults when unreadable or
// malformed) whenever anything exists at its path, else the live copy. A file
// another program changed wins over the live copy, which is not reloaded here.
[[nodiscard]] AudioDspSettings stored_or_live_dsp_settings(
    const session::RuntimeControls& controls);

// Sanitises the record, lets the plugin host name its processing nodes in the chain,
// saves the members in which it differs from the live record on top of what
// settings.json holds now, makes the stored record live, then tells the plugins
// (dsp_settings_changed). Errors, with nothing changed: the echo canceller's reason
// text when aecEnabled is switched on and the capability names one, or "Failed to
// persist settings: {}".
[[nodiscard]] std::expected<void, std::string> update_dsp_settings(
    const session::RuntimeControls& controls, AudioDspSettings settings);

// The plugins' way to set some members: the JSON object's members replace the live
// record's members of the same name (one level deep), then update_dsp_settings.
// Errors: "invalid dsp json: {}", "invalid dsp settings: {}", "serialize current dsp
// settings: {}".
[[nodiscard]] std::expected<void, std::string> apply_dsp_json(
    const session::RuntimeControls& controls, std::string_view json);

// Replaces the live settings with settings.json's (defaults when missing or
// malformed), in the same order as updates. Used by every server start.
void reload_dsp_settings(SharedDspSettings& live);

// outputBufferMs of the live settings, limited to 100..1200.
[[nodiscard]] std::uint64_t output_buffer_ms(const SharedDspSettings& live);

// Not saved: lasts as long as the program. Tells the output thread (lost silently
// once it has ended), the front end and the plugins.
void set_monitoring(const session::RuntimeControls& controls, bool enabled);

// Sets the local mute state, tells the front end and the plugins, and with muteSync
// on (server.json, read afresh) mirrors it to the active phone: from a runtime
// thread through send_mute_async without waiting, from a plain thread by one
// attempt that never waits for room. A failed delivery only warns.
void send_mute_to_phone(const session::RuntimeControls& controls, bool muted);

// Sends the message to the active phone, waiting for room; the slot is held only to
// copy the phone's sender.
[[nodiscard]] boost::asio::awaitable<void> send_mute_async(
    std::shared_ptr<session::ActiveClientSlot> active_client,
    sonvex_protocol::MessageWrapper message);

// The connected phone's channel for plugin messages to the phone; replaces any
// earlier registration.
void set_phone_control_sender(plugins::PhoneSenderSlot& slot, session::ControlSender sender);

// Removes the registration only if it is this connection's own channel, so an older
// connection ending after a newer one registered leaves the newer one's in place.
// The caller closes its channel first: a channel cannot be compared by identity, but
// a closed registration is this connection's (or another dead one, equally useless),
// while a live one is always a newer connection's.
void clear_phone_control_sender(plugins::PhoneSenderSlot& slot, const session::ControlSender& own);

}  // namespace sonvex_core::settings
