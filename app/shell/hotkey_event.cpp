/*
 * Turns a parsed hotkey into the JSON text for its callback, spelling the shortcut from the parsed
 * modifiers and key instead of from what the user typed.
 */
#include "app/shell/hotkey_event.hpp"

#include "sonvex-audio/json_instances.hpp"

namespace sonvex::shell {

std::string canonical_shortcut(const sonvex_core::terminal::Hotkey& hotkey) {
  namespace m = sonvex_core::terminal::modifier;
  std::string text;
  if (hotkey.modifiers & m::kShift) text += "shift+";
  if (hotkey.modifiers & m::kControl) text += "control+";
  if (hotkey.modifiers & m::kAlt) text += "alt+";
  if (hotkey.modifiers & m::kSuper) text += "super+";
  return text + hotkey.key;
}

std::string hotkey_event_text(const sonvex_core::terminal::Hotkey& hotkey, bool pressed) {
  // Ordered, because the plain json type would sort the keys and put id first.
  nlohmann::ordered_json event;
  event["shortcut"] = canonical_shortcut(hotkey);
  event["id"] = hotkey.id;
  event["state"] = pressed ? "Pressed" : "Released";
  return event.dump();
}

}  // namespace sonvex::shell
