// Web mode's start: the HTTPS service, its announcement and the browser audio adapter.
#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include <utility>

#include "sonvex-core/config/origin.hpp"
#include "sonvex-core/config/server_prefs.hpp"
#include "sonvex-core/runtime/quiet_coroutine_frame_warning.hpp"
#include "sonvex-core/runtime/runtime.hpp"
#include "sonvex-core/server/browser_adapter.hpp"
#include "sonvex-core/server/lifecycle.hpp"
#include "sonvex-core/server/service.hpp"
#include "sonvex-core/transport/web.hpp"
#include "sonvex-log/log.hpp"

namespace sonvex_core::server {

namespace asio = boost::asio;

namespace {

// The logger is looked up on the first call and kept in a function-local static, which C++
// initialises once even when threads race. Its name is the service's, so these lines appear under
// the same logger as the rest of the start and stop.
const auto& log() {
  static const auto logger = sonvex_log::get("sonvex_core::server::service");
  return logger;
}

void announce_web(ServerState& state, ServiceOptions& options, const std::string& bind,
                  std::uint16_t port) {
  // A missing announcer is turned into the same kind of error as a failed registration, so one
  // branch below handles both.
  auto registered =
      options.announcer
          ? options.announcer->register_web_service(bind, port)
          : std::expected<std::shared_ptr<discovery::ServiceRegistration>, std::string>(
                std::unexpected(std::string("no mDNS announcer is available")));
  // Not being announced does not fail the start: the service is already up by now and can still be
  // reached by its address.
  if (!registered) {
    log()->warn("[Server] web mDNS unavailable: {}", registered.error());
    return;
  }
  // Kept in the state because the registration has to outlive this start; it is moved out of the
  // local result.
  state.mdns_web().with_lock([&](std::shared_ptr<discovery::ServiceRegistration>& slot) {
    slot = std::move(*registered);
  });
}

}  // namespace

// Arguments come by value because the coroutine can suspend and its frame must own them. The
// session token is used only when the start fails.
asio::awaitable<ServiceAnswer> ServerService::start_web(
    std::shared_ptr<ServerState> state, std::string bind_address, std::uint16_t port,
    session::AudioSender audio, runtime::CancellationToken session,
    std::vector<runtime::TaskHandle> session_tasks, ServiceOptions options) {
  // Stays local until the launch succeeds, so a failed start leaves the state's web-server slot
  // empty.
  auto handle = std::make_shared<transport::WebServerHandle>();
  auto [frames_tx, frames_rx] =
      runtime::Channel<session::WebAudioFrame>::make(session::kWebFrameQueueCapacity);

  // Steps that fail leave their reason here; nothing of the service runs then.
  std::expected<void, std::string> launched;
  const auto prefs = config::load_server_prefs();
  // Checked before anything listens: a bad origin leaves an error in launched, which skips the
  // launch and goes straight to the failure branch.
  launched = config::validate_allowed_origins(prefs.web_allowed_origins);
  auto* rt = runtime::Runtime::current();
  const auto io = rt ? rt->executor() : co_await asio::this_coro::executor;
  if (launched) {
    // The service takes the sending end of the frame channel; bind_address is copied, since the
    // announcement still needs it.
    launched = transport::web::launch(
        io, *handle,
        {prefs.web_allowed_origins, state->events(), std::move(frames_tx), bind_address, port});
  }
  if (!launched) {
    // The adapter never started: the audio thread may end as soon as the start lets
    // its own sender go.
    audio = session::AudioSender{};
    auto failure = fmt::format("Failed to start web server: {}", launched.error());
    auto answer = co_await abort_start(state, std::move(failure), std::move(session),
                                       std::move(session_tasks), std::move(options));
    co_return std::unexpected(std::move(answer));
  }

  // Only after a successful launch, so mDNS never points clients at a port that failed to bind.
  announce_web(*state, options, bind_address, port);
  state->web_server().with_lock(
      [&](std::shared_ptr<transport::WebServerHandle>& slot) { slot = handle; });
  // The adapter joins the two channels: it receives the browser frames and takes over this start's
  // audio sender. Its handle joins the session's tasks.
  session_tasks.push_back(
      runtime::spawn(io, web_audio_adapter(std::move(frames_rx), std::move(audio))).handle());
  state->network_tasks().with_lock([&](std::vector<runtime::TaskHandle>& tasks) {
    tasks.insert(tasks.end(), session_tasks.begin(), session_tasks.end());
  });
  {
    // Running is set last, once the handle and the tasks are in their slots, so whoever sees
    // Running finds them there. The inner scope frees the lock before the log line.
    auto held = co_await state->lifecycle().mutex.lock();
    state->lifecycle().value.state = LifecycleState::Running;
  }
  log()->info("[Server] web server started on port {}", port);
  co_return fmt::format("Web server started on port {}", port);
}

}  // namespace sonvex_core::server
