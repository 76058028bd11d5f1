/*
 * Decides whether a plugin folder holds an acceptable manifest, and works out where the plugin's
 * code file lies. Control runs from load_from_dir, which fetches the bytes and checks their
 * encoding, to parse_and_validate, which turns them into a record, and then to validate, which
 * applies the content rules. Each stage runs only if the one before it succeeded, and the first
 * failure is returned. Reading and parsing problems become InvalidManifest errors, while the rules
 * produce validation or version mismatch errors. entry_artifact_name stands apart and computes a
 * path from a manifest the caller already has.
 */
#include "sonvex-plugin/manifest_rules.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include "sonvex-plugin/semver.hpp"
#include "sonvex-protocol/version.hpp"

namespace sonvex_plugin::manifest {
namespace {

constexpr std::array<std::string_view, 4> kFieldTypes = {"string", "number", "boolean", "select"};

// Compares against ASCII ranges instead of using isalnum, whose answer depends on the locale.
// Capitals, underscores and the bytes of non-ASCII letters all fail.
bool is_id_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

bool contains(std::span<const std::string_view> names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Decodes each sequence to its code point, because well-formed lead and continuation bytes are not
// enough: overlong forms and surrogates have to be refused too. For C3 A9 the lead byte gives 3,
// and (3 << 6) | 0x29 is 0xE9, which is accepted. Empty input is valid.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len;
    char32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is refused here, which also keeps the loop below
    // within bounds.
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Indexed by sequence length, this holds the smallest code point that needs that many bytes.
    // C0 80 decodes to 0 with length 2, below 0x80, so it is overlong and refused. ED A0 80
    // decodes to 0xD800, a surrogate, and is refused as well.
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// Fields are checked one at a time in file order, so a fault in the first field hides those in
// later ones. The key is tested first because the other messages quote it. Two fields may share a
// key.
std::expected<void, PluginError> validate_schema(const ConfigSchema& schema) {
  for (const auto& field : schema.fields) {
    if (field.key.empty())
      return std::unexpected(validation_error("configSchema field key must not be empty"));
    if (!contains(kFieldTypes, field.field_type)) {
      return std::unexpected(validation_error(
          fmt::format("configSchema field {} has unknown type {}", field.key, field.field_type)));
    }
    if (field.field_type == "select" && field.options.empty()) {
      return std::unexpected(
          validation_error(fmt::format("configSchema select field {} needs options", field.key)));
    }
    // Applies to every field type, but only when both bounds are present. Equal bounds such as 5
    // and 5 pass.
    if (field.min && field.max && *field.min > *field.max) {
      return std::unexpected(
          validation_error(fmt::format("configSchema field {} min > max", field.key)));
    }
  }
  return {};
}

}  // namespace

bool is_valid_plugin_id(std::string_view id) {
  // The dot has to be looked for separately, since the loop below would accept "ab" as one good
  // piece.
  if (id.size() > kMaxPluginIdLen || id.find('.') == std::string_view::npos) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = id.find('.', start);
    const std::string_view piece =
        id.substr(start, dot == std::string_view::npos ? id.npos : dot - start);
    if (piece.empty() || !std::all_of(piece.begin(), piece.end(), is_id_char)) return false;
    if (dot == std::string_view::npos) return true;
    // `start` can reach id.size() but not pass it, so substr stays valid. For "a.b." the third
    // round starts at 4, gets an empty piece and returns false, which is how a trailing dot is
    // caught.
    start = dot + 1;
  }
}

std::expected<void, PluginError> validate(const PluginManifest& m) {
  if (!is_valid_plugin_id(m.id)) {
    return std::unexpected(validation_error(fmt::format(
        "invalid plugin id {}: expect reverse-DNS lowercase alphanumeric with a dot", m.id)));
  }
  if (m.name.empty()) return std::unexpected(validation_error("name must not be empty"));
  // The parsed version is discarded; the manifest keeps its text, and parsing serves only as the
  // test.
  if (auto v = semver::parse_version(m.version); !v) {
    return std::unexpected(
        validation_error(fmt::format("invalid semver version {}: {}", m.version, v.error())));
  }
  if (m.entry.empty()) return std::unexpected(validation_error("entry must not be empty"));
  // The accepted versions are written out here, and kHostApiVersion only fills in the message.
  // Raising that constant alone would not admit a new version.
  if (m.api_version != 1 && m.api_version != 2) {
    return std::unexpected(PluginError::api_version_mismatch(m.api_version, kHostApiVersion));
  }
  if (m.config_schema) {
    if (auto ok = validate_schema(*m.config_schema); !ok) return ok;
  }
  for (const auto& dep : m.dependencies) {
    if (!is_valid_plugin_id(dep.id)) {
      return std::unexpected(
          validation_error(fmt::format("invalid dependency plugin id {}", dep.id)));
    }
    if (!dep.version.empty()) {
      if (auto req = semver::parse_requirement(dep.version); !req) {
        return std::unexpected(validation_error(fmt::format(
            "invalid dependency version requirement {}: {}", dep.version, req.error())));
      }
    }
  }
  if (m.min_host_version) {
    auto required = semver::parse_version(*m.min_host_version);
    if (!required) {
      return std::unexpected(validation_error(
          fmt::format("invalid min_host_version {}: {}", *m.min_host_version, required.error())));
    }
    const auto host = semver::parse_version(sonvex_protocol::program_version());
    // The order used is total, so build metadata counts: against host 2.2.3 a requirement of
    // 2.2.3-rc.1 passes, while 2.2.3+b1 ranks higher and fails.
    if (semver::total_order(*required, *host) > 0) {
      return std::unexpected(PluginError::host_version_mismatch(
          *m.min_host_version, std::string(sonvex_protocol::program_version())));
    }
  }
  for (const auto& capability : m.capabilities) {
    if (!contains(kKnownCapabilities, capability)) {
      return std::unexpected(validation_error(fmt::format("unknown capability {}", capability)));
    }
  }
  // All four conditions must hold. A wasm plugin of another kind may carry the flag, and so may a
  // native dsp plugin.
  if (m.kind == PluginKind::Dsp && m.runtime == PluginRuntime::Wasm && m.dsp &&
      m.dsp->realtime_safe) {
    return std::unexpected(validation_error(
        "wasm dsp plugin must not claim realtime_safe; interpreter execution cannot guarantee "
        "real-time safety"));
  }
  // Only the ui kind demands its section; a dsp plugin without a "dsp" section passes.
  if (m.kind == PluginKind::Ui && !m.ui) {
    return std::unexpected(validation_error("ui plugin must declare a ui descriptor"));
  }
  return {};
}

std::expected<PluginManifest, PluginError> parse_and_validate(std::string_view text) {
  auto manifest = PluginManifest::deserialize(text);
  if (!manifest) {
    return std::unexpected(
        PluginError::make(PluginErrorKind::InvalidManifest, manifest.error().text()));
  }
  if (auto ok = validate(*manifest); !ok) return std::unexpected(ok.error());
  return std::move(*manifest);
}

std::expected<PluginManifest, PluginError> load_from_dir(const std::filesystem::path& dir) {
  const auto path = dir / kManifestFileName;
  auto invalid = [&](std::string_view why) {
    return std::unexpected(PluginError::make(PluginErrorKind::InvalidManifest,
                                             fmt::format("{}: {}", path.string(), why)));
  };
  std::error_code ec;
  // On Linux a directory can be opened for reading, so the open below would not reliably refuse
  // it. With the error_code overload a missing path gives false instead of throwing, and the
  // failed open then supplies the message.
  if (std::filesystem::is_directory(path, ec))
    return invalid(std::error_code(EISDIR, std::generic_category()).message());
  std::ifstream in(path, std::ios::binary);
  if (!in) return invalid(std::error_code(errno, std::generic_category()).message());
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return invalid(std::error_code(EIO, std::generic_category()).message());
  const std::string text = std::move(buf).str();
  // Checked before parsing so that bad bytes are reported with the path, which errors from
  // parse_and_validate do not include.
  if (!valid_utf8(text)) return invalid("stream did not contain valid UTF-8");
  return parse_and_validate(text);
}

std::filesystem::path entry_artifact_name(const PluginManifest& m,
                                          const std::filesystem::path& dir) {
  std::string entry = m.entry;
  if (m.runtime == PluginRuntime::Native) {
    // Only the part after the last slash is searched, so the dot in "bin.d/plugin" does not count
    // as an extension. A name like ".hidden" has its sole dot in front and still gets the suffix.
    // Wasm entries skip this step and are joined as written.
    const auto slash = entry.rfind('/');
    const std::string_view file =
        std::string_view(entry).substr(slash == std::string::npos ? 0 : slash + 1);
    // A dot after the first character marks an extension, even an empty one ("x.").
    const bool has_extension = file.size() > 1 && file.find('.', 1) != std::string_view::npos;
    if (!has_extension) entry += fmt::format(".{}", kNativeLibraryExtension);
  }
  return dir / entry;
}

}  // namespace sonvex_plugin::manifest
