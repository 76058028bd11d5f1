#pragma once
// server.json: the server's network and connection preferences, read anew from
// the file wherever a member is needed.
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "sonvex-core/config/json_store.hpp"

namespace sonvex_core::config {

inline constexpr std::string_view kServerPrefsFile = "server.json";

struct ServerPrefs {
  std::uint16_t port = 8554;      // TCP; UDP uses port + 1
  std::uint16_t web_port = 8443;  // HTTPS service for browsers
  std::vector<std::string> web_allowed_origins;
  std::string mode = "wifi";  // text form of ConnectionMode, unchecked here
  std::string bind_address = "0.0.0.0";
  bool auto_bind = true;
  std::string output_device;  // empty = choose automatically
  bool mute_sync = true;

  [[nodiscard]] Json to_json() const;
  [[nodiscard]] static std::expected<ServerPrefs, std::string> from_json(const Json& json);
  bool operator==(const ServerPrefs&) const = default;
};

// The stored preferences, or the defaults when the file is absent or malformed.
[[nodiscard]] ServerPrefs load_server_prefs();
// muteSync as stored, the file read again only once it has changed (one stat per
// call): a phone may send mute frames as fast as it likes.
[[nodiscard]] bool mute_sync_enabled();
// Validates webAllowedOrigins first; nothing is written when one is rejected.
// Replaces every member; for a caller's edits use save_server_prefs_changes.
[[nodiscard]] std::expected<void, std::string> save_server_prefs(const ServerPrefs& prefs);

using ServerPrefsChange = std::function<std::expected<void, std::string>(ServerPrefs&)>;
// Under the store's lock: the file's current preferences (defaults when there are
// none), changed by change, origins validated, saved. Returns what was stored.
[[nodiscard]] std::expected<ServerPrefs, std::string> update_server_prefs(
    const ServerPrefsChange& change);
// Stores the members in which wanted differs from base (the caller's edits of the
// copy it loaded as base) on top of the file's current preferences.
[[nodiscard]] std::expected<ServerPrefs, std::string> save_server_prefs_changes(
    const ServerPrefs& base, const ServerPrefs& wanted);

}  // namespace sonvex_core::config
