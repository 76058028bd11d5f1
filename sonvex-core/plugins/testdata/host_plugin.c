/* A native plugin for the plugin host's tests. HP_ID names it; HP_DSP makes it a
   processing node that halves its block (HP_NOOP: returns at once). Messages with
   a "do:" topic make it call the host; it logs what it receives and what the host
   answered, so a test reads the plugin's log lines. */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "sonvex_plugin_abi.h"

#define EXPORT __attribute__((visibility("default")))

static svp_host_api_t host;

static void say(int32_t level, const char* line) {
  if (host.log != NULL) host.log(host.ctx, level, line);
}

/* The target of the last "do:remote"; sent to again once the phone has left. */
static char remote_target[300];

EXPORT const svp_plugin_info_t* sonvex_plugin_info(void) {
  static const svp_plugin_info_t info = {SVP_ABI_VERSION, SVP_HOST_API_VERSION, HP_ID, "1.0.0"};
  return &info;
}

EXPORT svp_result_t sonvex_plugin_init(const svp_host_api_t* api) {
  host = *api;
  say(2, "hello from init");
  return SVP_OK;
}

/* Calls back into the host while it is being disabled. */
EXPORT void sonvex_plugin_deinit(void) {
  char buf[64];
  char line[160];
  uint32_t len = sizeof buf;
  svp_result_t got = host.get_config(host.ctx, "k", buf, &len);
  svp_result_t set = host.set_config(host.ctx, "fromDeinit", "true");
  snprintf(line, sizeof line, "deinit %u %u", got, set);
  say(2, line);
}

#if defined(HP_DSP)
EXPORT svp_result_t sonvex_plugin_process(float* data, uint32_t samples, uint32_t channels,
                                          double queued_ms, uint32_t* bypass) {
  (void)channels;
  (void)queued_ms;
  (void)bypass;
#if defined(HP_NOOP)
  (void)data;
  (void)samples;
#else
  for (uint32_t i = 0; i < samples; ++i) data[i] *= 0.5f;
#endif
  return SVP_OK;
}
#endif

EXPORT svp_result_t sonvex_plugin_handle_event(const char* type, const char* json) {
  char line[512];
  snprintf(line, sizeof line, "event %s %s", type, json);
  say(2, line);
  if (strcmp(type, "device_disconnected") == 0 && remote_target[0] != '\0') {
    svp_result_t r = host.send_message(host.ctx, remote_target, (const uint8_t*)"late", 4);
    snprintf(line, sizeof line, "remote after leave %u", r);
    say(2, line);
  }
  return SVP_OK;
}

static int is(const char* topic, const char* name) { return strcmp(topic, name) == 0; }

EXPORT svp_result_t sonvex_plugin_handle_message(const char* source, const char* topic,
                                                 const uint8_t* payload, uint32_t payload_len) {
  char text[256];
  char line[768];
  uint32_t n = payload_len < sizeof text - 1 ? payload_len : (uint32_t)(sizeof text - 1);
  memcpy(text, payload, n);
  text[n] = '\0';
  if (is(topic, "do:hotkey")) {
    uint64_t id = 0;
    svp_result_t r = host.register_hotkey(host.ctx, text, &id);
    snprintf(line, sizeof line, "hotkey %u %llu", r, (unsigned long long)id);
  } else if (is(topic, "do:remote") || is(topic, "do:self")) {
    /* "{target id} {payload}" */
    char target[300];
    char* space = strchr(text, ' ');
    const char* body = space != NULL ? space + 1 : "";
    if (space != NULL) *space = '\0';
    snprintf(target, sizeof target, "{\"type\":\"%s\",\"pluginId\":\"%s\"}",
             is(topic, "do:remote") ? "remote" : "local", is(topic, "do:self") ? HP_ID : text);
    svp_result_t r =
        host.send_message(host.ctx, target, (const uint8_t*)body, (uint32_t)strlen(body));
    if (is(topic, "do:remote")) memcpy(remote_target, target, sizeof remote_target);
    snprintf(line, sizeof line, "%s %u", topic + 3, r);
  } else if (is(topic, "do:broadcast")) {
    svp_result_t r = host.send_message(host.ctx, "{\"type\":\"broadcast\"}", (const uint8_t*)text,
                                       (uint32_t)strlen(text));
    snprintf(line, sizeof line, "broadcast %u", r);
  } else if (is(topic, "do:log")) {
    /* "{level} {message}" */
    char* space = strchr(text, ' ');
    say((int32_t)strtol(text, NULL, 10), space != NULL ? space + 1 : "");
    return SVP_OK;
  } else if (is(topic, "do:wait")) {
    /* A slow handler: until the file the payload names exists (at most 120 s). */
    const struct timespec tick = {0, 1000000};
    for (int i = 0; i < 120000 && access(text, F_OK) != 0; ++i) nanosleep(&tick, NULL);
    snprintf(line, sizeof line, "waited");
  } else if (is(topic, "do:fail")) {
    return SVP_ERR_RUNTIME;
  } else {
    snprintf(line, sizeof line, "message %s %s %s", source, topic, text);
  }
  say(2, line);
  return SVP_OK;
}
