/*
 * Runs the host commands of one plugin-host process against a single server state.
 * HostCommands::run gets the plugin host from host(), hands the words to run_command, and then
 * waits for the plugins' handlers before it returns the outcome. The first call to host() builds
 * the state and starts the plugin host; later calls reuse it, so commands run one after another
 * see each other's effects. The destructor waits for the handlers once more before it shuts the
 * output down.
 */
#include "host_commands.hpp"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <thread>

#include "sonvex-audio/json_instances.hpp"
#include "sonvex-core/plugins/plugin_info.hpp"
#include "sonvex-core/server/server_state.hpp"
#include "sonvex-core/terminal/terminal_services.hpp"

namespace {

using Args = std::vector<std::string>;
using Outcome = std::expected<void, std::string>;

// Ample for a handler on a loaded machine; one that hangs is only reported.
constexpr std::chrono::seconds kHandlerDeadline{20};

// The server's events are of no interest here, but for download progress.
class SilentEventSink final : public sonvex_core::session::ServerEventSink {
 public:
  void device_connected(const sonvex_core::session::DeviceInfo&) override {}
  void device_disconnected() override {}
  void audio_metrics(const sonvex_core::session::AudioMetrics&) override {}
  void udp_audio_warning() override {}
  void mute_state_changed(bool) override {}
  void audio_level(std::uint32_t) override {}
  void audio_spectrum(std::vector<float>, std::vector<float>) override {}
  void server_stopped() override {}
  void web_client_count(std::size_t) override {}
  void virtual_audio_install_progress(std::string) override {}
  void aec_status_changed(sonvex_core::session::AecStatus) override {}
  void monitoring_enabled_changed(bool) override {}
  // Market downloads report here, for install-url.
  void plugin_download_progress(const sonvex_core::session::PluginDownloadProgress& p) override {
    // Flushed line by line: standard output is buffered in blocks when it goes to a pipe, and a
    // reader there would otherwise see the progress only after the download.
    fmt::print("progress {} {} {} {}\n", p.id, p.downloaded, p.total, p.done);
    std::fflush(stdout);
  }
};

constexpr const char* kUsage =
    "usage: plugin-host list | enable ID | disable ID | uninstall ID | config ID | set-config ID "
    "KEY JSON | panel ID PANEL | trigger ID ACTION [PAYLOAD] | wait MS";

Outcome text_outcome(const std::expected<void, std::string>& done) {
  if (!done) return std::unexpected(done.error());
  return {};
}

}  // namespace

// Defined here so that the header needs no server types. The constructor and destructor are in
// this file for the same reason: unique_ptr needs the complete State to delete it.
struct HostCommands::State {
  std::shared_ptr<sonvex_core::server::ServerState> server;
};

HostCommands::HostCommands() = default;

HostCommands::~HostCommands() {
  // Without a host or installation command that asked for the plugin host there is no server, so
  // nothing has to be stopped.
  if (!state_) return;
  // What the installation commands queued for the handlers, too.
  (void)state_->server->plugins().drain_handlers(kHandlerDeadline);
  state_->server->shutdown_output();
}

// Looks at the name alone. The number of words is checked in run_command, so "enable" without an
// ID is still a host command and ends in the usage error. A new command needs its name both here
// and there.
bool HostCommands::is_host_command(const Args& args) {
  static const char* const kNames[] = {"list",       "enable", "disable", "uninstall", "config",
                                       "set-config", "panel",  "trigger", "wait"};
  if (args.empty()) return false;
  for (const char* name : kNames) {
    if (args[0] == name) return true;
  }
  return false;
}

// Installation commands call this too, so they share the server and its plugins with the host
// commands.
sonvex_core::plugins::PluginHost& HostCommands::host() {
  if (!state_) {
    state_ = std::make_unique<State>();
    state_->server = sonvex_core::server::ServerState::create(
        std::make_shared<SilentEventSink>(),
        std::make_shared<sonvex_core::terminal::TerminalFrontendServices>(), std::nullopt);
    state_->server->plugins().start();
  }
  return state_->server->plugins();
}

namespace {

// Picks a command by name and word count together; a known name with the wrong number of words
// falls through to the usage error at the end. args must not be empty, since at(0) throws.
Outcome run_command(sonvex_core::plugins::PluginHost& host, const Args& args) {
  const auto& name = args.at(0);
  if (name == "list" && args.size() == 1) {
    auto infos = host.list();
    if (!infos) return std::unexpected(infos.error());
    fmt::print("{}\n", sonvex_core::plugins::to_json(*infos));
    return {};
  }
  if ((name == "enable" || name == "disable") && args.size() == 2) {
    if (auto done = host.set_enabled(args[1], name == "enable"); !done) return text_outcome(done);
    // The appended "d" makes "enabled" of "enable" and "disabled" of "disable".
    fmt::print("{} {}d\n", args[1], name);
    return {};
  }
  if (name == "uninstall" && args.size() == 2) {
    if (auto done = host.uninstall(args[1]); !done) return text_outcome(done);
    fmt::print("{} uninstalled\n", args[1]);
    return {};
  }
  if (name == "config" && args.size() == 2) {
    auto config = host.config(args[1]);
    if (!config) return std::unexpected(config.error());
    fmt::print("{}\n", config->dump());
    return {};
  }
  if (name == "set-config" && args.size() == 4) {
    // The false turns exceptions off, so bad text gives a discarded value to test for. A string
    // has to be given with its JSON quotes; a bare 5 is a number.
    auto value = nlohmann::json::parse(args[3], nullptr, false);
    if (value.is_discarded()) return std::unexpected(fmt::format("invalid JSON: {}", args[3]));
    return text_outcome(host.set_config(args[1], args[2], std::move(value)));
  }
  if (name == "panel" && args.size() == 3) {
    auto html = host.panel_html(args[1], args[2]);
    if (!html) return std::unexpected(html.error());
    fmt::print("{}\n", *html);
    return {};
  }
  if (name == "trigger" && (args.size() == 3 || args.size() == 4)) {
    // The call's outcome is not looked at here, so the command itself reports success.
    host.trigger_ui_action(args[1], args[2], args.size() == 4 ? args[3] : "");
    return {};
  }
  if (name == "wait" && args.size() == 2) {
    std::uint64_t ms = 0;
    const auto* end = args[1].data() + args[1].size();
    // The whole word has to be a number: "250" waits 250 ms, while "250ms" stops at the "m" before
    // the end and is refused, as are a minus sign and a value beyond 64 bits.
    if (auto [at, ec] = std::from_chars(args[1].data(), end, ms); ec != std::errc() || at != end) {
      return std::unexpected(fmt::format("invalid milliseconds: {}", args[1]));
    }
    // Time for timers, replies and hotkeys to arrive.
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return {};
  }
  return std::unexpected(kUsage);
}

}  // namespace

Outcome HostCommands::run(const Args& args) {
  auto& host = this->host();
  // The outcome is kept until the handlers are done. They are waited for after a failed command as
  // well, and a missed deadline prints a warning without changing the outcome.
  auto done = run_command(host, args);
  // Handlers run on the plugins' own threads: the next command, and the end of
  // the program, come after what this one queued for them.
  if (!host.drain_handlers(kHandlerDeadline)) {
    fmt::print(stderr, "warning: plugin handlers still busy after {} s\n",
               kHandlerDeadline.count());
  }
  return done;
}
