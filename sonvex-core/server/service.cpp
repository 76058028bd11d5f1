#include "sonvex-core/server/service.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <thread>
#include <utility>

#include "sonvex-core/platform/usbmux/bridge.hpp"
#include "sonvex-core/runtime/oneshot.hpp"
#include "sonvex-core/runtime/quiet_coroutine_frame_warning.hpp"
#include "sonvex-core/runtime/race.hpp"
#include "sonvex-core/runtime/runtime.hpp"
#include "sonvex-core/runtime/thread_exit.hpp"
#include "sonvex-core/runtime/timeout.hpp"
#include "sonvex-core/server/lifecycle.hpp"
#include "sonvex-core/settings/live_settings.hpp"
#include "sonvex-core/transport/tcp.hpp"
#include "sonvex-core/transport/udp.hpp"
#include "sonvex-core/transport/web.hpp"
#include "sonvex-log/log.hpp"

namespace sonvex_core::server {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

const auto& log() {
  static const auto logger = sonvex_log::get("sonvex_core::server::service");
  return logger;
}

// Without the audio events' bell, how often the audio thread's latest level, bars and
// echo status are looked at; well under the level's own period (six 10 ms blocks), so
// each value is seen once. After a second with nothing to deliver (no phone, or one
// that sends nothing) the look is slower, so an idle server sleeps; the first value of
// a new stream then waits for it.
constexpr auto kAudioEventPoll = std::chrono::milliseconds(20);
constexpr auto kAudioEventIdlePoll = std::chrono::milliseconds(500);
constexpr int kEmptyPollsBeforeIdle = 50;

using Ready = std::expected<void, std::string>;

// The answer of a ready signal as the start reports it.
std::expected<void, std::string> readiness(
    std::string_view name, const std::expected<std::optional<Ready>, runtime::TimedOut>& got) {
  if (!got) return std::unexpected(fmt::format("{} startup timed out", name));
  if (!*got) return std::unexpected(fmt::format("{} exited during startup", name));
  if (!**got) return std::unexpected((*got)->error());
  return {};
}

asio::any_io_executor runtime_executor(const asio::any_io_executor& fallback) {
  if (auto* rt = runtime::Runtime::current()) return rt->executor();
  return fallback;
}

// Network servers report their end through the task; the start and stop look only at
// whether they ended.
template <class Server>
asio::awaitable<void> network_task(Server server) {
  (void)co_await std::move(server);
}

// Passes the audio thread's latest values on to the front end at the front end's pace:
// a sink call that takes long only lets the values published meanwhile go unseen; the
// audio thread never waits for it.
asio::awaitable<void> poll_audio_events(std::shared_ptr<voice::AudioEvents> events,
                                        std::shared_ptr<session::ServerEventSink> sink,
                                        runtime::CancellationToken session) {
  int empty = 0;
  while (!session.is_cancelled()) {
    const bool idle = empty >= kEmptyPollsBeforeIdle;
    (void)co_await runtime::cancelled_within(session, idle ? kAudioEventIdlePoll : kAudioEventPoll);
    empty = events->deliver(*sink) ? 0 : std::min(empty + 1, kEmptyPollsBeforeIdle);
  }
}

// The events thread's descriptors, closed once both the thread and its task are done
// with them: a thread stuck in the sink for good is detached and keeps them.
struct EventBells {
  EventBells() = default;
  EventBells(const EventBells&) = delete;
  EventBells& operator=(const EventBells&) = delete;
  ~EventBells() {
    if (bell >= 0) ::close(bell);
    if (stop >= 0) ::close(stop);
  }

  void ring_stop() noexcept {
    stopping.store(true, std::memory_order_release);
    if (stop >= 0) (void)::eventfd_write(stop, 1);
  }

