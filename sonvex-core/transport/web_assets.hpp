#pragma once
// The two constant files the HTTPS service serves, compiled into the program byte
// for byte: the browser page and the Alpine.js 3.14.8 minified browser build.
#include <string_view>

namespace sonvex_core::transport::web {

[[nodiscard]] std::string_view index_page();
[[nodiscard]] std::string_view alpine_js();

}  // namespace sonvex_core::transport::web
