#include "sonvex-core/plugins/install/entry_path.hpp"

#include <string>
#include <vector>

namespace sonvex_core::plugins::install {
namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool is_drive_letter(std::string_view name) {
  return name.size() >= 2 && name[1] == ':' &&
         ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
}

// The length of a leading prefix the Windows syntax reads as a root: "C:", a share
// "\\server\share", a device "\\.\name" or "\\?\name", or one leading separator.
std::size_t root_length(std::string_view name) {
  if (is_drive_letter(name)) return 2;
  if (name.size() >= 2 && is_separator(name[0]) && is_separator(name[1])) {
    // "\\server\share" and "\\?\x" or "\\.\x": two components after the separators.
    std::size_t at = 2;
    for (int component = 0; component < 2 && at < name.size(); ++component) {
      while (at < name.size() && !is_separator(name[at])) ++at;
      if (component == 0 && at < name.size()) ++at;
    }
    return at;
  }
  if (!name.empty() && is_separator(name[0])) return 1;
  return 0;
}

}  // namespace

std::optional<std::filesystem::path> safe_entry_path(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  name.remove_prefix(root_length(name));
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = start;
    while (end < name.size() && !is_separator(name[end])) ++end;
    const auto part = name.substr(start, end - start);
    if (part == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::filesystem::path result;
  for (const auto& part : parts) result /= std::string(part);
  return result;
}

}  // namespace sonvex_core::plugins::install
