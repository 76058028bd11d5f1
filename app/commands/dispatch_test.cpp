/*
 * Sends calls through invoke_handler against a HeadlessApp that has no server state and compares
 * the complete answer texts. The fixture turns the reply callback into a blocking result, so
 * synchronous and asynchronous commands are checked the same way. One table covers refusals,
 * records, plain values and null; a second test covers names that no handler takes.
 */
#include "app/commands/dispatch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>

#include "app/commands/headless_app.hpp"
#include "sonvex-core/runtime/runtime.hpp"
#include "sonvex-core/testing/scoped_config_dir.hpp"

namespace sonvex::app {
namespace {

class Dispatch : public ::testing::Test {
 protected:
  // The answer of one call; none when no handler took it.
  std::optional<Answer> call(std::string name, Payload payload = std::string("{}")) {
    // The promise is shared because Reply is a std::function, which needs a copyable callable, and
    // a promise can only be moved.
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    bool taken =
        invoke_handler(runtime_, {std::move(name), std::move(payload), "main", app_,
                                  [promise](Answer a) { promise->set_value(std::move(a)); }});
    if (!taken) return std::nullopt;
    // Ample for a loaded machine; the bodies here do no real work.
    EXPECT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    return future.get();
  }

  // Members are destroyed in reverse order, so the runtime goes before the configuration directory
  // its tasks may use.
  sonvex_core::testing::ScopedConfigDir config_;
  sonvex_core::runtime::Runtime runtime_{{.worker_threads = 2, .blocking_threads = 2}};
  // No test here calls set_server_state, so server_state() stays null and commands that take the
  // state are refused.
  std::shared_ptr<HeadlessApp> app_ = std::make_shared<HeadlessApp>(nullptr, nullptr);
};

TEST_F(Dispatch, AnswersEachPathAsItsText) {
  struct Row {
    const char* name;
    std::string command;
    std::string payload;
    Answer want;
  };
  // The rows run in order on one fixture and share its configuration: the locale is read before
  // save_ui_prefs stores a language. The enable_usb_mode row gets as far as its missing port
  // although there is no state, which shows that this command does not take the state.
  const Row rows[] = {
      {"sync before set-up", "set_mute_state", R"({"isMuted": true})",
       std::unexpected(std::string("invalid args `state` for command `set_mute_state`: the "
                                   "server state is not ready yet"))},
      {"async before set-up", "start_server", R"({"port": 1, "mode": "wifi"})",
       std::unexpected(std::string("invalid args `state` for command `start_server`: the server "
                                   "state is not ready yet"))},
      {"async refusal", "enable_usb_mode", "{}",
       std::unexpected(std::string("invalid args `port` for command `enable_usb_mode`: command "
                                   "enable_usb_mode missing required key port"))},
      {"async record", "set_blackhole_as_input", "{}",
       std::string(R"({"success":false,"message":"BlackHole is not installed"})")},
      {"async restore", "restore_input_device", "{\"ignored\": 1}",
       std::string(R"({"success":true,"message":"No saved input device to restore"})")},
      {"the version", "get_app_version", "{}", std::string(R"("2.2.3")")},
      {"sync value", "get_app_locale", "{}", std::string(R"("")")},
      {"async null", "save_ui_prefs", R"({"language": "en", "themeColor": "blue"})",
       std::string("null")},
      {"async refusal unchanged", "save_server_prefs",
       R"({"prefs": {"webAllowedOrigins": ["https://a.example/path"]}})",
       std::unexpected(std::string(""))},
  };
  for (const auto& row : rows) {
    auto got = call(row.command, row.payload);
    ASSERT_TRUE(got) << row.name;
    // A row that expects an error with empty text is compared by the start of the message only;
    // the other rows must match exactly.
    if (row.want || !row.want.error().empty()) {
      EXPECT_EQ(*got, row.want) << row.name;
    } else {
      ASSERT_FALSE(*got) << row.name;
      EXPECT_TRUE(got->error().starts_with(
          "invalid webAllowedOrigins entry 'https://a.example/path': expected a canonical"))
          << got->error();
    }
  }
  // The same command now answers the language that the save_ui_prefs row stored.
  EXPECT_EQ(call("get_app_locale"), Answer(std::string(R"("en")")));
  // The refused save_server_prefs call must not have left a file behind.
  EXPECT_FALSE(std::filesystem::exists(config_.dir() / "server.json"));
}

TEST_F(Dispatch, LeavesUnknownNamesToTheShell) {
  // Names match exactly: a different case or a trailing space is enough for the call to come back
  // as nullopt.
  EXPECT_FALSE(call("Start_server"));
  EXPECT_FALSE(call("start_server "));
  EXPECT_EQ(command_not_found("nope"), "Command nope not found");
}

}  // namespace
}  // namespace sonvex::app
