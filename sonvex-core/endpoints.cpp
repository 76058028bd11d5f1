/*
 * Supplies fixed service addresses and, in builds with SONVEX_TEST_HOOKS, lays JSON from an
 * environment variable over them. current joins the two steps; with_overrides edits its own copy
 * of the base, key by key.
 */
#include "sonvex-core/endpoints.hpp"

#include <cstdlib>

#include "sonvex-audio/json_instances.hpp"

namespace sonvex_core::endpoints {

Endpoints defaults() {
  return {
      .mirror_api = "https://mirrorchyan.com",
      .release_api = "https://api.github.com",
      .release_web = "https://github.com",
      .sponsor_api = "https://afdian.com",
  };
}

Endpoints with_overrides(Endpoints base, const std::string& json_text) {
  // With exceptions turned off, malformed text yields a discarded value, which is not an object,
  // so the base is returned unchanged.
  const auto json = nlohmann::json::parse(json_text, nullptr, false);
  if (!json.is_object()) return base;
  auto take = [&](const char* key, std::string& into) {
    auto it = json.find(key);
    if (it != json.end() && it->is_string()) into = it->get<std::string>();
  };
  take("mirrorApi", base.mirror_api);
  take("releaseApi", base.release_api);
  take("releaseWeb", base.release_web);
  take("sponsorApi", base.sponsor_api);
  return base;
}

Endpoints current() {
#if defined(SONVEX_TEST_HOOKS)
  if (const char* text = std::getenv("SONVEX_TEST_ENDPOINTS"); text != nullptr && *text != '\0') {
    return with_overrides(defaults(), text);
  }
#endif
  return defaults();
}

}  // namespace sonvex_core::endpoints