  int bell = -1;  // a copy of the audio events' bell; -1 without one
  int stop = -1;  // rung when the session ends; -1 without one
  std::atomic<bool> stopping{false};
};

// The events thread: sleeps until the audio thread rings its bell (a level every 60 ms
// while a phone streams, nothing while none does) or the session ends. Without a bell
// it looks at a period of its own; without a stop descriptor it looks at the flag at
// least every poll period.
void run_event_delivery(const std::shared_ptr<voice::AudioEvents>& events,
                        const std::shared_ptr<session::ServerEventSink>& sink,
                        const runtime::CancellationToken& session, const EventBells& bells) {
  int empty = 0;
  const auto ended = [&] {
    return session.is_cancelled() || bells.stopping.load(std::memory_order_acquire);
  };
  while (!ended()) {
    std::array<pollfd, 2> fds{{{bells.bell, POLLIN, 0}, {bells.stop, POLLIN, 0}}};
    int timeout = -1;
    if (bells.bell < 0) {
      timeout = static_cast<int>(
          (empty >= kEmptyPollsBeforeIdle ? kAudioEventIdlePoll : kAudioEventPoll).count());
    } else if (bells.stop < 0) {
      timeout = static_cast<int>(kAudioEventPoll.count());
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
      // Only a lack of kernel memory gets here; wait a period rather than spin.
      std::this_thread::sleep_for(kAudioEventPoll);
    }
    if (ended()) break;
    if ((fds[0].revents & POLLIN) != 0) events->answer();
    empty = events->deliver(*sink) ? 0 : std::min(empty + 1, kEmptyPollsBeforeIdle);
  }
}

// Starts the events thread for the session and ends it with the session. A front end
// stuck in a level call holds only that thread, never a runtime worker; when the task
// is aborted after the stop's deadline, the thread is detached.
asio::awaitable<void> deliver_audio_events(std::shared_ptr<voice::AudioEvents> events,
                                           std::shared_ptr<session::ServerEventSink> sink,
                                           runtime::CancellationToken session) {
  auto bells = std::make_shared<EventBells>();
  // The copy is close-on-exec like the original, so no child inherits it.
  if (events->bell_fd() >= 0) bells->bell = ::fcntl(events->bell_fd(), F_DUPFD_CLOEXEC, 0);
  bells->stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  auto thread = runtime::NamedThread::start("sonvex-events", [events, sink, session, bells] {
    run_event_delivery(events, sink, session, *bells);
  });
  if (!thread) {
    log()->warn("[Server] no events thread ({}); the worker delivers the audio events",
                thread.error());
    co_await poll_audio_events(std::move(events), std::move(sink), std::move(session));
    co_return;
  }
  struct StopOnExit {
    EventBells& bells;
    ~StopOnExit() { bells.ring_stop(); }
  } stop_on_exit{*bells};
  co_await session.cancelled();
  bells->ring_stop();
  (void)co_await runtime::wait_exit(*thread);
}

void unregister(ServiceOptions& options, RegistrationSlot& slot) {
  auto registration = slot.with_lock(
      [](std::shared_ptr<discovery::ServiceRegistration>& r) { return std::exchange(r, nullptr); });
  if (registration && options.announcer)
    options.announcer->unregister_service(std::move(registration));
}

}  // namespace

std::expected<std::optional<std::uint16_t>, std::string> validate_ports(
    std::uint16_t port, config::ConnectionMode mode) {
  if (mode == config::ConnectionMode::Web) {
    if (port == 0) return std::unexpected("Web server port must be between 1 and 65535");
    return std::optional<std::uint16_t>{};
  }
  if (port == 0) return std::unexpected("Audio server port must be between 1 and 65534");
  if (port == 65535) {
    return std::unexpected(
        "Audio server port must be between 1 and 65534 so the following UDP port is valid");
  }
  return std::optional<std::uint16_t>(static_cast<std::uint16_t>(port + 1));
}

std::string bind_address_for_mode(config::ConnectionMode mode,
                                  const std::optional<std::string>& bind_address) {
  if (mode == config::ConnectionMode::Usb) return "127.0.0.1";
  return bind_address.value_or("0.0.0.0");
}

