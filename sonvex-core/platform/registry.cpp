/*
 * Turns raw registry values into UTF-8 text and supplies the Linux registry, in which nothing
 * exists. read_string works on any Registry, so its decoding also runs on fakes.
 */
#include "sonvex-core/platform/registry.hpp"

#include "sonvex-protocol/utf8.hpp"

namespace sonvex_core::platform {
namespace {

// Linux has no registry: every key reads as absent.
class AbsentRegistry final : public Registry {
 public:
  std::expected<RegistryValue, RegistryError> read_value(RegistryRoot, std::string_view,
                                                         std::string_view) const override {
    return std::unexpected(RegistryError::KeyNotFound);
  }
  std::expected<void, RegistryError> key_exists(RegistryRoot, std::string_view) const override {
    return std::unexpected(RegistryError::KeyNotFound);
  }
};

}  // namespace

// Errors of read_value pass through unchanged. Variables in a REG_EXPAND_SZ text are not expanded.
std::expected<std::string, RegistryError> read_string(const Registry& registry, RegistryRoot root,
                                                      std::string_view key_path,
                                                      std::string_view value_name) {
  auto value = registry.read_value(root, key_path, value_name);
  if (!value) return std::unexpected(value.error());
  if (value->type != kRegSz && value->type != kRegExpandSz) {
    return std::unexpected(RegistryError::NotText);
  }
  std::vector<char16_t> units;
  // Low byte first: 0x3C, 0xD8 gives 0xD83C. The bound i + 1 drops an odd last byte.
  for (std::size_t i = 0; i + 1 < value->data.size(); i += 2) {
    units.push_back(static_cast<char16_t>(value->data[i] | value->data[i + 1] << 8));
  }
  while (!units.empty() && units.back() == 0) units.pop_back();
  std::string text;
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t c = units[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] < 0xE000) {
      // 0xD83C, 0xDFA4 gives 0x10000 + 0xF000 + 0x3A4 = 0x1F3A4; ++i consumes the second half of
      // the pair.
      c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00);
    } else if (c >= 0xD800 && c < 0xE000) {
      c = 0xFFFD;
    }
    sonvex_protocol::append_utf8(text, c);
  }
  return text;
}

const Registry& system_registry() {
  // Static, so the returned reference outlives the call.
  static const AbsentRegistry registry;
  return registry;
}

}  // namespace sonvex_core::platform
