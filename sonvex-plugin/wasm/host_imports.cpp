/*
 * Defines the functions that a WebAssembly plugin imports from the host, and the helpers that
 * carry text across the guest's memory. One table, built by imports(), gives both the callable
 * functions and the rows of the reference. A call passes the capability check, reads its arguments
 * out of guest memory, asks ctx.host and fills results; text goes back as an address in a block
 * from the guest's own alloc export. A string returned by a body is a trap, nullopt means success.
 * Calling alloc may grow the memory, so a view must not be kept across it.
 */
#include "sonvex-plugin/wasm/host_imports.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <utility>

#include "sonvex-plugin/message_target.hpp"
#include "sonvex-plugin/plugin_records.hpp"
#include "sonvex-protocol/utf8.hpp"

namespace sonvex_plugin::wasm {

using engine::Caller;
using engine::FuncType;
using engine::MemoryView;
using engine::NamedCall;
using engine::Value;
using engine::ValueType;

namespace {

// The smallest scratch block to ask for, so that short results of varying length fit one block: a
// need of 300 bytes allocates 4096, a need of 5000 allocates 5000.
constexpr std::int32_t kResultBlockMin = 4096;
constexpr const char* kOutOfBounds = "out of bounds memory access";

// One call of an import: what its body reads and writes.
struct Call {
  Caller& caller;
  WasmHostCtx& ctx;
  const std::vector<Value>& args;
  std::vector<Value>& results;
};
using Trap = std::optional<std::string>;
using Body = std::function<Trap(Call&)>;

// nullopt means granted. The name must equal an entry of ctx.capabilities exactly; there is no
// prefix or wildcard match. The refusal is worded by PluginError, like the errors the host itself
// returns.
Trap need(const WasmHostCtx& ctx, std::string_view capability) {
  if (std::find(ctx.capabilities.begin(), ctx.capabilities.end(), capability) !=
      ctx.capabilities.end()) {
    return std::nullopt;
  }
  return PluginError::make(PluginErrorKind::CapabilityNotGranted,
                           fmt::format("plugin lacks capability {}", capability))
      .display();
}

// The view describes the memory at this moment only. Fetch it again after anything that calls into
// the guest, because a grown memory can change both the address and the size.
GuestResult<MemoryView> memory(Caller& caller) {
  auto mem = caller.memory();
  if (!mem) return std::unexpected(std::string("memory export missing"));
  return *mem;
}

// Text argument `i` against the memory's current contents.
GuestResult<std::string> text_arg(Call& c, std::size_t i) {
  auto mem = memory(c.caller);
  if (!mem) return std::unexpected(mem.error());
  // The result is a string of its own, so it stays valid when the guest's memory changes or grows
  // later in the call.
  return read_guest_str({mem->data, mem->size}, c.args.at(i).i32);
}

// Wasm passes i64 values that the host takes as unsigned. A plain cast would turn -1 into
// 18446744073709551615, a near endless delay; here it becomes 0.
std::uint64_t non_negative(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

Trap trap_of(const PluginError& e) { return e.display(); }

// Keeps only the failure of a host call, for imports that have no use for the value. Bodies use it
// as "if (auto t = check(...)) return t;", so that a result is set only after success.
template <class T>
Trap check(const HostApi::Result<T>& r) {
  if (!r) return trap_of(r.error());
  return std::nullopt;
}

// These assign to an existing slot and do not append, so results must already have an element when
// a body runs; at() throws on an empty vector. Use the one that matches the result type in the
// import's signature.
void set_i32(Call& c, std::int32_t v) { c.results.at(0) = Value::of_i32(v); }
void set_i64(Call& c, std::int64_t v) { c.results.at(0) = Value::of_i64(v); }

// Writes `text` and its NUL at `address`; the memory is looked up afresh since the
// guest's alloc may have grown it.
Trap write_at(Caller& caller, std::int32_t address, std::string_view text) {
  auto mem = memory(caller);
  if (!mem) return mem.error();
  const auto fail = fmt::format("write string: {}", kOutOfBounds);
  // A negative address is an error here, unlike in read_guest_str, where it reads as empty text:
  // writing needs a real place.
  if (address < 0) return fail;
  const auto at = static_cast<std::size_t>(address);
  // Testing at first keeps the subtraction from wrapping, and comparing with the room left avoids
  // a sum that could overflow. With 65536 bytes and at = 65530 there is room for 6, so a text of
  // 10 bytes fails.
  if (at > mem->size || text.size() > mem->size - at) return fail;
  std::memcpy(mem->data + at, text.data(), text.size());
  // The NUL needs a byte of its own. Six bytes at 65530 fill the memory exactly, and the
  // terminator would land at 65536, just outside; the text has been copied by then, but the call
  // still traps.
  if (at + text.size() >= mem->size) return fail;
  mem->data[at + text.size()] = 0;
  return std::nullopt;
}

// A text result in a fresh block.
Trap return_text(Call& c, std::string_view text) {
  // The address is not remembered on the host's side, so this code never frees or reuses the
  // block. That suits results which the guest keeps beyond the next call.
  auto address = write_fresh_str(c.caller, text);
  if (!address) return address.error();
  set_i32(c, *address);
  return std::nullopt;
}

// audio_state and connected_devices both answer through this one block in ctx. A guest must
// therefore copy the one result before it asks for the other, not only before it repeats the same
// call.
Trap return_scratch(Call& c, std::string_view text) {
  auto address = write_scratch_str(c.caller, c.ctx, text);
  if (!address) return address.error();
  set_i32(c, *address);
  return std::nullopt;
}

// Turns the parser's exception into an error value, so that bad guest input becomes a trap
// message. what names the argument in that message, such as "config" or "payload". Empty text is
// invalid JSON too.
GuestResult<nlohmann::json> parse_json(std::string_view text, std::string_view what) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(fmt::format("invalid json {}: {}", what, e.what()));
  }
}

constexpr ValueType I32 = ValueType::I32;
constexpr ValueType I64 = ValueType::I64;

// One row of the import table. type and body must agree: the argument indexes that the body reads
// and the result it sets follow from type. The params, result and summary texts go only into the
// reference, so a change of behaviour must be carried over to them by hand.
struct Import {
  const char* name;
  FuncType type;
  const char* capability;  // "" when none guards it
  const char* params;      // for the reference: what the parameters are
  const char* result;
  const char* summary;
  Body body;
};

// Reads text arguments in order; the first failure is the trap.
#define SONVEX_TEXT(var, index)  \
  auto var = text_arg(c, index); \
  if (!var) return std::move(var.error());

// Builds the whole table anew on each call, so a caller may move parts out of its copy. The order
// of the rows is the order of the functions and of the reference. A new import needs just a row
// here: linking, capability check and documentation follow from it.
std::vector<Import> imports() {
  std::vector<Import> v;
  v.push_back({"log",
               {{I32, I32}, {}},
               "",
               "level, message",
               "none",
               "Writes the message to the plugin's log: level 0 ERROR, 1 WARN, 2 INFO, 3 DEBUG, 4 "
               "and above TRACE.",
               [](Call& c) -> Trap {
                 // SONVEX_TEXT leaves message as a GuestResult, hence the dereference when it is
                 // used. The macro refers to c by name, so each body must call its parameter that.
                 SONVEX_TEXT(message, 1);
                 // Going through unsigned makes negative levels large: -1 becomes 4294967295 and
                 // is then capped to 4, so it logs as TRACE and not as ERROR.
                 const auto level = static_cast<std::uint32_t>(c.args[0].i32);
                 c.ctx.host->log(static_cast<std::int32_t>(std::min<std::uint32_t>(level, 4)),
                                 *message);
                 return std::nullopt;
               }});
  v.push_back({"get_config",
               {{I32}, {I32}},
               "config.read",
               "key",
               "text address of the JSON value, or 0 when none is saved",
               "The plugin's saved configuration value of the key.",
               [](Call& c) -> Trap {
                 SONVEX_TEXT(key, 0);
                 auto value = c.ctx.host->get_config(*key);
                 // A missing value is an ordinary answer and no trap. The guest can tell it from a
                 // stored JSON null, which would come back as the address of the text "null".
                 if (!value) {
                   set_i32(c, 0);
                   return std::nullopt;
                 }
                 return return_text(c, value->dump());
               }});
  v.push_back({"set_config",
               {{I32, I32}, {I32}},
               "config.write",
               "key, value JSON",
               "0",
               "Saves the value (a JSON text) under the key; text that is no JSON traps.",
               [](Call& c) -> Trap {
                 SONVEX_TEXT(key, 0);
                 SONVEX_TEXT(text, 1);
                 // Parsed before the host is asked, so invalid JSON traps without changing the
                 // saved configuration.
                 auto value = parse_json(*text, "config");
                 if (!value) return value.error();
                 // A refusal by the host traps, so the 0 set below reports nothing beyond success.
                 // The other imports documented with the result "0" follow the same pattern.
                 if (auto t = check(c.ctx.host->set_config(*key, std::move(*value)))) return t;
                 set_i32(c, 0);
                 return std::nullopt;
               }});
  v.push_back({"emit_event",
               {{I32, I32}, {I32}},
               "event.emit",
               "topic, payload JSON",
               "0",
               "Sends an event to the front ends.",
               [](Call& c) -> Trap {
                 SONVEX_TEXT(topic, 0);
                 SONVEX_TEXT(text, 1);
                 auto payload = parse_json(*text, "payload");
                 if (!payload) return payload.error();
                 if (auto t = check(c.ctx.host->emit_event(*topic, *payload))) return t;
                 set_i32(c, 0);
                 return std::nullopt;
               }});
  v.push_back({"send_message",
               {{I32, I32, I32}, {I32}},
               "message.send",
               "target JSON, data address, data length",
               "0",
               "Sends the bytes to another plugin or to a panel; the target is a JSON text.",
               [](Call& c) -> Trap {
                 SONVEX_TEXT(text, 0);
                 // The target is checked before the data range, so when both are wrong the trap
                 // speaks of the target.
                 auto target = parse_message_target(*text);
                 if (!target) return fmt::format("invalid target: {}", target.error());
                 HostApi::Bytes bytes;
                 const std::int32_t address = c.args[1].i32;
                 const std::int32_t length = c.args[2].i32;
                 // A length of 0 or less, or a negative address, skips the copy and sends an empty
                 // message; it does not trap.
                 if (length >= 1 && address >= 0) {
                   auto mem = memory(c.caller);
                   if (!mem) return mem.error();
                   const auto at = static_cast<std::size_t>(address);
                   const auto n = static_cast<std::size_t>(length);
                   // The same check as in write_at, free of overflow: with 65536 bytes and at =
                   // 65000 there are 536 left, so n = 600 traps.
                   if (at > mem->size || n > mem->size - at) {
                     return fmt::format("read bytes: {}", kOutOfBounds);
                   }
                   // Raw bytes with an explicit length: zero bytes are allowed and no UTF-8 repair
                   // takes place. The copy lets the host keep the message after the guest has
                   // reused its memory.
                   bytes.assign(mem->data + at, mem->data + at + n);
                 }
                 if (auto t = check(c.ctx.host->send_message(*target, std::move(bytes)))) return t;
                 set_i32(c, 0);
                 return std::nullopt;
               }});
  v.push_back({"audio_state",
               {{}, {I32}},
               "audio.state",
               "",
               "text address of the audio state JSON",
               "The stream's current state; the block is reused by the next call.",
               [](Call& c) -> Trap {
                 // The result has to be written into guest memory, so a module without a memory
                 // export traps before the host does any work.
                 if (auto mem = memory(c.caller); !mem) return mem.error();
                 std::string json;
                 serialize(c.ctx.host->audio_state(), json);
                 return return_scratch(c, json);
               }});
  v.push_back({"play_sound",
               {{I32}, {I32}},
               "audio.play",
               "path",
               "0",
               "Plays a WAV file into the microphone's output; a relative path is from the "
               "plugin's folder.",
               [](Call& c) -> Trap {
                 SONVEX_TEXT(path, 0);
                 if (auto t = check(c.ctx.host->play_sound(*path))) return t;
                 set_i32(c, 0);
                 return std::nullopt;
               }});
  v.push_back({"register_hotkey",
               {{I32}, {I64}},
               "",
               "shortcut",
               "hotkey identifier (i64), 0 when refused",
               "Registers a global shortcut; its presses arrive as events.",
               [](Call& c) -> Trap {
                 SONVEX_TEXT(shortcut, 0);
                 auto id = c.ctx.host->register_hotkey(*shortcut);
                 // A refused shortcut is reported as 0 and does not trap, so the plugin keeps
                 // running. The reason would be lost that way, so it goes to the plugin's log at
                 // level 1, WARN.
                 if (!id) {
                   c.ctx.host->log(1, fmt::format("register_hotkey failed ({}): {}", *shortcut,
                                                  id.error().display()));
                   set_i64(c, 0);
                   return std::nullopt;
                 }
                 // The signature promises an I64, so success and refusal must both go through
                 // set_i64.
                 set_i64(c, static_cast<std::int64_t>(*id));
                 return std::nullopt;
               }});
  v.push_back({"open_window",
               {{I32}, {I32}},
               "",
               "panel id",
               "0",
               "Opens one of the plugin's panels in a window of its own.",
               [](Call& c) -> Trap {
                 SONVEX_TEXT(panel, 0);
                 if (auto t = check(c.ctx.host->open_window(*panel))) return t;
                 set_i32(c, 0);
                 return std::nullopt;
               }});
  v.push_back({"plugin_dir",
               {{}, {I32}},
               "",
               "",
               "text address of the plugin's folder path",
               "Where the plugin is installed.",
               [](Call& c) -> Trap {
                 if (auto mem = memory(c.caller); !mem) return mem.error();
                 return return_text(c, c.ctx.host->plugin_dir());
               }});
  v.push_back({"connected_devices",
               {{}, {I32}},
               "device.list",
               "",
               "text address of a JSON array of the connected devices",
               "The phones connected now; the block is reused by the next call.",
               [](Call& c) -> Trap {
                 if (auto mem = memory(c.caller); !mem) return mem.error();
                 std::string json;
                 // The list needs a name because the span below only points into it; it has to
                 // live until serialize has finished.
                 const auto devices = c.ctx.host->connected_devices();
                 serialize(std::span<const ConnectedDevice>(devices), json);
                 return return_scratch(c, json);
               }});
  v.push_back({"fs_read",
               {{I32}, {I32}},
               "fs.read",
               "path",
               "text address of the file's contents",
               "Reads a file inside the plugin's folder.",
               [](Call& c) -> Trap {
                 SONVEX_TEXT(path, 0);
                 auto contents = c.ctx.host->fs_read(*path);
                 if (!contents) return trap_of(contents.error());
                 // The bytes are copied as they are, without the repair that text from the guest
                 // gets. Only an address goes back, so the guest finds the end by the NUL that
                 // write_at adds.
                 return return_text(
                     c, std::string_view(reinterpret_cast<const char*>(contents->data()),
                                         contents->size()));
               }});
  v.push_back({"fs_write",
               {{I32, I32}, {}},
               "fs.write",
               "path, contents",
               "none",
               "Writes a file inside the plugin's folder.",
               [](Call& c) -> Trap {
                 SONVEX_TEXT(path, 0);
                 SONVEX_TEXT(contents, 1);
                 // contents came in as NUL-terminated text through repair_utf8, so the file gets
                 // the text up to the first zero byte. The span points into contents, which lives
                 // until fs_write has returned.
                 const auto* bytes = reinterpret_cast<const std::uint8_t*>(contents->data());
                 return check(c.ctx.host->fs_write(*path, {bytes, contents->size()}));
               }});
  v.push_back({"set_timeout",
               {{I64, I32}, {I64}},
               "",
               "delay ms (i64), tag",
               "timer identifier (i64)",
               "Calls back once after the delay, as an event carrying the tag.",
               [](Call& c) -> Trap {
                 SONVEX_TEXT(tag, 1);
                 // The delay is argument 0 and the tag argument 1, so the tag is read with index 1
                 // although it is the only text. A negative delay is passed on as 0.
                 auto id = c.ctx.host->set_timeout(non_negative(c.args[0].i64), *tag);
                 if (!id) return trap_of(id.error());
                 set_i64(c, static_cast<std::int64_t>(*id));
                 return std::nullopt;
               }});
  v.push_back({"clear_timeout",
               {{I64}, {}},
               "",
               "timer identifier (i64)",
               "none",
               "Cancels a timer.",
               [](Call& c) -> Trap {
                 // The identifier comes back as the i64 that set_timeout returned; a negative one
                 // is passed to the host as 0.
                 return check(c.ctx.host->clear_timeout(non_negative(c.args[0].i64)));
               }});
  v.push_back({"http_request",
               {{I32, I32, I32, I32}, {I64}},
               "network.io",
               "method, URL, headers JSON, body",
               "request identifier (i64)",
               "Starts an HTTP request; the reply arrives as an event.",
               [](Call& c) -> Trap {
                 SONVEX_TEXT(method, 0);
                 SONVEX_TEXT(url, 1);
                 SONVEX_TEXT(headers, 2);
                 SONVEX_TEXT(body, 3);
                 // The headers are handed over as text and are not parsed here, unlike the JSON of
                 // set_config. The identifier returned belongs to the request just started; no
                 // reply is waited for.
                 auto id = c.ctx.host->http_request(*method, *url, *headers,
                                                    HostApi::Bytes(body->begin(), body->end()));
                 if (!id) return trap_of(id.error());
                 set_i64(c, static_cast<std::int64_t>(*id));
                 return std::nullopt;
               }});
  v.push_back({"set_interval",
               {{I64, I32}, {I64}},
               "",
               "period ms (i64), tag",
               "interval identifier (i64)",
               "Calls back every period, as events carrying the tag.",
               [](Call& c) -> Trap {
                 SONVEX_TEXT(tag, 1);
                 // A negative period arrives as 0, the same clamp as for set_timeout; what a
                 // period of 0 means is up to the host.
                 auto id = c.ctx.host->set_interval(non_negative(c.args[0].i64), *tag);
                 if (!id) return trap_of(id.error());
                 set_i64(c, static_cast<std::int64_t>(*id));
                 return std::nullopt;
               }});
  v.push_back({"clear_interval",
               {{I64}, {}},
               "",
               "interval identifier (i64)",
               "none",
               "Cancels an interval.",
               [](Call& c) -> Trap {
                 return check(c.ctx.host->clear_interval(non_negative(c.args[0].i64)));
               }});
  v.push_back({"open_url",
               {{I32}, {}},
               "open.url",
               "URL",
               "none",
               "Opens the address in the user's browser.",
               [](Call& c) -> Trap {
                 SONVEX_TEXT(url, 0);
                 return check(c.ctx.host->open_url(*url));
               }});
  v.push_back({"notify",
               {{I32, I32}, {}},
               "",
               "title, body",
               "none",
               "Shows a desktop notification.",
               [](Call& c) -> Trap {
                 SONVEX_TEXT(title, 0);
                 SONVEX_TEXT(body, 1);
                 return check(c.ctx.host->notify(*title, *body));
               }});
  v.push_back({"locale",
               {{}, {I32}},
               "",
               "",
               "text address of the interface language",
               "The user's interface language, such as zh-CN.",
               [](Call& c) -> Trap {
                 if (auto mem = memory(c.caller); !mem) return mem.error();
                 return return_text(c, c.ctx.host->locale());
               }});
  v.push_back({"host_info",
               {{}, {I32}},
               "",
               "",
               "text address of the host description JSON",
               "The host's name, version and system.",
               [](Call& c) -> Trap {
                 if (auto mem = memory(c.caller); !mem) return mem.error();
                 return return_text(c, c.ctx.host->host_info());
               }});
  v.push_back({"clipboard_read",
               {{}, {I32}},
               "clipboard.read",
               "",
               "text address of the clipboard text",
               "Reads the clipboard.",
               [](Call& c) -> Trap {
                 // Checked before the clipboard is read, so a module that could not take the text
                 // causes no access to it.
                 if (auto mem = memory(c.caller); !mem) return mem.error();
                 auto text = c.ctx.host->clipboard_read();
                 if (!text) return trap_of(text.error());
                 return return_text(c, *text);
               }});
  v.push_back({"set_panel_icon",
               {{I32, I32}, {}},
               "",
               "panel id, icon",
               "none",
               "Sets the icon (text or emoji) of a panel in the sidebar.",
               [](Call& c) -> Trap {
                 SONVEX_TEXT(panel, 0);
                 SONVEX_TEXT(icon, 1);
                 return check(c.ctx.host->set_panel_icon(*panel, *icon));
               }});
  v.push_back({"clipboard_write",
               {{I32}, {}},
               "clipboard.write",
               "text",
               "none",
               "Writes the clipboard.",
               [](Call& c) -> Trap {
                 SONVEX_TEXT(text, 0);
                 return check(c.ctx.host->clipboard_write(*text));
               }});
  v.push_back({"set_muted",
               {{I32}, {I32}},
               "control.intercept",
               "muted flag",
               "0",
               "Mutes or unmutes the microphone.",
               [](Call& c) -> Trap {
                 // Wasm has no boolean type, so any nonzero value mutes: 1, 2 and -1 are the same.
                 if (auto t = check(c.ctx.host->set_muted(c.args[0].i32 != 0))) return t;
                 set_i32(c, 0);
                 return std::nullopt;
               }});
  v.push_back({"get_muted",
               {{}, {I32}},
               "control.observe",
               "",
               "1 when muted, else 0",
               "Whether the microphone is muted.",
               [](Call& c) -> Trap {
                 auto muted = c.ctx.host->get_muted();
                 // This tests whether the host call failed, not whether the microphone is muted;
                 // the flag itself is *muted. Mixing up the two would turn "not muted" into a
                 // trap.
                 if (!muted) return trap_of(muted.error());
                 set_i32(c, *muted ? 1 : 0);
                 return std::nullopt;
               }});
  v.push_back({"set_monitoring",
               {{I32}, {I32}},
               "control.intercept",
               "enabled flag",
               "0",
               "Switches monitoring (hearing oneself) on or off.",
               [](Call& c) -> Trap {
                 if (auto t = check(c.ctx.host->set_monitoring(c.args[0].i32 != 0))) return t;
                 set_i32(c, 0);
                 return std::nullopt;
               }});
  v.push_back({"get_monitoring",
               {{}, {I32}},
               "control.observe",
               "",
               "1 when monitoring, else 0",
               "Whether monitoring is on.",
               [](Call& c) -> Trap {
                 auto on = c.ctx.host->get_monitoring();
                 // As in get_muted, on is the outcome of the call and *on is the flag.
                 if (!on) return trap_of(on.error());
                 set_i32(c, *on ? 1 : 0);
                 return std::nullopt;
               }});
  v.push_back({"get_dsp_settings",
               {{}, {I32}},
               "control.observe",
               "",
               "text address of the processing settings JSON",
               "The processing chain's settings.",
               [](Call& c) -> Trap {
                 // Here the host is asked before the memory is checked, so if both fail, the trap
                 // carries the host's error.
                 auto json = c.ctx.host->get_dsp_settings();
                 if (!json) return trap_of(json.error());
                 if (auto mem = memory(c.caller); !mem) return mem.error();
                 return return_text(c, *json);
               }});
  v.push_back({"set_dsp_settings",
               {{I32}, {I32}},
               "control.intercept",
               "settings JSON",
               "0",
               "Changes the processing chain's settings.",
               [](Call& c) -> Trap {
                 SONVEX_TEXT(json, 0);
                 // The JSON is passed on unparsed, so it is the host's error that reports settings
                 // it does not accept.
                 if (auto t = check(c.ctx.host->set_dsp_settings(*json))) return t;
                 set_i32(c, 0);
                 return std::nullopt;
               }});
  return v;
}

#undef SONVEX_TEXT

// Hands a block back through the guest's "dealloc" export, which takes the address and the size
// and returns nothing. The size must be the one that was allocated, which is why ResultBlock keeps
// its capacity. A missing export and a failed call both come back as an error text.
GuestResult<void> guest_dealloc(Caller& caller, std::int32_t address, std::int32_t size) {
  std::vector<Value> results;
  const auto r = caller.call("dealloc", FuncType{{I32, I32}, {}},
                             {Value::of_i32(address), Value::of_i32(size)}, results);
  if (r.status != NamedCall::Status::Ok) return std::unexpected(r.text);
  return {};
}

}  // namespace

