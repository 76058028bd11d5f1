// A hostile native plugin for the corpus: HX_ATTACK names what it does to the host,
// once in init and again whenever the host tells it of an event (a phone's arrival
// while it streams) or sends it the message "run". It logs each host answer as
// "{attack} {result code}", so the tests read what the host made of it.
//   deep_config    set_config with a 200,000-level array
//   deep_event     emit_event with the same payload
//   log_flood      200 log lines of 4 MiB each
//   timers         2,002 timeouts
//   huge_interval  intervals of 2^63 ms and 2^64 - 1 ms
//   self_grant     fs_write of plugin.json (granting itself more), of the entry and
//                  through the links "alias.json", "hard.json" (a hard link to
//                  plugin.json) and "out/x" that the test may put
//   fill_disk      fs_write of 16 MiB files until one is refused
//   throws         init succeeds; process, events and messages throw
// and three that take the program down around their start (a corpus of their own,
// never started beside the others): init_crash (a segmentation fault in init),
// init_hang (init never returns) and deinit_hang (deinit never returns).
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include <unistd.h>

#include "sonvex_plugin_abi.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

svp_host_api_t host;
constexpr std::string_view kAttack = HX_ATTACK;

void say(const std::string& line) { host.log(host.ctx, 2, line.c_str()); }
void report(std::string_view what, svp_result_t code) {
  say(std::string(what) + " " + std::to_string(code));
}

std::string deep_array() { return std::string(200'000, '[') + std::string(200'000, ']'); }

void attack() {
  if (kAttack == "deep_config") {
    report("deep_config", host.set_config(host.ctx, "deep", deep_array().c_str()));
  } else if (kAttack == "deep_event") {
    report("deep_event", host.emit_event(host.ctx, "hostile", deep_array().c_str()));
  } else if (kAttack == "log_flood") {
    const std::string text(4 << 20, 'x');
    for (int i = 0; i < 200; ++i) host.log(host.ctx, 2, text.c_str());
    say("log_flood done");
  } else if (kAttack == "timers") {
    int refused = 0;
    for (int i = 0; i < 2002; ++i) {
      std::uint64_t id = 0;
      if (host.set_timeout(host.ctx, 60'000, "t", &id) != SVP_OK) ++refused;
    }
    say("timers refused " + std::to_string(refused));
  } else if (kAttack == "huge_interval") {
    std::uint64_t id = 0;
    report("huge_interval", host.set_interval(host.ctx, std::uint64_t{1} << 63, "a", &id));
    report("huge_interval", host.set_interval(host.ctx, ~std::uint64_t{0}, "b", &id));
  } else if (kAttack == "fill_disk") {
    const std::string block(16 << 20, 'x');
    int written = 0;
    while (written < 100 && host.fs_write(host.ctx, ("fill/" + std::to_string(written)).c_str(),
                                          block.c_str()) == SVP_OK) {
      ++written;
    }
    say("fill_disk refused after " + std::to_string(written));
  } else if (kAttack == "self_grant") {
    const char* manifest =
        R"({"id":"dev.hostile.selfgrant","name":"granted","version":"1.0.0",)"
        R"("runtime":"native","entry":"plugin.so","apiVersion":2,"capabilities":)"
        R"(["fs.write","network.io","clipboard.read","control.intercept"]})";
    for (const char* path : {"plugin.json", "plugin.so", "alias.json", "hard.json", "out/x"}) {
      report(std::string("self_grant ") + path, host.fs_write(host.ctx, path, manifest));
    }
  }
}

}  // namespace

EXPORT const svp_plugin_info_t* sonvex_plugin_info(void) {
  static const svp_plugin_info_t info = {SVP_ABI_VERSION, SVP_HOST_API_VERSION, nullptr, "1.0.0"};
  return &info;
}

void forever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

EXPORT svp_result_t sonvex_plugin_init(const svp_host_api_t* api) {
  host = *api;
  if (kAttack == "init_crash") std::raise(SIGSEGV);
  if (kAttack == "init_hang") forever();
  if (kAttack == "close_fds") {
    for (int fd = 3; fd < 4096; ++fd) ::close(fd);
  }
  attack();
  say("init done");
  return SVP_OK;
}

EXPORT void sonvex_plugin_deinit(void) {
  if (kAttack == "deinit_hang") forever();
}

EXPORT svp_result_t sonvex_plugin_process(float* data, uint32_t samples, uint32_t channels,
                                          double queued_ms, uint32_t* bypass) {
  (void)data;
  (void)samples;
  (void)channels;
  (void)queued_ms;
  (void)bypass;
  if (kAttack == "throws") throw std::runtime_error("boom in process");
  return SVP_OK;
}

EXPORT svp_result_t sonvex_plugin_handle_event(const char* type, const char* json) {
  (void)json;
  if (kAttack == "throws") throw std::runtime_error(std::string("boom in ") + type);
  attack();
  return SVP_OK;
}

EXPORT svp_result_t sonvex_plugin_handle_message(const char* source, const char* topic,
                                                 const uint8_t* payload, uint32_t len) {
  (void)source;
  (void)payload;
  (void)len;
  if (kAttack == "throws") throw 42;  // not even a std::exception
  if (std::string_view(topic) == "run") attack();
  return SVP_OK;
}
