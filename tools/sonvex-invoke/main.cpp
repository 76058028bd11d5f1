// Drives the desktop program's commands from a terminal, without windows: one server
// state with the desktop event sink over a headless application handle.
//
//   sonvex-invoke --list                 every command, "{name} sync|async"
//   sonvex-invoke NAME [JSON]            one call (JSON defaults to {})
//   sonvex-invoke -                      "NAME JSON" lines from standard input,
//                                        each call after the previous answer
//
// Standard output: "ok <json>" or "err <json string>" per call, "event <name>
// <json>" per event as it is emitted, "exit <code>" after exit_app, which ends the
// harness, "window <json>" per panel window asked for and "open <json path>" per
// path opened. Logs go to standard error in the console form.
//
// The application's folders are the desktop program's (under XDG_DATA_HOME). A
// save dialog answers SONVEX_TEST_FILE_DIALOG, and is cancelled when that is unset
// or empty.
#include <fmt/format.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/commands/app_folders.hpp"
#include "app/commands/catalogue.hpp"
#include "app/commands/dispatch.hpp"
#include "app/commands/event_sink.hpp"
#include "app/commands/headless_app.hpp"
#include "app/commands/records.hpp"
#include "sonvex-core/mode_lock.hpp"
#include "sonvex-core/plugins/frontend_services.hpp"
#include "sonvex-core/runtime/runtime.hpp"
#include "sonvex-core/server/server_state.hpp"
#include "sonvex-core/terminal/terminal_services.hpp"
#include "sonvex-log/log.hpp"

namespace {

using sonvex::app::Answer;

// Lines from any thread, each whole and flushed at once.
void print_line(std::string_view line) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// The terminal programs' services, except that a panel window is only printed,
// "window {"plugin":…,"panel":…,"title":…}", and counts as opened.
class HarnessServices final : public sonvex_core::plugins::FrontendServices {
 public:
  std::expected<void, std::string> open_url(std::string_view url) override {
    return terminal_.open_url(url);
  }
  std::expected<void, std::string> notify(std::string_view title, std::string_view body) override {
    return terminal_.notify(title, body);
  }
  std::expected<void, std::string> register_hotkey(
      std::string_view shortcut, sonvex_core::plugins::HotkeyCallback callback) override {
    return terminal_.register_hotkey(shortcut, std::move(callback));
  }
  std::expected<void, std::string> open_window(std::string_view plugin_id,
                                               std::string_view panel_id,
                                               std::string_view title) override {
    sonvex::app::Json request{{"plugin", plugin_id}, {"panel", panel_id}, {"title", title}};
    print_line(fmt::format("window {}", sonvex::app::compact(request)));
    return {};
  }

 private:
  sonvex_core::terminal::TerminalFrontendServices terminal_;
};

// One answer, handed from whichever thread replies to the waiting main thread.
class AnswerSlot {
 public:
  void put(Answer answer) {
    {
      std::lock_guard lock(mutex_);
      answer_ = std::move(answer);
    }
    ready_.notify_all();
  }
  Answer take() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return answer_.has_value(); });
    Answer answer = std::move(*answer_);
    answer_.reset();
    return answer;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<Answer> answer_;
};

struct Harness {
  sonvex_core::runtime::Runtime runtime;
  std::shared_ptr<sonvex::app::HeadlessApp> app;
  std::shared_ptr<sonvex_core::server::ServerState> state;
  std::optional<int> exit_code;

  Harness() {
    app = std::make_shared<sonvex::app::HeadlessApp>(
        [](std::string_view event, std::string_view payload) {
          print_line(fmt::format("event {} {}", event, payload));
        },
        nullptr,
        sonvex::app::HeadlessApp::Folders{sonvex::app::default_log_dir(),
                                          sonvex::app::default_data_dir(), std::nullopt});
    if (const char* chosen = std::getenv("SONVEX_TEST_FILE_DIALOG"); chosen && *chosen) {
      app->set_save_choice(std::filesystem::path(chosen));
    }
    auto sink = std::make_shared<sonvex::events::DesktopEventSink>(app);
    state = sonvex_core::server::ServerState::create(sink, std::make_shared<HarnessServices>(),
                                                     std::nullopt);
    app->set_path_opener([](const std::filesystem::path& path) -> std::expected<void, std::string> {
      print_line(fmt::format("open {}", sonvex::app::compact(sonvex::app::Json(path.string()))));
      return {};
    });
    app->set_server_state(state);
    state->plugins().start();
    // As the desktop set-up does: without the lock the harness goes on.
    if (auto held = sonvex_core::mode_lock::acquire(sonvex_core::mode_lock::FrontendMode::Gui);
        !held) {
      sonvex_log::get("sonvex::app")->warn("GUI mode lock not acquired: {}", held.error());
    }
  }

  // Makes one call and prints its answer; false once the program should end.
  bool call(std::string name, std::string payload) {
    AnswerSlot slot;
    bool taken = sonvex::app::invoke_handler(
        runtime,
        {name, std::move(payload), "main", app, [&slot](Answer a) { slot.put(std::move(a)); }});
    Answer answer =
        taken ? slot.take() : Answer(std::unexpected(sonvex::app::command_not_found(name)));
    if (answer) {
      print_line(fmt::format("ok {}", *answer));
    } else {
      print_line(fmt::format("err {}", sonvex::app::compact(sonvex::app::Json(answer.error()))));
    }
    if (auto code = app->exit_code()) {
      print_line(fmt::format("exit {}", *code));
      exit_code = code;
      return false;
    }
    return true;
  }

  int finish() {
    state->shutdown_output();
    runtime.shutdown();
    return exit_code.value_or(0);
  }
};

int list() {
  for (const auto& command : sonvex::app::catalogue()) {
    print_line(fmt::format("{} {}", command.name,
                           command.run == sonvex::app::RunKind::Sync ? "sync" : "async"));
  }
  return 0;
}

int usage() {
  std::fputs("usage: sonvex-invoke --list | NAME [JSON] | -\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) return usage();
  std::string_view first = argv[1];
  if (first == "--list") return argc == 2 ? list() : usage();

  sonvex_log::clear_sinks();
  sonvex_log::add_sink(sonvex_log::make_stderr_sink());

  int code = 0;
  {
    Harness harness;
    if (first == "-") {
      if (argc != 2) return usage();
      std::string line;
      while (std::getline(std::cin, line)) {
        if (line.empty()) continue;
        auto space = line.find(' ');
        std::string name = line.substr(0, space);
        std::string payload = space == std::string::npos ? "{}" : line.substr(space + 1);
        if (!harness.call(std::move(name), std::move(payload))) break;
      }
    } else {
      harness.call(std::string(first), argc == 3 ? std::string(argv[2]) : std::string("{}"));
    }
    code = harness.finish();
  }
  sonvex_log::flush_all();
  std::fflush(stdout);
  std::quick_exit(code);
}
