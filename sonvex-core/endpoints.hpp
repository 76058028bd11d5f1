#pragma once
// The outside services the desktop program talks to. The addresses are settings of
// this build, not of the user; a build with test hooks takes replacements from
// SONVEX_TEST_ENDPOINTS (a JSON object of the keys below), so tests point every
// request at a fixture on loopback.
//
// Thread: any.
#include <string>

namespace sonvex_core::endpoints {

struct Endpoints {
  std::string mirror_api;   // "mirrorApi": the update mirror's API
  std::string release_api;  // "releaseApi": the code host's API
  std::string release_web;  // "releaseWeb": the code host's web pages
  std::string sponsor_api;  // "sponsorApi": the sponsorship platform's API
};

[[nodiscard]] Endpoints defaults();
// The defaults, with the test replacements applied where the build allows them.
[[nodiscard]] Endpoints current();
// The replacements in `json_text` over `base`; members that are not texts, or a
// text that is not an object, change nothing.
[[nodiscard]] Endpoints with_overrides(Endpoints base, const std::string& json_text);

}  // namespace sonvex_core::endpoints
