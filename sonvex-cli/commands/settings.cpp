/*
 * Reads and changes the DSP settings and the processing chain kept in settings.json. Operand text
 * is first given a JSON type, then tried on a default record, where the kind, range and engine
 * checks can refuse it before the file is touched. Only then does the store's update apply it to
 * the current record. Chain changes follow the same order: every entry is checked before the one
 * save. After a save the result is printed, followed by a note if a server is running.
 */
#include "sonvex-cli/commands/settings.hpp"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "sonvex-audio/dsp/settings_fields.hpp"
#include "sonvex-audio/dsp/settings_json.hpp"
#include "sonvex-core/config/dsp_settings.hpp"
#include "sonvex-core/config/json_store.hpp"
#include "sonvex-core/config/text.hpp"
#include "sonvex-core/mode_lock.hpp"
#include "sonvex-core/settings/settings_path.hpp"

namespace sonvex_cli::commands {
namespace {

namespace dsp = sonvex_audio::dsp;
namespace config = sonvex_core::config;

// Empty text counts as no digits; that is what rejects a bare sign and an exponent without digits,
// as in "1e".
bool all_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The sizes are compared first because std::equal takes its length from a alone. The casts matter
// because std::tolower is undefined for negative char values other than EOF.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Optional sign, then "inf", "infinity" or "nan" in any case, or digits with
// an optional fraction (at least one digit overall) and an optional exponent.
bool float_syntax(std::string_view text) {
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  for (auto word : {"inf", "infinity", "nan"}) {
    if (equals_ignoring_case(text, word)) return true;
  }
  std::size_t i = 0;
  // Counts digits on both sides of the point, so ".5" and "5." pass while "." and "e5" don't.
  std::size_t digits = 0;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (!all_digits(text.substr(i))) return false;
    i = text.size();
  }
  // Anything left over fails the match: "0x10" stops at the "x", with i at 1 of 4.
  return i == text.size();
}

// Converts to nlohmann::json, which holds floating-point numbers as double, so a single-precision
// 0.1 prints as 0.10000000149011612.
nlohmann::json json_view(const dsp::AudioDspSettings& settings) {
  return nlohmann::json(dsp::settings_to_json(settings));
}

}  // namespace

// The order of the attempts matters: text that fits no number form and is not exactly "true" or
// "false" stays a string, so "True" and " 1" are strings.
nlohmann::json typed_value(std::string_view text) {
  auto unsigned_part = text.starts_with('+') || text.starts_with('-') ? text.substr(1) : text;
  if (all_digits(unsigned_part)) {
    std::int64_t value = 0;
    // std::from_chars reads a leading "-" but not a "+", so only the plus is cut.
    auto digits = text.starts_with('+') ? text.substr(1) : text;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // A whole number beyond 64 bits falls through to the floating-point rule: 9223372036854775808
    // becomes a double.
    if (ec == std::errc() && end == digits.data() + digits.size()) return value;
  }
  if (float_syntax(text)) {
    // strtod reads the same syntax (and more); the check above keeps out the
    // rest, such as hexadecimal numbers. Out of range gives ±HUGE_VAL or 0.
    std::string copy(text);
    double value = std::strtod(copy.c_str(), nullptr);
    // JSON has no form for infinity or not-a-number. "1e400" overflows to infinity and so ends up
    // as null too.
    if (!std::isfinite(value)) return nullptr;
    return value;
  }
  if (text == "true") return true;
  if (text == "false") return false;
  return std::string(text);
}

std::expected<void, std::string> settings_get(std::optional<std::string_view> key,
                                              const Console& console) {
  auto settings = config::load_dsp_settings();
  if (!key) {
    write(console.out,
          fmt::format("{}\n", config::write_json_text(dsp::settings_to_json(settings))));
    return {};
  }
  auto view = json_view(settings);
  // A lookup with find leaves the view unchanged, where operator[] would add a null member for an
  // unknown key.
  auto found = view.find(std::string(*key));
  if (found == view.end()) {
    write(console.err, fmt::format("unknown setting: {}\n", *key));
    return std::unexpected(fmt::format("unknown setting: {}", *key));
  }
  write(console.out, fmt::format("{} = {}\n", *key, found->dump()));
  return {};
}

