#pragma once
// What the web views may load and what leaves them: only the program's own pages
// load; links meant for a new window (or clicked with a modifier) go to the
// system's opener when they are http, https, mailto or tel, and are dropped
// otherwise; dropped files reach the page as local paths only.
//
// Thread: any; nothing here keeps state.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sonvex::shell {

inline constexpr std::string_view kAppScheme = "sonvex";
inline constexpr std::string_view kAppOrigin = "sonvex://app";

// The program's page for a path inside the assets, e.g. "index.html#/settings".
[[nodiscard]] std::string app_url(std::string_view path);
// True for sonvex://app and everything below it.
[[nodiscard]] bool is_app_url(std::string_view url);
// True for http:, https:, mailto: and tel: addresses (scheme in any case).
[[nodiscard]] bool goes_to_opener(std::string_view url);

// The local path of a dropped URI: file: with an empty or "localhost" host,
// percent-decoded; none for anything else.
[[nodiscard]] std::optional<std::string> dropped_path(std::string_view uri);
// The paths of a text/uri-list (lines, "#" comments, CR LF ends).
[[nodiscard]] std::vector<std::string> dropped_paths(std::string_view uri_list);

// "%XX" escapes decoded; none when an escape is malformed.
[[nodiscard]] std::optional<std::string> percent_decode(std::string_view text);
// Every byte outside the unreserved set (letters, digits, "-", ".", "_", "~")
// written as "%XX".
[[nodiscard]] std::string percent_encode(std::string_view text);

}  // namespace sonvex::shell
