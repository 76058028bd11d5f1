/*
 * Runs plugin commands end to end through the dispatcher, against a headless app, a real server
 * state and a scoped config folder. Each test writes a small plugin to disk, sends a command by
 * name with a JSON payload, and waits for the answer that the callback puts in a promise. Presence
 * is judged through list_plugins, so its rescan is exercised as well.
 */
#include "app/commands/plugins.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

#include "app/commands/catalogue.hpp"
#include "app/commands/dispatch.hpp"
#include "app/commands/event_sink.hpp"
#include "app/commands/headless_app.hpp"
#include "sonvex-core/plugins/state_saver.hpp"
#include "sonvex-core/runtime/runtime.hpp"
#include "sonvex-core/server/server_state.hpp"
#include "sonvex-core/testing/scoped_config_dir.hpp"

namespace sonvex::commands {
namespace {

namespace fs = std::filesystem;
using app::Answer;

// The id goes into the manifest unescaped, so it must hold no quotes or backslashes. Both streams
// are temporaries that close at the end of their statement, so the files are complete when this
// returns.
void write_plugin(const fs::path& dir, const std::string& id) {
  fs::create_directories(dir);
  std::ofstream(dir / "plugin.json")
      << R"({"id":")" + id +
             R"(","name":"T","version":"1.0.0","runtime":"wasm","entry":"main.wat"})";
  std::ofstream(dir / "main.wat") << R"((module (memory (export "memory") 1)
  (func (export "alloc") (param i32) (result i32) (i32.const 1024))
  (func (export "dealloc") (param i32 i32))))";
}

class PluginCommands : public testing::Test {
 protected:
  PluginCommands() {
    app_ = std::make_shared<app::HeadlessApp>(nullptr, nullptr);
    state_ = sonvex_core::server::ServerState::create(
        std::make_shared<events::DesktopEventSink>(app_),
        std::make_shared<sonvex_core::plugins::NullFrontendServices>(), std::nullopt);
    app_->set_server_state(state_);
  }
  // Output is shut down while the app, the runtime and the config folder still exist, since
  // members are destroyed only after this body.
  ~PluginCommands() override { state_->shutdown_output(); }

  Answer call(std::string name, std::string payload = "{}") {
    // Callback and caller share the promise, so it outlives whichever finishes first; the answer
    // may arrive on another thread.
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    EXPECT_TRUE(app::invoke_handler(runtime_, {std::move(name), std::move(payload), "main", app_,
                                               [promise](Answer a) { promise->set_value(a); }}));
    // Ample for a loaded machine.
    EXPECT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    return future.get();
  }
  bool listed(const std::string& id) {
    auto list = call("list_plugins");
    // A plain text search, which relies on the compact layout having no space after the colon. A
    // failed listing counts as not listed.
    return list && list->find(R"("id":")" + id + '"') != std::string::npos;
  }

  // Declared first and so destroyed last: the config folder outlasts the state and the runtime
  // that may still use it.
  sonvex_core::testing::ScopedConfigDir config_;
  sonvex_core::runtime::Runtime runtime_{{.worker_threads = 2, .blocking_threads = 2}};
  std::shared_ptr<app::HeadlessApp> app_;
  std::shared_ptr<sonvex_core::server::ServerState> state_;
};

// The Plugins section's refresh: a folder dropped in after the start shows up.
TEST_F(PluginCommands, RefreshFindsAFolderDroppedIntoThePluginsFolder) {
  // Rules out a leftover plugin, so the second listing can find this one only because of the
  // folder written in between.
  ASSERT_FALSE(listed("dev.test.dropped"));
  write_plugin(sonvex_core::plugins::plugins_dir() / "dev.test.dropped", "dev.test.dropped");
  EXPECT_TRUE(listed("dev.test.dropped"));
}

// The import unpacks on the blocking pool, not on the thread that dispatches.
TEST_F(PluginCommands, ImportRunsOffTheCommandThreadAndAnswersTheId) {
  EXPECT_EQ(app::find_command("import_plugin")->run, app::RunKind::Async);
  // The folder is named src, not after the plugin, so the answered id has to come from the
  // manifest.
  const fs::path source = config_.root() / "src";
  write_plugin(source, "dev.test.imported");
  // The answer is JSON text, hence the quotes inside the expected string.
  EXPECT_EQ(call("import_plugin", R"({"source":")" + source.string() + R"("})"),
            Answer(std::string(R"("dev.test.imported")")));
  EXPECT_TRUE(listed("dev.test.imported"));
}

}  // namespace
}  // namespace sonvex::commands
