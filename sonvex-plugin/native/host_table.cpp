/*
 * Turns a plugin's C calls into HostApi operations and their outcomes into result codes. Most
 * incoming strings go through text or parse_json, the operation runs inside guarded, and done,
 * write_id, write_flag or write_text shapes the answer. The ctx argument leads back to the
 * NativeHostContext that make_host_table stored, the one piece of state the callbacks share. Where
 * a callback needs a capability, it is tested before the host is reached, but its order against
 * the pointer checks differs between callbacks and decides which code a plugin sees when both
 * fail.
 */
#include "sonvex-plugin/native/host_table.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>

#include "sonvex-plugin/host_limits.hpp"
#include "sonvex-plugin/message_target.hpp"
#include "sonvex-plugin/plugin_records.hpp"
#include "sonvex-protocol/utf8.hpp"

namespace sonvex_plugin::native {

bool NativeHostContext::grants(std::string_view capability) const {
  return std::ranges::find(capabilities, capability) != capabilities.end();
}

namespace {

using nlohmann::json;

// ctx must be the pointer that make_host_table stored; the cast itself checks nothing.
NativeHostContext& context(void* ctx) { return *static_cast<NativeHostContext*>(ctx); }

// Callbacks run this outside guarded but inside noexcept functions, so it has to stay free of
// exceptions: one thrown here would end the process through std::terminate.
bool granted(void* ctx, std::string_view capability) { return context(ctx).grants(capability); }

// Invalid sequences become U+FFFD; a NULL text reads as empty.
std::string text(const char* s) {
  // The result owns its bytes, so what is built from it does not depend on the plugin's memory
  // once the callback has returned.
  return s == nullptr ? std::string() : sonvex_protocol::repair_utf8(s);
}

// One complete JSON value; only whitespace may follow.
std::optional<json> parse_json(const char* s) {
  // The last argument turns exceptions off, so a syntax error comes back as a discarded value. A
  // NULL or blank input holds no JSON value and ends as nullopt as well.
  json value = json::parse(text(s), nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// On entry *len is the capacity of buf, on return the text's length, so a caller must set it again
// before each call. Success reports the length without the NUL; too small a buffer reports the
// size needed with it and leaves buf untouched. For the five bytes "abc" with its quotes, a
// capacity of 5 gives BUFFER_TOO_SMALL and *len 6, and a retry with 6 succeeds with *len 5.
svp_result_t write_text(std::string_view out, char* buf, std::uint32_t* len) {
  // Keeps n + 1 from wrapping: a size of 4294967295 would make it 0, the capacity test would pass
  // and the copy would run past buf.
  if (out.size() >= std::numeric_limits<std::uint32_t>::max()) return SVP_ERR_RUNTIME;
  const auto n = static_cast<std::uint32_t>(out.size());
  // Even an empty text needs one byte for its NUL, so a capacity of 0 is refused and *len becomes
  // 1.
  if (*len < n + 1) {
    *len = n + 1;
    return SVP_ERR_BUFFER_TOO_SMALL;
  }
  if (n > 0) std::memcpy(buf, out.data(), n);  // an empty view may have no address
  buf[n] = '\0';
  *len = n;
  return SVP_OK;
}

// Reduces a result to its code. The host's error detail stops here, and the plugin learns just
// that the operation failed.
template <class T>
svp_result_t done(const HostApi::Result<T>& result) {
  return result ? SVP_OK : SVP_ERR_RUNTIME;
}

// A failure leaves *id as the caller had it, so a plugin must look at the code before it uses the
// id.
svp_result_t write_id(const HostApi::Result<std::uint64_t>& result, std::uint64_t* id) {
  if (!result) return SVP_ERR_RUNTIME;
  *id = *result;
  return SVP_OK;
}

// The flag leaves as exactly 0 or 1. The first test asks whether there is a result at all, not
// whether the flag is true; on failure *out is not written.
svp_result_t write_flag(const HostApi::Result<bool>& result, std::uint32_t* out) {
  if (!result) return SVP_ERR_RUNTIME;
  *out = *result ? 1 : 0;
  return SVP_OK;
}

// The context's shared_ptr keeps the HostApi alive, so the reference is good for as long as the
// context is.
HostApi& host(void* ctx) { return *context(ctx).host; }

HostApi::Bytes bytes(std::string_view s) { return HostApi::Bytes(s.begin(), s.end()); }

// Any exception of the host side ends as SVP_ERR_RUNTIME; none reaches plugin code.
template <class F>
svp_result_t guarded(F&& body) noexcept {
  try {
    // The body's own code passes through unchanged, so a body can still answer INVALID_ARG or
    // BUFFER_TOO_SMALL from in here.
    return body();
  } catch (...) {
    return SVP_ERR_RUNTIME;
  }
}

// Logging reports success whatever happens: a NULL message is skipped, and guarded's code is
// dropped on purpose so that a host failure does not become the plugin's problem.
svp_result_t cb_log(void* ctx, std::int32_t level, const char* message) noexcept {
  if (message == nullptr) return SVP_OK;
  (void)guarded([&] {
    // The host cuts a line anyway: what lies past the cut is neither scanned nor
    // copied (a few bytes more, so the host still sees that it was longer).
    const std::size_t keep = limits::kMaxLogLineBytes + 4;
    // strnlen stops at keep bytes, so a message that is very long, or has no NUL within that
    // range, is not read further. The cut may split a UTF-8 sequence, which is why the repair
    // comes after it.
    const std::string_view line(message, ::strnlen(message, keep));
    host(ctx).log(level, sonvex_protocol::repair_utf8(line));
    return SVP_OK;
  });
  return SVP_OK;
}

// Pointers are checked before the capability here, so a NULL key gives INVALID_ARG even to a
// plugin without config.read.
svp_result_t cb_get_config(void* ctx, const char* key, char* buf, std::uint32_t* len) noexcept {
  if (key == nullptr || buf == nullptr || len == nullptr) return SVP_ERR_INVALID_ARG;
  if (!granted(ctx, "config.read")) return SVP_ERR_PERMISSION;
  return guarded([&] {
    const auto value = host(ctx).get_config(text(key));
    // A missing key is a success with length 0 and buf untouched. It cannot be confused with a
    // stored value, because even an empty JSON string dumps as two quote characters.
    if (!value) {
      *len = 0;
      return SVP_OK;
    }
    return write_text(value->dump(), buf, len);
  });
}

svp_result_t cb_set_config(void* ctx, const char* key, const char* value_json) noexcept {
  if (key == nullptr || value_json == nullptr) return SVP_ERR_INVALID_ARG;
  if (!granted(ctx, "config.write")) return SVP_ERR_PERMISSION;
  return guarded([&] {
    // Parsed before the host is called, so a malformed value changes nothing in the configuration.
    auto value = parse_json(value_json);
    if (!value) return SVP_ERR_INVALID_ARG;
    return done(host(ctx).set_config(text(key), std::move(*value)));
  });
}

svp_result_t cb_emit_event(void* ctx, const char* topic, const char* payload_json) noexcept {
  if (topic == nullptr || payload_json == nullptr) return SVP_ERR_INVALID_ARG;
  if (!granted(ctx, "event.emit")) return SVP_ERR_PERMISSION;
  return guarded([&] {
    // Unlike set_config, a payload that is not JSON is sent as null.
    const json payload = parse_json(payload_json).value_or(json());
    return done(host(ctx).emit_event(text(topic), payload));
  });
}

svp_result_t cb_send_message(void* ctx, const char* target_json, const std::uint8_t* payload,
                             std::uint32_t payload_len) noexcept {
  if (target_json == nullptr) return SVP_ERR_INVALID_ARG;
  if (!granted(ctx, "message.send")) return SVP_ERR_PERMISSION;
  return guarded([&] {
    auto target = parse_message_target(text(target_json));
    if (!target) return SVP_ERR_INVALID_ARG;
    HostApi::Bytes body;
    // The payload is copied, so the plugin may reuse its buffer after the call. A NULL payload
    // counts as empty whatever payload_len says.
    if (payload != nullptr && payload_len > 0) body.assign(payload, payload + payload_len);
    return done(host(ctx).send_message(*target, std::move(body)));
  });
}

svp_result_t cb_audio_state(void* ctx, char* buf, std::uint32_t* len) noexcept {
  if (buf == nullptr || len == nullptr) return SVP_ERR_INVALID_ARG;
  if (!granted(ctx, "audio.state")) return SVP_ERR_PERMISSION;
  return guarded([&] {
    const AudioState state = host(ctx).audio_state();
    std::string out;
    // This inner try keeps a serialization failure from becoming SVP_ERR_RUNTIME: the plugin gets
    // an empty object instead. The assignment also discards anything serialize had already
    // written. A throw from audio_state itself still goes to guarded.
    try {
      serialize(state, out);
    } catch (...) {
      out = "{}";
    }
    return write_text(out, buf, len);
  });
}

svp_result_t cb_connected_devices(void* ctx, char* buf, std::uint32_t* len) noexcept {
  if (buf == nullptr || len == nullptr) return SVP_ERR_INVALID_ARG;
  if (!granted(ctx, "device.list")) return SVP_ERR_PERMISSION;
  return guarded([&] {
    const auto devices = host(ctx).connected_devices();
    std::string out;
    // Same fallback as in cb_audio_state, with an empty array so the plugin still receives the
    // JSON type it expects.
    try {
      serialize(devices, out);
    } catch (...) {
      out = "[]";
    }
    return write_text(out, buf, len);
  });
}

// A NULL path is not refused here; it reaches the host as an empty string.
svp_result_t cb_play_sound(void* ctx, const char* path) noexcept {
  if (!granted(ctx, "audio.play")) return SVP_ERR_PERMISSION;
  return guarded([&] { return done(host(ctx).play_sound(text(path))); });
}

svp_result_t cb_plugin_dir(void* ctx, char* buf, std::uint32_t* len) noexcept {
  if (buf == nullptr || len == nullptr) return SVP_ERR_INVALID_ARG;
  return guarded([&] { return write_text(host(ctx).plugin_dir(), buf, len); });
}

svp_result_t cb_register_hotkey(void* ctx, const char* shortcut, std::uint64_t* id) noexcept {
  if (id == nullptr) return SVP_ERR_INVALID_ARG;
  return guarded([&] { return write_id(host(ctx).register_hotkey(text(shortcut)), id); });
}

svp_result_t cb_open_window(void* ctx, const char* panel_id) noexcept {
  return guarded([&] { return done(host(ctx).open_window(text(panel_id))); });
}

svp_result_t cb_fs_read(void* ctx, const char* path, char* buf, std::uint32_t* len) noexcept {
  if (!granted(ctx, "fs.read")) return SVP_ERR_PERMISSION;
  // Writing through NULL would bring the program down.
  if (buf == nullptr || len == nullptr) return SVP_ERR_INVALID_ARG;
  return guarded([&] {
    // The file is read again on every call, so a retry after BUFFER_TOO_SMALL may find another
    // size and need a further round.
    const auto contents = host(ctx).fs_read(text(path));
    if (!contents) return SVP_ERR_RUNTIME;
    // The bytes go out unrepaired and may contain NULs, so the plugin must rely on *len and not on
    // the terminator to find the end.
    return write_text(
        std::string_view(reinterpret_cast<const char*>(contents->data()), contents->size()), buf,
        len);
  });
}

svp_result_t cb_fs_write(void* ctx, const char* path, const char* contents) noexcept {
  if (!granted(ctx, "fs.write")) return SVP_ERR_PERMISSION;
  return guarded([&] {
    // The contents arrive as a C string: they end at the first NUL, invalid UTF-8 is replaced
    // before writing, and NULL writes an empty body. The span below points into this local, which
    // lives until the host returns.
    const std::string body = text(contents);
    return done(host(ctx).fs_write(
        text(path), std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size())));
  });
}

svp_result_t cb_set_timeout(void* ctx, std::uint64_t delay_ms, const char* tag,
                            std::uint64_t* id) noexcept {
  if (id == nullptr) return SVP_ERR_INVALID_ARG;
  return guarded([&] { return write_id(host(ctx).set_timeout(delay_ms, text(tag)), id); });
}

svp_result_t cb_clear_timeout(void* ctx, std::uint64_t id) noexcept {
  return guarded([&] { return done(host(ctx).clear_timeout(id)); });
}

svp_result_t cb_http_request(void* ctx, const char* method, const char* url,
                             const char* headers_json, const char* body,
                             std::uint64_t* id) noexcept {
  if (!granted(ctx, "network.io")) return SVP_ERR_PERMISSION;
  if (id == nullptr) return SVP_ERR_INVALID_ARG;
  return guarded([&] {
    // Any of the four strings may be NULL and then reads as empty. The body is treated as text
    // too, so it stops at the first NUL and is repaired before it becomes bytes.
    return write_id(
        host(ctx).http_request(text(method), text(url), text(headers_json), bytes(text(body))), id);
  });
}

svp_result_t cb_set_interval(void* ctx, std::uint64_t period_ms, const char* tag,
                             std::uint64_t* id) noexcept {
  if (id == nullptr) return SVP_ERR_INVALID_ARG;
  return guarded([&] { return write_id(host(ctx).set_interval(period_ms, text(tag)), id); });
}

svp_result_t cb_clear_interval(void* ctx, std::uint64_t id) noexcept {
  return guarded([&] { return done(host(ctx).clear_interval(id)); });
}

svp_result_t cb_open_url(void* ctx, const char* url) noexcept {
  if (!granted(ctx, "open.url")) return SVP_ERR_PERMISSION;
  return guarded([&] { return done(host(ctx).open_url(text(url))); });
}

svp_result_t cb_notify(void* ctx, const char* title, const char* body) noexcept {
  return guarded([&] { return done(host(ctx).notify(text(title), text(body))); });
}

svp_result_t cb_locale(void* ctx, char* buf, std::uint32_t* len) noexcept {
  if (buf == nullptr || len == nullptr) return SVP_ERR_INVALID_ARG;
  return guarded([&] { return write_text(host(ctx).locale(), buf, len); });
}

svp_result_t cb_host_info(void* ctx, char* buf, std::uint32_t* len) noexcept {
  if (buf == nullptr || len == nullptr) return SVP_ERR_INVALID_ARG;
  return guarded([&] { return write_text(host(ctx).host_info(), buf, len); });
}

svp_result_t cb_clipboard_read(void* ctx, char* buf, std::uint32_t* len) noexcept {
  if (!granted(ctx, "clipboard.read")) return SVP_ERR_PERMISSION;
  if (buf == nullptr || len == nullptr) return SVP_ERR_INVALID_ARG;
  return guarded([&] {
    const auto clip = host(ctx).clipboard_read();
    if (!clip) return SVP_ERR_RUNTIME;
    return write_text(*clip, buf, len);
  });
}

svp_result_t cb_clipboard_write(void* ctx, const char* value) noexcept {
  if (!granted(ctx, "clipboard.write")) return SVP_ERR_PERMISSION;
  return guarded([&] { return done(host(ctx).clipboard_write(text(value))); });
}

svp_result_t cb_set_panel_icon(void* ctx, const char* panel_id, const char* icon) noexcept {
  // The one callback that tests ctx itself. It needs no capability, so without this test a NULL
  // ctx would first be noticed when the host is looked up.
  if (ctx == nullptr || panel_id == nullptr || icon == nullptr) return SVP_ERR_INVALID_ARG;
  return guarded([&] {
    const std::string_view id_raw(panel_id);
    const std::string_view icon_raw(icon);
    // Bad UTF-8 is refused here and not repaired: a byte 0xFF would come back as U+FFFD, differ
    // from the input and give INVALID_ARG. Identifiers thus reach the host exactly as the plugin
    // wrote them or not at all.
    if (sonvex_protocol::repair_utf8(id_raw) != id_raw ||
        sonvex_protocol::repair_utf8(icon_raw) != icon_raw) {
      return SVP_ERR_INVALID_ARG;
    }
    return done(host(ctx).set_panel_icon(id_raw, icon_raw));
  });
}

svp_result_t cb_set_muted(void* ctx, std::uint32_t muted) noexcept {
  if (!granted(ctx, "control.intercept")) return SVP_ERR_PERMISSION;
  // Any nonzero value counts as true, so 2 mutes just as 1 does.
  return guarded([&] { return done(host(ctx).set_muted(muted != 0)); });
}

svp_result_t cb_get_muted(void* ctx, std::uint32_t* muted) noexcept {
  if (!granted(ctx, "control.observe")) return SVP_ERR_PERMISSION;
  if (muted == nullptr) return SVP_ERR_INVALID_ARG;
  return guarded([&] { return write_flag(host(ctx).get_muted(), muted); });
}

svp_result_t cb_set_monitoring(void* ctx, std::uint32_t monitoring) noexcept {
  if (!granted(ctx, "control.intercept")) return SVP_ERR_PERMISSION;
  return guarded([&] { return done(host(ctx).set_monitoring(monitoring != 0)); });
}

svp_result_t cb_get_monitoring(void* ctx, std::uint32_t* monitoring) noexcept {
  if (!granted(ctx, "control.observe")) return SVP_ERR_PERMISSION;
  if (monitoring == nullptr) return SVP_ERR_INVALID_ARG;
  return guarded([&] { return write_flag(host(ctx).get_monitoring(), monitoring); });
}

svp_result_t cb_get_dsp_settings(void* ctx, char* buf, std::uint32_t* len) noexcept {
  if (!granted(ctx, "control.observe")) return SVP_ERR_PERMISSION;
  if (buf == nullptr || len == nullptr) return SVP_ERR_INVALID_ARG;
  return guarded([&] {
    const auto settings = host(ctx).get_dsp_settings();
    if (!settings) return SVP_ERR_RUNTIME;
    return write_text(*settings, buf, len);
  });
}

svp_result_t cb_set_dsp_settings(void* ctx, const char* settings_json) noexcept {
  if (!granted(ctx, "control.intercept")) return SVP_ERR_PERMISSION;
  if (settings_json == nullptr) return SVP_ERR_INVALID_ARG;
  // The settings are passed on as text without parsing, so unlike in cb_set_config malformed JSON
  // is not caught at this point.
  return guarded([&] { return done(host(ctx).set_dsp_settings(text(settings_json))); });
}

}  // namespace

// The table keeps a plain pointer to ctx and takes no ownership.
svp_host_api_t make_host_table(NativeHostContext* ctx) {
  svp_host_api_t table{};
  table.log = cb_log;
  table.get_config = cb_get_config;
  table.set_config = cb_set_config;
  table.emit_event = cb_emit_event;
  table.send_message = cb_send_message;
  table.audio_state = cb_audio_state;
  table.connected_devices = cb_connected_devices;
  // ctx sits among the callbacks because the layout is fixed: the header asserts it at byte 56,
  // which is seven 8-byte slots in. The 31 callbacks and ctx together make the 32 slots, or 256
  // bytes.
  table.ctx = ctx;
  table.play_sound = cb_play_sound;
  table.plugin_dir = cb_plugin_dir;
  table.register_hotkey = cb_register_hotkey;
  table.open_window = cb_open_window;
  table.fs_read = cb_fs_read;
  table.fs_write = cb_fs_write;
  table.set_timeout = cb_set_timeout;
  table.clear_timeout = cb_clear_timeout;
  table.http_request = cb_http_request;
  table.set_interval = cb_set_interval;
  table.clear_interval = cb_clear_interval;
  table.open_url = cb_open_url;
  table.notify = cb_notify;
  table.locale = cb_locale;
  table.host_info = cb_host_info;
  table.clipboard_read = cb_clipboard_read;
  table.clipboard_write = cb_clipboard_write;
  table.set_panel_icon = cb_set_panel_icon;
  table.set_muted = cb_set_muted;
  table.get_muted = cb_get_muted;
  table.set_monitoring = cb_set_monitoring;
  table.get_monitoring = cb_get_monitoring;
  table.get_dsp_settings = cb_get_dsp_settings;
  table.set_dsp_settings = cb_set_dsp_settings;
  return table;
}

}  // namespace sonvex_plugin::native