namespace {

// The start's claim on the life cycle: collects a finished clean-up of an earlier stop
// and moves Stopped to Starting, or answers why not.
asio::awaitable<std::expected<void, std::string>> claim_lifecycle(
    std::shared_ptr<ServerState> state) {
  auto held = co_await state->lifecycle().mutex.lock();
  auto& lifecycle = state->lifecycle().value;
  if (auto* cleanup = std::get_if<AudioCleanup>(&lifecycle.audio)) {
    if (!cleanup->is_finished()) {
      co_return std::unexpected(
          std::string("Server is still stopping: the previous audio thread has not exited"));
    }
    auto collected = co_await cleanup->wait();
    // Collected once: the finished task is not kept, so it is never awaited twice.
    lifecycle.audio = std::monostate{};
    lifecycle.state = LifecycleState::Stopped;
    if (!collected) {
      co_return std::unexpected(fmt::format("Audio cleanup task failed: {}", collected.error()));
    }
    if (!*collected) co_return std::unexpected(collected->error());
  }
  if (lifecycle.state != LifecycleState::Stopped) {
    co_return std::unexpected(
        fmt::format("Server cannot start while lifecycle is {}", lifecycle.state));
  }
  lifecycle.state = LifecycleState::Starting;
  co_return std::expected<void, std::string>{};
}

void announce(ServerState& state, ServiceOptions& options, const std::string& bind,
              std::uint16_t port) {
  auto registered =
      options.announcer
          ? options.announcer->register_audio_service(bind, port)
          : std::expected<std::shared_ptr<discovery::ServiceRegistration>, std::string>(
                std::unexpected(std::string("no mDNS announcer is available")));
  if (!registered) {
    log()->warn("[Server] mDNS unavailable, phones must enter the IP manually: {}",
                registered.error());
    return;
  }
  state.mdns_audio().with_lock([&](std::shared_ptr<discovery::ServiceRegistration>& slot) {
    slot = std::move(*registered);
  });
}

// Starts the audio thread, records it in the life cycle and waits for its answer.
asio::awaitable<std::expected<void, std::string>> start_audio(std::shared_ptr<ServerState> state,
                                                              voice::AudioThreadContext context,
                                                              AudioThreadSpawner spawn,
                                                              std::chrono::milliseconds limit) {
  auto spawned = spawn ? spawn(std::move(context)) : voice::spawn_audio_thread(std::move(context));
  if (!spawned) co_return std::unexpected(std::move(spawned.error()));
  {
    auto held = co_await state->lifecycle().mutex.lock();
    state->lifecycle().value.set_audio_thread(std::move(spawned->thread));
  }
  const auto answer = co_await runtime::with_timeout(limit, spawned->ready.wait());
  co_return readiness("Audio output", answer);
}

struct NetworkStart {
  std::vector<runtime::TaskHandle> tasks;  // TCP server, UDP server
  std::expected<void, std::string> ready;  // the TCP server's failure first
};

asio::awaitable<NetworkStart> start_network(std::shared_ptr<ServerState> state,
                                            session::AudioSender audio,
                                            runtime::CancellationToken session, std::string bind,
                                            std::uint16_t port, std::uint16_t udp_port,
                                            config::ConnectionMode mode,
                                            ServiceDeadlines deadlines) {
  const auto io = runtime_executor(co_await asio::this_coro::executor);
  auto tcp_ready = runtime::Oneshot<Ready>::make();
  auto udp_ready = runtime::Oneshot<Ready>::make();
  auto tcp_context = state->tcp_context(io, audio, session, mode, deadlines.connection);
  auto udp_context = state->udp_context(std::move(audio), session);
  NetworkStart out;
  out.tasks.push_back(
      runtime::spawn(io, network_task(transport::tcp::run_server(std::move(tcp_context), bind, port,
                                                                 std::move(tcp_ready.first))))
          .handle());
  out.tasks.push_back(
      runtime::spawn(io, network_task(transport::udp::run_server(
                             std::move(udp_context), bind, udp_port, std::move(udp_ready.first))))
          .handle());
  // Both answers are awaited together, so the whole wait takes at most one limit.
  auto answers = co_await (runtime::with_timeout(deadlines.ready, tcp_ready.second.wait()) &&
                           runtime::with_timeout(deadlines.ready, udp_ready.second.wait()));
  out.ready = readiness("TCP server", std::get<0>(answers));
  if (out.ready) out.ready = readiness("UDP server", std::get<1>(answers));
  co_return out;
}

// USB mode: iPhones reach the TCP listener through the usbmux daemon, polled until the
// session ends.
runtime::TaskHandle watch_usb_iphones(const asio::any_io_executor& io,
                                      runtime::CancellationToken session, std::uint16_t port) {
  return runtime::spawn(io, platform::usbmux::watch_task(std::move(session), port)).handle();
}

}  // namespace

