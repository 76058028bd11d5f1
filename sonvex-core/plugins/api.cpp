/*
 * Carries out what a plugin asks of its host: logging, settings, messages, windows, files, HTTP,
 * clipboard, audio controls and timers. A HostApiImpl acts for the plugin in plugin_id_ and does
 * not keep the host alive: a method that needs the host locks host_ for the length of the call and
 * copes with its absence. Arguments are checked against the limits before they are passed on to
 * the manager, bus, phone link or services. HTTP requests and timers return an id at once and
 * finish later through the bus; both draw their ids from next_id_. The log counters and the timer
 * table each have a mutex of their own.
 */
#include "sonvex-core/plugins/api.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <system_error>
#include <thread>

#include "sonvex-audio/thread/named_thread.hpp"
#include "sonvex-core/config/ui_prefs.hpp"
#include "sonvex-core/plugins/http_request.hpp"
#include "sonvex-core/plugins/plugin_files.hpp"
#include "sonvex-core/plugins/sound_player.hpp"
#include "sonvex-core/plugins/timer.hpp"
#include "sonvex-log/log.hpp"
#include "sonvex-plugin/host_limits.hpp"
#include "sonvex-plugin/limit_checks.hpp"
#include "sonvex-plugin/manifest_rules.hpp"
#include "sonvex-plugin/plugin_paths.hpp"
#include "sonvex-plugin/plugin_records.hpp"
#include "sonvex-protocol/version.hpp"

namespace sonvex_core::plugins {

namespace {

using sonvex_plugin::BusMessage;
using sonvex_plugin::MessageTarget;

const std::shared_ptr<spdlog::logger>& plugin_logger() {
  // Looked up once, on first use; the initialisation of a local static is thread-safe.
  static auto l = sonvex_log::get("plugin");
  return l;
}

using sonvex_plugin::runtime_error;
namespace limits = sonvex_plugin::limits;

// Every text argument that has no limit of its own.
#define SONVEX_BOUNDED(text, what)                                                             \
  if (auto bounded = sonvex_plugin::check_length(text, limits::kMaxTextBytes, what); !bounded) \
    return std::unexpected(std::move(bounded.error()));

PluginError host_gone() { return runtime_error("plugin host is gone"); }

// errno of the stream operation that just failed, as the system's error.
std::error_code last_io_error() {
  // An error_code of 0 would read as success, so a failure that left errno at 0 is reported as
  // EIO.
  return std::error_code(errno != 0 ? errno : EIO, std::generic_category());
}

// A phone reached through adb or usbmux comes from a loopback address.
bool is_loopback(const session::PeerAddress& peer) {
  const auto b = peer.bytes();
  if (peer.family() == session::PeerAddress::Family::V4) return b[0] == 127;
  // The IPv6 loopback address ::1 is fifteen zero bytes followed by a 1.
  for (std::size_t i = 0; i < 15; ++i) {
    if (b[i] != 0) return false;
  }
  return b[15] == 1;
}

// "127.0.0.1:50123", "[fe80::1]:50123".
std::string peer_label(const session::PeerAddress& peer, std::uint16_t port) {
  char text[INET6_ADDRSTRLEN] = {};
  const bool v4 = peer.family() == session::PeerAddress::Family::V4;
  ::inet_ntop(v4 ? AF_INET : AF_INET6, peer.bytes().data(), text, sizeof text);
  // The brackets keep the port apart from the colons inside an IPv6 address.
  return v4 ? fmt::format("{}:{}", text, port) : fmt::format("[{}]:{}", text, port);
}

}  // namespace

std::string host_info_text() {
  // Doubled braces are fmt's way to write a single one. The version goes in without JSON escaping,
  // so it must contain no quote or backslash.
  return fmt::format(R"({{"apiVersion":2,"name":"sonvex","version":"{}"}})",
                     sonvex_protocol::program_version());
}

// Counts lines in windows of one second and returns whether this line may be written. The first
// call after a window has ended starts a new one and hands the old window's dropped count to
// report; otherwise report is left alone. Were the limit 100, then 130 lines within one window
// would give 100 written and 30 dropped, and the next line after it would get report = 30. The
// drops of a plugin that falls silent are thus reported only when it logs again.
bool HostApiImpl::admit_log_line(std::size_t& report) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(log_mutex_);
  if (now - log_second_ >= std::chrono::seconds(1)) {
    report = log_dropped_;
    // The window starts at this line rather than at a full second of the clock.
    log_second_ = now;
    log_lines_ = 0;
    log_dropped_ = 0;
  }
  if (log_lines_ >= limits::kMaxLogLinesPerSecond) {
    ++log_dropped_;
    return false;
  }
  ++log_lines_;
  return true;
}

