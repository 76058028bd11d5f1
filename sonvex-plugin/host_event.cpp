/*
 * Gives a HostEvent its name, its JSON text and its log text, each by visiting the variant with
 * one lambda per event type. serialize takes the "type" value from name, so the two cannot drift
 * apart. A new event type without a lambda in each of the three visits does not compile.
 */
#include "sonvex-plugin/host_event.hpp"

#include <fmt/format.h>

#include "sonvex-plugin/json_text.hpp"

namespace sonvex_plugin {
namespace {

// Inherits from every lambda and brings their call operators into one overload set, from which
// std::visit picks by the event's type.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
// Spelled out for compilers without deduction for aggregates (clang before 17).
template <class... F>
Overload(F...) -> Overload<F...>;

// Starts with a comma, so another member must already be in the object. The key is written without
// escaping and has to be a plain literal: "muted" and true give ,"muted":true.
void append_bool(std::string& out, std::string_view key, bool value) {
  out += ",\"";
  out += key;
  out += "\":";
  out += value ? "true" : "false";
}

}  // namespace

// The views point at string literals, so they stay valid after the event is gone.
std::string_view name(const HostEvent& event) {
  return std::visit(Overload{
                        [](const events::DeviceConnected&) { return "device_connected"; },
                        [](const events::DeviceDisconnected&) { return "device_disconnected"; },
                        [](const events::MuteChanged&) { return "mute_changed"; },
                        [](const events::MonitoringChanged&) { return "monitoring_changed"; },
                        [](const events::DspSettingsChanged&) { return "dsp_settings_changed"; },
                        [](const events::StateChanged&) { return "state_changed"; },
                    },
                    event);
}

// Appends without clearing out. For MuteChanged with true it writes {"type":"mute_changed", then
// ,"muted":true and the closing brace.
void serialize(const HostEvent& event, std::string& out) {
  out += "{\"type\":";
  json::append_string(out, name(event));
  std::visit(
      Overload{
          [&](const events::DeviceConnected& e) {
            out += ",\"mode\":";
            // mode and label are free text, so they go through append_string, which adds the
            // quotes and escapes what JSON requires.
            json::append_string(out, e.mode);
            out += ",\"label\":";
            json::append_string(out, e.label);
          },
          [](const events::DeviceDisconnected&) {},
          [&](const events::MuteChanged& e) { append_bool(out, "muted", e.muted); },
          [&](const events::MonitoringChanged& e) { append_bool(out, "enabled", e.enabled); },
          [](const events::DspSettingsChanged&) {},
          [&](const events::StateChanged& e) { append_bool(out, "enabled", e.enabled); },
      },
      event);
  out += '}';
}

// std::visit needs one return type from all lambdas, hence the std::string around the fixed names.
std::string describe(const HostEvent& event) {
  return std::visit(
      Overload{
          [](const events::DeviceConnected& e) {
            // Doubled braces print as single ones, and {:?} prints a string quoted and escaped.
            return fmt::format("DeviceConnected {{ mode: {:?}, label: {:?} }}", e.mode, e.label);
          },
          [](const events::DeviceDisconnected&) { return std::string("DeviceDisconnected"); },
          [](const events::MuteChanged& e) {
            return fmt::format("MuteChanged {{ muted: {} }}", e.muted);
          },
          [](const events::MonitoringChanged& e) {
            return fmt::format("MonitoringChanged {{ enabled: {} }}", e.enabled);
          },
          [](const events::DspSettingsChanged&) { return std::string("DspSettingsChanged"); },
          [](const events::StateChanged& e) {
            return fmt::format("StateChanged {{ enabled: {} }}", e.enabled);
          },
      },
      event);
}

}  // namespace sonvex_plugin
