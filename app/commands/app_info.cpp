/*
 * Answers two start-up questions: the version text, and whether a one-shot marker file was there,
 * which asking removes.
 */
#include "app/commands/app_info.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "app/commands/app_folders.hpp"
#include "sonvex-core/config/json_store.hpp"
#include "sonvex-log/log.hpp"
#include "sonvex-protocol/version.hpp"

namespace sonvex::commands::app_info {

Answer get_app_version(CommandCall&) { return answer_text(sonvex_protocol::program_version()); }

Answer take_onboarding_reset(CommandCall&) {
  const auto marker = sonvex_core::config::config_dir() / "onboarding-reset";
  // unlink, not remove: a folder of that name is no marker.
  if (::unlink(marker.c_str()) == 0) return answer(Json(true));
  // errno is copied at once, since later calls may overwrite it.
  const int err = errno;
  // ENOENT is the ordinary case, no marker, and stays silent; another errno is logged and still
  // answers false.
  if (err != ENOENT) {
    sonvex_log::get("sonvex::commands::about")
        ->warn("removing the onboarding reset marker {} failed: {}", app::path_text(marker),
               std::generic_category().message(err));
  }
  return answer(Json(false));
}

}  // namespace sonvex::commands::app_info
