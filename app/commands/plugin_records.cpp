/*
 * Builds the plugin list from the inside out: panels, options and fields go into their
 * descriptors, those into one object for each plugin, and the objects into an array that is
 * written as text. The top level tests each optional member before adding its key, whereas the
 * nested builders write every key and use a helper to turn an absent value into null. A new member
 * has to follow the rule of the level it joins.
 */
#include "app/commands/plugin_records.hpp"

#include <cmath>

#include "app/commands/records.hpp"

namespace sonvex::app {
namespace {

using sonvex_core::config::Json;

template <class T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// JSON has no infinity or NaN, so such a limit is written as null. A minimum of minus infinity
// therefore reads the same as no minimum.
Json finite_or_null(const std::optional<double>& value) {
  return value && std::isfinite(*value) ? Json(*value) : Json(nullptr);
}

Json ui_json(const sonvex_plugin::UiDescriptor& ui) {
  Json panels = Json::array();
  // A panel's entry is plain text and is written as it is; only the entry of the descriptor itself
  // can be null.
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

Json field_json(const sonvex_plugin::ConfigField& f) {
  // Starts as an array, so a field without choices gets [] and not null.
  Json options = Json::array();
  for (const auto& o : f.options)
    options.push_back(Json{{"value", o.value}, {"label", or_null(o.label)}});
  return Json{{"key", f.key},
              {"fieldType", f.field_type},
              {"label", or_null(f.label)},
              {"description", or_null(f.description)},
              {"default", f.default_value ? Json(*f.default_value) : Json(nullptr)},
              {"min", finite_or_null(f.min)},
              {"max", finite_or_null(f.max)},
              {"step", finite_or_null(f.step)},
              {"options", options}};
}

Json schema_json(const sonvex_plugin::ConfigSchema& schema) {
  Json fields = Json::array();
  for (const auto& f : schema.fields) fields.push_back(field_json(f));
  // A braced list holding one pair that begins with a text becomes an object, here with the single
  // key "fields".
  return Json{{"fields", fields}};
}

}  // namespace

// The order of these statements is the order of the keys in the text, which the test compares
// exactly, so moving a line changes the output.
Json to_json(const sonvex_core::plugins::PluginInfo& info) {
  Json out = Json::object();
  out["id"] = info.id;
  out["name"] = info.name;
  out["version"] = info.version;
  if (info.author) out["author"] = *info.author;
  if (info.description) out["description"] = *info.description;
  out["runtime"] = info.runtime;
  out["kind"] = info.kind;
  // Written even when empty, as are the capabilities, unlike the translations and dependencies
  // below.
  out["platforms"] = info.platforms;
  out["capabilities"] = info.capabilities;
  if (info.ui) out["ui"] = ui_json(*info.ui);
  if (info.dsp) out["dsp"] = dsp_json(*info.dsp);
  out["enabled"] = info.enabled;
  out["loaded"] = info.loaded;
  out["dspNode"] = info.dsp_node;
  if (info.error) out["error"] = *info.error;
  // An empty map counts as absent, so the key is dropped instead of showing {}.
  if (!info.name_i18n.empty()) out["nameI18n"] = info.name_i18n;
  if (!info.description_i18n.empty()) out["descriptionI18n"] = info.description_i18n;
  if (!info.dependencies.empty()) {
    Json dependencies = Json::array();
    for (const auto& d : info.dependencies) {
      dependencies.push_back(Json{{"id", d.id}, {"version", d.version}, {"optional", d.optional}});
    }
    out["dependencies"] = std::move(dependencies);
  }
  if (info.config_schema) out["configSchema"] = schema_json(*info.config_schema);
  return out;
}

Json to_json(const std::vector<sonvex_core::plugins::PluginInfo>& infos) {
  Json all = Json::array();
  for (const auto& info : infos) all.push_back(app::to_json(info));
  return all;
}

std::string plugin_list_text(const std::vector<sonvex_core::plugins::PluginInfo>& infos) {
  // F64 suits the doubles in the config fields. An empty list gives [].
  return compact(app::to_json(infos), sonvex_core::config::FloatForm::F64);
}

}  // namespace sonvex::app
