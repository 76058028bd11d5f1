/*
 * Prints the server preferences and changes them one key at a time. A change runs in two passes
 * through the same rule function: first on a default record, to decide whether key and value are
 * acceptable, then inside the store's update, on the current record. The parsers turn operand text
 * into typed values and answer nullopt on bad input, leaving the wording of the error to the rule
 * function. Output comes from the record that was stored, not from the operand.
 */
#include "sonvex-cli/commands/server_prefs.hpp"

#include <fmt/format.h>

#include <charconv>
#include <optional>

#include "sonvex-cli/commands/settings.hpp"
#include "sonvex-core/config/connection_mode.hpp"
#include "sonvex-core/config/json_store.hpp"
#include "sonvex-core/config/origin.hpp"
#include "sonvex-core/config/server_prefs.hpp"

namespace sonvex_cli::commands {
namespace {

namespace config = sonvex_core::config;

// Decimal 0 to 65535 with an optional leading "+"; nothing else.
std::optional<std::uint16_t> parse_u16(std::string_view text) {
  // std::from_chars takes no leading "+", so it is cut here; "+8600" reads as 8600, while "++1"
  // fails the digit check below.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Three refusals: too large for unsigned, trailing text as in "80a", and a number that would
  // wrap in 16 bits, as 65536 would to 0.
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// The words match exactly, so "True" gives nullopt.
std::optional<bool> parse_bool(std::string_view text) {
  for (auto yes : {"1", "on", "yes", "true"})
    if (text == yes) return true;
  for (auto no : {"0", "no", "off", "false"})
    if (text == no) return false;
  return std::nullopt;
}

// One non-string entry rejects the whole array. An empty array is a valid, empty list; the form of
// each origin is checked by the caller.
std::optional<std::vector<std::string>> parse_origins(std::string_view text) {
  auto json = config::parse_json_text(text);
  if (!json || !json->is_array()) return std::nullopt;
  std::vector<std::string> origins;
  for (const auto& entry : *json) {
    if (!entry.is_string()) return std::nullopt;
    origins.push_back(entry.get<std::string>());
  }
  return origins;
}

// Each branch assigns only after its checks pass, so an error leaves prefs as it was.
std::expected<void, std::string> change(config::ServerPrefs& prefs, std::string_view key,
                                        std::string_view value) {
  if (key == "port") {
    auto port = parse_u16(value);
    if (!port) return std::unexpected(fmt::format("invalid port '{}'", value));
    if (*port == 0) return std::unexpected(std::string("port must be > 0"));
    prefs.port = *port;
  } else if (key == "webPort") {
    // Unlike port, webPort may be 0.
    auto port = parse_u16(value);
    if (!port) return std::unexpected(fmt::format("invalid webPort '{}'", value));
    prefs.web_port = *port;
  } else if (key == "mode") {
    // The parsed mode serves only as a check; the record keeps the text.
    auto mode = config::parse_connection_mode(value);
    if (!mode) return std::unexpected(std::move(mode.error()));
    prefs.mode = std::string(value);
  } else if (key == "autoBind") {
    auto flag = parse_bool(value);
    if (!flag) return std::unexpected(fmt::format("invalid boolean '{}'", value));
    prefs.auto_bind = *flag;
  } else if (key == "bindAddress") {
    // Stored exactly as given, surrounding spaces included.
    prefs.bind_address = std::string(value);
  } else if (key == "outputDevice") {
    prefs.output_device = std::string(value);
  } else if (key == "webAllowedOrigins") {
    auto origins = parse_origins(value);
    if (!origins) {
      return std::unexpected(
          std::string("webAllowedOrigins must be a JSON array of HTTP(S) origins"));
    }
    if (auto valid = config::validate_allowed_origins(*origins); !valid) return valid;
    prefs.web_allowed_origins = std::move(*origins);
  } else {
    return std::unexpected(fmt::format(
        "unknown key '{}' (expected port, webPort, webAllowedOrigins, mode, bindAddress, "
        "autoBind, outputDevice)",
        key));
  }
  return {};
}

}  // namespace

void server_get(const Console& console) {
  auto prefs = config::load_server_prefs();
  write(console.out,
        fmt::format("mode: {}\nport: {}\nwebPort: {}\nwebAllowedOrigins: {}\nbindAddress: {}\n"
                    "autoBind: {}\noutputDevice: {}\nfile: {}\n",
                    prefs.mode, prefs.port, prefs.web_port,
                    nlohmann::json(prefs.web_allowed_origins).dump(), prefs.bind_address,
                    prefs.auto_bind, prefs.output_device,
                    config::config_file(config::kServerPrefsFile).string()));
}

Outcome server_set(std::string_view key, std::string_view value, const Console& console) {
  // Checked on the defaults first, so a refusal is told apart from a failed save.
  config::ServerPrefs trial;
  if (auto changed = change(trial, key, value); !changed)
    return refused(std::move(changed.error()));
  // The rule runs again on the current record, so the other preferences keep their stored values.
  auto stored = config::update_server_prefs(
      [&](config::ServerPrefs& current) { return change(current, key, value); });
  if (!stored) return std::unexpected(Failure(std::move(stored.error())));
  // The key indexes the JSON form, so the key names accepted by change must match the member names
  // there.
  const auto shown = stored->to_json()[std::string(key)];
  // Strings print without JSON quotes, other kinds as JSON: autoBind set to "off" shows "autoBind
  // = false".
  write(console.out,
        fmt::format("{} = {}\n", key, shown.is_string() ? shown.get<std::string>() : shown.dump()));
  note_running_server(console);
  return {};
}

}  // namespace sonvex_cli::commands
