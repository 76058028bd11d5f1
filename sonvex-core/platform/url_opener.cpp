/*
 * Starts xdg-open with the link as its one argument and turns the way that program ended into
 * success or an error text. Text that cannot be a link is refused before the program is looked up.
 * The wait is bounded, and running out of time counts as success.
 */
#include "sonvex-core/platform/url_opener.hpp"

#include <fmt/format.h>

#include "sonvex-core/platform/child_process.hpp"
#include "sonvex-core/platform/program_lookup.hpp"

namespace sonvex_core::platform {
namespace {

using namespace std::chrono_literals;

// xdg-open returns once the handler has the link; a handler that runs in the
// foreground instead keeps it waiting, which counts as opened.
constexpr auto kOpenerWait = 5s;

std::string_view trim(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n";
  auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

}  // namespace

std::expected<void, std::string> open_url(std::string_view url) {
  // The empty test must come first, because front() on an empty view is undefined.
  if (url.empty() || url.front() == '-') {
    return std::unexpected(fmt::format("not a URL: '{}'", url));
  }
  auto opener = find_program("xdg-open");
  if (!opener) return std::unexpected(std::string("xdg-open not found"));
  auto ran = run_program(*opener, {std::string(url)},
                         {.timeout = kOpenerWait, .on_timeout = OnTimeout::Leave});
  if (!ran) return std::unexpected(fmt::format("cannot run xdg-open: {}", ran.error()));
  if (ran->end == ProgramResult::End::Exited && ran->code != 0) {
    // A view into ran->err, so it is formatted into the returned text while ran is still alive.
    auto message = trim(ran->err);
    return std::unexpected(
        message.empty() ? fmt::format("xdg-open failed with exit code {}", ran->code)
                        : fmt::format("xdg-open failed with exit code {}: {}", ran->code, message));
  }
  if (ran->end == ProgramResult::End::Signalled) {
    return std::unexpected(fmt::format("xdg-open ended by signal {}", ran->code));
  }
  // Also reached after a timeout, with the opener left running.
  return {};
}

}  // namespace sonvex_core::platform
