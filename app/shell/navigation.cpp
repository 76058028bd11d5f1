/*
 * Decides by plain text checks which addresses load, which go to the system's opener, and which
 * dropped URIs become local paths. A dropped list is cut into lines, and each URI passes the
 * scheme, host and percent-decoding checks before its path is kept; one that fails is skipped
 * without ending the list. The functions share no state and can be called in any order.
 */
#include "app/shell/navigation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace sonvex::shell {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Gives an empty view when there is no colon, nothing before it, or a character that a scheme
// cannot hold, so "/a:b" has no scheme.
std::string_view scheme_of(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  auto scheme = url.substr(0, colon);
  bool ok = std::all_of(scheme.begin(), scheme.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '+' || c == '-' || c == '.';
  });
  return ok ? scheme : std::string_view{};
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string app_url(std::string_view path) { return fmt::format("{}/{}", kAppOrigin, path); }

bool is_app_url(std::string_view url) {
  if (!url.starts_with(kAppOrigin)) return false;
  auto rest = url.substr(kAppOrigin.size());
  return rest.empty() || rest[0] == '/' || rest[0] == '?' || rest[0] == '#';
}

bool goes_to_opener(std::string_view url) {
  auto scheme = lower(scheme_of(url));
  return scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel";
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must exist: in "a%2" the escape is at 1, and 1 + 2 reaches the size 3, so the
    // text is refused.
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::string percent_encode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::optional<std::string> dropped_path(std::string_view uri) {
  if (lower(scheme_of(uri)) != "file") return std::nullopt;
  auto rest = uri.substr(5);
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto host = lower(rest.substr(0, slash));
  if (!host.empty() && host != "localhost") return std::nullopt;
  auto path = rest.substr(slash);
  // The query and fragment are cut before decoding, so an encoded "%3F" or "%23" stays part of the
  // file name.
  if (auto end = path.find_first_of("?#"); end != std::string_view::npos)
    path = path.substr(0, end);
  auto decoded = percent_decode(path);
  // A decoded NUL would end the path early in a C call, so the whole URI is refused.
  if (!decoded || decoded->find('\0') != std::string::npos) return std::nullopt;
  return decoded;
}

std::vector<std::string> dropped_paths(std::string_view uri_list) {
  std::vector<std::string> paths;
  while (!uri_list.empty()) {
    auto end = uri_list.find('\n');
    auto line = uri_list.substr(0, end);
    uri_list = end == std::string_view::npos ? std::string_view{} : uri_list.substr(end + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (line.empty() || line[0] == '#') continue;
    if (auto path = dropped_path(line)) paths.push_back(std::move(*path));
  }
  return paths;
}

}  // namespace sonvex::shell
