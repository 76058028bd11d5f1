/*
 * Runs two calls into sonvex_core::about through run_blocking and turns their results into command
 * answers: the update check becomes a JSON object, the sponsor list goes out as the text it came
 * in. Each handler suspends at its co_await and then unwraps two layers of failure before it
 * answers.
 */
#include "app/commands/about.hpp"

#include "app/commands/run_blocking.hpp"
#include "sonvex-core/endpoints.hpp"
#include "sonvex-core/runtime/quiet_coroutine_frame_warning.hpp"
#include "sonvex-core/sponsors.hpp"
#include "sonvex-core/update_check.hpp"

namespace sonvex::commands::about {
namespace {

namespace core_about = sonvex_core::about;

Json to_json(const core_about::UpdateInfo& info) {
  Json out = Json::object();
  out["hasUpdate"] = info.has_update;
  out["currentVersion"] = info.current_version;
  out["latestVersion"] = info.latest_version;
  out["releaseUrl"] = info.release_url;
  // Absent notes and an absent expiry time go out as explicit nulls, so the object has the same
  // keys in every answer.
  out["releaseNotes"] = info.release_notes ? Json(*info.release_notes) : Json(nullptr);
  out["isMirror"] = info.is_mirror;
  out["cdkExpiredTime"] = info.cdk_expired_time ? Json(*info.cdk_expired_time) : Json(nullptr);
  return out;
}

}  // namespace

boost::asio::awaitable<Answer> check_app_update(CommandCall call) {
  // The job is a named local: GCC 12 mishandles a capturing temporary inside co_await.
  auto cdk = std::make_shared<const std::optional<std::string>>(
      call.args.get<std::optional<std::string>>(0));
  auto job = [cdk] {
    return core_about::check_app_update(*cdk, sonvex_core::endpoints::current(), {});
  };
  auto checked = co_await run_blocking(std::move(job));
  // The outer error is run_blocking's own, the inner one the update check's. The inner result
  // exists only when the outer one holds, hence the order.
  if (!checked) co_return std::unexpected(checked.error());
  if (!*checked) co_return std::unexpected(checked->error());
  co_return answer(to_json(**checked));
}

boost::asio::awaitable<Answer> get_sponsors(CommandCall) {
  auto listed = co_await run_blocking(
      [] { return core_about::get_sponsors(sonvex_core::endpoints::current(), {}); });
  if (!listed) co_return std::unexpected(listed.error());
  if (!*listed) co_return std::unexpected(listed->error());
  co_return answer_text(**listed);
}

}  // namespace sonvex::commands::about