// Reads from address up to the first NUL and returns a copy passed through repair_utf8. A negative
// address gives empty text. An address equal to the memory size passes the range check but leaves
// nothing to search, so it fails with the missing NUL; one byte further is "outside memory".
GuestResult<std::string> read_guest_str(std::span<const std::uint8_t> memory,
                                        std::int32_t address) {
  if (address < 0) return std::string();
  const auto at = static_cast<std::size_t>(address);
  if (at > memory.size()) {
    return std::unexpected(fmt::format("read string: pointer {} outside memory", at));
  }
  // The search ends with the memory, so text without a NUL cannot make it read past the end.
  const auto rest = memory.subspan(at);
  const auto nul = std::find(rest.begin(), rest.end(), std::uint8_t{0});
  if (nul == rest.end()) return std::unexpected(std::string("read string: missing NUL terminator"));
  return sonvex_protocol::repair_utf8(std::string_view(
      reinterpret_cast<const char*>(rest.data()), static_cast<std::size_t>(nul - rest.begin())));
}

// Asks the guest's "alloc" export for size bytes, so that the guest's own allocator manages every
// block the host writes to. The address is returned as the guest gave it; write_at checks it
// against the memory before it is used. The messages tell a missing export, a Typed status and a
// failed call apart.
GuestResult<std::int32_t> guest_alloc(Caller& caller, std::int32_t size) {
  std::vector<Value> results;
  const auto r = caller.call("alloc", FuncType{{I32}, {I32}}, {Value::of_i32(size)}, results);
  switch (r.status) {
    case NamedCall::Status::Ok:
      return results.at(0).i32;
    case NamedCall::Status::Missing:
      return std::unexpected(std::string("alloc export missing"));
    case NamedCall::Status::Typed:
      return std::unexpected(fmt::format("alloc typed: {}", r.text));
    case NamedCall::Status::Failed:
      // Leaves the switch for the shared return below, so that the function also returns a value
      // for a status outside the listed cases.
      break;
  }
  return std::unexpected(fmt::format("alloc call: {}", r.text));
}

