#pragma once
// The formatting core is compiled once, in libfmt: declaring its instantiation extern
// keeps every unit that formats or logs from compiling (and optimising) its own copy.
#include <fmt/format.h>

#ifndef FMT_HEADER_ONLY
FMT_BEGIN_NAMESPACE
namespace detail {
extern template FMT_API void vformat_to(buffer<char>&, string_view,
                                        basic_format_args<FMT_BUFFER_CONTEXT(char)>, locale_ref);
}  // namespace detail
FMT_END_NAMESPACE
#endif
