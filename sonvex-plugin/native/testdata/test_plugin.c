/* A native plugin for the loader's tests. The TP_* switches give its variants. */
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "sonvex_plugin_abi.h"

/* Default visibility keeps the symbol in the library's dynamic table, where the loader looks it up
   by name, even when the build hides symbols by default. */
#define EXPORT __attribute__((visibility("default")))

#ifndef TP_ABI
/* A build may define this to report another ABI version. The loader then refuses the library after
   calling info and before init. */
#define TP_ABI SVP_ABI_VERSION
#endif
#ifndef TP_API
#define TP_API SVP_HOST_API_VERSION
#endif
#ifndef TP_INIT_RESULT
/* With a code other than SVP_OK, init still does its work and logs before it reports the failure,
   so the loader's handling of a failed init can be tested. */
#define TP_INIT_RESULT SVP_OK
#endif

#if defined(TP_NULL_ID)
/* A library that reports no id is accepted under any manifest id, while "other.id" below must
   clash with the test manifest's. */
#define TP_ID NULL
#elif defined(TP_OTHER_ID)
#define TP_ID "other.id"
#else
#define TP_ID "dev.test.native"
#endif

/* The plugin's own copy of the host table. It has static storage and so starts zeroed: until init
   fills it, host.log is NULL and say does nothing. */
static svp_host_api_t host;

/* Lifecycle lines go to the file named by SONVEX_TEST_PLUGIN_TRACE: info runs
   before the host table exists, and the file outlives the library. */
static void trace(const char* what) {
  const char* path = getenv("SONVEX_TEST_PLUGIN_TRACE");
  if (path == NULL) return;
  /* Appending and closing for each line keeps the lines in order and puts them in the file at
     once, so a test can read them while the library is still loaded. */
  FILE* f = fopen(path, "a");
  if (f == NULL) return;
  fprintf(f, "%s\n", what);
  fclose(f);
}

static void say(const char* line) {
  /* Level 2 gives these lines the "log 2 " prefix by which the tests pick them out of the recorded
     host calls. */
  if (host.log != NULL) host.log(host.ctx, 2, line);
}

EXPORT const svp_plugin_info_t* sonvex_plugin_info(void) {
  /* Static storage keeps the struct valid after the function returns, for as long as the library
     is loaded. */
  static const svp_plugin_info_t info = {TP_ABI, TP_API, TP_ID, "1.0.0"};
  trace("info");
  return &info;
}

#if defined(TP_PROBE)
/* Calls host slots with missing, undersized or malformed arguments and logs each result code as a
   line of its own. It needs the copied table, so init runs it after the copy. */
static void probe(void) {
  char line[256];
  char buf[16];
  uint32_t len = 0;
  svp_result_t r = 0;

  r = host.get_config(host.ctx, NULL, buf, &len);
  snprintf(line, sizeof line, "get_config null_key %u", r);
  say(line);

  /* The 'z' fill makes a write visible: if the host leaves the buffer alone, the logged character
     is still z. The length is passed by address and logged after the call, which shows what the
     host stored there. */
  memset(buf, 'z', sizeof buf);
  len = 5;
  r = host.get_config(host.ctx, "text", buf, &len);
  snprintf(line, sizeof line, "get_config small %u %u %c", r, len, buf[0]);
  say(line);

  memset(buf, 'z', sizeof buf);
  /* Six bytes leave room for five characters and a terminator, so the line reports the five and
     then whether buf[5] is the NUL. */
  len = 6;
  r = host.get_config(host.ctx, "text", buf, &len);
  snprintf(line, sizeof line, "get_config fit %u %u %.5s %s", r, len, buf,
           buf[5] == '\0' ? "nul" : "no-nul");
  say(line);

  memset(buf, 'z', sizeof buf);
  len = 6;
  r = host.get_config(host.ctx, "none", buf, &len);
  snprintf(line, sizeof line, "get_config none %u %u %.3s", r, len, buf);
  say(line);

  r = host.set_config(host.ctx, "k", "not json");
  snprintf(line, sizeof line, "set_config bad %u", r);
  say(line);
  r = host.emit_event(host.ctx, "topic", "not json");
  snprintf(line, sizeof line, "emit_event bad %u", r);
  say(line);
  r = host.send_message(host.ctx, "{\"type\":\"nowhere\"}", (const uint8_t*)"x", 1);
  snprintf(line, sizeof line, "send_message bad_target %u", r);
  say(line);
  r = host.send_message(host.ctx, "{\"type\":\"broadcast\"}", NULL, 10);
  snprintf(line, sizeof line, "send_message null_payload %u", r);
  say(line);

  len = sizeof buf;
  r = host.audio_state(host.ctx, buf, &len);
  snprintf(line, sizeof line, "audio_state %u", r);
  say(line);
  r = host.fs_read(host.ctx, NULL, NULL, NULL);
  snprintf(line, sizeof line, "fs_read null %u", r);
  say(line);
  r = host.locale(host.ctx, NULL, NULL);
  snprintf(line, sizeof line, "locale null %u", r);
  say(line);
  r = host.set_timeout(host.ctx, 5, "t", NULL);
  snprintf(line, sizeof line, "set_timeout null_id %u", r);
  say(line);
  r = host.set_panel_icon(NULL, "panel", "icon");
  snprintf(line, sizeof line, "set_panel_icon null_ctx %u", r);
  say(line);
  /* The byte 0xff cannot occur in valid UTF-8. */
  r = host.set_panel_icon(host.ctx, "panel", "\xff");
  snprintf(line, sizeof line, "set_panel_icon bad_utf8 %u", r);
  say(line);

  /* Preset to 77 so that the logged value shows whether the host wrote an id; muted below starts
     at 7 for the same reason, being neither 0 nor 1. */
  uint64_t id = 77;
  r = host.register_hotkey(host.ctx, "Ctrl+A", &id);
  snprintf(line, sizeof line, "register_hotkey %u %llu", r, (unsigned long long)id);
  say(line);
  uint32_t muted = 7;
  r = host.get_muted(host.ctx, &muted);
  snprintf(line, sizeof line, "get_muted %u %u", r, muted);
  say(line);
}
#endif

