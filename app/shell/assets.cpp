/*
 * Looks up embedded files by exact path and derives a MIME type from a path's extension. Neither
 * function calls the other, so a type is given even for a path that names no embedded file.
 */
#include "app/shell/assets.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <utility>

namespace sonvex::shell {

std::optional<Asset> find_asset(std::string_view path) {
  if (path.empty()) path = "index.html";
  for (const auto& asset : embedded_assets()) {
    if (asset.path == path) return asset;
  }
  return std::nullopt;
}

std::string_view mime_type(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kTypes{{
      {"html", "text/html"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"css", "text/css"},
      {"json", "application/json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"ico", "image/x-icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"wasm", "application/wasm"},
      {"txt", "text/plain"},
  }};
  // Only the last segment counts, so a dot in a directory is no extension: "v1.2/readme" gives the
  // name "readme" and the fallback type.
  auto slash = path.rfind('/');
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext(name.substr(dot + 1));
  // "LOGO.PNG" thus matches "png" in the table. The parameter is unsigned because tolower is
  // undefined for negative values.
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return type;
  }
  return "application/octet-stream";
}

}  // namespace sonvex::shell