// Checks run from cheapest knowledge to the outside world: name, kind, range, engine name, then
// AEC support. The file is updated last, so any earlier return saves nothing.
Outcome settings_set(std::string_view key, std::string_view value, const Console& console,
                     const AecSupportCheck& aec_support) {
  const auto typed = config::Json(typed_value(value));
  const auto* field = dsp::dsp_field(key);
  if (!field) {
    std::string names;
    for (const auto& f : dsp::kDspFields)
      names += fmt::format("{}{}", names.empty() ? "" : ", ", f.key);
    return refused(fmt::format("unknown setting: {} (expected {})", key, names));
  }
  // The trial starts from defaults, so a refusal depends on the new value and not on what the file
  // holds.
  auto trial = dsp::settings_to_json(dsp::AudioDspSettings::defaults());
  trial[std::string(key)] = typed;
  auto checked = dsp::settings_from_json(trial);
  if (!checked) return refused(std::move(checked.error()));
  // Applies only to numbers in fields that have a range; both limits are accepted. For gain, 50
  // passes and 1e9 is refused.
  if (const auto& range = field->range; range && typed.is_number()) {
    const double number = typed.get<double>();
    if (!(number >= range->min && number <= range->max)) {
      return refused(fmt::format("{} must be between {} and {}{}{}, got {}", key, range->min,
                                 range->max, range->unit.empty() ? "" : " ", range->unit, value));
    }
  }
  // The reader accepts any text for nsType, so the engine name needs its own check.
  if (key == "nsType" && !dsp::ns_engine(checked->ns_type)) {
    return refused(fmt::format("nsType must be one of {}, {} or {}, got '{}'", dsp::kNsSpeexdsp,
                               dsp::kNsRnnoise, dsp::kNsSilvane, value));
  }
  // Support is asked for only when switching on; switching off works on a machine without echo
  // cancellation.
  if (key == "aecEnabled" && checked->aec_enabled) {
    if (auto reason = aec_support().reason) {
      return std::unexpected(fmt::format("AEC is unavailable: {}", *reason));
    }
  }
  auto stored = config::update_dsp_settings_file(
      [&](dsp::AudioDspSettings& current) -> std::expected<void, std::string> {
        // The change goes through JSON, so one piece of code serves every key. The record is
        // replaced only if the whole result reads back.
        auto view = dsp::settings_to_json(current);
        view[std::string(key)] = typed;
        auto updated = dsp::settings_from_json(view);
        if (!updated) return std::unexpected(std::move(updated.error()));
        current = std::move(*updated);
        return {};
      });
  if (!stored) return std::unexpected(Failure(std::move(stored.error())));
  // Kept in a named variable because shown refers into it.
  const auto stored_json = dsp::settings_to_json(*stored);
  const auto& shown = stored_json[std::string(key)];
  // Written in single-precision form, the precision of the stored fields, unlike settings_get,
  // which shows the widened double.
  write(console.out, fmt::format("{} = {}\n", key,
                                 config::write_json_text(shown, config::FloatForm::F32,
                                                         config::JsonLayout::Compact)));
  note_running_server(console);
  return {};
}

void note_running_server(const Console& console, std::string_view what) {
  const auto holder = sonvex_core::mode_lock::current_holder();
  // The note names the process, so without a pid nothing is printed.
  if (!holder.running || !holder.pid) return;
  const auto mode = sonvex_core::mode_lock::parse_mode(holder.mode);
  // An unrecognised mode has no display name, so it is passed over silently.
  if (!mode) return;
  write(console.err,
        fmt::format("note: {} (pid {}) is running and keeps {}; the change applies at its "
                    "next start\n",
                    sonvex_core::mode_lock::display_name(*mode), *holder.pid, what));
}

void settings_path(const Console& console) {
  write(console.out, fmt::format("{}\n", sonvex_core::settings::settings_path().string()));
}

void chain_list(const Console& console) {
  const auto chain = config::load_dsp_settings().processing_chain;
  if (chain.empty()) {
    write(console.out, "processing chain: (empty)\n");
    return;
  }
  std::string text = "processing chain:\n";
  for (std::size_t i = 0; i < chain.size(); ++i) {
    text += fmt::format("  {}. {}\n", i + 1, chain[i]);
  }
  write(console.out, text);
}

// The piece before each comma is handled before the search for an end, so the last piece is kept
// too. " AEC , ,NoiseReduction" gives "AEC", drops the blank piece, then gives "NoiseReduction".
std::vector<std::string> split_chain(std::string_view operand) {
  std::vector<std::string> entries;
  while (true) {
    auto comma = operand.find(',');
    auto piece = sonvex_core::config::trim_white_space(operand.substr(0, comma));
    if (!piece.empty()) entries.emplace_back(piece);
    if (comma == std::string_view::npos) return entries;
    operand.remove_prefix(comma + 1);
  }
}

Outcome chain_set(const std::vector<std::string>& entries, const Console& console) {
  if (entries.empty()) return std::unexpected(Failure("empty chain"));
  std::vector<std::string> chain;
  for (const auto& entry : entries) {
    // One unknown entry refuses the whole list, before anything is stored.
    if (!dsp::chain_stage(entry)) {
      std::string names;
      for (const auto& builtin : dsp::kBuiltinStages) names += fmt::format("{}, ", builtin.name);
      return refused(fmt::format("unknown chain stage '{}' (expected {}{} or {}<id>)", entry, names,
                                 dsp::kStagePlugins, dsp::kPluginStagePrefix));
    }
    // Looks at the front of the chain built so far, not at the previous entry: AEC, Dereverb, AEC
    // becomes AEC, Dereverb, while Dereverb, AEC, AEC stays whole.
    if (entry == dsp::kStageAec && !chain.empty() && chain.front() == dsp::kStageAec) continue;
    chain.push_back(entry);
  }
  // Replaces only the chain; the other settings stay as the file has them.
  auto stored = config::update_dsp_settings_file([&](dsp::AudioDspSettings& current) {
    current.processing_chain = chain;
    return std::expected<void, std::string>();
  });
  if (!stored) return std::unexpected(Failure(std::move(stored.error())));
  // Reads the file again, so the list shows what was saved.
  chain_list(console);
  note_running_server(console);
  return {};
}

}  // namespace sonvex_cli::commands
