#pragma once
// Whether a newer release of the program exists and where to get it. Three sources
// in a fixed order, the first usable answer wins: the update mirror (only with a
// download key), the code host's release API, then the latest-release page, whose
// redirect names the newest tag. Each request is bounded on its own, so a check
// with every source hanging answers after three limits.
//
//   auto info = about::check_app_update(cdk, endpoints::current(), {});
//
// Thread: any; blocks its caller for the requests, keeps no state.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "sonvex-core/endpoints.hpp"

namespace sonvex_core::about {

struct UpdateInfo {
  bool has_update = false;
  std::string current_version;
  std::string latest_version;  // as the source names it, leading "v"s removed
  std::string release_url;
  std::optional<std::string> release_notes;
  bool is_mirror = false;
  std::optional<std::int64_t> cdk_expired_time;
};

struct UpdateCheckOptions {
  std::chrono::milliseconds request_limit{10'000};
};

[[nodiscard]] std::expected<UpdateInfo, std::string> check_app_update(
    const std::optional<std::string>& cdk, const endpoints::Endpoints& where,
    const UpdateCheckOptions& options);

// `latest` ranks strictly above `current` (strict semantic versions; build metadata
// breaks a tie; a text that is no version counts as 0.0.0).
[[nodiscard]] bool is_newer(std::string_view latest, std::string_view current);

// The tag named by a release page's address: the piece after the first "/tag/" (up
// to a second one), trimmed of "/" at both ends and of leading "v"s; nothing when
// the address holds no "/tag/".
[[nodiscard]] std::optional<std::string> tag_from_release_url(std::string_view url);

// The mirror's reply, read strictly: an unusable reply (not JSON, a repeated key, a
// `code` outside 32 bits, a value of the wrong type) gives nothing; otherwise the
// release address and what goes with it when `code` is 0 and `data.url` is not
// empty, else nothing either.
struct MirrorRelease {
  std::optional<std::string> version_name;
  std::optional<std::string> release_note;
  std::string url;
  std::optional<std::int64_t> cdk_expired_time;
};
[[nodiscard]] std::optional<MirrorRelease> read_mirror_reply(std::string_view body);

}  // namespace sonvex_core::about
