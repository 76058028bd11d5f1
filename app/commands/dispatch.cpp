/*
 * Resolves a named call into a CommandCall, runs the body found for it and hands the outcome to
 * the reply. invoke_handler looks the command up, prepare fills in state and arguments, and the
 * command's RunKind then chooses between the calling thread and a runtime task. A std::exception
 * from a body becomes an error answer naming the command, whichever path ran it.
 */
#include "app/commands/dispatch.hpp"

#include <fmt/format.h>

#include <optional>

#include "app/commands/bodies.hpp"
#include "sonvex-core/runtime/quiet_coroutine_frame_warning.hpp"
#include "sonvex-core/runtime/runtime.hpp"
#include "sonvex-core/server/server_state.hpp"

namespace sonvex::app {
namespace {

using commands::CommandCall;

// The parameters in declared order: the injected state first, then the payload.
std::expected<CommandCall, std::string> prepare(const CommandSpec& command, Invocation& call) {
  CommandCall prepared;
  // This pointer travels into asynchronous tasks with the call, so the CommandSpec must outlive
  // them.
  prepared.command = &command;
  prepared.app = call.app;
  prepared.window = call.window;
  if (command.takes_state) {
    // A missing application handle and a handle without a state give the same error. This check
    // precedes take_args, so a call lacking both state and arguments is told about the state.
    prepared.state = call.app ? call.app->server_state() : nullptr;
    if (!prepared.state) return std::unexpected(state_not_ready(command.name));
  }
  auto args = take_args(command, call.payload);
  if (!args) return std::unexpected(std::move(args.error()));
  prepared.args = std::move(*args);
  return prepared;
}

Answer run_plain(commands::PlainBody body, CommandCall& call) {
  try {
    return body(call);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("command {} failed: {}", call.command->name, e.what()));
  }
}

boost::asio::awaitable<void> run_plain_task(commands::PlainBody body, CommandCall prepared,
                                            Reply reply) {
  reply(run_plain(body, prepared));
  co_return;
}

// The name is a view held across suspension. spawn_async passes the CommandSpec's name, not the
// Invocation's, which is gone once invoke_handler returns.
boost::asio::awaitable<void> run_awaiting_task(std::string_view name,
                                               boost::asio::awaitable<Answer> work, Reply reply) {
  Answer answer;
  std::string failure;
  try {
    answer = co_await std::move(work);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty())
    answer = std::unexpected(fmt::format("command {} failed: {}", name, failure));
  // Called outside the try block, so an exception from the reply itself is not taken for a failure
  // of the command and answered again.
  reply(std::move(answer));
}

// The body's awaitable is made on the calling thread, so a body whose first steps
// are plain code (before its coroutine) takes them in the order of the calls.
void spawn_async(sonvex_core::runtime::Runtime& runtime, const CommandSpec& command,
                 const commands::Body& body, CommandCall prepared, Reply reply) {
  // The task owns the call; its handle is not kept, the reply is the answer.
  if (const auto* plain = std::get_if<commands::PlainBody>(&body)) {
    (void)runtime.spawn(run_plain_task(*plain, std::move(prepared), std::move(reply)));
    return;
  }
  std::optional<boost::asio::awaitable<Answer>> work;
  try {
    work.emplace(std::get<commands::AwaitingBody>(body)(std::move(prepared)));
  } catch (const std::exception& e) {
    // No task exists yet and reply has not been moved from, so the error is answered right here on
    // the calling thread.
    reply(std::unexpected(fmt::format("command {} failed: {}", command.name, e.what())));
    return;
  }
  (void)runtime.spawn(run_awaiting_task(command.name, std::move(*work), std::move(reply)));
}

}  // namespace

std::string command_not_found(std::string_view name) {
  return fmt::format("Command {} not found", name);
}

std::string state_not_ready(std::string_view name) {
  return fmt::format("invalid args `state` for command `{}`: the server state is not ready yet",
                     name);
}

bool invoke_handler(sonvex_core::runtime::Runtime& runtime, Invocation call) {
  const CommandSpec* command = find_command(call.name);
  if (!command) return false;
  // Taken only after the lookup succeeded; an unknown name returns false with its reply untouched.
  auto reply = std::move(call.reply);
  auto prepared = prepare(*command, call);
  if (!prepared) {
    reply(std::unexpected(std::move(prepared.error())));
    return true;
  }
  auto body = commands::body_of(command->name);
  if (command->run == RunKind::Async) {
    spawn_async(runtime, *command, body, std::move(*prepared), std::move(reply));
    return true;
  }
  // Null when the body is an awaiting one; the call then gets an error answer instead of the
  // exception std::get would throw.
  auto* plain = std::get_if<commands::PlainBody>(&body);
  // Synchronous commands have plain bodies only.
  reply(plain ? run_plain(*plain, *prepared)
              : Answer(std::unexpected(fmt::format("command {} cannot run here", command->name))));
  return true;
}

}  // namespace sonvex::app
