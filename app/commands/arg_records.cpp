/*
 * Turns untyped JSON arguments into typed records, refusing with a text that describes one fault.
 * A struct reader first passes its value through as_object, which brings the array form to the
 * object form, so the member readers deal with objects alone. Those readers write into a
 * default-built record and return their faults, which first_fault ranks into one. DSP settings and
 * server preferences leave member reading to their own library functions. Menus take a separate
 * path: two mutually recursive functions walk the tree and pick the node type by its kind.
 */
#include "app/commands/arg_records.hpp"

#include <fmt/format.h>

#include <array>
#include <span>
#include <string_view>

#include "sonvex-audio/dsp/settings_fields.hpp"
#include "sonvex-audio/dsp/settings_json.hpp"

namespace sonvex::app {
namespace {

using Error = std::string;

std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }

// A record given as an array becomes the object of its values, keyed in
// declaration order; the first `required` values may not be left out.
std::expected<Json, Error> as_object(const Json& value, std::string_view name,
                                     std::span<const std::string_view> keys, std::size_t required) {
  // An object passes through unchecked: unknown keys stay in it and absent ones are left for the
  // member readers to report.
  if (value.is_object()) return value;
  if (!value.is_array())
    return std::unexpected(invalid_type(value, fmt::format("struct {}", name)));
  // Values may be left out only at the tail. With 16 keys of which 13 are required, 13 to 16
  // values pass, while 12 or 17 are refused.
  if (value.size() > keys.size() || value.size() < required) {
    return std::unexpected(fmt::format("invalid length {}, expected struct {} with {} elements",
                                       value.size(), name, keys.size()));
  }
  Json object = Json::object();
  // The upper bound checked above keeps keys[i] in range; a short array simply leaves its last
  // keys out of the object.
  for (std::size_t i = 0; i < value.size(); ++i) object[std::string(keys[i])] = value[i];
  return object;
}

// When an optional member is absent, `out` is left as it was, so the default the record was built
// with stands. A present null is a type fault, whether the member is required or not.
std::expected<void, Error> read_text(const Json& object, std::string_view key, std::string& out,
                                     bool required) {
  auto it = object.find(key);
  if (it == object.end()) {
    if (required) return std::unexpected(missing_field(key));
    return {};
  }
  if (!it->is_string()) return std::unexpected(invalid_type(*it, "a string"));
  out = it->get<std::string>();
  return {};
}

// Null and absent mean the same here, unlike in read_text, and both leave `out` untouched.
std::expected<void, Error> read_optional_text(const Json& object, std::string_view key,
                                              std::optional<std::string>& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  if (!it->is_string()) return std::unexpected(invalid_type(*it, "a string"));
  out = it->get<std::string>();
  return {};
}

// Only JSON true and false pass; 0, 1 and "false" are type faults rather than being converted.
std::expected<void, Error> read_bool(const Json& object, std::string_view key, bool& out,
                                     bool required) {
  auto it = object.find(key);
  if (it == object.end()) {
    if (required) return std::unexpected(missing_field(key));
    return {};
  }
  if (!it->is_boolean()) return std::unexpected(invalid_type(*it, "a boolean"));
  out = it->get<bool>();
  return {};
}

// Integers are accepted too and widened, so 5 reads as 5.0. There is no optional form: absence is
// a fault.
std::expected<void, Error> read_f64(const Json& object, std::string_view key, double& out) {
  auto it = object.find(key);
  if (it == object.end()) return std::unexpected(missing_field(key));
  if (!it->is_number()) return std::unexpected(invalid_type(*it, "f64"));
  out = it->get<double>();
  return {};
}

// Type faults of present members first, in declaration order, then the first
// missing one: a record's readers see every member before they miss one.
template <class... Reads>
std::expected<void, Error> first_fault(Reads&&... reads) {
  // Both start as success, which here means nothing found yet. The reads have already run as
  // arguments by now, so the record may be partly filled when a fault is returned; callers drop
  // it.
  std::expected<void, Error> first_missing;
  std::expected<void, Error> result;
  auto take = [&](std::expected<void, Error> r) {
    if (r || !result) return;
    // The two ranks are told apart by the text alone, so this prefix must match what missing_field
    // writes. If `id` is missing and `label` is a number, the label's type fault wins although
    // `id` comes first.
    if (r.error().starts_with("missing field")) {
      if (first_missing) first_missing = std::move(r);
    } else {
      result = std::move(r);
    }
  };
  (take(reads), ...);
  if (!result) return result;
  return first_missing;
}

// Takes the keys from the field list at compile time, so array positions follow the order of that
// list.
template <class Record, std::size_t N>
constexpr std::array<std::string_view, N> keys_of(
    const std::array<sonvex_audio::dsp::Field<Record>, N>& fields) {
  std::array<std::string_view, N> keys;
  for (std::size_t i = 0; i < N; ++i) keys[i] = fields[i].key;
  return keys;
}

constexpr auto kDspKeys = keys_of(sonvex_audio::dsp::kDspFields);
constexpr auto kEqualizerKeys = keys_of(sonvex_audio::dsp::kEqualizerFields);
// Position in a key table is the meaning of a value in the array form: moving a name makes array
// arguments land in another member. Here [9000, 9443] sets port and webPort.
constexpr std::array<std::string_view, 8> kServerPrefsKeys = {
    "port",        "webPort",  "webAllowedOrigins", "mode",
    "bindAddress", "autoBind", "outputDevice",      "muteSync"};
constexpr std::array<std::string_view, 8> kTrayStringKeys = {
    "tooltip", "show", "hide", "start", "stop", "exit", "switchCli", "switchTui"};
constexpr std::array<std::string_view, 2> kTrayStateKeys = {"windowVisible", "isStreaming"};
constexpr std::array<std::string_view, 5> kBlurKeys = {"x", "y", "width", "height", "radius"};

// The switch in read_menu_node goes by index into this table, so the order here and the case
// numbers must change together.
constexpr std::array<std::string_view, 5> kMenuKinds = {"item", "check", "separator", "submenu",
                                                        "predefined"};

// Declared ahead because node and list readers call each other.
std::expected<MenuNode, Error> read_menu_node(const Json& value);

// Stops at the first bad element and returns its text unchanged, so the position in the tree is
// not reported. The recursion goes as deep as submenus are nested in the JSON.
std::expected<std::vector<MenuNode>, Error> read_menu_list(const Json& value) {
  if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
  std::vector<MenuNode> nodes;
  nodes.reserve(value.size());
  for (const auto& element : value) {
    auto node = read_menu_node(element);
    if (!node) return std::unexpected(std::move(node.error()));
    nodes.push_back(std::move(*node));
  }
  return nodes;
}

// A node has only the object form, since `kind`, looked up by name, decides which other members
// are read.
std::expected<MenuNode, Error> read_menu_node(const Json& value) {
  if (!value.is_object()) {
    return std::unexpected(invalid_type(value, "internally tagged enum MenuNode"));
  }
  auto kind_it = value.find("kind");
  if (kind_it == value.end()) return std::unexpected(missing_field("kind"));
  if (!kind_it->is_string()) return std::unexpected(invalid_type(*kind_it, "a string"));
  const auto& kind = kind_it->get_ref<const std::string&>();
  // The comparison is exact and case-sensitive: `Item` runs off the end and is refused. The list
  // in the message is spelled out by hand and must follow the table.
  std::size_t index = 0;
  while (index < kMenuKinds.size() && kMenuKinds[index] != kind) ++index;
  if (index == kMenuKinds.size()) {
    return std::unexpected(fmt::format(
        "unknown variant `{}`, expected one of `item`, `check`, `separator`, `submenu`, "
        "`predefined`",
        kind));
  }
  switch (index) {
    case 0: {
      MenuItem item;
      auto ok = first_fault(read_text(value, "id", item.id, true),
                            read_text(value, "label", item.label, true),
                            read_bool(value, "enabled", item.enabled, false),
                            read_optional_text(value, "accelerator", item.accelerator));
      if (!ok) return std::unexpected(std::move(ok.error()));
      return MenuNode{std::move(item)};
    }
    case 1: {
      MenuCheck check;
      auto ok = first_fault(read_text(value, "id", check.id, true),
                            read_text(value, "label", check.label, true),
                            read_bool(value, "checked", check.checked, true),
                            read_bool(value, "enabled", check.enabled, false));
      if (!ok) return std::unexpected(std::move(ok.error()));
      return MenuNode{std::move(check)};
    }
    // A separator reads no further members, so a label on it is ignored.
    case 2:
      return MenuNode{MenuSeparator{}};
    case 3: {
      MenuSubmenu submenu;
      auto ok = first_fault(read_text(value, "label", submenu.label, true),
                            read_bool(value, "enabled", submenu.enabled, false),
                            read_optional_text(value, "role", submenu.role));
      auto items_it = value.find("items");
      // A missing list is reported only when the other members are good. The check must come
      // before *items_it is used below, since find may have returned end().
      if (ok && items_it == value.end()) ok = std::unexpected(missing_field("items"));
      if (!ok) return std::unexpected(std::move(ok.error()));
      // Children are read last, so a fault in the submenu's own members is reported before one
      // deeper down.
      auto items = read_menu_list(*items_it);
      if (!items) return std::unexpected(std::move(items.error()));
      submenu.items = std::move(*items);
      return MenuNode{std::move(submenu)};
    }
    // Index 4, `predefined`; the check before the switch lets no other value reach this branch.
    default: {
      MenuPredefined predefined;
      auto ok = first_fault(read_text(value, "name", predefined.name, true),
                            read_optional_text(value, "label", predefined.label));
      if (!ok) return std::unexpected(std::move(ok.error()));
      return MenuNode{std::move(predefined)};
    }
  }
}

}  // namespace

