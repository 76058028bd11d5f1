/*
 * Builds the answers that command bodies return: values and text become JSON through app::compact,
 * null is a fixed text, and not_available gives an error naming the command.
 */
#include "app/commands/command_call.hpp"

#include <fmt/format.h>

#include "app/commands/records.hpp"

namespace sonvex::commands {

Answer answer(const Json& value, sonvex_core::config::FloatForm floats) {
  return app::compact(value, floats);
}

Answer answer_text(std::string_view text) { return app::compact(Json(std::string(text))); }

Answer answer_null() { return std::string("null"); }

Answer not_available(std::string_view name) {
  return std::unexpected(fmt::format("not available yet: {}", name));
}

}  // namespace sonvex::commands