// The extra byte is for the NUL: "abc" asks for 4 bytes. If the write fails after alloc has
// succeeded, the error is returned and the block is not handed back to the guest.
GuestResult<std::int32_t> write_fresh_str(Caller& caller, std::string_view text) {
  auto address = guest_alloc(caller, static_cast<std::int32_t>(text.size() + 1));
  if (!address) return address;
  if (auto t = write_at(caller, *address, text)) return std::unexpected(std::move(*t));
  return *address;
}

// Writes into the block kept in ctx and allocates only when there is none or it is too small.
// After a first need of 300 the capacity is 4096; a need of 4096 still fits, a need of 5000
// replaces the block, and later short texts stay in the larger one, as it never shrinks.
GuestResult<std::int32_t> write_scratch_str(Caller& caller, WasmHostCtx& ctx,
                                            std::string_view text) {
  const auto need = static_cast<std::int32_t>(text.size() + 1);
  if (!ctx.result_block || ctx.result_block->capacity < need) {
    const std::int32_t size = std::max(need, kResultBlockMin);
    // exchange empties ctx.result_block before the guest is called, so if dealloc or the alloc
    // after it fails, no freed address is left behind for the next call. The outcome of dealloc is
    // ignored: a guest without that export still gets its result.
    if (auto old = std::exchange(ctx.result_block, std::nullopt)) {
      (void)guest_dealloc(caller, static_cast<std::int32_t>(old->address), old->capacity);
    }
    auto address = guest_alloc(caller, size);
    if (!address) return address;
    // Recorded only after alloc has succeeded, with the size asked for and not the length of this
    // text, so that later calls can use the whole block.
    ctx.result_block = ResultBlock{static_cast<std::uint32_t>(*address), size};
  }
  // The address is stored unsigned and cast back for the wasm side; the 32 bits stay the same both
  // ways.
  const auto address = static_cast<std::int32_t>(ctx.result_block->address);
  if (auto t = write_at(caller, address, text)) return std::unexpected(std::move(*t));
  return address;
}

