#pragma once
// The one entry point of the front end's calls: finds the command by name, supplies
// its injected parameters and payload arguments, runs it (synchronous commands on
// the calling thread, asynchronous ones as runtime tasks) and answers the reply
// exactly once, from whichever thread finished the work.
//
//   bool taken = app::invoke_handler(runtime, {"start_server", payload, "main", app, reply});
//   if (!taken) reject(app::command_not_found("start_server"));
//
// Thread: any but a runtime worker for synchronous commands (they may wait on the
// runtime); the reply may be called on any thread.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/commands/app_handle.hpp"
#include "app/commands/args.hpp"
#include "app/commands/command_call.hpp"

namespace sonvex_core::runtime {
class Runtime;
}  // namespace sonvex_core::runtime

namespace sonvex::app {

using Reply = std::function<void(Answer)>;

struct Invocation {
  std::string name;
  Payload payload;
  std::string window;  // the calling window's label
  std::shared_ptr<AppHandle> app;
  Reply reply;
};

// Whether a handler took the call; when none did, the reply is not called and the
// shell rejects the call with command_not_found.
bool invoke_handler(sonvex_core::runtime::Runtime& runtime, Invocation call);

// "Command {} not found".
[[nodiscard]] std::string command_not_found(std::string_view name);
// "invalid args `state` for command `{}`: the server state is not ready yet".
[[nodiscard]] std::string state_not_ready(std::string_view name);

}  // namespace sonvex::app
