#pragma once
// Taking a command's payload arguments out of the call, under the rules the
// front end relies on: keys matched exactly, extra keys ignored, a missing key
// refused unless its kind is "or null", null refused for every other kind, and
// records in object or array form. Every refusal is the complete rejection text,
// "invalid args `{key}` for command `{name}`: {detail}".
//
// Thread: any; no shared state.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/commands/catalogue.hpp"
#include "app/commands/shell_records.hpp"
#include "sonvex-audio/dsp/settings.hpp"
#include "sonvex-core/config/json_store.hpp"
#include "sonvex-core/config/server_prefs.hpp"

namespace sonvex::app {

using Json = sonvex_core::config::Json;

// A call's payload: JSON text, or the raw bytes that no payload argument accepts.
using Payload = std::variant<std::string, std::vector<std::byte>>;

// Nesting beyond this many levels is refused before anything is read.
inline constexpr int kMaxPayloadDepth = 128;

using ArgValue = std::variant<std::uint16_t, std::string, bool, std::optional<std::string>,
                              std::optional<double>, Json, sonvex_audio::dsp::AudioDspSettings,
                              sonvex_core::config::ServerPrefs, TrayMenuStrings, TrayState,
                              std::vector<BlurRect>, std::vector<MenuNode>>;

// The arguments of one call, in the command's declared order.
class Args {
 public:
  explicit Args(std::vector<ArgValue> values) : values_(std::move(values)) {}
  Args() = default;

  // The value at position i, of the kind the catalogue declares there.
  template <class T>
  [[nodiscard]] const T& get(std::size_t i) const {
    return std::get<T>(values_.at(i));
  }

 private:
  std::vector<ArgValue> values_;
};

// Reads every declared argument in order; the first that cannot be supplied refuses
// the call. A payload that is not a JSON object counts as {}; one that does not
// parse is refused at the first argument with the parser's text.
[[nodiscard]] std::expected<Args, std::string> take_args(const CommandSpec& command,
                                                         const Payload& payload);

// The detail texts (without the "invalid args" frame), for the record readers.
[[nodiscard]] std::string missing_key_detail(std::string_view command, std::string_view key);
[[nodiscard]] std::string bytes_payload_detail(std::string_view command, std::string_view key);
[[nodiscard]] std::string refusal(std::string_view command, std::string_view key,
                                  std::string_view detail);

// What a JSON value is, as the type errors name it: `string "x"`, `integer `5``,
// `floating point `1.5``, `boolean `true``, `null`, `sequence`, `map`.
[[nodiscard]] std::string describe(const Json& value);
// "invalid type: {describe(value)}, expected {expected}".
[[nodiscard]] std::string invalid_type(const Json& value, std::string_view expected);

}  // namespace sonvex::app
