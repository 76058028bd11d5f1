/*
 * Turns audio device queries and installer runs into command answers. The three probes await a job
 * handed to run_blocking and pass its result through answer_job, which keeps failures as errors.
 * The other commands call the platform code directly and put its report into the answer as JSON,
 * with the installers also handing over a progress callback.
 */
#include "app/commands/audio.hpp"

#include "app/commands/event_sink.hpp"
#include "app/commands/pipewire_status.hpp"
#include "app/commands/records.hpp"
#include "app/commands/run_blocking.hpp"
#include "sonvex-core/platform/blackhole.hpp"
#include "sonvex-core/platform/steam_audio.hpp"
#include "sonvex-core/platform/vbcable.hpp"
#include "sonvex-core/runtime/quiet_coroutine_frame_warning.hpp"
#include "sonvex-core/server/output_devices.hpp"

namespace sonvex::commands::audio {
namespace {

namespace platform = sonvex_core::platform;

// The test asks whether the job produced a value, not what the value is: a probe that yields false
// still answers successfully with JSON false, and only a failed job becomes an error.
template <class T>
Answer answer_job(const std::expected<T, std::string>& job) {
  if (!job) return std::unexpected(job.error());
  return answer(Json(*job));
}

// The installers report through the desktop sink, like the server's events.
std::function<void(std::string)> progress_to(std::shared_ptr<app::AppHandle> app) {
  // std::function needs a copyable callable, so the copies share one sink, which lives until the
  // last copy is gone.
  auto sink = std::make_shared<events::DesktopEventSink>(std::move(app));
  return [sink](std::string text) { sink->virtual_audio_install_progress(std::move(text)); };
}

}  // namespace

boost::asio::awaitable<Answer> get_audio_devices(CommandCall) {
  auto names = co_await run_blocking([] { return sonvex_core::server::list_output_devices(); });
  co_return answer_job(names);
}

boost::asio::awaitable<Answer> check_vbcable(CommandCall) {
  auto present = co_await run_blocking([] { return platform::vbcable::is_installed(); });
  co_return answer_job(present);
}

boost::asio::awaitable<Answer> check_steam_audio(CommandCall) {
  auto present = co_await run_blocking([] { return platform::steam_audio::endpoint_present(); });
  co_return answer_job(present);
}

Answer install_vbcable(CommandCall& call) {
  return answer(platform::to_json(platform::vbcable::install(progress_to(call.app))));
}

// call.app is copied into the callback, not moved. The two arguments are evaluated in no fixed
// order, so a move could empty the handle before resource_dir() is read through it.
Answer install_steam_audio(CommandCall& call) {
  return answer(platform::to_json(
      platform::steam_audio::install(call.app->resource_dir(), progress_to(call.app))));
}

Answer check_blackhole(CommandCall&) { return answer(app::to_json(platform::blackhole::status())); }

Answer set_blackhole_as_input(CommandCall&) {
  return answer(app::to_json(platform::blackhole::set_as_input()));
}

Answer restore_input_device(CommandCall&) {
  return answer(app::to_json(platform::blackhole::restore_input_device()));
}

Answer check_pipewire(CommandCall&) { return answer(app::to_json(pipewire_status())); }

}  // namespace sonvex::commands::audio