// Wraps each table row in a function for the engine. The functions share ownership of ctx, so it
// lives as long as any of them. capability may be a view because it points at a string literal,
// and body is moved out because the table is gone after the loop.
std::vector<engine::HostFunction> host_functions(std::shared_ptr<WasmHostCtx> ctx) {
  std::vector<engine::HostFunction> out;
  for (auto& import : imports()) {
    out.push_back(
        {import.name, import.type,
         [ctx, capability = std::string_view(import.capability), body = std::move(import.body)](
             Caller& caller, const std::vector<Value>& args,
             std::vector<Value>& results) -> std::optional<std::string> {
           // The capability first: a call it does not grant touches nothing.
           if (!capability.empty()) {
             // The refusal becomes the trap text, and neither the arguments nor the guest's memory
             // have been read at this point.
             if (auto t = need(*ctx, capability)) return t;
           }
           // Call only refers to the engine's objects, so a body must not keep it, or anything it
           // refers to, after returning.
           Call call{caller, *ctx, args, results};
           return body(call);
         }});
  }
  return out;
}

// Lists the documentation side of the same table that host_functions links, in the same order, so
// that names, types and capabilities in the reference match the real imports. The bodies are left
// out, and an empty capability means that the call is not guarded.
std::vector<ImportDoc> import_reference() {
  std::vector<ImportDoc> out;
  for (const auto& import : imports()) {
    out.push_back({import.name, import.type, import.capability, import.params, import.result,
                   import.summary});
  }
  return out;
}

}  // namespace sonvex_plugin::wasm