void HostApiImpl::log(std::int32_t level, std::string_view message) {
  // Has to start at 0, since admit_log_line() sets it only when a window has ended.
  std::size_t dropped = 0;
  const bool admitted = admit_log_line(dropped);
  auto host = host_.lock();
  // Written before the current line, because the drops happened before it. The note goes straight
  // to both logs instead of through log(), so it does not use up the plugin's allowance.
  if (dropped > 0) {
    const auto note = fmt::format("{} log lines dropped (more than {} in a second)", dropped,
                                  limits::kMaxLogLinesPerSecond);
    if (host) host->logs().push(plugin_id_, PluginLogLevel::Warn, note);
    plugin_logger()->warn("[{}] {}", plugin_id_, note);
  }
  if (!admitted) return;
  // Too long a line is shortened, not refused. This comes after the admission check, so a dropped
  // line costs no copy.
  const std::string line = sonvex_plugin::cut_text(message, limits::kMaxLogLineBytes);
  if (host) host->logs().push(plugin_id_, plugin_log_level(level), line);
  // The process log gets each line at info level; the plugin's own level is kept only in the
  // host's log store.
  plugin_logger()->info("[{}] {}", plugin_id_, line);
}

// An empty result covers each way to fail: no host, no manager lock, no configuration, one that is
// not an object, or an unknown key. The caller cannot tell these apart.
std::optional<nlohmann::json> HostApiImpl::get_config(std::string_view key) {
  auto host = host_.lock();
  if (!host) return std::nullopt;
  // Filled inside the block below, so that the manager lock is released before the key is
  // searched.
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
  // Runs with the manager lock held, so the change cannot interleave with other users of that
  // lock. Unlike in get_config(), failures reach the caller.
  return (**manager)->set_config_value(plugin_id_, key, std::move(value));
}

