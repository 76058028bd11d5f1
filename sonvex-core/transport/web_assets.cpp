#include "sonvex-core/transport/web_assets.hpp"

#include <cstddef>

// The build gives the files' paths (and rebuilds this file when they change).
#ifndef SONVEX_WEB_PAGE_FILE
#error "SONVEX_WEB_PAGE_FILE must name the page"
#endif
#ifndef SONVEX_ALPINE_JS_FILE
#error "SONVEX_ALPINE_JS_FILE must name the script"
#endif

// clang-format off
asm(".section .rodata\n"
    ".balign 16\n"
    "sonvex_web_page_begin:\n"
    ".incbin \"" SONVEX_WEB_PAGE_FILE "\"\n"
    "sonvex_web_page_end:\n"
    ".balign 16\n"
    "sonvex_alpine_js_begin:\n"
    ".incbin \"" SONVEX_ALPINE_JS_FILE "\"\n"
    "sonvex_alpine_js_end:\n"
    ".previous\n");
// clang-format on

extern "C" {
extern const char sonvex_web_page_begin[] asm("sonvex_web_page_begin");
extern const char sonvex_web_page_end[] asm("sonvex_web_page_end");
extern const char sonvex_alpine_js_begin[] asm("sonvex_alpine_js_begin");
extern const char sonvex_alpine_js_end[] asm("sonvex_alpine_js_end");
}

namespace sonvex_core::transport::web {

std::string_view index_page() {
  return {sonvex_web_page_begin,
          static_cast<std::size_t>(sonvex_web_page_end - sonvex_web_page_begin)};
}

std::string_view alpine_js() {
  return {sonvex_alpine_js_begin,
          static_cast<std::size_t>(sonvex_alpine_js_end - sonvex_alpine_js_begin)};
}

}  // namespace sonvex_core::transport::web