asio::awaitable<ServiceAnswer> ServerService::start(std::shared_ptr<ServerState> state,
                                                    std::uint16_t port, std::string mode_text,
                                                    std::optional<std::string> bind_address,
                                                    std::optional<std::string> output_device,
                                                    ServiceOptions options) {
  const auto mode = config::parse_connection_mode(mode_text);
  if (!mode) co_return std::unexpected(mode.error());
  const auto udp_port = validate_ports(port, *mode);
  if (!udp_port) co_return std::unexpected(udp_port.error());

  auto operation = co_await state->operation_lock().lock();
  auto claimed = co_await claim_lifecycle(state);
  if (!claimed) co_return std::unexpected(std::move(claimed.error()));

  const std::string bind = bind_address_for_mode(*mode, bind_address);
  runtime::CancellationToken session;
  state->session_token().with_lock(
      [&](std::optional<runtime::CancellationToken>& slot) { slot = session; });
  settings::reload_dsp_settings(state->dsp_settings());
  if (*mode == config::ConnectionMode::Wifi) announce(*state, options, bind, port);
  state->plugins().start();
  state->plugins().sync_dsp_chain(state->dsp_settings());

  auto audio = runtime::Channel<session::AudioPipelineInput>::make(session::kAudioChannelCapacity);
  auto context =
      state->audio_thread_context(std::move(audio.second), std::move(output_device),
                                  *mode == config::ConnectionMode::Web, options.loopback_backend);
  std::vector<runtime::TaskHandle> session_tasks;
  session_tasks.push_back(
      runtime::spawn(runtime_executor(co_await asio::this_coro::executor),
                     deliver_audio_events(context.events, state->events(), session))
          .handle());
  auto audio_ready =
      co_await start_audio(state, std::move(context), options.spawn_audio, options.deadlines.ready);
  // On every failure the start's own sender goes first: the audio thread ends once
  // no sender is left, so the clean-up then finds it ended instead of residual.
  if (!audio_ready) {
    audio.first = session::AudioSender{};
    auto failure = fmt::format("Failed to start audio output: {}", audio_ready.error());
    auto answer =
        co_await abort_start(state, std::move(failure), session, std::move(session_tasks), options);
    co_return std::unexpected(std::move(answer));
  }
  if (*mode == config::ConnectionMode::Web) {
    co_return co_await start_web(state, bind, port, std::move(audio.first), std::move(session),
                                 std::move(session_tasks), std::move(options));
  }

  auto network = co_await start_network(state, std::move(audio.first), session, bind, port,
                                        **udp_port, *mode, options.deadlines);
  session_tasks.insert(session_tasks.end(), network.tasks.begin(), network.tasks.end());
  network.tasks = std::move(session_tasks);
  if (!network.ready) {
    auto failure = fmt::format("Failed to start network server: {}", network.ready.error());
    auto answer =
        co_await abort_start(state, std::move(failure), session, std::move(network.tasks), options);
    co_return std::unexpected(std::move(answer));
  }
  if (*mode == config::ConnectionMode::Usb) {
    network.tasks.push_back(
        watch_usb_iphones(runtime_executor(co_await asio::this_coro::executor), session, port));
  }
  state->network_tasks().with_lock([&](std::vector<runtime::TaskHandle>& tasks) {
    tasks.insert(tasks.end(), network.tasks.begin(), network.tasks.end());
  });
  {
    auto held = co_await state->lifecycle().mutex.lock();
    state->lifecycle().value.state = LifecycleState::Running;
  }
  log()->info("[Server] started on port {} ({})", port, config::to_string(*mode));
  co_return fmt::format("Server started on port {}", port);
}

