// Writes what other languages need of the processing settings' field list
// (sonvex-audio/dsp/settings_fields.hpp):
//
//   settings-fields --typescript        the front end's record and stage names
//                                       (app/frontend/src/state/dspFields.ts)
//   settings-fields --json              the defaults and the fields, for fuzz/make_corpus.py
//   settings-fields --check FILE        exit 1 unless FILE is what --typescript writes
#include <fmt/format.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "sonvex-audio/dsp/settings_fields.hpp"
#include "sonvex-audio/dsp/settings_json.hpp"

namespace {

namespace dsp = sonvex_audio::dsp;
using Json = nlohmann::ordered_json;

// Used in the generated header and in check's message, so both name the same file.
constexpr std::string_view kTypeScriptPath = "app/frontend/src/state/dspFields.ts";

// The TypeScript type for a member's C++ type. bool has to be tested first, because
// is_arithmetic_v holds for it too and would make it "number".
template <class T>
std::string_view ts_type() {
  if constexpr (std::is_same_v<T, bool>) {
    return "boolean";
  } else if constexpr (std::is_arithmetic_v<T>) {
    return "number";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    return "string[]";
  } else if constexpr (std::is_same_v<T, std::vector<float>>) {
    return "number[]";
  } else {
    // Depends on T, so it fails only when this branch is used with another type: a record member
    // of a new type stops the build until it gets a name here.
    static_assert(std::is_same_v<T, dsp::EqualizerConfig>);
    return "EqualizerSettings";
  }
}

// The shortest text that reads back as the same double, so 0.5 is written as 0.5 and not with
// trailing digits.
std::string ts_number(double value) { return fmt::format("{}", value); }

// A JSON value as a TypeScript literal in the front end's style.
std::string ts_literal(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  // Integers pass through double as well, which is what a TypeScript number is.
  if (value.is_number()) return ts_number(value.get<double>());
  if (value.is_string()) return fmt::format("'{}'", value.get<std::string>());
  std::string text;
  if (value.is_array()) {
    // Calls itself for each item. The separator depends on whether text is still empty, so the
    // items 1 and 2 give "[1, 2]" and an empty array gives "[]".
    for (const auto& item : value) text += (text.empty() ? "" : ", ") + ts_literal(item);
    return "[" + text + "]";
  }
  // What is left is treated as an object. Keys are written without quotes, so they have to be
  // valid TypeScript names. A member a that is true gives "{ a: true }".
  for (const auto& [key, item] : value.items())
    text += fmt::format("{}{}: {}", text.empty() ? "" : ", ", key, ts_literal(item));
  return "{ " + text + " }";
}

// Writes one line per field in the order of the list. The record is made only so that visit_member
// can hand over each member; its type is used, its value is not.
template <class Record, std::size_t N>
std::string ts_interface(std::string_view name, const std::array<dsp::Field<Record>, N>& fields) {
  std::string text = fmt::format("export interface {} {{\n", name);
  const Record record{};
  for (const auto& field : fields) {
    dsp::visit_member(record, field, [&](const auto& value) {
      // decay_t removes the const and the reference from the lambda's parameter; with them ts_type
      // would match none of its types.
      text += fmt::format("  {}: {}\n", field.key, ts_type<std::decay_t<decltype(value)>>());
    });
  }
  return text + "}\n";
}

// Builds the whole file as one string for both --typescript and --check. Any change to the text
// here, even to a comment or a space, therefore makes --check fail until the stored file is
// written again.
std::string typescript() {
  std::string text = fmt::format(
      "// Written by tools/settings-fields from the processing settings' field list\n"
      "// (sonvex-audio/dsp/settings_fields.hpp); the test settings-fields-typescript holds\n"
      "// it to that list. After a change there, rewrite it with\n"
      "//   build/bin/settings-fields --typescript > {}\n\n",
      kTypeScriptPath);
  text += ts_interface("EqualizerSettings", dsp::kEqualizerFields) + "\n";
  text += ts_interface("DspSettings", dsp::kDspFields) + "\n";

  text += "// The members in the order of the stored record.\nexport const dspSettingsKeys = [\n";
  // The order follows kDspFields, so moving a field there changes the generated array.
  for (const auto& field : dsp::kDspFields) text += fmt::format("  '{}',\n", field.key);
  text += "] as const\n\n";

  text += "// The built-in stages of the chain, in the order of the default chain.\n";
  text += "export const builtinStages = [";
  for (std::size_t i = 0; i < dsp::kBuiltinStages.size(); ++i)
    text += fmt::format("{}'{}'", i == 0 ? "" : ", ", dsp::kBuiltinStages[i].name);
  text += "] as const\n\n";

  text += "// The record's defaults, as the back end has them.\n";
  text += "export function dspDefaults(): DspSettings {\n  return {\n";
  // Kept in a variable because items() only refers to the object; the loop must not outlive it.
  // The ordered JSON type keeps the members in the order they were added.
  const auto defaults = dsp::settings_to_json(dsp::AudioDspSettings::defaults());
  for (const auto& [key, value] : defaults.items())
    text += fmt::format("    {}: {},\n", key, ts_literal(value));
  text += "  }\n}\n\n";

  text +=
      "export interface DspRange {\n  min: number\n  max: number\n  step: number\n"
      "  unit: string\n}\n\n";
  text += "// What a control lets a user set; every front end refuses beyond it.\n";
  text += "export const dspRanges = {\n";
  for (const auto& field : dsp::kDspFields) {
    // Fields without a range get no entry, so dspRanges may hold fewer keys than dspSettingsKeys.
    if (!field.range) continue;
    const auto& r = *field.range;
    text += fmt::format("  {}: {{ min: {}, max: {}, step: {}, unit: '{}' }},\n", field.key,
                        ts_number(r.min), ts_number(r.max), ts_number(r.step), r.unit);
  }
  // "as const" keeps the exact keys and numbers as types, while "satisfies" checks each entry
  // against DspRange without widening them.
  text += "} as const satisfies Record<string, DspRange>\n";
  return text;
}

// The switch has no default, so compilers that warn about unhandled enumerators point out a new
// one. The return at the end covers values outside the enumeration.
std::string_view absent_name(dsp::WhenAbsent absent) {
  switch (absent) {
    case dsp::WhenAbsent::Refuse:
      return "refuse";
    case dsp::WhenAbsent::Default:
      return "default";
    case dsp::WhenAbsent::Empty:
      return "empty";
  }
  return "refuse";
}

// Holds "defaults" and then "fields", in that order, since ordered_json keeps the order of
// insertion.
std::string json_dump() {
  Json fields = Json::array();
  for (const auto& field : dsp::kDspFields) {
    Json entry = Json::object();
    entry["key"] = std::string(field.key);
    entry["absent"] = std::string(absent_name(field.absent));
    // The key "range" is left out when a field has none, so a reader has to test for it.
    if (field.range) {
      // A braced list of pairs that each begin with a string becomes a JSON object, not an array
      // of arrays.
      entry["range"] = {{"min", field.range->min},
                        {"max", field.range->max},
                        {"step", field.range->step},
                        {"unit", std::string(field.range->unit)}};
    }
    fields.push_back(std::move(entry));
  }
  Json dump = Json::object();
  dump["defaults"] = dsp::settings_to_json(dsp::AudioDspSettings::defaults());
  dump["fields"] = std::move(fields);
  return dump.dump(2) + "\n";
}

int check(const char* path) {
  // Binary mode, so the comparison sees the file's bytes as they are; different line ends count as
  // a difference.
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    std::fprintf(stderr, "settings-fields: cannot read %s\n", path);
    return 1;
  }
  // The extra parentheses around the first argument keep this from being read as a function
  // declaration.
  const std::string stored((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
  if (stored == typescript()) return 0;
  // The path is a string_view, which need not end in a null character, so its length is passed
  // along for %.*s.
  std::fprintf(stderr,
               "settings-fields: %s is not what the field list gives; rewrite it with\n"
               "  build/bin/settings-fields --typescript > %.*s\n",
               path, int(kTypeScriptPath.size()), kTypeScriptPath.data());
  return 1;
}

}  // namespace

// Ends with 0 on success, 1 when --check fails and 2 for wrong arguments, so a caller can tell an
// outdated file from a wrong call.
int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "--typescript" && argc == 2) {
    // fputs adds no newline of its own, unlike puts; an extra one in the redirected file would
    // make --check fail.
    std::fputs(typescript().c_str(), stdout);
    return 0;
  }
  if (mode == "--json" && argc == 2) {
    std::fputs(json_dump().c_str(), stdout);
    return 0;
  }
  if (mode == "--check" && argc == 3) return check(argv[2]);
  std::fprintf(stderr, "usage: settings-fields --typescript | --json | --check FILE\n");
  return 2;
}