std::expected<sonvex_audio::dsp::AudioDspSettings, std::string> read_dsp_settings(
    const Json& value) {
  namespace dsp = sonvex_audio::dsp;
  auto object =
      as_object(value, "AudioDspSettings", kDspKeys, dsp::required_count(dsp::kDspFields));
  if (!object) return std::unexpected(std::move(object.error()));
  // The equalizer may be an array inside either outer form. It is rewritten in the local copy, not
  // in the caller's value; one that is not an array goes on as it is, for settings_from_json to
  // judge.
  if (auto eq = object->find("equalizer"); eq != object->end() && eq->is_array()) {
    auto equalizer = as_object(*eq, "EqualizerConfig", kEqualizerKeys,
                               dsp::required_count(dsp::kEqualizerFields));
    if (!equalizer) return std::unexpected(std::move(equalizer.error()));
    *eq = std::move(*equalizer);
  }
  return dsp::settings_from_json(*object);
}

std::expected<sonvex_core::config::ServerPrefs, std::string> read_server_prefs(const Json& value) {
  // With no value required, an empty array becomes an empty object and is read just as `{}` is.
  auto object = as_object(value, "ServerPrefs", kServerPrefsKeys, 0);
  if (!object) return std::unexpected(std::move(object.error()));
  return sonvex_core::config::ServerPrefs::from_json(*object);
}