HostApiImpl::Result<void> HostApiImpl::emit_event(std::string_view topic,
                                                  const nlohmann::json& payload) {
  auto host = host_.lock();
  if (!host) return std::unexpected(host_gone());
  if (auto ok = sonvex_plugin::check_length(topic, limits::kMaxKeyBytes, "event topic"); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  // Depth and size first: the writer recurses once per level.
  auto text = sonvex_plugin::checked_json_text(payload, "event payload");
  if (!text) return std::unexpected(std::move(text.error()));
  return host->bus()->emit_host_event(topic, Bytes(text->begin(), text->end()));
}

HostApiImpl::Result<void> HostApiImpl::send_message(const MessageTarget& target, Bytes payload) {
  auto host = host_.lock();
  if (!host) return std::unexpected(host_gone());
  // Checked before the target is looked at, so the limit holds for local, remote and broadcast
  // messages alike.
  if (payload.size() > limits::kMaxValueBytes) {
    return std::unexpected(sonvex_plugin::refusal_error(
        fmt::format("message payload is longer than {} bytes", limits::kMaxValueBytes)));
  }
  switch (target.kind) {
    case MessageTarget::Kind::Local:
      host->bus()->publish(
          BusMessage::make(plugin_id_, target.plugin_id, target.plugin_id, std::move(payload)));
      return {};
    case MessageTarget::Kind::Remote:
      // The link's own result is returned, so the plugin learns when the phone could not be
      // reached.
      return host->phone_link().send(
          BusMessage::make(plugin_id_, target.plugin_id, target.plugin_id, std::move(payload)));
    case MessageTarget::Kind::Broadcast: {
      // The payload is moved into one message, which then serves both the bus and the phone.
      const auto message = BusMessage::make(plugin_id_, "", "broadcast", std::move(payload));
      host->bus()->publish(message);
      // Local plugins have their message by now. A missing phone is no error for a broadcast, but
      // a failed send to a connected one is returned although the local part went out.
      if (host->phone_link().is_connected()) return host->phone_link().send(message);
      return {};
    }
  }
  // Each case above returns, so only a kind not listed there gets here.
  return {};
}

std::string HostApiImpl::plugin_dir() { return plugin_dir_.string(); }

HostApiImpl::Result<std::uint64_t> HostApiImpl::register_hotkey(std::string_view shortcut) {
  auto host = host_.lock();
  if (!host) return std::unexpected(host_gone());
  // The macro returns from the method with an error when the text is longer than kMaxTextBytes;
  // the lines after it run only with text inside the limit.
  SONVEX_BOUNDED(shortcut, "shortcut");
  return hotkeys::register_hotkey(host->hotkeys(), plugin_id_, shortcut);
}

// Opens a panel that the plugin's own manifest declares; another id is refused. The manifest is
// read and the title built under the manager lock, which is released before the window service is
// called.
HostApiImpl::Result<void> HostApiImpl::open_window(std::string_view panel_id) {
  auto host = host_.lock();
  if (!host) return std::unexpected(host_gone());
  SONVEX_BOUNDED(panel_id, "panel id");
  std::string title;
  {
    auto manager = host->manager().lock();
    if (!manager) return std::unexpected(host_lock_poisoned());
    auto entry = (**manager)->entry(plugin_id_);
    if (!entry) return std::unexpected(std::move(entry.error()));
    // Two different failures: above, the lookup itself went wrong; here it worked but found no
    // plugin with this id.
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
          // Should two panels share an id, the first one in the manifest is used.
          break;
        }
      }
    }
    if (panel == nullptr) {
      return std::unexpected(
          sonvex_plugin::refusal_error(fmt::format("unknown panel {}", panel_id)));
    }
    // The escape is a middle dot: plugin "Mixer" with panel "Levels" gets the title "Mixer ·
    // Levels".
    title = fmt::format("{} \u00b7 {}", manifest.name, panel->label);
  }
  if (auto opened = host->services()->open_window(plugin_id_, panel_id, title); !opened) {
    return std::unexpected(sonvex_plugin::runtime_error(opened.error()));
  }
  return {};
}

HostApiImpl::~HostApiImpl() {
  // A disabled or removed plugin's timers must not publish again.
  auto host = host_.lock();
  std::lock_guard lock(timers_mutex_);
  // The timer service is reached through the host, so once the host is gone only the table is left
  // to empty.
  if (host) {
    for (const auto& [id, key] : timers_) host->timers().cancel(key);
  }
  timers_.clear();
}

// Collects a snapshot from values that are read one after another without a common lock, so the
// fields may stem from slightly different moments. A handle that is not set leaves its fields at
// the defaults of AudioState.
sonvex_plugin::AudioState HostApiImpl::audio_state() {
  sonvex_plugin::AudioState state;
  auto host = host_.lock();
  if (!host) return state;
  const ServerHandles& server = host->server();
  if (server.lifecycle && server.lifecycle->running_now()) {
    // If try_with_lock() yields no result, the phone counts as absent in this snapshot. A held
    // reservation or a browser client can still make streaming true.
    const bool phone = server.active_client &&
                       server.active_client
                           ->try_with_lock([](const std::optional<session::ActiveClient>& c) {
                             return c.has_value();
                           })
                           .value_or(false);
    const bool reserved = server.reservation && !server.reservation->is_free();
    state.streaming =
        phone || reserved || (server.web_clients && server.web_clients->web_clients_now() > 0);
  }
  if (server.audio) {
    state.sample_rate = server.audio->sample_rate_hz.load();
    state.channels = server.audio->channel_count.load();
    state.input_level = server.audio->input_level.load();
    state.processed_level = server.audio->output_level.load();
    state.muted = server.audio->is_muted();
  }
  if (server.output) state.queued_ms = server.output->queued_ms();
  return state;
}