EXPORT svp_result_t sonvex_plugin_init(const svp_host_api_t* api) {
  trace("init");
#if defined(TP_TABLE26)
  /* Built against the table before the server controls: copies 26 slots only. */
  memset(&host, 0, sizeof host);
  /* Copies the bytes before set_muted. The later slots stay NULL from the memset, as in a plugin
     that does not know them. */
  memcpy(&host, api, offsetof(svp_host_api_t, set_muted));
#else
  host = *api;
#endif
#if defined(TP_PROBE)
  /* Runs before the "init" line, so the probe's lines come first in the log. */
  probe();
#endif
  say("init");
  return TP_INIT_RESULT;
}

#if !defined(TP_NO_DEINIT)
EXPORT void sonvex_plugin_deinit(void) {
  /* The host's log slot must still work at this point: the loader may drop the table's context
     only after deinit returns. */
  say("deinit");
  trace("deinit");
}
#endif

#if defined(TP_NODE_ONLY)
EXPORT svp_result_t sonvex_plugin_process_node(float* data, uint32_t samples, uint32_t channels,
                                               double queued_ms, uint32_t node_index,
                                               uint32_t* bypass) {
  (void)channels;
  (void)queued_ms;
  (void)bypass;
  /* Adding the index makes the node number visible in the output: a sample of 1 at node 3 becomes
     4. This variant exports no event or message handler. */
  for (uint32_t i = 0; i < samples; ++i) data[i] += (float)node_index;
  return SVP_OK;
}
#elif defined(TP_PROCESS4)
/* Declares the first four parameters only: the host's bypass flag stays 0. */
EXPORT svp_result_t sonvex_plugin_process(float* data, uint32_t samples, uint32_t channels,
                                          double queued_ms) {
  (void)channels;
  (void)queued_ms;
  for (uint32_t i = 0; i < samples; ++i) data[i] *= 2.0f;
  return SVP_OK;
}
#elif defined(TP_NOOP)
/* Reports success and leaves both the block and the bypass flag untouched. */
EXPORT svp_result_t sonvex_plugin_process(float* data, uint32_t samples, uint32_t channels,
                                          double queued_ms, uint32_t* bypass) {
  (void)data;
  (void)samples;
  (void)channels;
  (void)queued_ms;
  (void)bypass;
  return SVP_OK;
}
#else
/* Doubles the block; a block starting with a negative sample asks for bypass, one
   starting with 99 fails with that code. */
EXPORT svp_result_t sonvex_plugin_process(float* data, uint32_t samples, uint32_t channels,
                                          double queued_ms, uint32_t* bypass) {
  (void)channels;
  (void)queued_ms;
  /* The count is tested first so that an empty block is never read; it falls through to the loop
     and succeeds. */
  if (samples > 0 && data[0] < 0.0f) {
    *bypass = 1;
    return SVP_OK;
  }
  /* A float holds 99 exactly, so the comparison is reliable. The code has no name in the host,
     which reports it as "plugin returned 99". */
  if (samples > 0 && data[0] == 99.0f) return 99;
  for (uint32_t i = 0; i < samples; ++i) data[i] *= 2.0f;
  return SVP_OK;
}

EXPORT svp_result_t sonvex_plugin_handle_event(const char* type, const char* json) {
  /* Longer lines are cut to 255 characters by snprintf, here and in the message handler. */
  char line[256];
  snprintf(line, sizeof line, "event %s %s", type, json);
  say(line);
  return SVP_OK;
}

EXPORT svp_result_t sonvex_plugin_handle_message(const char* source, const char* topic,
                                                 const uint8_t* payload, uint32_t payload_len) {
  char line[256];
  /* The payload is bytes with a length and no terminator, so the precision bounds the read; printf
     takes that precision as an int. */
  snprintf(line, sizeof line, "message %s %s %.*s", source, topic, (int)payload_len,
           (const char*)payload);
  say(line);
  return SVP_OK;
}
#endif
