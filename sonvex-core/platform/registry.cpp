#include "sonvex-core/platform/registry.hpp"

namespace sonvex_core::platform {
namespace {

// Linux has no registry: every key reads as absent.
class AbsentRegistry final : public Registry {
 public:
  std::expected<RegistryValue, RegistryError> read_value(RegistryRoot, std::string_view,
                                                         std::string_view) const override {
    return std::unexpected(RegistryError::KeyNotFound);
  }
};

}  // namespace

const Registry& system_registry() {
  static const AbsentRegistry registry;
  return registry;
}

}  // namespace sonvex_core::platform