std::vector<sonvex_plugin::ConnectedDevice> HostApiImpl::connected_devices() {
  std::vector<sonvex_plugin::ConnectedDevice> devices;
  auto host = host_.lock();
  if (!host) return devices;
  const ServerHandles& server = host->server();
  if (host->phone_link().is_connected()) {
    // Must be a local copy: the pointers from std::get_if below point into it, while the
    // reservation itself may change meanwhile.
    const auto state =
        server.reservation ? server.reservation->state() : session::AudioReservation::State{};
    auto entry = [&](const session::PeerAddress& peer, std::uint16_t port) {
      devices.push_back({is_loopback(peer) ? "usb" : "wifi", peer_label(peer, port), true});
    };
    if (const auto* r = std::get_if<session::AudioReservation::Reserved>(&state)) {
      entry(r->peer, r->port);
    } else if (const auto* a = std::get_if<session::AudioReservation::Active>(&state)) {
      entry(a->peer, a->port);
    } else {
      // The link is up but the reservation names no peer, so a placeholder marked false stands in
      // for the address.
      devices.push_back({"wifi", "pending...", false});
    }
  }
  // Browsers are known here only by their number, hence the identical entries.
  const std::uint64_t browsers = server.web_clients ? server.web_clients->web_clients_now() : 0;
  for (std::uint64_t i = 0; i < browsers; ++i) devices.push_back({"web", "web client", true});
  return devices;
}

HostApiImpl::Result<void> HostApiImpl::play_sound(std::string_view path) {
  auto host = host_.lock();
  if (!host) return std::unexpected(host_gone());
  SONVEX_BOUNDED(path, "path");
  const std::filesystem::path given(path);
  // Unlike the file operations, a sound may lie anywhere the process can read.
  const std::filesystem::path file = given.is_absolute() ? given : plugin_dir_ / given;
  if (!host->server().output) return std::unexpected(runtime_error("no audio output"));
  // The output is dereferenced here, which is why its absence was answered above.
  return sound_player::play_wav(*host->server().output, file.string());
}

namespace {

// Closes on every path out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

PluginError too_large(std::string_view path) {
  return sonvex_plugin::refusal_error(fmt::format(
      "fs_read refused: file is larger than {} bytes: {}", limits::kMaxFileBytes, path));
}

}  // namespace