std::expected<TrayMenuStrings, std::string> read_tray_strings(const Json& value) {
  // The lower and upper bounds are equal here, so the array form needs exactly 8 values.
  auto object = as_object(value, "TrayMenuStrings", kTrayStringKeys, kTrayStringKeys.size());
  if (!object) return std::unexpected(std::move(object.error()));
  TrayMenuStrings s;
  auto ok = first_fault(
      read_text(*object, "tooltip", s.tooltip, true), read_text(*object, "show", s.show, true),
      read_text(*object, "hide", s.hide, true), read_text(*object, "start", s.start, true),
      read_text(*object, "stop", s.stop, true), read_text(*object, "exit", s.exit, true),
      read_text(*object, "switchCli", s.switch_cli, true),
      read_text(*object, "switchTui", s.switch_tui, true));
  if (!ok) return std::unexpected(std::move(ok.error()));
  return s;
}

std::expected<TrayState, std::string> read_tray_state(const Json& value) {
  auto object = as_object(value, "TrayState", kTrayStateKeys, kTrayStateKeys.size());
  if (!object) return std::unexpected(std::move(object.error()));
  TrayState s;
  auto ok = first_fault(read_bool(*object, "windowVisible", s.window_visible, true),
                        read_bool(*object, "isStreaming", s.is_streaming, true));
  if (!ok) return std::unexpected(std::move(ok.error()));
  return s;
}

std::expected<std::vector<BlurRect>, std::string> read_blur_rects(const Json& value) {
  if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
  std::vector<BlurRect> rects;
  // One bad rectangle refuses the list, and those read before it are dropped. An empty array gives
  // an empty list.
  for (const auto& element : value) {
    auto object = as_object(element, "BlurRect", kBlurKeys, kBlurKeys.size());
    if (!object) return std::unexpected(std::move(object.error()));
    BlurRect r;
    auto ok =
        first_fault(read_f64(*object, "x", r.x), read_f64(*object, "y", r.y),
                    read_f64(*object, "width", r.width), read_f64(*object, "height", r.height),
                    read_f64(*object, "radius", r.radius));
    if (!ok) return std::unexpected(std::move(ok.error()));
    rects.push_back(r);
  }
  return rects;
}

std::expected<std::vector<MenuNode>, std::string> read_menu(const Json& value) {
  return read_menu_list(value);
}

}  // namespace sonvex::app
