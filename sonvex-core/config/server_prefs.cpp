/*
 * Reads and writes server.json as a ServerPrefs record. Loading is lenient: a bad member falls
 * back to its default by itself, and a file that cannot be used yields all defaults. Every write
 * ends in update_server_prefs, which decodes the current file, lets a callback edit the record,
 * checks the origins and hands the new JSON to update_json. The two save functions differ only in
 * their callback: one replaces the record, the other merges a caller's edits into it.
 * mute_sync_enabled keeps one cached value beside the file's stamp.
 */
#include "sonvex-core/config/server_prefs.hpp"

#include <filesystem>
#include <optional>

#include "sonvex-core/config/json_decode.hpp"
#include "sonvex-core/config/json_update.hpp"
#include "sonvex-core/config/origin.hpp"
#include "sonvex-core/platform/files.hpp"
#include "sonvex-core/runtime/locked.hpp"

namespace sonvex_core::config {

// The order of these assignments is the order of members in the file, which a test compares as
// exact text. The keys must match those in from_json.
Json ServerPrefs::to_json() const {
  Json j = Json::object();
  j["port"] = port;
  j["webPort"] = web_port;
  j["webAllowedOrigins"] = web_allowed_origins;
  j["mode"] = mode;
  j["bindAddress"] = bind_address;
  j["autoBind"] = auto_bind;
  j["outputDevice"] = output_device;
  j["muteSync"] = mute_sync;
  return j;
}

// Strict: one bad member fails the whole record, and the error is that of the first in file order.
// Absent members keep the defaults p starts with.
std::expected<ServerPrefs, std::string> ServerPrefs::from_json(const Json& json) {
  ServerPrefs p;
  if (auto ok = expect_object(json); !ok) return std::unexpected(ok.error());
  auto result = first_error({
      read_member(json, "port", p.port),
      read_member(json, "webPort", p.web_port),
      read_member(json, "webAllowedOrigins", p.web_allowed_origins),
      read_member(json, "mode", p.mode),
      read_member(json, "bindAddress", p.bind_address),
      read_member(json, "autoBind", p.auto_bind),
      read_member(json, "outputDevice", p.output_device),
      read_member(json, "muteSync", p.mute_sync),
  });
  if (!result) return std::unexpected(result.error());
  return p;
}

ServerPrefs load_server_prefs() {
  // The default JSON is what lets load_json replace a single bad member; value_or covers the case
  // where nothing could be decoded.
  return load_json(kServerPrefsFile, ServerPrefs::from_json, ServerPrefs{}.to_json())
      .value_or(ServerPrefs{});
}

bool mute_sync_enabled() {
  struct Seen {
    std::filesystem::path path;
    std::optional<platform::FileStamp> stamp;  // none: no file
    bool mute_sync = true;
  };
  // Shared by all callers and empty until the first call. The path is part of the key, so a
  // changed config folder is a miss.
  static runtime::Locked<std::optional<Seen>, runtime::LockRank::Leaf> cache;
  auto path = config_file(kServerPrefsFile);
  // Taken before the load on purpose. If the file changes in between, the new value is stored
  // under the old stamp and the next call reads again; a stamp taken afterwards could hide the
  // change.
  auto stamp = platform::file_stamp(path);
  auto hit = cache.with_lock([&](const std::optional<Seen>& seen) -> std::optional<bool> {
    if (seen && seen->path == path && seen->stamp == stamp) return seen->mute_sync;
    return std::nullopt;
  });
  if (hit) return *hit;
  // Loaded outside the lock: a malformed file is logged.
  const bool mute_sync = load_server_prefs().mute_sync;
  cache.with_lock([&](std::optional<Seen>& seen) { seen = Seen{path, stamp, mute_sync}; });
  return mute_sync;
}

std::expected<void, std::string> save_server_prefs(const ServerPrefs& prefs) {
  // Checked before the store is touched, so a rejected list does not even create the config
  // folder.
  if (auto valid = validate_allowed_origins(prefs.web_allowed_origins); !valid) return valid;
  auto stored = update_server_prefs([&](ServerPrefs& current) -> std::expected<void, std::string> {
    current = prefs;
    return {};
  });
  if (!stored) return std::unexpected(std::move(stored.error()));
  return {};
}

std::expected<ServerPrefs, std::string> update_server_prefs(const ServerPrefsChange& change) {
  const auto path = config_file(kServerPrefsFile);
  ServerPrefs stored;
  auto updated =
      update_json(kServerPrefsFile, [&](const Json& current) -> std::expected<Json, std::string> {
        ServerPrefs prefs;
        // With no object to decode, prefs stays at its defaults and the change is applied to
        // those.
        if (current.is_object()) {
          prefs = decode_lenient(path, current, ServerPrefs{}.to_json(), ServerPrefs::from_json)
                      .value_or(ServerPrefs{});
        }
        if (auto changed = change(prefs); !changed) {
          return std::unexpected(std::move(changed.error()));
        }
        if (auto valid = validate_allowed_origins(prefs.web_allowed_origins); !valid) {
          return std::unexpected(std::move(valid.error()));
        }
        // Copied out here but returned only if update_json succeeds, so a failed write never
        // reports these values as stored.
        stored = prefs;
        return prefs.to_json();
      });
  if (!updated) return std::unexpected(std::move(updated.error()));
  return stored;
}

std::expected<ServerPrefs, std::string> save_server_prefs_changes(const ServerPrefs& base,
                                                                  const ServerPrefs& wanted) {
  // Checks the whole wanted list, even when it equals base, so an invalid list blocks other edits
  // too.
  if (auto valid = validate_allowed_origins(wanted.web_allowed_origins); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  return update_server_prefs([&](ServerPrefs& current) -> std::expected<void, std::string> {
    Json merged = current.to_json();
    // If base has port 8554, wanted has 9000 and the file has since gained autoBind false, the
    // result has port 9000 and keeps autoBind false.
    merge_changed_members(merged, base.to_json(), wanted.to_json());
    auto decoded = ServerPrefs::from_json(merged);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    current = std::move(*decoded);
    return {};
  });
}

}  // namespace sonvex_core::config
