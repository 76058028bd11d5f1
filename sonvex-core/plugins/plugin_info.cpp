/*
 * Turns a plugin's manifest into the front end's record and records into JSON text. plugin_info
 * fills in only what the manifest holds, so run states and an error have to be set on the record
 * before it goes to to_json. Both to_json overloads build a value with info_json, which nests the
 * parts made by the smaller helpers, and finish in dump. Nothing is kept between calls.
 */
#include "sonvex-core/plugins/plugin_info.hpp"

#include "sonvex-audio/json_instances.hpp"

namespace sonvex_core::plugins {

namespace {

using Json = nlohmann::ordered_json;

// An empty optional becomes an explicit null, so the key stays in the object and a reader finds
// the same keys in each record.
template <class T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json();
}

Json ui_json(const sonvex_plugin::UiDescriptor& ui) {
  // Starts as an array because a default-made Json is null: a ui without panels must give [], not
  // null.
  Json panels = Json::array();
  for (const auto& p : ui.panels) {
    panels.push_back(
        Json{{"id", p.id}, {"label", p.label}, {"entry", p.entry}, {"sidebar", p.sidebar}});
  }
  return Json{
      {"route", ui.route}, {"label", ui.label}, {"entry", or_null(ui.entry)}, {"panels", panels}};
}

Json dsp_json(const sonvex_plugin::DspDescriptor& dsp) {
  return Json{{"insertAfter", or_null(dsp.insert_after)},
              {"first", dsp.first},
              {"frameSize", or_null(dsp.frame_size)},
              {"realtimeSafe", dsp.realtime_safe},
              {"allowMultipleNodes", dsp.allow_multiple_nodes}};
}

Json schema_json(const sonvex_plugin::ConfigSchema& schema) {
  Json fields = Json::array();
  for (const auto& f : schema.fields) {
    // Made anew for each field; one without choices still carries an empty array.
    Json options = Json::array();
    for (const auto& o : f.options)
      options.push_back(Json{{"value", o.value}, {"label", or_null(o.label)}});
    fields.push_back(Json{{"key", f.key},
                          {"fieldType", f.field_type},
                          {"label", or_null(f.label)},
                          {"description", or_null(f.description)},
                          {"default", f.default_value ? Json(*f.default_value) : Json()},
                          {"min", or_null(f.min)},
                          {"max", or_null(f.max)},
                          {"step", or_null(f.step)},
                          {"options", options}});
  }
  return Json{{"fields", fields}};
}

// ordered_json keeps keys as inserted, so moving an entry in this list moves it in the output. The
// ui, dsp and configSchema helpers take a plain reference, hence the test before each is
// dereferenced.
Json info_json(const PluginInfo& info) {
  Json dependencies = Json::array();
  for (const auto& d : info.dependencies) {
    dependencies.push_back(Json{{"id", d.id}, {"version", d.version}, {"optional", d.optional}});
  }
  return Json{{"id", info.id},
              {"name", info.name},
              {"version", info.version},
              {"author", or_null(info.author)},
              {"description", or_null(info.description)},
              {"runtime", info.runtime},
              {"kind", info.kind},
              {"platforms", info.platforms},
              {"capabilities", info.capabilities},
              {"ui", info.ui ? ui_json(*info.ui) : Json()},
              {"dsp", info.dsp ? dsp_json(*info.dsp) : Json()},
              {"enabled", info.enabled},
              {"loaded", info.loaded},
              {"dspNode", info.dsp_node},
              {"error", or_null(info.error)},
              {"nameI18n", info.name_i18n},
              {"descriptionI18n", info.description_i18n},
              {"dependencies", dependencies},
              {"configSchema", info.config_schema ? schema_json(*info.config_schema) : Json()}};
}

// Indent -1 keeps the text on one line, and false leaves non-ASCII characters as UTF-8. With the
// replace handler, invalid UTF-8 comes out as U+FFFD; the default handler would throw, and one bad
// text would cost the whole list.
std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

PluginInfo plugin_info(const sonvex_plugin::PluginManifest& m) {
  PluginInfo info;
  info.id = m.id;
  info.name = m.name;
  info.version = m.version;
  info.author = m.author;
  info.description = m.description;
  info.runtime = std::string(sonvex_plugin::to_string(m.runtime));
  info.kind = std::string(sonvex_plugin::to_string(m.kind));
  info.platforms = m.platforms;
  info.capabilities = m.capabilities;
  info.ui = m.ui;
  info.dsp = m.dsp;
  // The target is a std::map, so these keys come out sorted, whatever order the manifest holds
  // them in.
  info.name_i18n = {m.name_i18n.begin(), m.name_i18n.end()};
  info.description_i18n = {m.description_i18n.begin(), m.description_i18n.end()};
  info.dependencies = m.dependencies;
  info.config_schema = m.config_schema;
  return info;
}

std::string to_json(const PluginInfo& info) { return dump(info_json(info)); }

std::string to_json(const std::vector<PluginInfo>& infos) {
  // No records give "[]", not "null".
  Json all = Json::array();
  for (const auto& info : infos) all.push_back(info_json(info));
  return dump(all);
}

}  // namespace sonvex_core::plugins
