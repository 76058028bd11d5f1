/*
 * Loads one plugin against a recording fake host and takes it through init, the given operations,
 * deinit and release, printing each step. run_plugin reads all arguments first, then hands each OP
 * to run_op, which turns its text into a process, event or message call. Calls the plugin makes to
 * the host are printed by print_call as they happen, so they come before the result line of the
 * operation that caused them. For WebAssembly plugins, process calls are also checked for writes
 * behind the block, and fuel is printed after init and each operation.
 */
#include "run_plugin.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "sonvex-plugin/host_api_fake.hpp"
#include "sonvex-plugin/manifest_rules.hpp"
#include "sonvex-plugin/plugin_loader.hpp"
#include "sonvex-plugin/wasm/wasm_plugin.hpp"

namespace {

using sonvex_plugin::HostEvent;
namespace events = sonvex_plugin::events;

// Text that is no number leaves value at 4, and a number outside 0 to 4 is mapped to 4, so both
// give "TRACE" and the index stays inside the table.
std::string_view level_name(std::string_view level) {
  constexpr std::string_view names[] = {"ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
  std::int64_t value = 4;
  std::from_chars(level.data(), level.data() + level.size(), value);
  return names[value >= 0 && value <= 4 ? value : 4];
}

// "log 2 text" → "log INFO text"; everything else → "host {call}".
void print_call(const std::string& call) {
  if (call.starts_with("log ")) {
    // The search starts at 4, just after "log ". In "log 2 text" it finds the space at 5, so the
    // level is the one character "2" and the message starts at 6. Without a second space the rest
    // is the level and the message is empty.
    const auto space = call.find(' ', 4);
    const std::string_view level = std::string_view(call).substr(4, space - 4);
    const std::string_view message =
        space == std::string::npos ? std::string_view() : std::string_view(call).substr(space + 1);
    fmt::print("log {} {}\n", level_name(level), message);
  } else {
    fmt::print("host {}\n", call);
  }
  // Flushed at once, so the calls made so far are visible even if the plugin then crashes or
  // hangs.
  std::fflush(stdout);
}

// The events carry fixed sample values, since an OP gives only the type. An unknown type gives
// nullopt, which run_op reports as an error line.
std::optional<HostEvent> event_named(std::string_view type) {
  if (type == "device_connected") return events::DeviceConnected{"wifi", "plugin-host"};
  if (type == "device_disconnected") return events::DeviceDisconnected{};
  if (type == "mute_changed") return events::MuteChanged{true};
  if (type == "monitoring_changed") return events::MonitoringChanged{true};
  if (type == "dsp_settings_changed") return events::DspSettingsChanged{};
  if (type == "state_changed") return events::StateChanged{true};
  return std::nullopt;
}

// Accepts only a whole word that is a number of 32 bits: "480" gives 480, while empty text, "-1",
// "48k" and 4294967296 give nullopt.
std::optional<std::uint32_t> number(std::string_view text) {
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The guest memory right after the frame buffer of a WebAssembly plugin, which a
// process call has no business writing: up to 64 KiB of it, with its address.
struct Guard {
  // Offset into the guest memory of the first byte behind the block.
  std::size_t from = 0;
  // A copy, not a view, because it has to show the state before the call.
  std::vector<std::uint8_t> bytes;
};
// Call it right before process, with need as the block's size in bytes. nullopt means that there
// is nothing to compare: a plugin that is not WebAssembly, no buffer large enough yet, or a block
// that ends at the end of the memory.
std::optional<Guard> guard_after_block(const sonvex_plugin::wasm::WasmPlugin* wasm,
                                       std::size_t need) {
  if (wasm == nullptr) return std::nullopt;
  const auto buffer = wasm->frame_buffer();
  if (!buffer || buffer->first < 0 || static_cast<std::size_t>(buffer->second) < need) {
    return std::nullopt;  // taken during this call: its allocator may write there
  }
  const auto memory = wasm->guest_memory();
  const std::size_t from = static_cast<std::size_t>(buffer->first) + need;
  if (from >= memory.size()) return std::nullopt;
  // Cut off at the end of the memory. With a buffer at 4096 and a need of 1920 bytes, the guard
  // runs from 6016 to 71552, or to the memory's end if that comes first.
  const std::size_t to = std::min(memory.size(), from + std::size_t{65536});
  return Guard{from, std::vector<std::uint8_t>(memory.begin() + static_cast<std::ptrdiff_t>(from),
                                               memory.begin() + static_cast<std::ptrdiff_t>(to))};
}

// "" when the guarded bytes are as they were.
std::string guard_breach(const sonvex_plugin::wasm::WasmPlugin* wasm, const Guard& guard) {
  // Asked for again instead of kept from before the call, because a WebAssembly memory can grow
  // during it.
  const auto memory = wasm->guest_memory();
  std::size_t changed = 0;
  std::optional<std::size_t> first;
  for (std::size_t i = 0; i < guard.bytes.size() && guard.from + i < memory.size(); ++i) {
    if (memory[guard.from + i] != guard.bytes[i]) {
      ++changed;
      // Counted from the end of the block, so 0 is the byte directly behind it.
      if (!first) first = i;
    }
  }
  if (changed == 0) return {};
  return fmt::format("wrote past the block: {} bytes changed, the first {} bytes after its end",
                     changed, *first);
}

// One OP; its result line. `breach` is set when a process call wrote past its block.
std::string run_op(sonvex_plugin::PluginInstance& plugin, const std::string& op, bool* breach) {
  // Only the first colon ends the kind; each kind splits the rest itself. Without a colon the
  // whole text is the kind and the rest is empty.
  const auto colon = op.find(':');
  const std::string_view kind = std::string_view(op).substr(0, colon);
  const std::string_view rest =
      colon == std::string::npos ? std::string_view() : std::string_view(op).substr(colon + 1);
  if (kind == "process") {
    // "process:480:2" makes a block of 480 floats in all and passes 2 as the channel count;
    // "process:480" means 1 channel.
    const auto second = rest.find(':');
    const auto samples = number(rest.substr(0, second));
    const auto channels = second == std::string_view::npos ? std::optional<std::uint32_t>(1)
                                                           : number(rest.substr(second + 1));
    if (!samples || !channels) return fmt::format("{}: error: bad block size", op);
    std::vector<float> block(*samples);
    // A ramp of 0, 0.001, 0.002 and so on, so the first three values printed after the call show
    // what the plugin did to them.
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = 0.001f * static_cast<float>(i);
    sonvex_plugin::ProcessFrame frame{std::nullopt, block, *channels, 0.0, 48000};
    // Null for a plugin that is not WebAssembly; the guard is then empty and the check below is
    // skipped.
    const auto* wasm = dynamic_cast<const sonvex_plugin::wasm::WasmPlugin*>(&plugin);
    const auto guard = guard_after_block(wasm, block.size() * sizeof(float));
    auto bypass = plugin.process(frame);
    std::string line = bypass ? fmt::format("{}: ok bypass={}", op, *bypass)
                              : fmt::format("{}: error: {}", op, bypass.error().display());
    if (bypass) {
      for (std::size_t i = 0; i < std::min<std::size_t>(3, block.size()); ++i) {
        line += fmt::format(" {}", block[i]);
      }
    }
    // Checked after a failed call too, since the plugin may have written before it failed.
    if (guard) {
      if (auto breached = guard_breach(wasm, *guard); !breached.empty()) {
        line += "\n  " + breached;
        *breach = true;
      }
    }
    return line;
  }
  if (kind == "event") {
    const auto event = event_named(rest);
    if (!event) return fmt::format("{}: error: unknown event type", op);
    auto done = plugin.handle_event(*event);
    return done ? fmt::format("{}: ok", op)
                : fmt::format("{}: error: {}", op, done.error().display());
  }
  if (kind == "message") {
    // Splits at the next colon only, so the payload may hold more: "message:chat:a:b" has the
    // topic "chat" and the payload "a:b".
    const auto second = rest.find(':');
    const std::string_view topic = rest.substr(0, second);
    const std::string_view payload =
        second == std::string_view::npos ? std::string_view() : rest.substr(second + 1);
    auto done = plugin.handle_message(
        "host", topic,
        std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
    return done ? fmt::format("{}: ok", op)
                : fmt::format("{}: error: {}", op, done.error().display());
  }
  return fmt::format("{}: error: unknown operation", op);
}

}  // namespace

// args[0] is the command word and args[1] the folder. The status is 1 for bad arguments, a failed
// load, a failed init or a write behind the block; an operation that only reports an error leaves
// it at 0.
int run_plugin(const std::vector<std::string>& args) {
  if (args.size() < 2) {
    fmt::print(stderr, "usage: plugin-host run DIR [--config KEY=JSON]... [OP]...\n");
    return 1;
  }
  auto host = std::make_shared<sonvex_plugin::testing::RecordingHostApi>();
  std::vector<std::string> ops;
  for (std::size_t i = 2; i < args.size(); ++i) {
    // A "--config" with nothing after it is taken as an OP and ends as an unknown operation.
    if (args[i] == "--config" && i + 1 < args.size()) {
      const std::string& pair = args[++i];
      // Split at the first "=", so the JSON may contain more of them. A key given twice keeps its
      // last value.
      const auto eq = pair.find('=');
      auto value =
          nlohmann::json::parse(eq == std::string::npos ? "" : pair.substr(eq + 1), nullptr, false);
      if (value.is_discarded()) {
        fmt::print(stderr, "error: --config {}: not KEY=JSON\n", pair);
        return 1;
      }
      host->config[pair.substr(0, eq)] = std::move(value);
    } else {
      ops.push_back(args[i]);
    }
  }
  // Set before the plugin is loaded, so host calls made during loading would be printed as well.
  host->on_call = print_call;

  auto manifest = sonvex_plugin::manifest::load_from_dir(args[1]);
  if (!manifest) {
    fmt::print("error: {}\n", manifest.error().display());
    return 1;
  }
  auto loaded = sonvex_plugin::load_plugin_instance(std::move(*manifest), args[1], host);
  if (!loaded) {
    fmt::print("error: {}\n", loaded.error().display());
    return 1;
  }
  // This reference and the wasm pointer below point into the instance and must not be used after
  // the reset near the end.
  auto& plugin = *loaded->instance;
  // What each call of a WebAssembly plugin used of its budget, on a line of its own.
  const auto* wasm = dynamic_cast<const sonvex_plugin::wasm::WasmPlugin*>(&plugin);
  auto print_fuel = [wasm] {
    if (wasm) fmt::print("  fuel {} of {}\n", wasm->fuel_used(), sonvex_plugin::wasm::kFuelPerCall);
  };
  int status = 0;
  // After a failed init neither the operations nor deinit are run, but the plugin is still
  // released.
  if (auto init = plugin.init(*host); !init) {
    fmt::print("init: error: {}\n", init.error().display());
    print_fuel();
    status = 1;
  } else {
    fmt::print("init: ok\n");
    print_fuel();
    for (const auto& op : ops) {
      bool breach = false;
      fmt::print("{}\n", run_op(plugin, op, &breach));
      print_fuel();
      if (breach) status = 1;
    }
    plugin.deinit();
    fmt::print("deinit: ok\n");
  }
  std::fflush(stdout);
  // Released here by hand, not at the end of the scope, so that "released" is printed only after
  // the plugin's destructor has finished.
  loaded->instance.reset();
  fmt::print("released\n");
  return status;
}
