/*
 * Command coroutines that start and stop the server, report its streaming status and end the
 * program. Start, stop and exit go through ServerService with the same options object, and its
 * answer or error is passed on as the command's own. Each coroutine takes its call by value, so
 * state and arguments stay alive across every co_await.
 */
#include "app/commands/server.hpp"

#include "app/commands/records.hpp"
#include "sonvex-core/config/connection_mode.hpp"
#include "sonvex-core/mode_lock.hpp"
#include "sonvex-core/runtime/quiet_coroutine_frame_warning.hpp"
#include "sonvex-core/server/mdns_service_announcer.hpp"
#include "sonvex-core/server/service.hpp"
#include "sonvex-core/server/streaming_status.hpp"
#include "sonvex-log/log.hpp"

namespace sonvex::commands::server {
namespace {

using sonvex_core::server::ServerService;

const auto& tray_log() {
  // Looked up once, on first use, and kept for the life of the program.
  static auto l = sonvex_log::get("tray");
  return l;
}

// Starts and stops share the announcer, so a stop withdraws what its start announced.
const sonvex_core::server::ServiceOptions& service_options() {
  // Built on first use; initialising a local static is thread-safe, so concurrent commands get the
  // same announcer.
  static const sonvex_core::server::ServiceOptions options = [] {
    sonvex_core::server::ServiceOptions o;
    o.announcer = sonvex_core::server::make_mdns_announcer();
    return o;
  }();
  return options;
}

Answer from_service(const sonvex_core::server::ServiceAnswer& got) {
  if (!got) return std::unexpected(got.error());
  return answer_text(*got);
}

}  // namespace

boost::asio::awaitable<Answer> start_server(CommandCall call) {
  const auto port = call.args.get<std::uint16_t>(0);
  auto mode = call.args.get<std::string>(1);
  // Only checks the text: an unknown mode is refused before the service is touched, and the string
  // itself is what start receives.
  if (auto parsed = sonvex_core::config::parse_connection_mode(mode); !parsed) {
    co_return std::unexpected(parsed.error());
  }
  auto got = co_await ServerService::start(
      call.state, port, std::move(mode), call.args.get<std::optional<std::string>>(2),
      call.args.get<std::optional<std::string>>(3), service_options());
  co_return from_service(got);
}

boost::asio::awaitable<Answer> stop_server(CommandCall call) {
  auto got = co_await ServerService::stop(call.state, service_options());
  co_return from_service(got);
}

boost::asio::awaitable<Answer> get_streaming_status(CommandCall call) {
  auto status = co_await sonvex_core::server::streaming_status(call.state);
  co_return answer(app::to_json(status));
}

boost::asio::awaitable<Answer> exit_app(CommandCall call) {
  // Awaited first, so the stop has finished before the lock is released and the shell is asked to
  // exit. A failed stop does not hold up the exit.
  auto stopped = co_await ServerService::stop(call.state, service_options());
  if (!stopped) tray_log()->info("exit_app: server was not running: {}", stopped.error());
  tray_log()->info("exit_app: stopping application");
  sonvex_core::mode_lock::release();
  call.app->exit(0);
  co_return answer_null();
}

}  // namespace sonvex::commands::server
