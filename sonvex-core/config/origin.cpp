#include "sonvex-core/config/origin.hpp"

// Placeholder until the origin parser lands: accepts every entry.
namespace sonvex_core::config {

bool validate_origin(std::string_view) { return true; }

std::expected<void, std::string> validate_allowed_origins(const std::vector<std::string>&) {
  return {};
}

}  // namespace sonvex_core::config
