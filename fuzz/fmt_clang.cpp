// The clang fuzz build only: libfmt was compiled by gcc, whose name for the formatting
// core's instantiation (declared extern in sonvex-log/fmt_extern.hpp) clang spells
// differently, so clang's own copy is made here.
#include "sonvex-log/fmt_extern.hpp"

#ifndef FMT_HEADER_ONLY
FMT_BEGIN_NAMESPACE
namespace detail {
template FMT_API void vformat_to(buffer<char>&, string_view,
                                 basic_format_args<FMT_BUFFER_CONTEXT(char)>, locale_ref);
}  // namespace detail
FMT_END_NAMESPACE
#endif
