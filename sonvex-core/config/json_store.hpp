#pragma once
// The configuration directory and the load/save procedure every JSON file of it
// shares: strict reading with a fall-back to defaults, and atomic saving in one
// fixed layout (two-space indent, members in record order, no final newline).
//
// Thread: any. Saves of one file within this process are serialised.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "sonvex-audio/json_instances.hpp"
#include "sonvex-core/platform/files.hpp"

namespace sonvex_core::config {

using Json = nlohmann::ordered_json;

// $APPDATA/sonvex, else $XDG_CONFIG_HOME/sonvex, else ~/.config/sonvex; worked
// out afresh on every call, never created here.
[[nodiscard]] std::filesystem::path config_dir();
[[nodiscard]] std::filesystem::path config_file(std::string_view file_name);

// Parses one JSON value under the store's rules: only blanks around it, no
// byte-order mark, no NUL byte anywhere, no key twice in one object. The error names line and
// column. With max_depth above 0, arrays and objects nested deeper than that are refused
// ("recursion limit exceeded").
[[nodiscard]] std::expected<Json, std::string> parse_json_text(std::string_view text,
                                                               int max_depth = 0);

// How floating-point members are written.
enum class FloatForm {
  F32,  // shortest text that reads back as the same f32, ".0" kept on whole values
  F64,  // shortest text that reads back as the same double, ".0" kept on whole values
};
// Where the text goes: files get the pretty layout; what travels to a front end
// (command answers, event payloads) the compact one.
enum class JsonLayout {
  Pretty,   // two-space indent, ": " between key and value; a non-finite float is an error
  Compact,  // no blanks or line breaks; a non-finite float is written as null
};
// What a failed save reports: the texts below, or only the system's (or the JSON
// writer's) own message, for callers whose errors have texts of their own.
using SaveErrors = platform::WriteErrors;

// Serialises in the given layout (the store's by default); empty when the pretty
// layout meets a value it cannot write.
[[nodiscard]] std::string write_json_text(const Json& value, FloatForm floats = FloatForm::F32,
                                          JsonLayout layout = JsonLayout::Pretty);

// Whole text of a file, or nothing when it cannot be read or is not UTF-8.
[[nodiscard]] std::optional<std::string> read_text_file(const std::filesystem::path& path);

// Nesting no configuration file needs; deeper text is malformed.
inline constexpr int kConfigMaxDepth = 64;

// Why a configuration file gave nothing to use.
struct Unreadable {
  std::string reason;
  // True when the bytes were read but are no JSON object (a save keeps such a file
  // aside); false when the file itself could not be read (a save leaves it alone).
  bool damaged = false;
};

// A configuration file's text: none when nothing is at the path, else the text, or
// why it cannot be used ("not a regular file (a FIFO)", "not valid UTF-8 (byte
// 12)", the system's text for a refused open or a symbolic link loop). Never blocks
// on a FIFO.
[[nodiscard]] std::expected<std::optional<std::string>, Unreadable> read_config_text(
    const std::filesystem::path& path);

// The file's JSON object: none when nothing is at the path, else the object or why
// there is none (unreadable, malformed, not an object).
[[nodiscard]] std::expected<std::optional<Json>, Unreadable> read_config_object(
    const std::filesystem::path& path);

// Logs "[Config] ignoring malformed {path}: {reason}" at warn level.
void warn_malformed(const std::filesystem::path& path, std::string_view reason);
// Logs "[Config] cannot read {path}: {reason}; using the defaults" at warn level.
void warn_unreadable(const std::filesystem::path& path, std::string_view reason);

// Keeps every member of object that passes check when set on top of defaults, so
// one bad member costs only itself: it is left as defaults has it (absent when
// defaults has none). Each lost member is logged with its reason (or, when none is
// lost, strict_error, the whole object's fault).
[[nodiscard]] Json salvage_members(
    const std::filesystem::path& path, const Json& object, const Json& defaults,
    std::string_view strict_error,
    const std::function<std::expected<void, std::string>(const Json&)>& check);

// Decodes json strictly; when that fails on an object, salvages its members
// (above). Decode: std::expected<T, std::string>(const Json&).
template <class Decode>
[[nodiscard]] auto decode_lenient(const std::filesystem::path& path, const Json& json,
                                  const Json& defaults, Decode&& decode)
    -> std::invoke_result_t<Decode, const Json&> {
  auto record = decode(json);
  if (record || !json.is_object()) return record;
  auto kept = salvage_members(path, json, defaults, record.error(),
                              [&](const Json& trial) -> std::expected<void, std::string> {
                                auto r = decode(trial);
                                if (!r) return std::unexpected(std::move(r.error()));
                                return {};
                              });
  return decode(kept);
}

// Loads file_name from the configuration directory. Returns nothing when the file
// is missing (silently), unreadable (with the reason) or not a JSON object (with
// the malformed warning); the caller then uses its defaults. A member of the wrong
// type takes its value from defaults, the others are kept.
// Decode: std::expected<T, std::string>(const Json&).
template <class Decode>
[[nodiscard]] auto load_json(std::string_view file_name, Decode&& decode, const Json& defaults)
    -> std::optional<typename std::invoke_result_t<Decode, const Json&>::value_type> {
  auto path = config_file(file_name);
  auto text = read_config_text(path);
  if (!text) {
    warn_unreadable(path, text.error().reason);
    return std::nullopt;
  }
  if (!*text) return std::nullopt;
  auto json = parse_json_text(**text, kConfigMaxDepth);
  if (!json) {
    warn_malformed(path, json.error());
    return std::nullopt;
  }
  auto record = decode_lenient(path, *json, defaults, decode);
  if (!record) {
    warn_malformed(path, record.error());
    return std::nullopt;
  }
  return std::move(*record);
}

// Saves the value as file_name in the configuration directory: creates the
// directory, writes "<file>.<pid>.tmp", fsyncs it and renames it over the target.
// Errors: "create config dir failed: {}", "serialize {} failed: {}",
// "write {} failed: {}". After a failure the target is unchanged and the
// temporary file is gone.
[[nodiscard]] std::expected<void, std::string> save_json(std::string_view file_name,
                                                         const Json& value,
                                                         FloatForm floats = FloatForm::F32);
// The same for a full path (used by tests and by files outside the directory).
[[nodiscard]] std::expected<void, std::string> save_json_at(
    const std::filesystem::path& path, const Json& value, FloatForm floats = FloatForm::F32,
    SaveErrors errors = SaveErrors::Labelled);
// The same for bytes of any kind: "<file>.<pid>.tmp", fsync, rename; errors
// "create config dir failed: {}" and "write {} failed: {}".
[[nodiscard]] std::expected<void, std::string> save_text_at(const std::filesystem::path& path,
                                                            std::string_view bytes);

}  // namespace sonvex_core::config
