#pragma once
// Which body answers each command. A command of the catalogue without a body here
// answers "not available yet: {name}".
#include <boost/asio/awaitable.hpp>

#include <string_view>
#include <variant>

#include "app/commands/command_call.hpp"

namespace sonvex::commands {

// A body that answers at once, or one that awaits (only inside a runtime task).
using PlainBody = Answer (*)(CommandCall&);
using AwaitingBody = boost::asio::awaitable<Answer> (*)(CommandCall);
using Body = std::variant<PlainBody, AwaitingBody>;

[[nodiscard]] Body body_of(std::string_view name);

}  // namespace sonvex::commands
