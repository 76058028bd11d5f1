/*
 * Decodes the payload of a command into typed values, checked against the argument list of its
 * CommandSpec. take_args parses the text, looks up each declared key and hands the value to
 * read_value, which picks a reader by kind; record kinds go on to the readers in arg_records.
 * Those inner readers return only the detail, and take_args wraps it with refusal, adding command
 * and key. The first fault ends the work, so a command gets its full argument list or none of it.
 */
#include "app/commands/args.hpp"

#include <fmt/format.h>

#include <limits>

#include "app/commands/arg_records.hpp"

namespace sonvex::app {
namespace {

using sonvex_core::config::FloatForm;
using sonvex_core::config::JsonLayout;

using Detail = std::expected<ArgValue, std::string>;

// Moves a record or its error text into Detail, so read_value has one result type whichever reader
// ran.
template <class T>
Detail wrap(std::expected<T, std::string> read) {
  if (!read) return std::unexpected(std::move(read.error()));
  return ArgValue(std::move(*read));
}

// A whole number out of range is an invalid value, anything else an invalid type: 65536 and -1
// give the first, 8080.5 and "80" the second.
Detail read_u16(const Json& v) {
  if (v.is_number_unsigned() || v.is_number_integer()) {
    // Signed and unsigned storage are compared separately, because a negative number read as
    // uint64 would turn huge and a large unsigned one read as int64 could turn negative.
    if (v.is_number_unsigned() ? v.get<std::uint64_t>() <= 65535
                               : (v.get<std::int64_t>() >= 0 && v.get<std::int64_t>() <= 65535)) {
      return ArgValue(static_cast<std::uint16_t>(v.get<std::uint64_t>()));
    }
    return std::unexpected(fmt::format("invalid value: {}, expected u16", describe(v)));
  }
  return std::unexpected(invalid_type(v, "u16"));
}

Detail read_value(ArgKind kind, const Json& v) {
  switch (kind) {
    case ArgKind::U16:
      return read_u16(v);
    case ArgKind::Text:
      if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
      return ArgValue(v.get<std::string>());
    case ArgKind::Bool:
      if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
      return ArgValue(v.get<bool>());
    case ArgKind::TextOrNull:
      if (v.is_null()) return ArgValue(std::optional<std::string>());
      if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
      return ArgValue(std::optional<std::string>(v.get<std::string>()));
    case ArgKind::NumberOrNull:
      if (v.is_null()) return ArgValue(std::optional<double>());
      if (!v.is_number()) return std::unexpected(invalid_type(v, "f64"));
      return ArgValue(std::optional<double>(v.get<double>()));
    case ArgKind::JsonValue:
      return ArgValue(v);
    case ArgKind::AudioDspSettings:
      return wrap(read_dsp_settings(v));
    case ArgKind::ServerPrefs:
      return wrap(read_server_prefs(v));
    case ArgKind::TrayMenuStrings:
      return wrap(read_tray_strings(v));
    case ArgKind::TrayState:
      return wrap(read_tray_state(v));
    case ArgKind::BlurRectList:
      return wrap(read_blur_rects(v));
    case ArgKind::MenuNodeList:
      return wrap(read_menu(v));
  }
  return std::unexpected(std::string("unknown argument kind"));
}

// These kinds may be absent from the payload as well as null; both give the same empty value.
bool optional_kind(ArgKind kind) {
  return kind == ArgKind::TextOrNull || kind == ArgKind::NumberOrNull;
}

}  // namespace

std::string missing_key_detail(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

std::string bytes_payload_detail(std::string_view command, std::string_view key) {
  return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                     command, key);
}

std::string refusal(std::string_view command, std::string_view key, std::string_view detail) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, detail);
}

std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      // Written as JSON, so the quotes show: the text false appears as string "false", distinct
      // from boolean `false`.
      return fmt::format("string {}", write_json_text(v, FloatForm::F64, JsonLayout::Compact));
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", write_json_text(v, FloatForm::F64, JsonLayout::Compact));
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`",
                         write_json_text(v, FloatForm::F64, JsonLayout::Compact));
    case Json::value_t::null:
      return "null";
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string invalid_type(const Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(value), expected);
}

std::expected<Args, std::string> take_args(const CommandSpec& command, const Payload& payload) {
  auto arguments = command.arguments();
  // Returns before the payload is looked at, so a command without arguments accepts bytes or
  // malformed text.
  if (arguments.empty()) return Args{};
  if (std::holds_alternative<std::vector<std::byte>>(payload)) {
    // Raw bytes have no keys, so the refusal names the first declared argument, as a parse failure
    // does below. front() is valid because the list is not empty here.
    const auto key = arguments.front().key;
    return std::unexpected(refusal(command.name, key, bytes_payload_detail(command.name, key)));
  }
  const auto& text = std::get<std::string>(payload);
  auto parsed = sonvex_core::config::parse_json_text(text, kMaxPayloadDepth);
  if (!parsed) {
    return std::unexpected(refusal(command.name, arguments.front().key, parsed.error()));
  }
  static const Json kEmpty = Json::object();
  // JSON that is not an object counts as one without keys: a payload of 5 is refused for the first
  // required key, yet passes when all arguments are optional.
  const Json& object = parsed->is_object() ? *parsed : kEmpty;

  // Filled in declaration order, one value per argument, because commands fetch their arguments by
  // position.
  std::vector<ArgValue> values;
  values.reserve(arguments.size());
  for (const auto& arg : arguments) {
    auto it = object.find(arg.key);
    if (it == object.end()) {
      if (!optional_kind(arg.kind)) {
        return std::unexpected(
            refusal(command.name, arg.key, missing_key_detail(command.name, arg.key)));
      }
      // The empty value must have the type that read_value gives for null, as the command asks for
      // it by that type.
      values.push_back(arg.kind == ArgKind::TextOrNull ? ArgValue(std::optional<std::string>())
                                                       : ArgValue(std::optional<double>()));
      continue;
    }
    auto value = read_value(arg.kind, *it);
    if (!value) return std::unexpected(refusal(command.name, arg.key, value.error()));
    values.push_back(std::move(*value));
  }
  return Args(std::move(values));
}

}  // namespace sonvex::app
