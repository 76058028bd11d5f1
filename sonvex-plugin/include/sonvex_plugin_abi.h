/* The C interface between the Sonvex host and a native plugin library.
 *
 * A native plugin is a shared library in its plugin folder that exports the
 * functions declared at the end of this file. The host opens it, checks
 * sonvex_plugin_info(), hands sonvex_plugin_init() the host table and later
 * calls sonvex_plugin_deinit() exactly once before unloading it, also after a
 * failed sonvex_plugin_init().
 *
 * Trust: a native library runs inside the host process with the program's
 * rights. Its constructors run when it is opened, before any check of this
 * interface. The capabilities of its manifest bind only the callbacks of the
 * host table; nothing stops native code from doing anything else.
 *
 * Texts are NUL-terminated UTF-8. A callback that returns text fills a caller
 * buffer: *len holds the buffer's capacity on entry; when the text and its NUL
 * fit, it is copied, *len is set to the text's length and SVP_OK returned;
 * otherwise the buffer is left alone, *len is set to the size needed (NUL
 * included) and SVP_ERR_BUFFER_TOO_SMALL returned. Call again with that size.
 *
 * The table given to sonvex_plugin_init() is valid only during that call: copy
 * it (or the slots you use). The callbacks and ctx stay valid until
 * sonvex_plugin_deinit() returns, and may be called from any thread.
 */
#ifndef SONVEX_PLUGIN_ABI_H
#define SONVEX_PLUGIN_ABI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SVP_ABI_VERSION 1u
#define SVP_HOST_API_VERSION 2u

typedef uint32_t svp_result_t;

#define SVP_OK ((svp_result_t)0)
#define SVP_ERR_NOT_IMPLEMENTED ((svp_result_t)1)
#define SVP_ERR_INVALID_ARG ((svp_result_t)2)
#define SVP_ERR_RUNTIME ((svp_result_t)3)
#define SVP_ERR_BUFFER_TOO_SMALL ((svp_result_t)4)
#define SVP_ERR_PERMISSION ((svp_result_t)5)

/* Returned by sonvex_plugin_info(); read by the host during loading only. */
typedef struct svp_plugin_info_t {
  uint32_t abi_version; /* SVP_ABI_VERSION */
  uint32_t api_version; /* 1 or 2 */
  const char* id;       /* NULL, or the manifest's id exactly */
  const char* version;  /* not read by the host */
} svp_plugin_info_t;

/* The host table: 32 pointer slots. Append-only: slots are only ever added at
 * the end. A plugin that declares the first 26 (up to set_panel_icon) works
 * unchanged. ctx (slot 7) is passed back as every callback's first argument. */
typedef struct svp_host_api_t {
  svp_result_t (*log)(void* ctx, int32_t level, const char* message);
  svp_result_t (*get_config)(void* ctx, const char* key, char* buf, uint32_t* len);
  svp_result_t (*set_config)(void* ctx, const char* key, const char* value_json);
  svp_result_t (*emit_event)(void* ctx, const char* topic, const char* payload_json);
  svp_result_t (*send_message)(void* ctx, const char* target_json, const uint8_t* payload,
                               uint32_t payload_len);
  svp_result_t (*audio_state)(void* ctx, char* buf, uint32_t* len);
  svp_result_t (*connected_devices)(void* ctx, char* buf, uint32_t* len);
  void* ctx;
  svp_result_t (*play_sound)(void* ctx, const char* path);
  svp_result_t (*plugin_dir)(void* ctx, char* buf, uint32_t* len);
  svp_result_t (*register_hotkey)(void* ctx, const char* shortcut, uint64_t* id);
  svp_result_t (*open_window)(void* ctx, const char* panel_id);
  svp_result_t (*fs_read)(void* ctx, const char* path, char* buf, uint32_t* len);
  svp_result_t (*fs_write)(void* ctx, const char* path, const char* contents);
  svp_result_t (*set_timeout)(void* ctx, uint64_t delay_ms, const char* tag, uint64_t* id);
  svp_result_t (*clear_timeout)(void* ctx, uint64_t id);
  svp_result_t (*http_request)(void* ctx, const char* method, const char* url,
                               const char* headers_json, const char* body, uint64_t* id);
  svp_result_t (*set_interval)(void* ctx, uint64_t period_ms, const char* tag, uint64_t* id);
  svp_result_t (*clear_interval)(void* ctx, uint64_t id);
  svp_result_t (*open_url)(void* ctx, const char* url);
  svp_result_t (*notify)(void* ctx, const char* title, const char* body);
  svp_result_t (*locale)(void* ctx, char* buf, uint32_t* len);
  svp_result_t (*host_info)(void* ctx, char* buf, uint32_t* len);
  svp_result_t (*clipboard_read)(void* ctx, char* buf, uint32_t* len);
  svp_result_t (*clipboard_write)(void* ctx, const char* text);
  svp_result_t (*set_panel_icon)(void* ctx, const char* panel_id, const char* icon);
  /* Server controls. */
  svp_result_t (*set_muted)(void* ctx, uint32_t muted);
  svp_result_t (*get_muted)(void* ctx, uint32_t* muted);
  svp_result_t (*set_monitoring)(void* ctx, uint32_t monitoring);
  svp_result_t (*get_monitoring)(void* ctx, uint32_t* monitoring);
  svp_result_t (*get_dsp_settings)(void* ctx, char* buf, uint32_t* len);
  svp_result_t (*set_dsp_settings)(void* ctx, const char* settings_json);
} svp_host_api_t;

/* The exports, looked up by these names. info, init and deinit are required.
 * samples counts the floats of the block, all channels together; *bypass is 0
 * on entry, set it to non-zero to mark the block as passed through untouched. */
typedef const svp_plugin_info_t* (*svp_plugin_info_fn)(void);
typedef svp_result_t (*svp_plugin_process_fn)(float* data, uint32_t samples, uint32_t channels,
                                              double queued_ms, uint32_t* bypass);
typedef svp_result_t (*svp_plugin_process_node_fn)(float* data, uint32_t samples, uint32_t channels,
                                                   double queued_ms, uint32_t node_index,
                                                   uint32_t* bypass);
typedef svp_result_t (*svp_plugin_handle_event_fn)(const char* event_type, const char* event_json);
typedef svp_result_t (*svp_plugin_handle_message_fn)(const char* source, const char* topic,
                                                     const uint8_t* payload, uint32_t payload_len);
typedef svp_result_t (*svp_plugin_init_fn)(const svp_host_api_t* host);
typedef void (*svp_plugin_deinit_fn)(void);

#ifdef __cplusplus
}
#endif

#endif /* SONVEX_PLUGIN_ABI_H */
