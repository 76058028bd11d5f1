#pragma once
// The built front end, compiled into the program: each file of the dist under its
// path ("index.html", "assets/index-….js"), served to the web views as
// sonvex://app/{path}.
//
// Thread: any; the table is constant.
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace sonvex::shell {

struct Asset {
  std::string_view path;
  std::span<const unsigned char> bytes;
};

// All embedded files (generated from the dist at build time).
[[nodiscard]] std::span<const Asset> embedded_assets();

// The file at a path (without a leading "/"); none when there is no such file.
[[nodiscard]] std::optional<Asset> find_asset(std::string_view path);

// The MIME type by the path's extension; "application/octet-stream" otherwise.
[[nodiscard]] std::string_view mime_type(std::string_view path);

}  // namespace sonvex::shell
