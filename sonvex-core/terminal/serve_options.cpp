/*
 * Merges command-line values with saved preferences, field by field. The mode is settled first
 * because the choice of saved address and saved port depends on it.
 */
#include "sonvex-core/terminal/serve_options.hpp"

#include "sonvex-core/config/server_prefs.hpp"
#include "sonvex-core/config/text.hpp"

namespace sonvex_core::terminal {

std::optional<std::string> normalize_output_device(std::string_view saved) {
  auto name = config::trim_white_space(saved);
  if (name.empty() || name == "auto" || name == "default") return std::nullopt;
  return std::string(name);
}

std::expected<ServeOptions, std::string> resolve_serve_options(const ServeArgs& args,
                                                               const config::ServerPrefs& prefs) {
  // The source is picked before parsing, so a bad saved mode does no harm when the command line
  // gives one.
  auto mode = config::parse_connection_mode(args.mode ? *args.mode : prefs.mode);
  if (!mode) return std::unexpected(std::move(mode.error()));

  ServeOptions out;
  out.mode = *mode;
  if (args.bind) {
    out.bind_address = *args.bind;
  } else {
    auto saved = config::trim_white_space(prefs.bind_address);
    // Usb mode and auto_bind override even a usable saved address; leaving bind_address empty
    // hands the choice to the server.
    bool automatic = out.mode == config::ConnectionMode::Usb || prefs.auto_bind || saved.empty() ||
                     saved == "0.0.0.0";
    if (!automatic) out.bind_address = std::string(saved);
  }
  if (args.port) {
    out.port = *args.port;
  } else {
    out.port = out.mode == config::ConnectionMode::Web ? prefs.web_port : prefs.port;
  }
  // Only the saved name is normalized; a command-line "auto" stays a literal device name.
  out.output_device = args.device ? args.device : normalize_output_device(prefs.output_device);
  return out;
}

std::expected<ServeOptions, std::string> resolve_serve_options(const ServeArgs& args) {
  return resolve_serve_options(args, config::load_server_prefs());
}

}  // namespace sonvex_core::terminal
