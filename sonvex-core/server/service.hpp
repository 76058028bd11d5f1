#pragma once
// Starting and stopping a server session over the shared ServerState: the same
// sequence for every front end, answered with texts.
//
//   auto started = co_await ServerService::start(state, 8554, "wifi", std::nullopt, std::nullopt);
//   // "Server started on port 8554", or the reason it did not
//   auto stopped = co_await ServerService::stop(state);   // "Server stopped"
//
// A start runs the audio thread first (waiting up to 10 s for its "Audio output"
// ready answer), then the TCP and UDP servers (10 s for both answers together).
// Starts and stops hold the operation lock for their whole length, so they never
// overlap; each other slot of the state is locked alone for one update. A stop takes
// at most about 3 s for the network tasks and 3 s for the audio thread; an audio
// thread that misses its deadline stays behind as the pending clean-up, and starts are
// refused until it has ended. (These limits are ServiceDeadlines' defaults.)
//
// Thread: any runtime task; never from a plain thread (the locks are awaited).
// Log target: sonvex_core::server::service.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sonvex-audio/engine/device.hpp"
#include "sonvex-core/config/connection_mode.hpp"
#include "sonvex-core/runtime/cancellation_token.hpp"
#include "sonvex-core/runtime/task.hpp"
#include "sonvex-core/server/server_state.hpp"
#include "sonvex-core/transport/tcp.hpp"
#include "sonvex-core/voice/audio_pipeline.hpp"

namespace sonvex_core::server {

// The mDNS announcements of the audio and web services; a failed registration only warns.
class ServiceAnnouncer {
 public:
  virtual ~ServiceAnnouncer() = default;
  [[nodiscard]] virtual std::expected<std::shared_ptr<discovery::ServiceRegistration>, std::string>
  register_audio_service(std::string_view bind_address, std::uint16_t port) = 0;
  [[nodiscard]] virtual std::expected<std::shared_ptr<discovery::ServiceRegistration>, std::string>
  register_web_service(std::string_view bind_address, std::uint16_t port) = 0;
  virtual void unregister_service(std::shared_ptr<discovery::ServiceRegistration> registration) = 0;

 protected:
  ServiceAnnouncer() = default;
  ServiceAnnouncer(const ServiceAnnouncer&) = default;
  ServiceAnnouncer& operator=(const ServiceAnnouncer&) = default;
};

using AudioThreadSpawner = std::function<std::expected<voice::AudioThread, std::string>(
    voice::AudioThreadContext context)>;

// The limits a start and a stop wait under. The product keeps these defaults; tests
// that wait for a limit to pass shorten them.
struct ServiceDeadlines {
  // The audio thread's ready answer; then the TCP and UDP servers' answers together.
  std::chrono::milliseconds ready{10000};
  // The network tasks' end, then (again) the audio thread's.
  std::chrono::milliseconds stop_join{3000};
  // Each phone connection's set-up.
  transport::tcp::ConnectionDeadlines connection;
};

// What a front end (or a test) may choose about the services a start uses.
struct ServiceOptions {
  // Null: no announcer, so every Wi-Fi start warns that mDNS is unavailable.
  std::shared_ptr<ServiceAnnouncer> announcer;
  // Null: spawn_audio_thread.
  AudioThreadSpawner spawn_audio;
  // The speaker capture's sound system; null means the real one.
  std::shared_ptr<sonvex_audio::engine::DeviceBackend> loopback_backend;
  ServiceDeadlines deadlines;
};

// Answers are texts: the value on success, the error otherwise.
using ServiceAnswer = std::expected<std::string, std::string>;

struct ServerService {
  // Parses the mode, checks the ports, then starts the session (see the file
  // comment). A failure after the life cycle left Stopped goes through abort_start.
  [[nodiscard]] static boost::asio::awaitable<ServiceAnswer> start(
      std::shared_ptr<ServerState> state, std::uint16_t port, std::string mode,
      std::optional<std::string> bind_address, std::optional<std::string> output_device,
      ServiceOptions options = {});

  // Web mode's part of a start, once the audio thread is up: reads webAllowedOrigins,
  // launches the HTTPS service, announces it, starts the browser audio adapter and
  // sets Running. "Web server started on port {}", or "Failed to start web server:
  // {}" through abort_start (with the session's tasks).
  [[nodiscard]] static boost::asio::awaitable<ServiceAnswer> start_web(
      std::shared_ptr<ServerState> state, std::string bind_address, std::uint16_t port,
      session::AudioSender audio, runtime::CancellationToken session,
      std::vector<runtime::TaskHandle> session_tasks, ServiceOptions options);

  // Ends the session: "Server stopped", or "Server is not running" when none was
  // running, or the audio clean-up's error (the residual text among them).
  [[nodiscard]] static boost::asio::awaitable<ServiceAnswer> stop(
      std::shared_ptr<ServerState> state, ServiceOptions options = {});

  // The clean-up of a start that failed halfway: logs "[Server] start failed: {}",
  // cancels the session, disconnects the phone, joins the given tasks, clears the
  // session slots and awaits the audio thread. The error given, or "{}; {}" with the
  // clean-up's error after it.
  [[nodiscard]] static boost::asio::awaitable<std::string> abort_start(
      std::shared_ptr<ServerState> state, std::string error, runtime::CancellationToken session,
      std::vector<runtime::TaskHandle> tasks, ServiceOptions options = {});

  // Waits for the tasks, the last started first, under one deadline for all; the first
  // time it passes, warns "[Server] network task did not stop in time, aborting the
  // rest", aborts the rest and waits for them without a limit.
  [[nodiscard]] static boost::asio::awaitable<void> join_network_tasks(
      std::vector<runtime::TaskHandle> tasks, std::chrono::steady_clock::duration limit);
};

// The UDP port (none in web mode), or why the port is refused.
[[nodiscard]] std::expected<std::optional<std::uint16_t>, std::string> validate_ports(
    std::uint16_t port, config::ConnectionMode mode);

// USB mode binds "127.0.0.1" whatever was given; otherwise the given address or
// "0.0.0.0".
[[nodiscard]] std::string bind_address_for_mode(config::ConnectionMode mode,
                                                const std::optional<std::string>& bind_address);

}  // namespace sonvex_core::server
