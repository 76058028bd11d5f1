/*
 * Runs three enabled WebAssembly plugins in a real host, publishes one message and checks that the
 * two healthy ones log it while the middle one's failure reaches the captured log. The plugins and
 * their saved flags have to be on disk before the host is created and started, and the message
 * goes out only after that.
 */
#include <gtest/gtest.h>

#include <string>

#include "sonvex-core/plugins/host_testing.hpp"
#include "sonvex-core/plugins/plugin_host.hpp"
#include "sonvex-core/plugins/state_saver.hpp"
#include "sonvex-core/testing/scoped_config_dir.hpp"
#include "sonvex-log/sink.hpp"

namespace sonvex_core::plugins {
namespace {

// A WebAssembly plugin in text form whose handle_message body is given.
void install_wat(const std::string& id, const std::string& handle_message) {
  // The id goes into the JSON unescaped, so it must hold no quotes or backslashes.
  testing::write_file(
      plugins_dir() / id / "plugin.json",
      R"({"id":")" + id + R"(","name":"T","version":"1.0.0","runtime":"wasm","entry":"main.wat"})");
  // The text fills bytes 16 to 22 with its closing zero, which is why callers pass 16 to $log.
  // alloc answers 1024 every time, well clear of that text.
  testing::write_file(plugins_dir() / id / "main.wat", R"((module
  (import "sonvex" "log" (func $log (param i32 i32)))
  (memory (export "memory") 1)
  (data (i32.const 16) "got it\00")
  (func (export "alloc") (param i32) (result i32) (i32.const 1024))
  (func (export "dealloc") (param i32 i32))
  (func (export "handle_message") (param i32 i32) (result i32) )" +
                                                           handle_message + "))");
}

// A receiver whose handler fails must not cost the plugins after it the message.
TEST(Broadcast, AFailingReceiverDoesNotEndIt) {
  sonvex_core::testing::ScopedConfigDir config;
  sonvex_log::ScopedCapture capture;
  // Installed in both orders around the failing one.
  install_wat("dev.test.a", "(call $log (i32.const 2) (i32.const 16)) (i32.const 0)");
  // A non-zero result counts as a failed delivery; the other two return 0.
  install_wat("dev.test.b", "(i32.const 7)");
  install_wat("dev.test.c", "(call $log (i32.const 2) (i32.const 16)) (i32.const 0)");
  testing::save_enabled({{"dev.test.a", true}, {"dev.test.b", true}, {"dev.test.c", true}});
  auto host = PluginHost::create({}, std::make_shared<testing::RecordingServices>());
  host->start();

  // The empty second argument names no receiver, which makes this a broadcast.
  host->bus()->publish(sonvex_plugin::BusMessage::make("test", "", "t", {'h', 'i'}));
  for (const char* id : {"dev.test.a", "dev.test.c"}) {
    EXPECT_TRUE(testing::eventually([&] { return testing::has_line(*host, id, "[INFO] got it"); }))
        << id;
  }
  EXPECT_TRUE(testing::eventually(
      [&] { return !capture.matching("[plugins] dev.test.b failed to handle t: ").empty(); }));
}

}  // namespace
}  // namespace sonvex_core::plugins