asio::awaitable<std::string> ServerService::abort_start(std::shared_ptr<ServerState> state,
                                                        std::string error,
                                                        runtime::CancellationToken session,
                                                        std::vector<runtime::TaskHandle> tasks,
                                                        ServiceOptions options) {
  log()->error("[Server] start failed: {}", error);
  session.cancel();
  state->pipeline_ownership().disconnect();
  co_await join_network_tasks(std::move(tasks), options.deadlines.stop_join);
  state->session_token().with_lock(
      [](std::optional<runtime::CancellationToken>& slot) { slot.reset(); });
  unregister(options, state->mdns_audio());
  std::expected<void, std::string> cleaned;
  {
    auto held = co_await state->lifecycle().mutex.lock();
    state->lifecycle().value.state = LifecycleState::Stopping;
    cleaned = co_await await_audio_cleanup(state->lifecycle().value, options.deadlines.stop_join);
  }
  if (cleaned) co_return error;
  co_return fmt::format("{}; {}", error, cleaned.error());
}

namespace {

// The web-mode session's HTTPS service, stopped before its announcement is withdrawn.
asio::awaitable<void> stop_web(std::shared_ptr<ServerState> state) {
  auto handle =
      state->web_server().with_lock([](std::shared_ptr<transport::WebServerHandle>& slot) {
        return std::exchange(slot, nullptr);
      });
  if (handle) co_await transport::web::stop_web_server(std::move(handle));
}

}  // namespace

asio::awaitable<ServiceAnswer> ServerService::stop(std::shared_ptr<ServerState> state,
                                                   ServiceOptions options) {
  auto operation = co_await state->operation_lock().lock();
  state->set_spectrum_streaming(false);
  co_await stop_web(state);
  unregister(options, state->mdns_web());
  unregister(options, state->mdns_audio());

  auto session =
      state->session_token().with_lock([](std::optional<runtime::CancellationToken>& slot) {
        return std::exchange(slot, std::nullopt);
      });
  const bool was_running = session.has_value();
  if (session) session->cancel();
  session.reset();

  {
    auto held = co_await state->lifecycle().mutex.lock();
    state->lifecycle().value.state = LifecycleState::Stopping;
  }
  auto tasks = state->network_tasks().with_lock(
      [](std::vector<runtime::TaskHandle>& list) { return std::exchange(list, {}); });
  state->pipeline_ownership().disconnect();
  co_await join_network_tasks(std::move(tasks), options.deadlines.stop_join);

  std::expected<void, std::string> cleaned;
  {
    auto held = co_await state->lifecycle().mutex.lock();
    cleaned = co_await await_audio_cleanup(state->lifecycle().value, options.deadlines.stop_join);
  }
  if (!cleaned) co_return std::unexpected(cleaned.error());
  if (!was_running) co_return std::unexpected("Server is not running");
  state->events()->server_stopped();
  log()->info("[Server] stopped");
  co_return "Server stopped";
}

asio::awaitable<void> ServerService::join_network_tasks(std::vector<runtime::TaskHandle> tasks,
                                                        std::chrono::steady_clock::duration limit) {
  runtime::TaskGroup group;
  for (auto& task : tasks) group.add(std::move(task));
  if (!co_await group.join_all_for(limit)) {
    log()->warn("[Server] network task did not stop in time, aborting the rest");
  }
}

}  // namespace sonvex_core::server