// Reads a whole file from the plugin's folder into memory, up to kMaxFileBytes. The size is
// checked twice, once from the file's metadata before reading and again as chunks arrive.
HostApiImpl::Result<HostApiImpl::Bytes> HostApiImpl::fs_read(std::string_view path) {
  SONVEX_BOUNDED(path, "path");
  auto file = sonvex_plugin::resolve_plugin_file(plugin_dir_, path);
  if (!file) return std::unexpected(refused("fs_read", std::move(file.error())));
  // The last link was resolved above; one put there since is not followed.
  Fd in{::open(file->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
  // The error is built before the destructor of in runs, so its close() cannot change errno first.
  if (in.fd < 0) return std::unexpected(PluginError::from_io(last_io_error()));
  struct stat st {};
  // Asks about the open descriptor rather than the path, so type and size belong to the very file
  // that is read below.
  if (::fstat(in.fd, &st) != 0) return std::unexpected(PluginError::from_io(last_io_error()));
  // Opening a directory read-only succeeds on Linux, so it has to be told apart here.
  if (S_ISDIR(st.st_mode)) {
    return std::unexpected(PluginError::from_io(std::make_error_code(std::errc::is_a_directory)));
  }
  // Saves reading a file that is already too large; one of exactly kMaxFileBytes passes.
  if (static_cast<std::uint64_t>(st.st_size) > limits::kMaxFileBytes) {
    return std::unexpected(too_large(path));
  }
  Bytes bytes;
  std::uint8_t chunk[65536];
  while (true) {
    const ssize_t n = ::read(in.fd, chunk, sizeof chunk);
    // A signal interrupted the read before any data came; nothing is lost by trying again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(PluginError::from_io(last_io_error()));
    if (n == 0) break;
    // A file that grows while it is read is still bounded.
    if (bytes.size() + static_cast<std::size_t>(n) > limits::kMaxFileBytes) {
      return std::unexpected(too_large(path));
    }
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  return bytes;
}

HostApiImpl::Result<void> HostApiImpl::fs_write(std::string_view path,
                                                std::span<const std::uint8_t> contents) {
  SONVEX_BOUNDED(path, "path");
  return write_plugin_file(plugin_dir_, host_files_, path, contents);
}

// Takes a slot, starts a detached thread for the request and returns its id without waiting for
// the answer. The id is drawn before the checks, so refused requests use up numbers: ids are
// unique, not consecutive.
HostApiImpl::Result<std::uint64_t> HostApiImpl::http_request(std::string_view method,
                                                             std::string_view url,
                                                             std::string_view headers_json,
                                                             Bytes body) {
  const std::uint64_t id = next_id_.fetch_add(1, std::memory_order_relaxed);
  auto host = host_.lock();
  if (!host) return std::unexpected(host_gone());
  // The limit is for the four parts together, so short headers leave more room for the body.
  if (method.size() + url.size() + headers_json.size() + body.size() >
      limits::kMaxHttpRequestBytes) {
    return std::unexpected(sonvex_plugin::refusal_error(
        fmt::format("HTTP request is larger than {} bytes", limits::kMaxHttpRequestBytes)));
  }
  // Adding first and judging the old value lets no two threads take the last slot together, as a
  // separate read and add could. Were the limit 4, the caller that gets 3 has the last slot, and
  // the one that gets 4 gives its count back.
  if (http_in_flight_->fetch_add(1) >= limits::kMaxHttpInFlight) {
    http_in_flight_->fetch_sub(1);
    return std::unexpected(runtime_error(
        fmt::format("too many HTTP requests in flight (limit {})", limits::kMaxHttpInFlight)));
  }
  // A copy, so the body limit set for this request leaves http_ unchanged.
  net::HttpClientOptions client = http_;
  client.max_body_bytes = limits::kMaxHttpBodyBytes;
  // The string views are valid only during this call, so the work gets its own copies. It is also
  // given the bus and the in-flight counter, and no reference to this object, which may be gone
  // before the request ends.
  PluginHttpWork work{plugin_id_,
                      id,
                      std::string(method),
                      std::string(url),
                      std::string(headers_json),
                      std::move(body),
                      host->bus(),
                      std::move(client),
                      http_in_flight_};
  // The lambda is mutable because run() takes the work by move.
  auto thread = sonvex_audio::thread::NamedThread::start(
      "sonvex-http", [work = std::move(work)]() mutable { PluginHttpWork::run(std::move(work)); });
  // Without its thread the reply would never come: the plugin is told now instead.
  if (!thread) {
    http_in_flight_->fetch_sub(1);
    return std::unexpected(runtime_error("failed to spawn thread"));
  }
  // Nobody joins the thread, so this call and the destructor do not wait for a slow server.
  thread->detach();
  return id;
}

HostApiImpl::Result<void> HostApiImpl::open_url(std::string_view url) {
  auto host = host_.lock();
  if (!host) return std::unexpected(host_gone());
  SONVEX_BOUNDED(url, "URL");
  if (auto opened = host->services()->open_url(url); !opened) {
    return std::unexpected(runtime_error(opened.error()));
  }
  return {};
}

HostApiImpl::Result<void> HostApiImpl::notify(std::string_view title, std::string_view body) {
  auto host = host_.lock();
  if (!host) return std::unexpected(host_gone());
  SONVEX_BOUNDED(title, "notification title");
  SONVEX_BOUNDED(body, "notification body");
  if (auto shown = host->services()->notify(title, body); !shown) {
    return std::unexpected(runtime_error(shown.error()));
  }
  return {};
}

// Uses clipboard_ directly and so does not need the host.
HostApiImpl::Result<std::string> HostApiImpl::clipboard_read() {
  auto text = clipboard_->read_text();
  if (!text) return std::unexpected(runtime_error(fmt::format("clipboard read: {}", text.error())));
  return std::move(*text);
}

HostApiImpl::Result<void> HostApiImpl::clipboard_write(std::string_view text) {
  SONVEX_BOUNDED(text, "clipboard text");
  auto written = clipboard_->write_text(text);
  if (!written) {
    return std::unexpected(runtime_error(fmt::format("clipboard write: {}", written.error())));
  }
  return {};
}

// Common entry of the mute, monitoring and DSP methods. It yields a pair: first holds the server's
// controls, second the operations to be applied to them. Both a missing host and controls that are
// not attached come back as errors, so callers may use the pair unchecked after testing the
// result.
HostApiImpl::Result<HostApiImpl::AttachedControls> HostApiImpl::attached_controls() const {
  auto host = host_.lock();
  if (!host) return std::unexpected(host_gone());
  auto attached = host->controls_with_operations();
  if (!attached) return std::unexpected(runtime_error("server controls are not attached"));
  return std::move(*attached);
}

HostApiImpl::Result<bool> HostApiImpl::get_muted() {
  auto c = attached_controls();
  if (!c) return std::unexpected(std::move(c.error()));
  return c->first.live_audio->is_muted();
}

HostApiImpl::Result<void> HostApiImpl::set_muted(bool muted) {
  auto c = attached_controls();
  if (!c) return std::unexpected(std::move(c.error()));
  // Changes go through the operations, not straight into the live audio state that get_muted()
  // reads.
  c->second.set_muted(c->first, muted);
  return {};
}

HostApiImpl::Result<bool> HostApiImpl::get_monitoring() {
  auto c = attached_controls();
  if (!c) return std::unexpected(std::move(c.error()));
  // Relaxed order is enough for a single flag that no other data is read along with.
  return c->first.monitoring->load(std::memory_order_relaxed);
}

HostApiImpl::Result<void> HostApiImpl::set_monitoring(bool enabled) {
  auto c = attached_controls();
  if (!c) return std::unexpected(std::move(c.error()));
  c->second.set_monitoring(c->first, enabled);
  return {};
}

HostApiImpl::Result<std::string> HostApiImpl::get_dsp_settings() {
  auto c = attached_controls();
  if (!c) return std::unexpected(std::move(c.error()));
  auto text = c->second.dsp_settings_json(c->first);
  if (!text) {
    return std::unexpected(runtime_error(fmt::format("dsp serialize error: {}", text.error())));
  }
  return std::move(*text);
}

HostApiImpl::Result<void> HostApiImpl::set_dsp_settings(std::string_view settings_json) {
  SONVEX_BOUNDED(settings_json, "settings");
  auto c = attached_controls();
  if (!c) return std::unexpected(std::move(c.error()));
  auto applied = c->second.apply_dsp_json(c->first, settings_json);
  // Settings that are turned down count as a refusal of the plugin's input, whereas missing
  // controls are a runtime error.
  if (!applied) return std::unexpected(sonvex_plugin::refusal_error(applied.error()));
  return {};
}

std::string HostApiImpl::locale() { return config::load_ui_prefs().language; }

HostApiImpl::Result<void> HostApiImpl::set_panel_icon(std::string_view panel_id,
                                                      std::string_view icon) {
  auto host = host_.lock();
  if (!host) return std::unexpected(host_gone());
  if (auto ok = sonvex_plugin::check_length(panel_id, limits::kMaxKeyBytes, "panel id"); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  SONVEX_BOUNDED(icon, "icon");
  // A false answer means that the host's table of icons is full.
  if (!host->set_panel_icon(plugin_id_, panel_id, icon)) {
    return std::unexpected(sonvex_plugin::refusal_error(
        fmt::format("too many panel icons (limit {})", limits::kMaxPanelIcons)));
  }
  return {};
}

HostApiImpl::Result<std::uint64_t> HostApiImpl::set_timeout(std::uint64_t delay_ms,
                                                            std::string_view text) {
  return start_timer(*this, delay_ms, text, false);
}

HostApiImpl::Result<std::uint64_t> HostApiImpl::set_interval(std::uint64_t period_ms,
                                                             std::string_view text) {
  return start_timer(*this, period_ms, text, true);
}

// Ends timeouts and intervals alike, since both are kept in timers_. An unknown id is no error, so
// clearing twice, or after the timeout has fired, succeeds.
HostApiImpl::Result<void> HostApiImpl::clear_timeout(std::uint64_t id) {
  auto host = host_.lock();
  std::lock_guard lock(timers_mutex_);
  if (auto it = timers_.find(id); it != timers_.end()) {
    // Has to come before the erase, which destroys the key.
    if (host) host->timers().cancel(it->second);
    timers_.erase(it);
  }
  return {};
}

// Counts table entries, including timeouts that have fired but were not cleared, so the result can
// exceed kMaxTimers.
std::size_t HostApiImpl::timer_count() const {
  std::lock_guard lock(timers_mutex_);
  return timers_.size();
}

// Shared by set_timeout() and set_interval(). The plugin knows a timer by id, the timer service by
// its own key, and timers_ maps the one to the other for clear_timeout() and the destructor.
std::expected<std::uint64_t, PluginError> start_timer(HostApiImpl& api, std::uint64_t interval_ms,
                                                      std::string_view text, bool repeat) {
  const std::uint64_t id = api.next_id_.fetch_add(1, std::memory_order_relaxed);
  auto host = api.host();
  if (!host) return std::unexpected(host_gone());
  SONVEX_BOUNDED(text, "timer payload");
  TimerService& service = host->timers();
  // Held until the entry is stored. Two calls thus cannot both pass the limit with one place left,
  // and a clear_timeout() from another thread waits until the table is up to date.
  std::lock_guard lock(api.timers_mutex_);
  // Fired timeouts keep their entry until cleared; past a few times the limit the
  // table lets go of them, so a plugin that never clears stays bounded too.
  if (api.timers_.size() >= 4 * limits::kMaxTimers) {
    // Only entries that are no longer pending go, so a running interval can still be cleared by
    // its id.
    std::erase_if(api.timers_, [&](const auto& e) { return !service.pending(e.second); });
  }
  // Fired timeouts are left out, so they do not count against the limit even while their entries
  // remain.
  const auto pending =
      std::ranges::count_if(api.timers_, [&](const auto& e) { return service.pending(e.second); });
  // The new timer would come on top: were the limit 64, then 63 pending timers let it start and 64
  // do not.
  if (static_cast<std::size_t>(pending) >= limits::kMaxTimers) {
    return std::unexpected(
        runtime_error(fmt::format("too many timers (limit {})", limits::kMaxTimers)));
  }
  // The topic tells a repeating tick from a single expiry, and the payload is built from the id,
  // so it can be matched to the value returned here.
  auto key =
      service.start({api.plugin_id(), std::string(repeat ? kIntervalTickTopic : kTimerExpiredTopic),
                     timer_payload(id, text, repeat), interval_ms, repeat, host->bus()});
  if (!key) {
    return std::unexpected(
        runtime_error(fmt::format("failed to spawn timer thread: {}", key.error())));
  }
  // Stored only after a successful start, so a failed one leaves no entry behind.
  api.timers_[id] = *key;
  return id;
}

}  // namespace sonvex_core::plugins
