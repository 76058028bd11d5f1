/*
 * Rewrites plugin.json with a new version. plugin_bump reads the file into generic JSON, takes the
 * version given or derives one through next_patch_version, and checks the result as a semantic
 * version. Only then does it open the file for writing, so a refusal up to that point leaves the
 * old content in place. The old version is read leniently, so an odd or absent one can still be
 * bumped.
 */
#include "sonvex-cli/commands/plugin_bump.hpp"

#include <fmt/format.h>

#include <charconv>
#include <fstream>
#include <limits>
#include <system_error>

#include "sonvex-audio/json_instances.hpp"
#include "sonvex-cli/commands/plugin_files.hpp"
#include "sonvex-plugin/json_reader.hpp"
#include "sonvex-plugin/semver.hpp"

namespace sonvex_cli::commands {
namespace {
namespace fs = std::filesystem;

std::uint64_t segment_value(std::string_view segment) {
  // from_chars accepts no plus sign, so one is stripped here; a second sign makes the segment 0.
  if (segment.starts_with('+')) segment.remove_prefix(1);
  if (segment.empty() || segment.front() == '+' || segment.front() == '-') return 0;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(segment.data(), segment.data() + segment.size(), value);
  // The end check turns down trailing text such as "3-beta", and a number too large for 64 bits
  // arrives as an error code. Both read as 0.
  if (ec != std::errc() || end != segment.data() + segment.size()) return 0;
  return value;
}

}  // namespace

std::vector<std::uint64_t> version_parts(std::string_view version) {
  std::vector<std::uint64_t> parts;
  for (;;) {
    auto dot = version.find('.');
    // Without a further dot, substr takes the whole rest, so at least one part is pushed: "" gives
    // {0}, and "4." gives {4, 0}.
    parts.push_back(segment_value(version.substr(0, dot)));
    if (dot == std::string_view::npos) break;
    version.remove_prefix(dot + 1);
  }
  return parts;
}

std::optional<std::string> next_patch_version(std::string_view old_version) {
  auto p = version_parts(old_version);
  switch (p.size()) {
    case 0:
      return "0.1.0";
    case 1:
      return fmt::format("{}.1.0", p[0]);
    case 2:
      return fmt::format("{}.{}.1", p[0], p[1]);
    default:
      // Adding 1 to the largest value would wrap to 0, hence the refusal. Parts after the third
      // are dropped: "1.2.3-beta.1" splits into 1, 2, 0, 1 and becomes 1.2.1.
      if (p[2] == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
      return fmt::format("{}.{}.{}", p[0], p[1], p[2] + 1);
  }
}

std::expected<void, std::string> plugin_bump(const fs::path& dir,
                                             const std::optional<std::string>& version,
                                             const Console& console) {
  const fs::path file = dir / "plugin.json";
  auto text = read_text_file(file);
  if (!text) return std::unexpected(fmt::format("read {}: {}", file.string(), text.error()));

  nlohmann::json document;
  auto parsed = sonvex_plugin::json::read_document(
      *text, [&](sonvex_plugin::json::Reader& reader) -> sonvex_plugin::json::Read<void> {
        auto value = reader.any();
        if (!value) return std::unexpected(value.error());
        document = std::move(*value);
        return {};
      });
  if (!parsed)
    return std::unexpected(fmt::format("invalid plugin.json: {}", parsed.error().text()));
  if (!document.is_object() && !document.is_null()) {
    return std::unexpected(std::string("invalid plugin.json: top level is not an object"));
  }

  // Stands in for a version that is absent or not a string, so such a file is bumped to 0.0.1.
  std::string old_version = "0.0.0";
  if (document.is_object()) {
    auto member = document.find("version");
    if (member != document.end() && member->is_string()) old_version = member->get<std::string>();
  }
  std::string new_version;
  if (version) {
    new_version = *version;
  } else if (auto next = next_patch_version(old_version)) {
    new_version = std::move(*next);
  } else {
    return std::unexpected(
        fmt::format("cannot bump {}: the patch number has no successor", old_version));
  }
  // Applies to a given version and a derived one alike, before the document is changed.
  if (auto valid = sonvex_plugin::semver::parse_version(new_version); !valid) {
    return std::unexpected(fmt::format("invalid version {}: {}", new_version, valid.error()));
  }
  if (document.is_null()) document = nlohmann::json::object();
  document["version"] = new_version;

  std::string out;
  try {
    // Serialised before the file is opened, because opening truncates it. The strict handler
    // throws on invalid UTF-8, and the old content then survives.
    out = document.dump(2, ' ', false, nlohmann::json::error_handler_t::strict) + "\n";
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  {
    std::ofstream stream(file, std::ios::binary | std::ios::trunc);
    if (stream) stream.write(out.data(), static_cast<std::streamsize>(out.size()));
    if (stream) stream.flush();
    if (!stream) {
      return std::unexpected(
          fmt::format("write: {}", std::error_code(errno, std::generic_category()).message()));
    }
  }
  write(console.out,
        fmt::format("bumped {} -> {} in {}\n  tip: `sonvex-cli plugin package {}` to repackage\n",
                    old_version, new_version, file.string(), dir.string()));
  return {};
}

}  // namespace sonvex_cli::commands
