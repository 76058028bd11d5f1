#pragma once
// What a command body receives once the dispatch has supplied its parameters, and
// the forms of its answer.
//
// Thread: a body runs on the calling thread (synchronous commands) or in a runtime
// task (asynchronous ones); the call is its own.
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "app/commands/app_handle.hpp"
#include "app/commands/args.hpp"
#include "app/commands/catalogue.hpp"
#include "sonvex-core/config/json_store.hpp"

namespace sonvex::app {

// A resolved call: the JSON text of its value, or the error text that rejects it.
using Answer = std::expected<std::string, std::string>;

}  // namespace sonvex::app

namespace sonvex::commands {

using app::Answer;
using app::Json;

struct CommandCall {
  const app::CommandSpec* command = nullptr;
  app::Args args;
  std::shared_ptr<app::AppHandle> app;
  std::string window;  // the calling window's label
  // Set when the command takes the server state.
  std::shared_ptr<sonvex_core::server::ServerState> state;
};

// The value written compactly.
[[nodiscard]] Answer answer(
    const Json& value, sonvex_core::config::FloatForm floats = sonvex_core::config::FloatForm::F32);
// A JSON string.
[[nodiscard]] Answer answer_text(std::string_view text);
[[nodiscard]] Answer answer_null();
// The body of a command that this build does not carry yet.
[[nodiscard]] Answer not_available(std::string_view name);

// Nothing or an error text: null, or the error.
template <class E>
[[nodiscard]] Answer answer_void(const std::expected<void, E>& done) {
  if (!done) return std::unexpected(std::string(done.error()));
  return answer_null();
}

}  // namespace sonvex::commands
